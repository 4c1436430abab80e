// Reads "<key hex> <packet hex>" lines and prints each packet scrambled, as hex, one per line.
#include "skarvel/Skarvel.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{
std::vector<unsigned char> FromHex(const std::string& s)
{
    std::vector<unsigned char> b;
    // Stops before a lone last digit, so "abc" gives the single byte 0xab and an empty string
    // gives none.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}
} // namespace

int main()
{
    // One object serves all the input lines, so each line has to set its own key before its packet
    // is encrypted.
    CSkarvel scrambler;
    std::string key, packet;
    static const char* digits = "0123456789abcdef";
    while (std::cin >> key >> packet)
    {
        auto k = FromHex(key);
        auto p = FromHex(packet);
        const int rc1 = scrambler.SetCW(k.data(), static_cast<int>(k.size()));
        // Runs even when SetCW failed, so that an error line can show both codes.
        const int rc2 = scrambler.Encrypt(p.data(), p.size());
        if (rc1 != SCRAMBLER_API_OK || rc2 != SCRAMBLER_API_OK)
        {
            std::cout << "error " << rc1 << " " << rc2 << "\n";
            continue;
        }
        std::string out;
        for (unsigned char c : p)
        {
            // High half first: 0xa5 gives "a5".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        std::cout << out << "\n";
    }
    return 0;
}
