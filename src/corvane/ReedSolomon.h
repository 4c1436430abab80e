// Systematic Reed-Solomon encoder over GF(256), shortened codes included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CReedSolomon
{
public:
    // n, k: code and data length in symbols (n at most 255); gfPoly: field polynomial with its x^8 term;
    // firstRoot: first consecutive root of the generator as a power of primElem; primElem: the power of
    // alpha that generates the roots.
    CReedSolomon(int n, int k, int gfPoly, int firstRoot, int primElem);

    bool Valid() const { return m_valid; }
    int DataLength() const { return m_k; }
    int ParityLength() const { return m_nroots; }
    // Generator coefficients g0..g(n-k) in logarithm form.
    const std::vector<uint8_t>& GeneratorLog() const { return m_genLog; }
    // data: k bytes, highest-order symbol last (the encoder reads it backwards); parity: n - k bytes,
    // parity[j] the coefficient of x^j.
    void Encode(const uint8_t* data, uint8_t* parity) const;

private:
    bool m_valid = false;
    int m_n;
    int m_k;
    int m_nroots;
    uint8_t m_alphaTo[256] = {};
    uint8_t m_indexOf[256] = {};
    std::vector<uint8_t> m_genLog;
};
