#pragma once
// The peer of the card-reading benchmarks: the command APDUs a read sent,
// sent again with SCardTransmit in a context, connection and transaction
// of their own, ended as the card classes end theirs.
#include <PCSC/winscard.h>

#include <string>
#include <vector>

namespace bench {

// True when every PC/SC call succeeded.
inline bool TransmitInTransaction(const std::string& reader, const std::vector<std::vector<unsigned char>>& commands) {
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    rv |= SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                       &protocol);
    rv |= SCardBeginTransaction(handle);
    unsigned char answer[300];
    for (const std::vector<unsigned char>& command : commands) {
        DWORD length = sizeof answer;
        rv |= SCardTransmit(handle, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr, answer,
                            &length);
    }
    rv |= SCardEndTransaction(handle, SCARD_LEAVE_CARD);
    rv |= SCardDisconnect(handle, SCARD_RESET_CARD);
    rv |= SCardReleaseContext(context);
    return rv == SCARD_S_SUCCESS;
}

}  // namespace bench
