#include "Skarvel.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace
{
constexpr int kBlock = 16;
constexpr int kCwLength = 16;
} // namespace

// The key record owns one cipher context, keyed once per control word so that scrambling a packet
// allocates nothing.
struct ScramblerKey
{
    unsigned char cw[kCwLength] = {};
    EVP_CIPHER_CTX* ctx = nullptr;
    // The whole blocks of a packet are plain CBC from the packet's initial value: one library call
    // chains them all.
    EVP_CIPHER_CTX* cbc = nullptr;

    static bool Init(EVP_CIPHER_CTX*& c, const EVP_CIPHER* cipher, const unsigned char* key)
    {
        if (c == nullptr)
        {
            c = EVP_CIPHER_CTX_new();
            if (c == nullptr)
                return false;
            if (EVP_EncryptInit_ex(c, cipher, nullptr, key, nullptr) != 1)
                return false;
            EVP_CIPHER_CTX_set_padding(c, 0);
            return true;
        }
        return EVP_EncryptInit_ex(c, nullptr, nullptr, key, nullptr) == 1;
    }

    bool Rekey() { return Init(ctx, EVP_aes_128_ecb(), cw) && Init(cbc, EVP_aes_128_cbc(), cw); }

    void Block(unsigned char* out, const unsigned char* in) const { EVP_Cipher(ctx, out, in, kBlock); }

    // CBC over whole blocks in place, starting from iv; keeps the expanded key.
    bool Chain(unsigned char* data, unsigned long length, const unsigned char* iv) const
    {
        return EVP_EncryptInit_ex(cbc, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_Cipher(cbc, data, data, static_cast<unsigned int>(length)) > 0;
    }

    ~ScramblerKey()
    {
        OPENSSL_cleanse(cw, sizeof cw);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_CTX_free(cbc);
    }
};

CSkarvel::CSkarvel() : m_pKey(new (std::nothrow) ScramblerKey)
{
    if (m_pKey != nullptr && !m_pKey->Rekey())
    {
        delete m_pKey;
        m_pKey = nullptr;
    }
}

CSkarvel::~CSkarvel()
{
    delete m_pKey;
}

CSkarvel::CSkarvel(const CSkarvel& other) : CSkarvel()
{
    *this = other;
}

CSkarvel& CSkarvel::operator=(const CSkarvel& other)
{
    if (this != &other && m_pKey != nullptr && other.m_pKey != nullptr)
        SetCW(other.m_pKey->cw, kCwLength);
    return *this;
}

SCRAMBLER_API_STATUS CSkarvel::SetCW(unsigned char* cw, int length)
{
    if (cw == nullptr)
        return SCRAMBLER_API_NULL_POINTER;
    if (length != kCwLength)
        return SCRAMBLER_API_BAD_CW_LENGTH;
    if (m_pKey == nullptr)
        return SCRAMBLER_API_NULL_POINTER;
    unsigned char previous[kCwLength];
    std::memcpy(previous, m_pKey->cw, kCwLength);
    std::memcpy(m_pKey->cw, cw, kCwLength);
    if (!m_pKey->Rekey())
    {
        // A failed call leaves the previous control word in force.
        std::memcpy(m_pKey->cw, previous, kCwLength);
        m_pKey->Rekey();
        OPENSSL_cleanse(previous, sizeof previous);
        return SCRAMBLER_API_NULL_POINTER;
    }
    OPENSSL_cleanse(previous, sizeof previous);
    return SCRAMBLER_API_OK;
}

SCRAMBLER_API_STATUS CSkarvel::Encrypt(unsigned char* packet, unsigned long length)
{
    if (length == 0)
        return SCRAMBLER_API_ZERO_LENGTH;
    if (packet == nullptr || m_pKey == nullptr)
        return SCRAMBLER_API_NULL_POINTER;

    // Initial value: zeros with the low byte of the length at byte 7.
    unsigned char x[kBlock] = {};
    x[7] = static_cast<unsigned char>(length & 0xFF);
    m_pKey->Block(x, x);

    if (length < kBlock)
    {
        for (unsigned long i = 0; i < length; ++i)
            packet[i] ^= x[i];
        return SCRAMBLER_API_OK;
    }

    const unsigned long full = length / kBlock;
    const unsigned long tail = length % kBlock;
    if (full * kBlock > 0x7FFFFFF0UL || !m_pKey->Chain(packet, full * kBlock, x))
    {
        // Packets beyond what one call takes, or a library refusal: chain block by block.
        const unsigned char* prev = x;
        for (unsigned long b = 0; b < full; ++b)
        {
            unsigned char* block = packet + b * kBlock;
            for (int i = 0; i < kBlock; ++i)
                block[i] ^= prev[i];
            m_pKey->Block(block, block);
            prev = block;
        }
    }

    if (tail != 0)
    {
        // Ciphertext stealing: the tail joins the end of the last full block's result.
        unsigned char* last = packet + (full - 1) * kBlock;
        unsigned char* rest = packet + full * kBlock;
        unsigned char stolen[kBlock];
        std::memcpy(stolen, rest, tail);
        std::memcpy(stolen + tail, last + tail, kBlock - tail);
        std::memcpy(rest, last, tail);
        m_pKey->Block(last, stolen);
    }
    return SCRAMBLER_API_OK;
}
