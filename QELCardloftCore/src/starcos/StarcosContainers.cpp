// The parts of the container and certificate steps that do not depend on
// the card class: labels, the label element, the certificate parse and
// the root-hash comparison.
#include "starcos/StarcosContainers.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/TextConversion.h"
#include "qel_openssl/qel_owners.hpp"

namespace Cardloft::Core::starcos {

namespace {

// Default container labels and the certificate record's word, in English,
// Czech and Slovak (the configured language index).
const wchar_t* const ContainerLabelTandor[] = {L"TANDOR", L"TANDOR", L"TANDOR"};
// One word per language, in the same order in each table. A further language needs an entry in all
// three tables and a higher limit in LanguageIndex.
const wchar_t* const ContainerLabelStandard[] = {L"Object", L"Objekt", L"Objekt"};
const wchar_t* const CertificateLabel[] = {L"Certificate", L"Certifik\u00E1t", L"Certifik\u00E1t"};
// The flags value that asks for the TANDOR label.
constexpr int kTandorFlags = 8;

unsigned int LanguageIndex() {
    const unsigned int index = GetConfigGlobal()->GetLangIndex();
    // Falls back to English for an index outside the tables, so a configuration value can never
    // read past their three entries.
    return index < 3 ? index : 0;
}

LabelBytes Converted(const wchar_t* text, bool cp1250) {
    LabelBytes out{};
    const bool ok =
        cp1250 ? UnicodeToAnsi(text, out.bytes, sizeof out.bytes) : UnicodeToUtf8(text, out.bytes, sizeof out.bytes);
    // A failed conversion gives length 0, and strlen is not run on the buffer in that case.
    out.length = ok ? static_cast<unsigned int>(std::strlen(out.bytes)) : 0;
    // Text that is too long becomes an empty label instead of a shortened one: 80 bytes are kept,
    // 81 are dropped.
    if (out.length > 80)
        out.length = 0;
    out.bytes[out.length] = '\0';
    return out;
}

// The longest prefix of at most `room` bytes that ends at a character
// boundary (CP1250 has one byte per character).
unsigned int Boundary(const char* bytes, unsigned int length, unsigned int room, bool cp1250) {
    // When the whole text fits, cut equals length and the loop below does not run. Otherwise it
    // steps back while the first byte left out is a continuation byte. For the bytes 61 C3 A9 and
    // room 2, byte 2 is A9, so cut drops to 1 and the two-byte character is left out whole.
    unsigned int cut = std::min(length, room);
    if (cp1250)
        return cut;
    // A UTF-8 continuation byte is 10xxxxxx.
    while (cut > 0 && cut < length && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

}  // namespace

LabelBytes ConvertLabel(const qelstd::QELBasicString<wchar_t>& label, bool cp1250, unsigned int room) {
    // The 80-byte limit applies before the cut to room, so an overlong label ends up empty even if
    // its first part would have fitted.
    LabelBytes out = label.empty() ? LabelBytes{} : Converted(label.c_str(), cp1250);
    out.length = Boundary(out.bytes, out.length, room, cp1250);
    out.bytes[out.length] = '\0';
    return out;
}

LabelBytes DefaultContainerLabel(int flags, const char* creationDate, bool cp1250) {
    // An exact comparison, not a bit test: flags of 8 give the TANDOR words, while 9 gives the
    // standard ones.
    const wchar_t* const* words = flags == kTandorFlags ? ContainerLabelTandor : ContainerLabelStandard;
    const LabelBytes word = Converted(words[LanguageIndex()], cp1250);
    const char* d = creationDate;
    LabelBytes out{};
    // The pieces are taken by position, so creationDate needs at least 12 characters.
    // AABBCCCCDDEEFF becomes "Object AA/BB/CCCC DD:EE:FF"; the last piece runs to the end of the
    // string.
    const int written = std::snprintf(out.bytes, sizeof out.bytes, "%s %.2s/%.2s/%.4s %.2s:%.2s:%s", word.bytes, d,
                                      d + 2, d + 4, d + 8, d + 10, d + 12);
    // snprintf returns the length the full text would have had, which can exceed what was written,
    // hence the limit of 80.
    out.length = written < 0 ? 0 : std::min(static_cast<unsigned int>(written), 80u);
    out.bytes[out.length] = '\0';
    return out;
}

LabelBytes RenamedLabel(const LabelBytes& base, unsigned int room, int suffix, bool cp1250) {
    LabelBytes out = base;
    // The four bytes are kept for a one-digit suffix such as " (2)": with room 20 the base keeps
    // at most 16 bytes and the result has at most 20. The subtraction is unsigned, so room must be
    // at least 4.
    out.length = Boundary(base.bytes, base.length, room - 4, cp1250);
    const int written = std::snprintf(out.bytes + out.length, sizeof out.bytes - out.length, " (%d)", suffix);
    out.length += written > 0 ? static_cast<unsigned int>(written) : 0;
    return out;
}

unsigned int LabelPattern(const LabelBytes& label, unsigned int room, unsigned char* pattern) {
    // The caller's buffer must hold room + 2 bytes, and room must fit in one byte. The label "Key"
    // with room 6 gives 01 06, the three letters and three spaces, and the return value is 8.
    pattern[0] = 0x01;
    pattern[1] = static_cast<unsigned char>(room);
    // The padding is written first and the label over it, so a short label keeps its trailing
    // spaces.
    std::memset(pattern + 2, ' ', room);
    std::memcpy(pattern + 2, label.bytes, std::min(label.length, room));
    return room + 2;
}

qelstd::QELBasicString<wchar_t> CertificateRecordLabel(bool withNumber, unsigned int recordNumber) {
    const wchar_t* word = CertificateLabel[LanguageIndex()];
    if (!withNumber)
        return qelstd::QELBasicString<wchar_t>(word);
    wchar_t text[81];
    // %ls is needed for a wide string argument. Record 5 in English gives "Certificate #5".
    std::swprintf(text, 81, L"%ls #%u", word, recordNumber);
    return qelstd::QELBasicString<wchar_t>(text);
}

int ParseCardCertificate(const CardCertificate* cert, Certificate& parsed) {
    if (!cert || !cert->GetCertificateData() || cert->GetCertificateDataSize() == 0)
        return ERR_INVALID_PARAMETER;
    const int result = parsed.SetCertificate(cert->GetCertificateData(), cert->GetCertificateDataSize());
    // Only ERR_NO_MEMORY is ambiguous; success and the other errors are returned as they are.
    if (result != ERR_NO_MEMORY)
        return result;
    // The parser answers 100 for DER that OpenSSL refuses, which here is a
    // certificate that does not parse, not a lack of memory.
    const unsigned char* cursor = cert->GetCertificateData();
    // d2i_X509 advances the pointer it is given, so it gets the local cursor. If OpenSSL can parse
    // the data, the memory error was real and is kept. The owner object frees the X509 on return.
    qelssl::Owner<X509> x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert->GetCertificateDataSize())));
    return x509 ? result : static_cast<int>(ERR_PARSE_CERTIFICATE);
}

