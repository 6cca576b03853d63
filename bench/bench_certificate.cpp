// requires: QELTsp2 QELOcsp2
// Certificate wrappers: importing an end-entity certificate from DER and
// reading its fields, against d2i_X509 and OpenSSL's getters reading the
// same fields into the same kinds of values:
//   full form (TspCertificate): version, validity as seconds, serial number
//     text, signature algorithm, the eight name attributes of subject and
//     issuer as wide strings, both names' DER, key identifiers, key usage,
//     extended key usages and policies as dotted text, OCSP URL;
//   reduced form (OcspCertificate): the same without the name attributes,
//     key usage, policies and URL.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELTsp2/TspCertificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// ---- the peer: OpenSSL's getters ------------------------------------------

time_t Seconds(const ASN1_TIME* t) {
    // The broken-down time is in UTC, so timegm converts it; mktime would shift it by the local
    // time zone. A time that cannot be parsed gives -1.
    struct tm tm;
    return ASN1_TIME_to_tm(t, &tm) ? timegm(&tm) : -1;
}

std::string SerialHex(const X509* cert) {
    // The number and its text have different release functions, so each has its own owner. The
    // return copies the text before both are freed. Digits come in pairs: serial 10 reads "0A".
    qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    qelssl::OpensslString hex(BN_bn2hex(serial.get()));
    return hex.get();
}

std::vector<unsigned char> Der(const X509_NAME* name) {
    // The null pointer makes OpenSSL allocate the buffer, which the owner frees after the copy. A
    // negative length, its error result, gives an empty vector.
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    const qelssl::OpensslBytes owned(der);
    return std::vector<unsigned char>(der, der + (length > 0 ? length : 0));
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s) {
    // The data pointer belongs to the ASN.1 string. Copying by length keeps zero bytes, which key
    // identifiers may contain.
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(s));
}

std::string Dotted(const ASN1_OBJECT* obj) {
    char text[128];
    // The last argument forces the numeric form even for known objects, so the time stamping
    // purpose reads "1.3.6.1.5.5.7.3.8" and not its name. The returned length excludes the
    // terminating zero.
    const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// UTF-8 to wide characters (the input comes validated from OpenSSL).
std::wstring Wide(const unsigned char* s, int length) {
    std::wstring out;
    for (int i = 0; i < length;) {
        const unsigned char b = s[i];
        // The lead byte gives the length of the sequence, and the mask keeps its payload bits. For
        // C3 A9, n is 2 and the mask 0x1F, which leaves 3; the second byte adds 0x29, so the
        // result is 0xE9.
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        wchar_t c = n == 1 ? b : b & (0x3F >> (n - 1));
        // The second condition stops at the end of the input, so a sequence cut short is never
        // read beyond it.
        for (int k = 1; k < n && i + k < length; ++k)
            c = (c << 6) | (s[i + k] & 0x3F);
        out += c;
        i += n;
    }
    return out;
}

// The position is the meaning: slot f holds the attribute listed at index f of kNids in ReadName.
// An attribute missing from the name leaves its slot empty.
struct NameFields {
    std::wstring values[8];
};

void ReadName(const X509_NAME* name, NameFields& fields) {
    // Reordering this table changes the slots of NameFields, and index 6 must stay the serial
    // number because the prefix handling below tests for it.
    static const int kNids[8] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                                 NID_organizationName, NID_organizationalUnitName, NID_commonName,
                                 NID_serialNumber,     NID_pkcs9_emailAddress};
    // Entries are visited in the order of the name, so when an attribute occurs twice the later
    // value replaces the earlier one.
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        for (int f = 0; f < 8; ++f) {
            if (nid != kNids[f])
                continue;
            // The conversion brings all string types of a name to UTF-8 in a new buffer. On
            // failure it returns a negative length, so the check below fails and the slot stays as
            // it was.
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
            const qelssl::OpensslBytes owned(utf8);
            // The prefix is dropped by its length: "QEL - 123" has 9 bytes, of which the last 3
            // are converted. A serial number of fewer than 6 bytes leaves the slot untouched.
            const int skip = f == 6 ? 6 : 0;  // serialNumber after "QEL - "
            if (length >= skip)
                fields.values[f] = Wide(utf8 + skip, length - skip);
        }
    }
}

