/*
 * Converts the message header between the host struct and its wire bytes, and fills or reads its
 * text fields. IpcMsgBuildDatagram runs IpcMsgEncode and appends the body; IpcMsgDecode reverses
 * the header part alone, and IpcMsgFieldText can then read the text fields it copied.
 */
#include "IpcMsg.h"

#include <cstring>

#include "LittleEndian.h"

using LittleEndian::GetU32;
using LittleEndian::PutU32;

void IpcMsgClear(IPC_MSG_t& msg)
{
    std::memset(&msg, 0, sizeof(msg));
}

void IpcMsgSetName(IPC_MSG_t& msg, const char* name)
{
    std::memset(msg.msg_name, '#', sizeof(msg.msg_name));
    if (name == nullptr)
        name = "";
    size_t n = strnlen(name, sizeof(msg.msg_name));
    std::memcpy(msg.msg_name, name, n);
    // With a 40-character name n is 32, so nothing is padded here and the next line replaces the
    // 32nd character with the terminator.
    std::memset(msg.msg_name + n, 0, sizeof(msg.msg_name) - n);
    msg.msg_name[sizeof(msg.msg_name) - 1] = 0;
}

void IpcMsgSetText(char* field, size_t fieldSize, const char* text)
{
    if (fieldSize == 0)
        return;
    std::memset(field, 0, fieldSize);
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, fieldSize - 1));
}

std::string IpcMsgFieldText(const char* field, size_t fieldSize)
{
    // Decoding copies text fields byte for byte, so a terminator is not guaranteed and the length
    // must be bounded.
    return std::string(field, strnlen(field, fieldSize));
}

void IpcMsgEncode(const IPC_MSG_t& msg, uint8_t out[IPC_MSG_SIZE])
{
    using namespace IpcMsgOffset;
    // Field by field, so the host's byte order does not matter: msg_id 0x01020304 goes out as 04
    // 03 02 01.
    PutU32(out + MsgId, msg.msg_id);
    std::memcpy(out + MsgName, msg.msg_name, IPC_MSG_NAME_SIZE);
    std::memcpy(out + DstModule, msg.dst_module, IPC_MSG_MODULE_SIZE);
    std::memcpy(out + SrcName, msg.src_name, IPC_MSG_SRC_SIZE);
    PutU32(out + RspExpected, msg.rsp_expected);
    PutU32(out + BodyLen, msg.body_len);
    PutU32(out + TimeSec, msg.time_stamp.tv_sec);
    PutU32(out + TimeUsec, msg.time_stamp.tv_usec);
    std::memcpy(out + Reserved, msg.reserved, sizeof(msg.reserved));
    std::memcpy(out + TimeText, msg.time_text, IPC_MSG_TIME_TEXT_SIZE);
    PutU32(out + BodyPtr, msg.body_ptr);
}

bool IpcMsgDecode(const uint8_t* data, size_t length, IPC_MSG_t& msg)
{
    using namespace IpcMsgOffset;
    // On false msg is untouched. Bytes after the header are ignored, and body_len is not compared
    // with length here.
    if (data == nullptr || length < IPC_MSG_SIZE)
        return false;
    msg.msg_id = GetU32(data + MsgId);
    std::memcpy(msg.msg_name, data + MsgName, IPC_MSG_NAME_SIZE);
    std::memcpy(msg.dst_module, data + DstModule, IPC_MSG_MODULE_SIZE);
    std::memcpy(msg.src_name, data + SrcName, IPC_MSG_SRC_SIZE);
    msg.rsp_expected = GetU32(data + RspExpected);
    msg.body_len = GetU32(data + BodyLen);
    msg.time_stamp.tv_sec = GetU32(data + TimeSec);
    msg.time_stamp.tv_usec = GetU32(data + TimeUsec);
    std::memcpy(msg.reserved, data + Reserved, sizeof(msg.reserved));
    std::memcpy(msg.time_text, data + TimeText, IPC_MSG_TIME_TEXT_SIZE);
    msg.body_ptr = GetU32(data + BodyPtr);
    return true;
}

std::vector<uint8_t> IpcMsgBuildDatagram(const IPC_MSG_t& msg, const void* body, size_t bodyLength)
{
    // A null body gives a bare header, even with a nonzero bodyLength.
    std::vector<uint8_t> out(IPC_MSG_SIZE + (body != nullptr ? bodyLength : 0));
    IpcMsgEncode(msg, out.data());
    if (body != nullptr && bodyLength > 0)
        std::memcpy(out.data() + IPC_MSG_SIZE, body, bodyLength);
    return out;
}
