// The 176-byte message header that starts every log datagram and every message of the control
// link to the transmission unit. The struct is the host view; the wire form (little-endian,
// fixed offsets) is written and read only through IpcMsgEncode and IpcMsgDecode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t IPC_MSG_SIZE = 176;
constexpr size_t IPC_MSG_NAME_SIZE = 32;
constexpr size_t IPC_MSG_MODULE_SIZE = 16;
constexpr size_t IPC_MSG_SRC_SIZE = 16;
constexpr size_t IPC_MSG_TIME_TEXT_SIZE = 80;

struct IPC_MSG_TIME_t
{
    uint32_t tv_sec;  // seconds since 1970-01-01 UTC
    uint32_t tv_usec; // 0-999999
};

struct IPC_MSG_t
{
    uint32_t msg_id;
    char msg_name[IPC_MSG_NAME_SIZE];
    char dst_module[IPC_MSG_MODULE_SIZE];
    char src_name[IPC_MSG_SRC_SIZE];
    uint32_t rsp_expected;
    uint32_t body_len;
    IPC_MSG_TIME_t time_stamp;
    uint8_t reserved[8];
    char time_text[IPC_MSG_TIME_TEXT_SIZE];
    // Sender-local slot for the body's address; it means nothing to a receiver, so the wire
    // carries this value as given (writers here leave it 0 rather than expose an address).
    uint32_t body_ptr;
};

static_assert(sizeof(IPC_MSG_t) == IPC_MSG_SIZE, "host view keeps the wire size");

// Field offsets of the wire form.
namespace IpcMsgOffset
{
constexpr size_t MsgId = 0;
constexpr size_t MsgName = 4;
constexpr size_t DstModule = 36;
constexpr size_t SrcName = 52;
constexpr size_t RspExpected = 68;
constexpr size_t BodyLen = 72;
constexpr size_t TimeSec = 76;
constexpr size_t TimeUsec = 80;
constexpr size_t Reserved = 84;
constexpr size_t TimeText = 92;
constexpr size_t BodyPtr = 172;
} // namespace IpcMsgOffset

// All fields zero.
void IpcMsgClear(IPC_MSG_t& msg);
// msg_name as the peers expect it: 32 bytes of '#', the name copied bounded to 32 bytes with
// 0-padding, then the field's last byte 0 (so at most 31 characters survive).
void IpcMsgSetName(IPC_MSG_t& msg, const char* name);
// A 0-terminated text field padded with 0 bytes, cut to size - 1 characters.
void IpcMsgSetText(char* field, size_t fieldSize, const char* text);
// The text of a received field, up to its first 0 byte or the field's end.
std::string IpcMsgFieldText(const char* field, size_t fieldSize);

void IpcMsgEncode(const IPC_MSG_t& msg, uint8_t out[IPC_MSG_SIZE]);
// False when fewer than 176 bytes are given.
bool IpcMsgDecode(const uint8_t* data, size_t length, IPC_MSG_t& msg);
// Header followed directly by the body; body_len is taken from the header as given.
std::vector<uint8_t> IpcMsgBuildDatagram(const IPC_MSG_t& msg, const void* body, size_t bodyLength);