// The values stay at these defaults when a certificate lacks the extension. Both readers fill this
// type; the reduced one leaves the name fields, key usage, policies and URL alone.
struct PeerCertificate {
    int version = 0;
    time_t notBefore = 0, notAfter = 0;
    std::string serialHex;
    int signatureNid = 0;
    NameFields subject, issuer;
    std::vector<unsigned char> subjectDer, issuerDer, skid, akid;
    unsigned keyUsage = 0;
    std::vector<std::string> eku, policies;
    std::string ocspUrl;
};

// Fetches each of its three extensions by identifier, so each fetch searches the extension list
// anew, while ReadFull walks the list once.
void ReadReduced(X509* cert, PeerCertificate& out) {
    // OpenSSL returns the encoded version, which counts from zero: a version 3 certificate gives
    // 2.
    out.version = static_cast<int>(X509_get_version(cert));
    out.notBefore = Seconds(X509_get0_notBefore(cert));
    out.notAfter = Seconds(X509_get0_notAfter(cert));
    out.serialHex = SerialHex(cert);
    out.signatureNid = X509_get_signature_nid(cert);
    out.subjectDer = Der(X509_get_subject_name(cert));
    out.issuerDer = Der(X509_get_issuer_name(cert));
    // The decoded extension is a new object that the caller must free, hence the owner. A missing
    // extension gives null, and the field then stays empty.
    qelssl::Owner<ASN1_OCTET_STRING> skid(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr)));
    if (skid)
        out.skid = Bytes(skid.get());
    qelssl::Owner<AUTHORITY_KEYID> akid(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr)));
    // The key identifier is optional within this extension, which may name the issuer and serial
    // number instead, so both pointers are checked.
    if (akid && akid->keyid)
        out.akid = Bytes(akid->keyid);
    qelssl::Owner<STACK_OF(ASN1_OBJECT)> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    // The null check is part of the loop condition, so a certificate without extended key usages
    // adds nothing.
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i)
        out.eku.push_back(Dotted(sk_ASN1_OBJECT_value(eku.get(), i)));
}

// Reads what ReadReduced reads and adds the rest. It appends to the lists and sets bits in
// keyUsage without clearing them first, so it needs a fresh PeerCertificate.
void ReadFull(X509* cert, PeerCertificate& out) {
    out.version = static_cast<int>(X509_get_version(cert));
    out.notBefore = Seconds(X509_get0_notBefore(cert));
    out.notAfter = Seconds(X509_get0_notAfter(cert));
    out.serialHex = SerialHex(cert);
    out.signatureNid = X509_get_signature_nid(cert);
    ReadName(X509_get_subject_name(cert), out.subject);
    out.subjectDer = Der(X509_get_subject_name(cert));
    ReadName(X509_get_issuer_name(cert), out.issuer);
    out.issuerDer = Der(X509_get_issuer_name(cert));
    // One pass decodes only the extensions whose identifier matches a branch; others are skipped
    // undecoded. The result does not depend on their order in the certificate.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid == NID_subject_key_identifier) {
            qelssl::Owner<ASN1_OCTET_STRING> s(static_cast<ASN1_OCTET_STRING*>(X509V3_EXT_d2i(ext)));
            if (s)
                out.skid = Bytes(s.get());
        } else if (nid == NID_authority_key_identifier) {
            qelssl::Owner<AUTHORITY_KEYID> a(static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(ext)));
            if (a && a->keyid)
                out.akid = Bytes(a->keyid);
        } else if (nid == NID_key_usage) {
            qelssl::Owner<ASN1_BIT_STRING> bits(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(ext)));
            // ASN.1 counts bits from the first one, and bit b becomes the value 1 << b.
            // digitalSignature (0) with keyCertSign (5) gives 0x21. Nine bits cover the named
            // usages 0 to 8.
            for (int b = 0; bits && b < 9; ++b)
                if (ASN1_BIT_STRING_get_bit(bits.get(), b))
                    out.keyUsage |= 1u << b;
        } else if (nid == NID_ext_key_usage) {
            qelssl::Owner<STACK_OF(ASN1_OBJECT)> list(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext)));
            for (int k = 0; list && k < sk_ASN1_OBJECT_num(list.get()); ++k)
                out.eku.push_back(Dotted(sk_ASN1_OBJECT_value(list.get(), k)));
        } else if (nid == NID_certificate_policies) {
            qelssl::Owner<CERTIFICATEPOLICIES> policies(static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(ext)));
            // Only the policy's identifier is kept; its qualifiers are not read.
            for (int k = 0; policies && k < sk_POLICYINFO_num(policies.get()); ++k)
                out.policies.push_back(Dotted(sk_POLICYINFO_value(policies.get(), k)->policyid));
        } else if (nid == NID_info_access) {
            qelssl::Owner<AUTHORITY_INFO_ACCESS> access(static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(ext)));
            for (int k = 0; access && k < sk_ACCESS_DESCRIPTION_num(access.get()); ++k) {
                const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(access.get(), k);
                // The location is a union, so its type must be a URI before the string member is
                // read. Entries with other methods, such as the issuer's certificate, are passed
                // over, and of several OCSP URLs the last one stays.
                if (OBJ_obj2nid(d->method) == NID_ad_OCSP && d->location->type == GEN_URI)
                    out.ocspUrl.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d->location->d.ia5)),
                                       static_cast<size_t>(ASN1_STRING_length(d->location->d.ia5)));
            }
        }
    }
}

