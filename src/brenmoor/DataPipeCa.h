// The conditional-access side of one data pipe: registration with the conditional-access
// manager, the wait for the first keys, the two key slots and the cainfo answer to Corvane.
#pragma once

#include "BrenmoorExtensions.h"
#include "CmsPayloads.h"

class CDataPipeCa : public IDataPipeCa
{
public:
    // How long a pipe waits for its first keys.
    static constexpr uint32_t FIRST_KEYS_WAIT_MS = 25000;

    explicit CDataPipeCa(uint32_t firstKeysWaitMs = FIRST_KEYS_WAIT_MS) : m_waitMs(firstKeysWaitMs) {}
    ~CDataPipeCa() override = default;

    bool Open(const SDataPipeCaContext& context, Event* stop, std::string& faultText) override;
    bool OnCmsMessage(const char* token, const CmsMessage* message) override;
    bool TakeKeysDue(std::string& cainfoAnswer) override;
    void Close() override;

    // The cainfo answer of two key slots and a CA level (without its NUL).
    static std::string BuildCaInfo(const CaKeyRecord& key0, const CaKeyRecord& key1, int32_t caLevel);

private:
    void Send(const char* token, const void* payload, int32_t size);

    SDataPipeCaContext m_context;
    uint32_t m_waitMs;
    bool m_registered = false;
    bool m_keysPending = false;
    int32_t m_caLevel = 0;
    CaKeyRecord m_slots[2] = {};
};
