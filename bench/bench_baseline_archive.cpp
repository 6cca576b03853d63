// requires: QELCrypt2
// The LTA step's own work on a baseline signature (64 KiB attached content)
// that carries 30 certificates, 10 CRLs (200 entries each) and one unsigned
// attribute, both sides given the stored certificates and crls entries of
// the encoding and the signer's unsigned attributes:
//   ours  the ATS hash index v3 over them (CreateATSHashIndexV3) and the
//         archive-time-stamp-v3 hash (ComputeArchiveV3Hash: the content
//         checked against the messageDigest attribute and hashed, the
//         signer's fields, the index);
//   peer  the same work in plain OpenSSL calls: EVP_Digest of each stored
//         certificate and crls entry and of each unsigned attribute's type
//         and value (i2d_ASN1_OBJECT, i2d_ASN1_TYPE), the index's DER
//         written by hand, the content digested and compared with the
//         messageDigest attribute, then one SHA-256 over eContentType, the
//         content digest, the signer's stored version, sid,
//         digestAlgorithm, signedAttrs, signatureAlgorithm and signature
//         (read from the encoding with ASN1_get_object) and the index.
// Both give the same hash (checked before the runs).
// The goal: at most 1.5 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/ATSHashIndexAttribute.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/X509Crl.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::ATSHashIndexV3Attribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;
using Bytes = qelstd::QELArray<unsigned char>;

const int kCertificates = 30;
const int kCrls = 10;
const int kCrlEntries = 200;

struct Fixture {
    SignedCades2 signature;
    Bytes der;
    ATSHashIndexV3Attribute::HashList certificates, crls;
    qelssl::UnownedAttributeList unsignedAttrs;
};

// The stored certificates and crls elements of the encoding.
void StoredEntries(Fixture& f) {
    const DerWalker walker(f.der.GetData(), f.der.GetSize());
    DerElement root, explicitContent, signedData;
    std::vector<DerElement> fields, entries;
    if (!walker.Root(root) || !walker.FindChild(root, 0xA0, explicitContent) ||
        !walker.FindChild(explicitContent, 0x30, signedData) || !walker.Children(signedData, fields))
        std::abort();
    for (const DerElement& field : fields) {
        if ((field.tag != 0xA0 && field.tag != 0xA1) || !walker.Children(field, entries))
            continue;
        for (const DerElement& entry : entries)
            (field.tag == 0xA0 ? f.certificates : f.crls).Add(walker.Bytes(entry));
    }
    if (f.certificates.GetSize() != kCertificates + 1 || f.crls.GetSize() != kCrls)
        std::abort();
}

Fixture& TheFixture() {
    static Fixture* fixture = [] {
        QELCrypt2_Initialize(0);
        auto* f = new Fixture;
        const bench::IssuedCert& end = bench::ThePki().endEntity;
        QELCrypt2Lib::X509Certificate certificate(end.cert.get());
        QELCrypt2Lib::CryptKeyRSA key(end.key.get());
        certificate.SetPrivateKey(&key);
        QELCrypt2Lib::SignerCades signer(certificate);
        signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCades::cptIncludeSignerOnly;
        signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
        f->signature.m_aContent = bench::PatternContent(64 * 1024);
        f->signature.Sign(signer, SignedCades2::cadesTypeB, false);

        qelstd::QELVector<QELCrypt2Lib::X509Certificate> certificates;
        const qelssl::Owner<EVP_PKEY> shared(EVP_EC_gen("P-256"));
        for (int i = 0; i < kCertificates; ++i) {
            EVP_PKEY_up_ref(shared.get());
            const bench::IssuedCert issued = bench::Issue(bench::EndEntityName().get(), &bench::ThePki().root, 1000 + i,
                                                          {{NID_subject_key_identifier, "hash"}}, shared.get());
            certificates.Add(QELCrypt2Lib::X509Certificate(issued.cert.get()));
        }
        qelstd::QELVector<QELCrypt2Lib::X509Crl> crls;
        for (int i = 0; i < kCrls; ++i) {
            const std::vector<unsigned char> der = bench::SignedCrl(kCrlEntries, nullptr);
            crls.Add(QELCrypt2Lib::X509Crl(der.data(), static_cast<long>(der.size())));
        }
        f->signature.AddCertificates(certificates);
        f->signature.AddCrls(crls);
        // One unsigned attribute, as a signature time stamp would stand there.
        auto* si = const_cast<CMS_SignerInfo*>(f->signature.GetSignerInfo(0)->GetSigner());
        const std::vector<unsigned char> value(bench::ThePki().ocspResponse);
        if (CMS_unsigned_add1_attr_by_txt(si, "1.2.840.113549.1.9.16.2.14", V_ASN1_SEQUENCE, value.data(),
                                          static_cast<int>(value.size())) != 1)
            std::abort();
        f->der = f->signature.Encode();
        StoredEntries(*f);
        f->unsignedAttrs.reset(sk_X509_ATTRIBUTE_new_null());
        for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i)
            sk_X509_ATTRIBUTE_push(f->unsignedAttrs.get(), CMS_unsigned_get_attr(si, i));
        return f;
    }();
    return *fixture;
}

