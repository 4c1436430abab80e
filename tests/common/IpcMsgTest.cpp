/*
 * Checks the byte layout of the IPC message header and the limits of its text fields. Messages
 * start from IpcMsgClear, are filled by the setters and then encoded, and the raw bytes are
 * compared at fixed offsets before decoding must give the same structure back. The other tests
 * cover names that are too long, fields without a terminator, and a datagram with and without a
 * body.
 */
#include "IpcMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
uint32_t U32At(const uint8_t* p)
{
    // The top byte is widened before the shift: 0xDE << 24 would not fit in a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
} // namespace

TEST(IpcMsg, EncodePutsEveryFieldAtItsOffsetLittleEndian)
{
    IPC_MSG_t msg;
    IpcMsgClear(msg);
    // Four different bytes make the order visible: 0x04 must come first and 0x01 last.
    msg.msg_id = 0x01020304;
    IpcMsgSetName(msg, "CMTX_CTRL_STATUS_ID");
    IpcMsgSetText(msg.dst_module, sizeof(msg.dst_module), "cmtx.x");
    IpcMsgSetText(msg.src_name, sizeof(msg.src_name), "studiohost");
    msg.rsp_expected = 1;
    msg.body_len = 0x11223344;
    msg.time_stamp.tv_sec = 0xA1B2C3D4;
    msg.time_stamp.tv_usec = 999999;
    IpcMsgSetText(msg.time_text, sizeof(msg.time_text), "Sat Dec 12 18:25:16 2026\n");
    msg.body_ptr = 0xDEADBEEF;

    uint8_t wire[IPC_MSG_SIZE];
    // With this fill, a byte that the encoder skips stays 0xEE and cannot pass for a written 0,
    // which matters for bytes 84 to 91 below.
    std::memset(wire, 0xEE, sizeof(wire));
    IpcMsgEncode(msg, wire);

    EXPECT_EQ(wire[0], 0x04);
    EXPECT_EQ(wire[3], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 4)), "CMTX_CTRL_STATUS_ID");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 36)), "cmtx.x");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 52)), "studiohost");
    EXPECT_EQ(U32At(wire + 68), 1u);
    EXPECT_EQ(U32At(wire + 72), 0x11223344u);
    EXPECT_EQ(U32At(wire + 76), 0xA1B2C3D4u);
    EXPECT_EQ(U32At(wire + 80), 999999u);
    for (int i = 84; i < 92; ++i)
        EXPECT_EQ(wire[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 92)), "Sat Dec 12 18:25:16 2026\n");
    EXPECT_EQ(U32At(wire + 172), 0xDEADBEEFu);

    IPC_MSG_t back;
    ASSERT_TRUE(IpcMsgDecode(wire, sizeof(wire), back));
    // Also compares the bytes behind each terminator, so decoding must bring back the padding and
    // not just the texts.
    EXPECT_EQ(std::memcmp(&back, &msg, sizeof(msg)), 0);
    // One byte less than a full header is refused, and so is a null pointer with the right length.
    EXPECT_FALSE(IpcMsgDecode(wire, IPC_MSG_SIZE - 1, back));
    EXPECT_FALSE(IpcMsgDecode(nullptr, IPC_MSG_SIZE, back));
}

TEST(IpcMsg, MessageNameIsBoundedAndPadded)
{
    struct Case
    {
        std::string name;
        std::string expected;
    };
    // The name field runs from offset 4 to 36, so it has 32 bytes, one of them for the terminator.
    // 31 letters fit whole, while 32 and 34 are both cut to 31.
    const std::string chars34(34, 'N');
    const Case cases[] = {
        {"LOGX_PRINT_ID", "LOGX_PRINT_ID"},
        {"", ""},
        {std::string(31, 'A'), std::string(31, 'A')},
        {std::string(32, 'B'), std::string(31, 'B')},
        {chars34, std::string(31, 'N')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IPC_MSG_t msg;
        IpcMsgClear(msg);
        IpcMsgSetName(msg, c.name.c_str());
        EXPECT_EQ(IpcMsgFieldText(msg.msg_name, sizeof(msg.msg_name)), c.expected);
        // Everything after the name is 0: no '#' of the first fill is left.
        for (size_t i = c.expected.size(); i < sizeof(msg.msg_name); ++i)
            EXPECT_EQ(msg.msg_name[i], 0) << i;
    }
}

TEST(IpcMsg, TextFieldsKeepTheirTerminator)
{
    IPC_MSG_t msg;
    IpcMsgClear(msg);
    // 22 letters go into a 16-byte field: 15 are kept and the last byte stays 0.
    IpcMsgSetText(msg.src_name, sizeof(msg.src_name), "AVeryLongComponentName");
    EXPECT_EQ(IpcMsgFieldText(msg.src_name, sizeof(msg.src_name)), "AVeryLongCompon");
    EXPECT_EQ(msg.src_name[15], 0);

    // A received field without any 0 byte is read up to its end, never past it.
    std::memset(msg.dst_module, 'M', sizeof(msg.dst_module));
    EXPECT_EQ(IpcMsgFieldText(msg.dst_module, sizeof(msg.dst_module)), std::string(16, 'M'));
}

TEST(IpcMsg, DatagramIsHeaderThenBody)
{
    IPC_MSG_t msg;
    IpcMsgClear(msg);
    msg.msg_id = 2;
    msg.body_len = 4;
    const uint8_t body[4] = {1, 2, 3, 4};
    std::vector<uint8_t> datagram = IpcMsgBuildDatagram(msg, body, sizeof(body));
    ASSERT_EQ(datagram.size(), IPC_MSG_SIZE + 4);
    EXPECT_EQ(U32At(datagram.data()), 2u);
    EXPECT_EQ(std::memcmp(datagram.data() + IPC_MSG_SIZE, body, 4), 0);
    // body_len is still 4 here, so the datagram's size follows the length passed in and not the
    // header field.
    EXPECT_EQ(IpcMsgBuildDatagram(msg, nullptr, 0).size(), IPC_MSG_SIZE);
}
