// Splitting raw APDUs into header, Lc, data, Le and status word.
#include "QELCardloftCore/Apdu.h"

#include "QELCardloftCore/CardloftCoreException.h"

namespace Cardloft::Core {

namespace {

constexpr unsigned long kHeaderLength = 4;
constexpr unsigned long kStatusLength = 2;

[[noreturn]] void BadApdu(const wchar_t* message) {
    CardloftCoreException::Throw(CardloftCoreException::InvalidApdu, message);
}

const wchar_t kLcMismatch[] = L"APDU length does not correspond to the value of Lc field.";

}  // namespace

CommandAPDU::CommandAPDU(const unsigned char* apdu, unsigned long len) {
    ParseAPDU(apdu, len);
}

// Tells the command forms apart by total length and the fifth byte. The fields are reset before
// the length checks, so an object parsed again keeps nothing of its previous command, even when
// the new one is refused halfway.
void CommandAPDU::ParseAPDU(const unsigned char* apdu, unsigned long len) {
    if (!apdu)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"data = NULL");
    if (len < kHeaderLength)
        BadApdu(L"length < 4");
    m_header.assign(apdu, apdu + kHeaderLength);
    m_lc.reset();
    m_data.clear();
    m_le.reset();
    m_extended = false;
    if (len == kHeaderLength)
        return;
    // A lone fifth byte is Le, kept as sent: 00 is stored as 0, not as 256.
    if (len == 5) {
        m_le = apdu[4];
        return;
    }
    if (apdu[4] != 0) {
        // Short form: Lc in one byte, then data, then an optional Le byte.
        const unsigned long lc = apdu[4];
        // With Lc 02 the command has 7 bytes, or 8 when an Le follows.
        if (len != 5 + lc && len != 6 + lc)
            BadApdu(kLcMismatch);
        m_lc = static_cast<uint32_t>(lc);
        m_data.assign(apdu + 5, apdu + 5 + lc);
        if (len == 6 + lc)
            m_le = apdu[len - 1];
        return;
    }
    // Extended form: a zero byte, then two-byte Lc and/or Le.
    m_extended = true;
    if (len == 6)
        BadApdu(nullptr);
    const uint32_t field = static_cast<uint32_t>(apdu[5]) << 8 | apdu[6];
    // Seven bytes leave no room for data, so the two-byte field is Le; in anything longer it is
    // Lc.
    if (len == 7) {
        m_le = field;
        return;
    }
    if (field == 0)
        BadApdu(L"Invalid value of extended Lc field (0).");
    const unsigned long lc = field;
    // The field bytes 01 2C give Lc 300: the command then has 307 bytes, or 309 with a two-byte
    // Le.
    if (len != 7 + lc && len != 9 + lc)
        BadApdu(kLcMismatch);
    m_lc = field;
    m_data.assign(apdu + 7, apdu + 7 + lc);
    if (len == 9 + lc)
        m_le = static_cast<uint32_t>(apdu[len - 2]) << 8 | apdu[len - 1];
}

ResponseAPDU::ResponseAPDU(const unsigned char* apdu, unsigned long len) {
    ParseAPDU(apdu, len);
}

void ResponseAPDU::ParseAPDU(const unsigned char* apdu, unsigned long len) {
    if (!apdu)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"data = NULL");
    if (len < kStatusLength)
        BadApdu(L"response APDU length < 2");
    m_data.assign(apdu, apdu + len - kStatusLength);
    m_sw.assign(apdu + len - kStatusLength, apdu + len);
    m_dataObjects.clear();
    // Data objects are decoded on first demand; clearing the flag makes GetDataObjects decode the
    // new data.
    m_parsed = false;
}

std::vector<TLVDataObject>& ResponseAPDU::GetDataObjects() {
    if (!m_parsed) {
        ParseTLV();
        // Set only after ParseTLV returns: when it throws, the next call parses again instead of
        // handing out a partial list.
        m_parsed = true;
    }
    return m_dataObjects;
}

void ResponseAPDU::ParseTLV() {
    m_dataObjects.clear();
    unsigned long offset = 0;
    while (offset < m_data.size()) {
        unsigned long consumed = 0;
        // Each object takes at least two bytes, so the loop advances; a single byte left over
        // makes TLV::Parse throw.
        m_dataObjects.push_back(TLV::Parse(m_data.data() + offset, m_data.size() - offset, &consumed));
        offset += consumed;
    }
}

}  // namespace Cardloft::Core
