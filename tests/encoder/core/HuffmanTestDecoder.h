#pragma once
// A small Huffman decoder for the tests, built straight from the standard's table files (not from
// the tables compiled into the encoder), so that what the encoder writes is checked independently.

#include "BitBuffer.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class CHuffmanTestDecoder
{
public:
    // Loads the tables from dir; false (with a message in error()) when a file is missing or bad.
    bool load(const std::string& dir);
    const std::string& error() const { return m_error; }

    // Codes as (length, code) per index; book 0 is the scalefactor book.
    const std::vector<std::pair<int, unsigned>>& book(int book) const { return m_books[book]; }

    // Decodes one band of width values written with codeBook (1 .. 11); false on a bad code.
    bool decodeBand(BitBuffer* buffer, int codeBook, int width, std::vector<int>& values) const;
    // Decodes one scalefactor difference.
    bool decodeScalefactor(BitBuffer* buffer, int& delta) const;

    // Folder of the table files beside the source tree.
    static std::string defaultDir();

private:
    bool decodeIndex(BitBuffer* buffer, int book, int& index) const;

    std::vector<std::pair<int, unsigned>> m_books[12];
    std::map<std::pair<int, unsigned>, int> m_lookup[12];
    std::string m_error;
};
