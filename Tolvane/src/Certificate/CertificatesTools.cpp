// PEM and Base64 to DER, the readers of the authority's CMF and QEF files,
// the conversion of supplied root files, the issuer search among them, the
// public-key hashes of certificates and requests, and the stored form of a
// request.
#include "Tolvane/CertificatesTools.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using Bytes = QELArray<unsigned char>;

namespace {

constexpr int kBadPem = 102;
constexpr int kBadRootFile = 219;

const char kCmfMagic[] = "QELCMF";
constexpr size_t kCmfMagicLength = 6;
constexpr size_t kCmfHeaderLength = 10;  // magic and the length of the skipped block
const char kQefMagic[] = "QELSIG1";
constexpr size_t kQefMagicLength = 7;
constexpr size_t kQefLengthOffset = 67;
constexpr size_t kQefHeaderLength = 71;  // magic, header fields and the length of the skipped block

// The armour's class of characters: upper-case letters, digits and
// ECMAScript white space of one byte (tab, line feed, vertical tab, form
// feed, carriage return, blank). Digits because RFC 7468 labels have them:
// "PKCS7" (the certificate bundles ImportCertificatePkcs7 takes as PEM),
// "X509 CRL".
bool IsArmourChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || (c >= '\t' && c <= '\r');
}

bool HasDashes(const std::string& text, size_t at) {
    return at + 5 <= text.size() && text.compare(at, 5, "-----") == 0;
}

// The end of a armour line "-----", one or more armour characters,
// "-----" that starts at `at`; npos when none starts there.
size_t ArmourEnd(const std::string& text, size_t at) {
    if (!HasDashes(text, at))
        return std::string::npos;
    size_t end = at + 5;
    while (end < text.size() && IsArmourChar(text[end]))
        ++end;
    if (end == at + 5 || !HasDashes(text, end))
        return std::string::npos;
    return end + 5;
}

// The body of the first armour: the first header, then the shortest
// non-empty body up to the next footer. When the first header has no footer
// after it, no later header has one either (a later header ends later), so
// the search stops there. Linear in the text, unlike a backtracking regular
// expression, whose recursion overflows the stack on long bodies.
bool FindPemBody(const std::string& text, std::string& body) {
    for (size_t start = text.find("-----"); start != std::string::npos; start = text.find("-----", start + 1)) {
        const size_t headerEnd = ArmourEnd(text, start);
        if (headerEnd == std::string::npos)
            continue;
        for (size_t footer = text.find("-----", headerEnd + 1); footer != std::string::npos;
             footer = text.find("-----", footer + 1)) {
            if (ArmourEnd(text, footer) != std::string::npos) {
                body = text.substr(headerEnd, footer - headerEnd);
                return true;
            }
        }
        return false;
    }
    return false;
}