// Decodes through a local pointer, since d2i_X509 moves the one it is given. The owner is empty if
// the input cannot be decoded.
qelssl::Owner<X509> Decode(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    return qelssl::Owner<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- the benchmarks ---------------------------------------------------------

void BM_TspCertificateImport(benchmark::State& state) {
    // Both sides read the same DER bytes, held by reference, so no copy enters the measurement.
    const std::vector<unsigned char>& der = bench::ThePki().endEntity.der;
    bench::AgainstPeer(
        state, 1,
        [&der] {
            // The object is built and destroyed in every run. Adding the numeric fields into one
            // sum keeps all these getter calls alive with a single DoNotOptimize.
            QELTsp2Lib::TspCertificate cert(der.data(), static_cast<long>(der.size()));
            benchmark::DoNotOptimize(cert.GetVersion() + cert.GetNotBefore() + cert.GetNotAfter() +
                                     cert.GetSignatureAlgorithm() + cert.GetKeyUsage());
            benchmark::DoNotOptimize(cert.GetSerialNumberStringHex());
            // One attribute per name is read here, while the peer converts all eight in ReadName.
            benchmark::DoNotOptimize(cert.GetSubject().GetCommonName().c_str());
            benchmark::DoNotOptimize(cert.GetIssuer().GetCommonName().c_str());
            benchmark::DoNotOptimize(cert.GetSubjectDER().GetData());
            benchmark::DoNotOptimize(cert.GetIssuerDER().GetData());
            benchmark::DoNotOptimize(cert.GetExtendedKeyUsages().GetSize() + cert.GetCertificatePolicies().GetSize());
            benchmark::DoNotOptimize(cert.GetOcspUrl().c_str());
        },
        [&der] {
            qelssl::Owner<X509> cert = Decode(der);
            // A new value for each run is required: reused, its usage and policy lists would grow
            // with every pass.
            PeerCertificate fields;
            ReadFull(cert.get(), fields);
            // Passing the whole structure keeps the compiler from dropping fields that nothing
            // reads afterwards.
            benchmark::DoNotOptimize(fields);
        });
}
BENCHMARK(BM_TspCertificateImport)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReducedCertificateImport(benchmark::State& state) {
    const std::vector<unsigned char>& der = bench::ThePki().endEntity.der;
    bench::AgainstPeer(
        state, 1,
        [&der] {
            // This class is asked for both key identifiers, matching the skid and akid that the
            // peer copies in ReadReduced.
            QELOcsp2Lib::OcspCertificate cert(der.data(), static_cast<long>(der.size()));
            benchmark::DoNotOptimize(cert.GetVersion() + cert.GetNotBefore() + cert.GetNotAfter() +
                                     cert.GetSignatureAlgorithm());
            benchmark::DoNotOptimize(cert.GetSerialNumberStringHex());
            benchmark::DoNotOptimize(cert.GetSubjectDER().GetData());
            benchmark::DoNotOptimize(cert.GetIssuerDER().GetData());
            benchmark::DoNotOptimize(cert.GetSubjectKeyId().GetData());
            benchmark::DoNotOptimize(cert.GetAuthorityKeyId().GetData());
            benchmark::DoNotOptimize(cert.GetExtendedKeyUsages().GetSize());
        },
        [&der] {
            // The decoded certificate must outlive the reading, because the names and times passed
            // to the helpers are borrowed from it. The helpers copy what they return.
            qelssl::Owner<X509> cert = Decode(der);
            PeerCertificate fields;
            ReadReduced(cert.get(), fields);
            benchmark::DoNotOptimize(fields);
        });
}
// The time is reported in microseconds, as for the full form, so the two results can be compared
// directly.
BENCHMARK(BM_ReducedCertificateImport)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
