/*
 * Takes a log record from the filter decision to the bytes of its datagram. The filter yields the
 * kind byte, the path is cut to a file name for the formatter, and the formatted text and the kind
 * go into the datagram behind the encoded header. The functions share no state.
 */
#include "LoggerRecord.h"

#include "IpcMsg.h"

#include <cstdio>
#include <cstring>

bool LoggerFilterRecord(uint32_t flags, uint32_t level, bool exclusive, uint8_t& kind)
{
    // Comes before the kind test, so level OFF also drops errors, warnings and ALWAYS records.
    if (level == 0 || flags == 0)
        return false;
    const uint32_t k = (flags >> 16) & 0xFF;
    // Errors and warnings skip the level comparison: 0x10000 gives kind 1 at any level but OFF.
    if (k != 0)
    {
        kind = static_cast<uint8_t>(k);
        return true;
    }
    const uint32_t v = flags & 0xFF;
    if (v == 0)
        return false;
    // At level 3, values 1 to 3 pass, but only 3 when exclusive; 255 passes either way and is sent
    // as DEBUG.
    if (v == 255 || (v <= level && (!exclusive || v == level)))
    {
        kind = v >= 2 ? LOGX_RECORD_DEBUG : LOGX_RECORD_INFO;
        return true;
    }
    return false;
}

const char* LoggerSourceFileName(const char* path)
{
    if (path == nullptr)
        return "";
    // The result points into path and lives only as long as it does.
    const char* name = path;
    for (const char* p = path; *p != 0; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    return name;
}

std::string LoggerFormatRecord(const char* component, const char* sourceFileName, int line, const char* text)
{
    // This first call only measures; the buffer needs one byte more for the terminator, which the
    // resize drops again.
    const int size = std::snprintf(nullptr, 0, "%15s: %s: %04d: [%s]", component, sourceFileName, line, text);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%15s: %s: %04d: [%s]", component, sourceFileName, line, text);
    out.resize(static_cast<size_t>(size));
    return out;
}

std::vector<uint8_t> LoggerBuildDatagram(const char* component, uint8_t kind, const std::string& recordText,
                                         uint32_t seconds, uint32_t microseconds)
{
    IPC_MSG_t header;
    IpcMsgClear(header);
    header.msg_id = 0;
    IpcMsgSetName(header, "LOGX_PRINT_ID");
    IpcMsgSetText(header.dst_module, sizeof(header.dst_module), "Fennick.exe");
    IpcMsgSetText(header.src_name, sizeof(header.src_name), component);
    header.rsp_expected = 0;
    // Kind byte, terminator and pad make the 3: text "abc" gives a body of 6.
    header.body_len = static_cast<uint32_t>(recordText.size() + 3);
    header.time_stamp.tv_sec = seconds;
    header.time_stamp.tv_usec = microseconds;

    std::vector<uint8_t> out(IPC_MSG_SIZE + header.body_len, 0);
    IpcMsgEncode(header, out.data());
    out[IPC_MSG_SIZE] = kind;
    std::memcpy(out.data() + IPC_MSG_SIZE + 1, recordText.data(), recordText.size());
    // the text's 0 terminator and the pad byte are already 0
    return out;
}
