/*
 * Decodes Huffman-coded bands and scalefactor differences with tables read from text files.
 * Loading fills a list of (length, code) pairs per book and then a reverse map from each pair to
 * its index, so load must succeed before anything is decoded. Decoding matches one codeword bit by
 * bit, splits its index into two or four values, and then reads the signs and escapes that follow
 * it.
 */
#include "HuffmanTestDecoder.h"

#include <fstream>
#include <sstream>

namespace
{

int absValue(int v)
{
    return v < 0 ? -v : v;
}

} // namespace

std::string CHuffmanTestDecoder::defaultDir()
{
    return KESTROM_TABLES_DIR;
}

// Spectral rows hold book, index, hexadecimal code and length; scalefactor rows lack the book.
// Rows must come in index order without gaps, since each is appended and its position becomes its
// index. For the same reason, load an object only once.
bool CHuffmanTestDecoder::load(const std::string& dir)
{
    const std::string spectral = dir + "/aac_spectral_huffman.txt";
    const std::string scalefactor = dir + "/aac_scalefactor_huffman.txt";
    std::ifstream in(spectral);
    std::ifstream scf(scalefactor);
    if (!in || !scf)
    {
        m_error = "table files not found in " + dir;
        return false;
    }
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int book = 0, index = 0, length = 0;
        std::string code;
        fields >> book >> index >> code >> length;
        // The range test on book has to come before m_books[book] is read.
        if (!fields || book < 1 || book > 11 || index != static_cast<int>(m_books[book].size()))
        {
            m_error = spectral + ": bad line: " + line;
            return false;
        }
        m_books[book].emplace_back(length, static_cast<unsigned>(std::stoul(code, nullptr, 16)));
    }
    while (std::getline(scf, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int index = 0, length = 0;
        std::string code;
        fields >> index >> code >> length;
        if (!fields || index != static_cast<int>(m_books[0].size()))
        {
            m_error = scalefactor + ": bad line: " + line;
            return false;
        }
        m_books[0].emplace_back(length, static_cast<unsigned>(std::stoul(code, nullptr, 16)));
    }
    // Length belongs in the key because the value alone is ambiguous: the codes 0 and 00 are both
    // 0.
    for (int b = 0; b < 12; ++b)
        for (size_t i = 0; i < m_books[b].size(); ++i)
            m_lookup[b][m_books[b][i]] = static_cast<int>(i);
    return true;
}

// Takes one bit at a time, highest first, until the bits so far form a codeword of the book. It
// gives up after 19 bits or at the end of the buffer, and the bits taken are not put back.
bool CHuffmanTestDecoder::decodeIndex(BitBuffer* buffer, int book, int& index) const
{
    unsigned code = 0;
    for (int length = 1; length <= 19 && bitBufferGetBitCount(buffer) > 0; ++length)
    {
        code = (code << 1) | bitBufferGetBits(buffer, 1);
        const auto it = m_lookup[book].find({length, code});
        if (it != m_lookup[book].end())
        {
            index = it->second;
            return true;
        }
    }
    return false;
}

bool CHuffmanTestDecoder::decodeScalefactor(BitBuffer* buffer, int& delta) const
{
    int index = 0;
    if (!decodeIndex(buffer, 0, index))
        return false;
    // Index 60 means no change, and index 0 means -60.
    delta = index - 60;
    return true;
}

// The width should be a multiple of the tuple size: whole tuples are appended, so a width of 6 in
// book 1 would yield 8 values.
bool CHuffmanTestDecoder::decodeBand(BitBuffer* buffer, int codeBook, int width,
                                     std::vector<int>& values) const
{
    values.clear();
    const bool quads = codeBook <= 4;
    // Books 1, 2, 5 and 6 carry the sign within the index. With them, index 40 is the all-zero
    // tuple: 40 is 27 + 9 + 3 + 1 in books 1 and 2, and 4 * 9 + 4 in books 5 and 6.
    const bool hasSigns = codeBook == 3 || codeBook == 4 || codeBook >= 7;
    for (int done = 0; done < width; done += quads ? 4 : 2)
    {
        int index = 0;
        if (!decodeIndex(buffer, codeBook, index))
            return false;
        std::vector<int> tuple;
        if (codeBook <= 2)
            tuple = {index / 27 - 1, index / 9 % 3 - 1, index / 3 % 3 - 1, index % 3 - 1};
        else if (quads)
            tuple = {index / 27, index / 9 % 3, index / 3 % 3, index % 3};
        else if (codeBook <= 6)
            tuple = {index / 9 - 4, index % 9 - 4};
        else
        {
            const int modulus = codeBook <= 8 ? 8 : (codeBook <= 10 ? 13 : 17);
            tuple = {index / modulus, index % modulus};
        }
        // The signs of the whole tuple come before its first escape, so they need a pass of their
        // own. Zeros have no sign bit.
        if (hasSigns)
            for (int& v : tuple)
                if (v != 0 && bitBufferGetBits(buffer, 1) == 1)
                    v = -v;
        if (codeBook == 11)
        {
            for (int& v : tuple)
            {
                if (absValue(v) != 16)
                    continue;
                // For 32 the bits are 1, 0, 00000: n becomes 1 and the magnitude 2^5 + 0.
                int n = 0;
                while (bitBufferGetBits(buffer, 1) == 1)
                    ++n;
                const int magnitude = (1 << (n + 4)) + static_cast<int>(bitBufferGetBits(buffer, n + 4));
                v = v < 0 ? -magnitude : magnitude;
            }
        }
        values.insert(values.end(), tuple.begin(), tuple.end());
    }
    return true;
}