bool RootHashListed(List<CardHashRecord>* hashes, const CardCertificate& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The null test comes first, so no digest is computed without a list. A failed digest also
    // gives false, so false does not prove that the certificate is missing from the list.
    if (!hashes || EVP_Digest(der.GetCertificateData(), der.GetCertificateDataSize(), digest, &digestLength, EVP_sha1(),
                              nullptr) != 1)
        return false;
    unsigned int handle = 0;
    // Both lengths must be 20, the size of a SHA-1 digest, before the bytes are compared; entries
    // of another length are skipped.
    for (CardHashRecord* entry = hashes->GetFirst(handle); entry; entry = hashes->GetNext(handle))
        if (entry->m_hashLength == 20 && digestLength == 20 && std::memcmp(entry->m_hash, digest, 20) == 0)
            return true;
    return false;
}

void LogCreateContainerEntry(const char* cls, const LabelBytes& label, const qelstd::QELBasicString<wchar_t>& wide,
                             bool cp1250, int flags, int type, const void* out, bool rename) {
    const unsigned int flagBits = static_cast<unsigned int>(flags);
    // Both branches judge emptiness by the converted label. A wide label that the conversion
    // rejected is therefore logged as (null), even though its text is available.
    if (cp1250)
        GetCoreLog()->Info("%s::CreateContainer('%s', 0x%X, %d, 0x%X, %d)", cls, label.length ? label.bytes : "(null)",
                           flagBits, type, Ptr(out), rename ? 1 : 0);
    else
        GetCoreLog()->Info("%s::CreateContainer('%ls', 0x%X, %d, 0x%X, %d)", cls,
                           label.length ? wide.c_str() : L"(null)", flagBits, type, Ptr(out), rename ? 1 : 0);
}

}  // namespace Cardloft::Core::starcos
