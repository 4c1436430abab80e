/*
 * Makes and checks salted password hashes and draws random passwords. Make derives a key from the
 * password and a fresh salt and writes the iteration count, salt and key into one text. Verify
 * takes those parameters back out of the text and derives again, so hashes made with different
 * counts can stand side by side. Parse is the one gate for stored text: IsStored and Iterations
 * accept exactly the form that Verify can work with.
 */
#include "PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
constexpr char kPrefix[] = "$pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool Unhex(const std::string& s, std::vector<unsigned char>& out)
{
    if (s.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2)
    {
        auto nib = [](char c) -> int
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            // Upper-case digits are refused; Hex writes lower case.
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

struct Parsed
{
    int iterations = 0;
    std::vector<unsigned char> salt, key;
};

// On false, p may already be partly filled, so callers use it only after true.
bool Parse(const std::string& stored, Parsed& p)
{
    if (stored.rfind(kPrefix, 0) != 0)
        return false;
    std::string rest = stored.substr(sizeof(kPrefix) - 1);
    size_t a = rest.find('$');
    if (a == std::string::npos)
        return false;
    size_t b = rest.find('$', a + 1);
    if (b == std::string::npos)
        return false;
    std::string count = rest.substr(0, a);
    char* end = nullptr;
    long it = std::strtol(count.c_str(), &end, 10);
    // An empty count converts to 0 and fails the lower limit. The upper limit bounds the time one
    // stored text can make Derive spend.
    if (!end || *end || it < 1 || it > 10000000)
        return false;
    p.iterations = static_cast<int>(it);
    // The salt must be 32 hex digits and the key 64. A further '$' ends up in the key part, where
    // Unhex refuses it.
    return Unhex(rest.substr(a + 1, b - a - 1), p.salt) && Unhex(rest.substr(b + 1), p.key) &&
           p.salt.size() == kSaltBytes && p.key.size() == kKeyBytes;
}

bool Derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* key)
{
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), kKeyBytes, key) == 1;
}
} // namespace

namespace PasswordHash
{
std::string Make(const std::string& password, int iterations)
{
    std::vector<unsigned char> salt(kSaltBytes);
    unsigned char key[kKeyBytes];
    if (RAND_bytes(salt.data(), kSaltBytes) != 1 || !Derive(password, salt, iterations, key))
        return {};
    return std::string(kPrefix) + std::to_string(iterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
           Hex(key, kKeyBytes);
}

bool Verify(const std::string& password, const std::string& stored)
{
    Parsed p;
    unsigned char key[kKeyBytes];
    if (!Parse(stored, p) || !Derive(password, p.salt, p.iterations, key))
        return false;
    // Compared in constant time, so the duration does not tell how many leading bytes agree.
    return CRYPTO_memcmp(key, p.key.data(), kKeyBytes) == 0;
}

bool IsStored(const std::string& text)
{
    Parsed p;
    return Parse(text, p);
}

int Iterations(const std::string& stored)
{
    Parsed p;
    return Parse(stored, p) ? p.iterations : 0;
}

std::string Generate(size_t length)
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    constexpr size_t n = sizeof(alphabet) - 1;
    std::string out;
    while (out.size() < length)
    {
        unsigned char b;
        if (RAND_bytes(&b, 1) != 1)
            return {};
        // The alphabet has 57 characters, so bytes 0 to 227 (four full rounds) count and 228 to
        // 255 are drawn again. Byte 60 gives index 3, 'D'.
        if (b < 256 - 256 % n) // no bias
            out += alphabet[b % n];
    }
    return out;
}
} // namespace PasswordHash
