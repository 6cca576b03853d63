#pragma once
// The flat record of a certificate summary (QELPKIParser::Certificate).
#include <cstdint>
#include <ctime>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELPKIParser/Types.h"

namespace QELPKIParser {

// One attribute: its OID in dotted text and, for name attributes, a value.
// For extended key usages only the OID is filled.
class QELCERTMGRC_EXPORT RDNAttr {
public:
    RDNAttr() = default;
    RDNAttr(const RDNAttr&) = default;
    RDNAttr(RDNAttr&&) noexcept = default;
    RDNAttr& operator=(const RDNAttr&) = default;
    RDNAttr& operator=(RDNAttr&&) noexcept = default;
    virtual ~RDNAttr();

    StlString m_oid;
    int32_t m_type = 0;
    StlStringW m_value;
    bool m_flag = false;
};

// Key usage bits of CertInfo::m_keyUsage: the nine named bits of the
// KeyUsage BIT STRING (RFC 5280, 4.2.1.3) where its first byte and the top
// bit of its second byte stand; bits the RFC does not name are not kept.
enum KeyUsageBits : uint64_t {
    kDigitalSignature = 0x80,
    kNonRepudiation = 0x40,
    kKeyEncipherment = 0x20,
    kDataEncipherment = 0x10,
    kKeyAgreement = 0x08,
    kKeyCertSign = 0x04,
    kCrlSign = 0x02,
    kEncipherOnly = 0x01,
    kDecipherOnly = 0x8000,
};

class QELCERTMGRC_EXPORT CertInfo {
public:
    CertInfo() = default;
    CertInfo(const CertInfo&) = default;
    CertInfo(CertInfo&&) noexcept = default;
    CertInfo& operator=(const CertInfo&) = default;
    CertInfo& operator=(CertInfo&&) noexcept = default;
    virtual ~CertInfo();

    // Empties every text and list; every number and flag becomes 0 / false.
    void Reset();

    StlStringW m_subject;                      // subject name as one line of text
    StlStringW m_issuer;                       // issuer name as one line of text
    Vector<unsigned char> m_issuerDer;         // DER of the issuer name
    Vector<unsigned char> m_subjectDer;        // DER of the subject name
    StlString m_serialHex;                     // upper-case hex, whole bytes, no leading zero bytes
    int32_t m_version = 0;                     // as stored: 0 for v1, 2 for v3
    time_t m_notBefore = 0;                    // seconds since 1970-01-01T00:00:00Z
    time_t m_notAfter = 0;                     //
    Vector<unsigned char> m_authorityKeyId;    // keyIdentifier of the authority key identifier
    Vector<unsigned char> m_subjectKeyId;      // the subject key identifier
    std::vector<RDNAttr> m_extendedKeyUsages;  // last usage of the certificate first
    Vector<unsigned char> m_der;               // the certificate's DER as imported
    int32_t m_publicKeyAlgorithm = 0;          // OpenSSL NID of the key's algorithm OID, 0 unknown
    int32_t m_publicKeyBits = 0;               // key size in bits, 0 when the key cannot be read
    StlString m_mpsvId;                        // subjectAltName other-name 1.3.6.1.4.1.11801.2.1
    bool m_isCA = false;                       // OpenSSL's CA check
    uint64_t m_keyUsage = 0;                   // KeyUsageBits; 0 without the extension
    bool m_isQualified = false;                // a qcStatements extension is present
    StlString m_tandorId;                      // extension 1.3.6.1.4.1.97531.4.3
    StlString m_interconnectionId;             // extension 1.3.6.1.4.1.97531.4.7, its id
};

}  // namespace QELPKIParser