// ---- the peer ------------------------------------------------------------------------------

using Raw = std::vector<unsigned char>;

void Append(Raw& out, const unsigned char* data, size_t size) {
    out.insert(out.end(), data, data + size);
}

// A DER tag and length in front of `content`.
Raw Tlv(unsigned char tag, const Raw& content) {
    Raw out{tag};
    const size_t size = content.size();
    if (size < 0x80) {
        out.push_back(static_cast<unsigned char>(size));
    } else {
        Raw length;
        for (size_t rest = size; rest; rest >>= 8)
            length.insert(length.begin(), static_cast<unsigned char>(rest & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        Append(out, length.data(), length.size());
    }
    Append(out, content.data(), content.size());
    return out;
}

Raw Sha256(const unsigned char* data, size_t size) {
    Raw digest(32);
    if (EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        std::abort();
    return digest;
}

template <class T>
void AppendDer(Raw& out, const T* value, int (*encode)(const T*, unsigned char**)) {
    unsigned char* der = nullptr;
    const int length = encode(value, &der);
    if (length <= 0)
        std::abort();
    Append(out, der, static_cast<size_t>(length));
    OPENSSL_free(der);
}

// SEQUENCE OF OCTET STRING, one per hash.
Raw HashSequence(const std::vector<Raw>& hashes) {
    Raw content;
    for (const Raw& hash : hashes) {
        const Raw octets = Tlv(0x04, hash);
        Append(content, octets.data(), octets.size());
    }
    return Tlv(0x30, content);
}

// The children of the constructed element at `p` (whole TLVs).
std::vector<std::pair<const unsigned char*, long>> Children(const unsigned char* p, long size) {
    long length = 0;
    int tag = 0, cls = 0;
    const unsigned char* q = p;
    if (ASN1_get_object(&q, &length, &tag, &cls, size) & 0x80)
        std::abort();
    const unsigned char* end = q + length;
    std::vector<std::pair<const unsigned char*, long>> out;
    while (q < end) {
        const unsigned char* start = q;
        if (ASN1_get_object(&q, &length, &tag, &cls, end - q) & 0x80)
            std::abort();
        q += length;
        out.emplace_back(start, q - start);
    }
    return out;
}

// ATSHashIndexV3 (ETSI EN 319 122-1, 5.5.2) and the archive-time-stamp-v3
// hash over it (5.5.3), written with OpenSSL calls and by hand.
Raw PeerArchiveHash(const Fixture& f, CMS_ContentInfo* cms, CMS_SignerInfo* si) {
    std::vector<Raw> certificates, crls, attributes;
    for (const Bytes& entry : f.certificates)
        certificates.push_back(Sha256(entry.GetData(), entry.GetSize()));
    for (const Bytes& entry : f.crls)
        crls.push_back(Sha256(entry.GetData(), entry.GetSize()));
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(f.unsignedAttrs.get()); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(f.unsignedAttrs.get(), i);
        Raw input;
        AppendDer<ASN1_OBJECT>(input, X509_ATTRIBUTE_get0_object(attribute), i2d_ASN1_OBJECT);
        AppendDer<ASN1_TYPE>(input, X509_ATTRIBUTE_get0_type(attribute, 0), i2d_ASN1_TYPE);
        attributes.push_back(Sha256(input.data(), input.size()));
    }
    // hashIndAlgorithm: SHA-256 without parameters (RFC 5754, 2).
    static const unsigned char kSha256Algorithm[] = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                                                     0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    Raw fields(kSha256Algorithm, kSha256Algorithm + sizeof kSha256Algorithm);
    for (const std::vector<Raw>* list : {&certificates, &crls, &attributes}) {
        const Raw sequence = HashSequence(*list);
        Append(fields, sequence.data(), sequence.size());
    }
    const Raw index = Tlv(0x30, fields);

    // The content, checked against the messageDigest attribute.
    const ASN1_OCTET_STRING* content = *CMS_get0_content(cms);
    const Raw contentHash = Sha256(ASN1_STRING_get0_data(content), static_cast<size_t>(ASN1_STRING_length(content)));
    const ASN1_OCTET_STRING* messageDigest = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (!messageDigest || ASN1_STRING_length(messageDigest) != 32 ||
        std::memcmp(ASN1_STRING_get0_data(messageDigest), contentHash.data(), 32) != 0)
        std::abort();

    // ContentInfo > [0] > SignedData > signerInfos > the first SignerInfo.
    const auto contentInfo = Children(f.der.GetData(), static_cast<long>(f.der.GetSize()));
    const auto signedData = Children(contentInfo[1].first, contentInfo[1].second);
    const auto fieldsOfSignedData = Children(signedData[0].first, signedData[0].second);
    const auto& signerInfos = fieldsOfSignedData.back();
    const auto signer = Children(signerInfos.first, signerInfos.second);
    const auto parts = Children(signer[0].first, signer[0].second);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Raw contentType;
    AppendDer<ASN1_OBJECT>(contentType, CMS_get0_eContentType(cms), i2d_ASN1_OBJECT);
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, contentType.data(), contentType.size()) == 1 &&
              EVP_DigestUpdate(ctx, contentHash.data(), contentHash.size()) == 1;
    // version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature
    for (size_t i = 0; ok && i < 6; ++i)
        ok = EVP_DigestUpdate(ctx, parts[i].first, static_cast<size_t>(parts[i].second)) == 1;
    ok = ok && EVP_DigestUpdate(ctx, index.data(), index.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        std::abort();
    return Raw(digest, digest + length);
}

void BM_ArchiveIndexAndHash(benchmark::State& state) {
    Fixture& f = TheFixture();
    SignedCades2::SignerInfo& signer = *f.signature.GetSignerInfo(0);
    auto* si = const_cast<CMS_SignerInfo*>(signer.GetSigner());
    const auto oursHash = [&] {
        const ATSHashIndexV3Attribute index(f.certificates, f.crls, f.unsignedAttrs.get(), CryptHash::cptHashSHA256);
        return signer.ComputeArchiveV3Hash(f.signature.GetCms(), si, index, CryptHash::cptHashSHA256, nullptr, 0);
    };
    const Bytes expected = oursHash();
    const Raw peerHash = PeerArchiveHash(f, f.signature.GetCms(), si);
    if (expected.GetSize() != peerHash.size() ||
        std::memcmp(expected.GetData(), peerHash.data(), peerHash.size()) != 0) {
        state.SkipWithError("the peer's hash differs from ours");
        return;
    }
    bench::AgainstPeer(
        state, 10, [&] { benchmark::DoNotOptimize(oursHash()); },
        [&] { benchmark::DoNotOptimize(PeerArchiveHash(f, f.signature.GetCms(), si)); });
}

}  // namespace

BENCHMARK(BM_ArchiveIndexAndHash)->UseManualTime()->Unit(benchmark::kMicrosecond);
