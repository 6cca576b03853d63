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

// The peer's own connection to `reader` (T=1, shared), given up with the
// card left as it is.
class PeerConnection {
public:
    explicit PeerConnection(const std::string& reader) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
            return;
        m_hasContext = true;
        DWORD protocol = 0;
        m_connected = SCardConnect(m_context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_handle,
                                   &protocol) == SCARD_S_SUCCESS;
    }
    ~PeerConnection() {
        if (m_connected)
            SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
        if (m_hasContext)
            SCardReleaseContext(m_context);
    }
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    bool Connected() const { return m_connected; }
    SCARDCONTEXT Context() const { return m_context; }
    SCARDHANDLE Handle() const { return m_handle; }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_handle = 0;
    bool m_hasContext = false;
    bool m_connected = false;
};

}  // namespace bench
