// IPC message headers from any bytes: a header decodes only from 176 bytes or more, encodes back to
// exactly the bytes it came from, and every text field read from it stays inside its field.
#include "FuzzSupport.h"
#include "IpcMsg.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IPC_MSG_t msg;
    std::memset(&msg, 0x5A, sizeof msg);
    const bool decoded = IpcMsgDecode(data, size, msg);
    Require(decoded == (size >= IPC_MSG_SIZE));
    if (!decoded)
        return 0;
    uint8_t wire[IPC_MSG_SIZE];
    IpcMsgEncode(msg, wire);
    Require(std::memcmp(wire, data, IPC_MSG_SIZE) == 0);
    Require(IpcMsgFieldText(msg.msg_name, IPC_MSG_NAME_SIZE).size() <= IPC_MSG_NAME_SIZE);
    Require(IpcMsgFieldText(msg.dst_module, IPC_MSG_MODULE_SIZE).size() <= IPC_MSG_MODULE_SIZE);
    Require(IpcMsgFieldText(msg.src_name, IPC_MSG_SRC_SIZE).size() <= IPC_MSG_SRC_SIZE);
    Require(IpcMsgFieldText(msg.time_text, IPC_MSG_TIME_TEXT_SIZE).size() <= IPC_MSG_TIME_TEXT_SIZE);

    // A datagram built from the header and the rest as body decodes to the same header.
    const std::vector<uint8_t> datagram = IpcMsgBuildDatagram(msg, data + IPC_MSG_SIZE, size - IPC_MSG_SIZE);
    Require(datagram.size() == size && std::memcmp(datagram.data(), data, size) == 0);

    // A name set through the writer reads back cut to 31 characters.
    IPC_MSG_t named;
    IpcMsgClear(named);
    const std::string name = IpcMsgFieldText(msg.src_name, IPC_MSG_SRC_SIZE);
    IpcMsgSetName(named, name.c_str());
    Require(IpcMsgFieldText(named.msg_name, IPC_MSG_NAME_SIZE) == name.substr(0, IPC_MSG_NAME_SIZE - 1));
    return 0;
}
