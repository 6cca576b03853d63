#pragma once
// Root-certificate files and the conversions around certificates.
//
// A certification authority hands its CA certificates out in two file kinds
// of its own, each one DER certificate after a header and a block that is
// skipped (all integers little-endian):
//   CMF: "QELCMF", L (uint32 at 6), L bytes, the certificate (at least one
//        byte) up to the end of the file.
//   QEF: "QELSIG1", 60 header bytes, L (uint32 at 67), L bytes, the
//        certificate (possibly empty) up to the end of the file.
// The host passes them PEM-armoured ("-----BEGIN CMF-----" ...); a plain
// certificate PEM is accepted in the same place.
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

// One supplied CA certificate. An empty PEM text means "no certificate".
class TOLVANE_EXPORT RootCertificate {
public:
    // The PEM as the crypto library writes it for CMF and QEF input; the
    // supplied text itself for plain PEM input.
    qelstd::QELBasicString<char> m_pem;
    qelstd::QELArray<unsigned char> m_der;
    qelstd::QELArray<unsigned char> m_qef;  // the whole decoded QEF file, else empty
    qelstd::QELArray<unsigned char> m_cmf;  // the whole decoded CMF file, else empty
};

using TextList = qelstd::QELVector<qelstd::QELBasicString<char>>;

class TOLVANE_EXPORT CertificatesTools {
public:
    CertificatesTools() = default;
    virtual ~CertificatesTools();

    // The Base64 body of the first PEM armour of the text, decoded. Line
    // ends (CR, LF) and the two characters backslash "n" (either case) are
    // ignored; the armour's label (upper-case letters, digits, blanks) is
    // not checked. No armour or an empty
    // body: TolvaneException 102 "This does not contain valid PEM!", a line
    // feed and the text. Base64 errors as Utils::Base64Decode reports them.
    static qelstd::QELArray<unsigned char> PemToDer(const qelstd::QELBasicString<char>& text);
    // PemToDer when the text holds "-----BEGIN", else the text as Base64.
    static qelstd::QELArray<unsigned char> Base64ToDer(const qelstd::QELBasicString<char>& text);
    // The certificate of a CMF or QEF file; TolvaneException 219 for a file
    // of the wrong form. The text forms take the PEM-armoured file.
    static qelstd::QELArray<unsigned char> GetCertFromCMF(const qelstd::QELArray<unsigned char>& file);
    static qelstd::QELArray<unsigned char> GetCertFromCMF(const char* pem);
    static qelstd::QELArray<unsigned char> GetCertFromQEF(const qelstd::QELArray<unsigned char>& file);
    static qelstd::QELArray<unsigned char> GetCertFromQEF(const char* pem);
    // A supplied file (PEM-armoured CMF, QEF or certificate) as a record.
    // The certificate of a CMF or QEF file must parse (the crypto library's
    // exception otherwise); a plain PEM is taken as it is.
    static RootCertificate ConvertRootCertificate(const qelstd::QELBasicString<char>& text);
    // One record per text, in order; the first failure propagates.
    static qelstd::QELVector<RootCertificate> ConvertRootCertificates(const TextList& texts);
    // The first supplied certificate that issued the given one (issuer name
    // and key identifier, as ICertificate::CheckIssuer); an empty record
    // when none did. Every text is converted first.
    static RootCertificate GetIssuerCertificate(const qelstd::QELArray<unsigned char>& der, const TextList& texts);
    static RootCertificate GetIssuerCertificate(const qelstd::QELBasicString<char>& pem, const TextList& texts);
    // The key identifier of the certificate's (request's) public key, as
    // IPrivateKey::GetPublicKeyHash gives it for the key; empty for input
    // that does not parse.
    static qelstd::QELArray<unsigned char> GetPublicKeyHash(const qelstd::QELArray<unsigned char>& der);
    static qelstd::QELArray<unsigned char> GetPublicKeyHashFromRequest(const qelstd::QELBasicString<char>& pem);
    // The stored form of a request text: 0x00, its length (uint32,
    // little-endian), its characters.
    static qelstd::QELArray<unsigned char> RequestPemToDer(const qelstd::QELBasicString<char>& request);
    // The text of the stored form: everything from byte 5 on (the string
    // type's length error below 5 bytes).
    static qelstd::QELBasicString<char> RequestPemBytesToString(const qelstd::QELArray<unsigned char>& bytes);
    // The characters up to the first zero character, as bytes.
    static qelstd::QELArray<unsigned char> RequestPemStringToBytes(const qelstd::QELBasicString<char>& request);
};

}  // namespace TolvaneLib
