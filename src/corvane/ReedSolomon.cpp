/*
 * Computes parity by polynomial division over GF(256). The constructor builds power and logarithm
 * tables, then the generator polynomial, and sets m_valid only when these steps succeed; Encode
 * uses the tables to multiply by adding logarithms.
 */
#include "ReedSolomon.h"

#include <cstring>

namespace
{
constexpr int kNN = 255;

inline int Mod255(int x)
{
    while (x >= kNN)
        x -= kNN;
    return x;
}
} // namespace

CReedSolomon::CReedSolomon(int n, int k, int gfPoly, int firstRoot, int primElem)
    : m_n(n), m_k(k), m_nroots(n - k)
{
    if (n < 1 || n > kNN || k < 1 || k >= n || primElem < 1 || primElem >= kNN || firstRoot < 0 ||
        (gfPoly & 0x100) == 0)
        return;

    int sr = 1;
    for (int i = 0; i < kNN; ++i)
    {
        m_indexOf[sr] = static_cast<uint8_t>(i);
        m_alphaTo[i] = static_cast<uint8_t>(sr);
        sr <<= 1;
        if (sr & 0x100)
            sr ^= gfPoly;
        sr &= 0xFF;
        if (sr == 1 && i < kNN - 1)
            return; // alpha's order is below 255: not a primitive polynomial
    }
    if (sr != 1)
        return;

    // Multiplies gen by (x + root) once per parity symbol. With polynomial 0x11D, firstRoot 1 and
    // primElem 1, the first step gives x + 2 and the second x^2 + 6x + 8.
    std::vector<uint8_t> gen(static_cast<size_t>(m_nroots) + 1, 0);
    gen[0] = 1;
    int root = Mod255(firstRoot * primElem % kNN);
    for (int i = 0; i < m_nroots; ++i, root = Mod255(root + primElem))
    {
        gen[static_cast<size_t>(i) + 1] = 1;
        for (int j = i; j > 0; --j)
        {
            const auto uj = static_cast<size_t>(j);
            // Zero has no logarithm, so a zero coefficient must bypass the tables.
            if (gen[uj] != 0)
                gen[uj] = static_cast<uint8_t>(gen[uj - 1] ^ m_alphaTo[Mod255(m_indexOf[gen[uj]] + root)]);
            else
                gen[uj] = gen[uj - 1];
        }
        gen[0] = m_alphaTo[Mod255(m_indexOf[gen[0]] + root)];
    }
    m_genLog.resize(gen.size());
    for (size_t i = 0; i < gen.size(); ++i)
        m_genLog[i] = m_indexOf[gen[i]];
    m_valid = true;
}

void CReedSolomon::Encode(const uint8_t* data, uint8_t* parity) const
{
    const size_t nr = static_cast<size_t>(m_nroots);
    std::memset(parity, 0, nr);
    if (!m_valid)
        return;
    // parity holds the running remainder of the division, so it must not overlap data. Symbols go
    // in from data[k - 1] down to data[0].
    for (int i = m_k - 1; i >= 0; --i)
    {
        const uint8_t f = static_cast<uint8_t>(parity[nr - 1] ^ data[i]);
        if (f == 0)
        {
            for (size_t j = nr - 1; j > 0; --j)
                parity[j] = parity[j - 1];
            parity[0] = 0;
            continue;
        }
        const int a = m_indexOf[f];
        for (size_t j = nr - 1; j > 0; --j)
            parity[j] = static_cast<uint8_t>(parity[j - 1] ^ m_alphaTo[Mod255(a + m_genLog[j])]);
        parity[0] = m_alphaTo[Mod255(a + m_genLog[0])];
    }
}