// Removes every backslash "n" (either case), also those that a removal
// brings together: the pair cannot overlap itself, so one pass with the
// output as a stack leaves what repeated removal leaves.
std::string WithoutEscapedNewlines(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        if ((c == 'n' || c == 'N') && !out.empty() && out.back() == '\\') {
            out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    return out;
}

uint32_t ReadLittleEndian32(const Bytes& bytes, size_t offset) {
    const unsigned char* p = bytes.GetData() + offset;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

Bytes Tail(const Bytes& bytes, uint64_t from) {
    const auto offset = static_cast<size_t>(from);
    return Bytes(qelstd::QELVector<unsigned char>(bytes.GetData() + offset, bytes.GetSize() - offset));
}

bool StartsWith(const Bytes& bytes, const char* magic, size_t length) {
    return bytes.GetSize() >= length && std::memcmp(bytes.GetData(), magic, length) == 0;
}

}  // namespace

CertificatesTools::~CertificatesTools() = default;

Bytes CertificatesTools::PemToDer(const QELBasicString<char>& text) {
    std::string oneLine;
    oneLine.reserve(text.size());
    for (const char c : text)
        if (c != '\n' && c != '\r')
            oneLine.push_back(c);
    Bytes der;
    std::string body;
    if (FindPemBody(oneLine, body))
        Utils::Base64Decode(QELBasicString<char>(WithoutEscapedNewlines(body)), der);
    if (der.empty())
        TolvaneException::ThrowAndLog(
            kBadPem,
            L"This does not contain valid PEM!\n" + Utils::MultiByte2QELStringW(text.c_str(), text.size(), "UTF-8"), 0);
    return der;
}

Bytes CertificatesTools::Base64ToDer(const QELBasicString<char>& text) {
    if (text.find("-----BEGIN") != std::string::npos)
        return PemToDer(text);
    Bytes der;
    Utils::Base64Decode(text, der);
    return der;
}

Bytes CertificatesTools::GetCertFromCMF(const Bytes& file) {
    // 64-bit sums: a block length near 2^32 cannot wrap around.
    if (file.GetSize() < kCmfHeaderLength + 1 || !StartsWith(file, kCmfMagic, kCmfMagicLength) ||
        kCmfHeaderLength + static_cast<uint64_t>(ReadLittleEndian32(file, kCmfMagicLength)) >= file.GetSize())
        TolvaneException::Throw(kBadRootFile, L"CertificatesTools::GetCertFromCMF bad CMF format!", 0);
    return Tail(file, kCmfHeaderLength + static_cast<uint64_t>(ReadLittleEndian32(file, kCmfMagicLength)));
}

Bytes CertificatesTools::GetCertFromCMF(const char* pem) {
    return GetCertFromCMF(PemToDer(QELBasicString<char>(pem ? pem : "")));
}

Bytes CertificatesTools::GetCertFromQEF(const Bytes& file) {
    const size_t size = file.GetSize();
    // The steps of the reader, each rejecting a shorter file.
    const bool ok = size > kQefMagicLength - 1 && StartsWith(file, kQefMagic, kQefMagicLength) && size >= 27 &&
                    size >= kQefLengthOffset && size > kQefHeaderLength - 1 &&
                    kQefHeaderLength + static_cast<uint64_t>(ReadLittleEndian32(file, kQefLengthOffset)) <= size;
    if (!ok)
        TolvaneException::Throw(kBadRootFile, L"CertificatesTools::GetCertFromQEF bad QEF format!", 0);
    return Tail(file, kQefHeaderLength + static_cast<uint64_t>(ReadLittleEndian32(file, kQefLengthOffset)));
}

Bytes CertificatesTools::GetCertFromQEF(const char* pem) {
    return GetCertFromQEF(PemToDer(QELBasicString<char>(pem ? pem : "")));
}

RootCertificate CertificatesTools::ConvertRootCertificate(const QELBasicString<char>& text) {
    RootCertificate root;
    root.m_pem = text;
    root.m_der = PemToDer(text);
    const bool cmf = text.find("-----BEGIN CMF-----") != std::string::npos;
    if (cmf || text.find("-----BEGIN QEF-----") != std::string::npos) {
        Bytes& file = cmf ? root.m_cmf : root.m_qef;
        file = root.m_der;
        root.m_der = cmf ? GetCertFromCMF(file) : GetCertFromQEF(file);
        const QELCrypt2Lib::X509Certificate certificate(root.m_der.GetData(), static_cast<long>(root.m_der.GetSize()));
        root.m_pem = certificate.ExportPEM();
    }
    return root;
}

qelstd::QELVector<RootCertificate> CertificatesTools::ConvertRootCertificates(const TextList& texts) {
    qelstd::QELVector<RootCertificate> roots;
    for (const QELBasicString<char>& text : texts)
        roots.Add(ConvertRootCertificate(text));
    return roots;
}

RootCertificate CertificatesTools::GetIssuerCertificate(const Bytes& der, const TextList& texts) {
    const qelstd::QELVector<RootCertificate> roots = ConvertRootCertificates(texts);
    for (const RootCertificate& root : roots)
        if (ICertificate::CheckIssuer(der, root.m_der))
            return root;
    return RootCertificate();
}

RootCertificate CertificatesTools::GetIssuerCertificate(const QELBasicString<char>& pem, const TextList& texts) {
    return GetIssuerCertificate(PemToDer(pem), texts);
}

Bytes CertificatesTools::GetPublicKeyHash(const Bytes& der) {
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509> certificate(p ? d2i_X509(nullptr, &p, static_cast<long>(der.GetSize())) : nullptr);
    ERR_clear_error();
    return GetPublicKeyHashFromEVP_KEY(certificate ? X509_get0_pubkey(certificate.get()) : nullptr);
}

Bytes CertificatesTools::GetPublicKeyHashFromRequest(const QELBasicString<char>& pem) {
    const Bytes der = PemToDer(pem);
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509_REQ> request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.GetSize())));
    ERR_clear_error();
    return GetPublicKeyHashFromEVP_KEY(request ? X509_REQ_get0_pubkey(request.get()) : nullptr);
}

Bytes CertificatesTools::RequestPemToDer(const QELBasicString<char>& request) {
    const auto length = static_cast<uint32_t>(request.size());
    std::vector<unsigned char> bytes = {
        0x00, static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>(length >> 8 & 0xff),
        static_cast<unsigned char>(length >> 16 & 0xff), static_cast<unsigned char>(length >> 24 & 0xff)};
    bytes.insert(bytes.end(), request.begin(), request.end());
    return Bytes(qelstd::QELVector<unsigned char>(std::move(bytes)));
}

QELBasicString<char> CertificatesTools::RequestPemBytesToString(const Bytes& bytes) {
    const std::string all(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
    return QELBasicString<char>(all.substr(5));
}

Bytes CertificatesTools::RequestPemStringToBytes(const QELBasicString<char>& request) {
    const char* text = request.c_str();
    return Bytes(qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(text), std::strlen(text)));
}

}  // namespace TolvaneLib
