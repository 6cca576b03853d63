#pragma once
// Card connections: an open PC/SC card handle held inside a transaction, so
// that the command layer has the card to itself, produced by a manager
// within a deadline. The by-name manager owns what it opens; the
// existing-connection manager adopts a context and handle that somebody
// else opened and only begins and ends transactions on it.
#include <memory>
#include <string>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/WinSCard.h"
#include "qelstd/variant.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT CardConnection {
public:
    virtual unsigned int& GetActiveProtocolMutable() = 0;
    virtual ~CardConnection();
    virtual int GetContext() const = 0;
    virtual int GetHandle() const = 0;
    virtual unsigned int GetActiveProtocol() const = 0;
    virtual const std::string& GetReaderName() const = 0;

    // A warm reset that keeps the protocol: SCardReconnect with
    // SCARD_RESET_CARD; the PC/SC result.
    int ReOpen();

protected:
    explicit CardConnection(IWinSCard* scard) : m_scard(scard) {}
    IWinSCard* m_scard;
};

// A connection, or the PC/SC code that stopped Open.
using CardConnectionResult = qelstd::variant<std::unique_ptr<CardConnection>, int>;

class QELCARDLOFTCORE_EXPORT CardConnectionManager {
public:
    virtual ~CardConnectionManager();
    // Never throws; every failure is a PC/SC code: 0x8010000A when the
    // deadline passes, 0x8010000B when the card stays in exclusive use or
    // is absent or mute, 0x8010001F when the asynchronous machinery throws.
    virtual CardConnectionResult Open(unsigned int timeoutMs, unsigned int protocols) const = 0;
};

class QELCARDLOFTCORE_EXPORT CardConnectionManagerReaderName : public CardConnectionManager {
public:
    explicit CardConnectionManagerReaderName(const char* readerName, IWinSCard* scard = GetWinSCard());
    CardConnectionResult Open(unsigned int timeoutMs, unsigned int protocols) const override;

    // Owns its context and handle; closing ends the transaction, resets the
    // card (and with it every PIN verification), disconnects and releases.
    class QELCARDLOFTCORE_EXPORT Connection : public CardConnection {
    public:
        Connection(const std::string& readerName, IWinSCard* scard);
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&&) = delete;
        ~Connection() override;

        unsigned int& GetActiveProtocolMutable() override { return m_activeProtocol; }
        int GetContext() const override { return m_context; }
        int GetHandle() const override { return m_handle; }
        unsigned int GetActiveProtocol() const override { return m_activeProtocol; }
        const std::string& GetReaderName() const override { return m_readerName; }

    private:
        friend class CardConnectionManagerReaderName;
        const std::string& m_readerName;
        int m_context = 0;
        int m_handle = 0;
        unsigned int m_activeProtocol = 0;
        bool m_inTransaction = false;
    };

private:
    std::string m_readerName;
    IWinSCard* m_scard;
};

class QELCARDLOFTCORE_EXPORT CardConnectionManagerExistingConnection : public CardConnectionManager {
public:
    // `flag` is carried by the connections without being acted on;
    // `disposition` is what ending a transaction does to the card.
    CardConnectionManagerExistingConnection(int context, int handle, bool flag, unsigned int disposition,
                                            IWinSCard* scard = GetWinSCard());
    CardConnectionResult Open(unsigned int timeoutMs, unsigned int protocols) const override;

    const std::string& GetReaderName() const { return m_readerName; }
    unsigned int GetActiveProtocol() const { return m_activeProtocol; }

    // Holds a transaction while its active protocol is not 0; ends it on
    // close, never disconnects or releases (they belong to the opener).
    class QELCARDLOFTCORE_EXPORT Connection : public CardConnection {
    public:
        Connection(const std::string& readerName, int context, int handle, unsigned int activeProtocol, bool flag,
                   unsigned int disposition, IWinSCard* scard);
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&&) = delete;
        ~Connection() override;

        unsigned int& GetActiveProtocolMutable() override { return m_activeProtocol; }
        int GetContext() const override { return m_context; }
        int GetHandle() const override { return m_handle; }
        unsigned int GetActiveProtocol() const override { return m_activeProtocol; }
        const std::string& GetReaderName() const override { return m_readerName; }
        bool GetFlag() const { return m_flag; }

    private:
        const std::string& m_readerName;
        int m_context;
        int m_handle;
        unsigned int m_activeProtocol;
        bool m_flag;
        unsigned int m_disposition;
    };

private:
    std::string m_readerName;
    int m_context;
    int m_handle;
    mutable unsigned int m_activeProtocol = 0;
    bool m_flag;
    unsigned int m_disposition;
    IWinSCard* m_scard;
};

}  // namespace Cardloft::Core
