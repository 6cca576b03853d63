// requires: QELCrypt2
// The LTA step's own work on a baseline signature that carries 30
// certificates and 10 CRLs (200 entries each): building the ATS hash index
// v3 over the stored certificates, crls and unsigned attributes
// (CreateATSHashIndexV3) and the archive-time-stamp-v3 hash over the
// stored encoding (ComputeArchiveV3Hash), against one EVP_Digest pass over
// the same encoded signature. The goal: at most 1.5 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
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

void BM_ArchiveIndexAndHash(benchmark::State& state) {
    Fixture& f = TheFixture();
    SignedCades2::SignerInfo& signer = *f.signature.GetSignerInfo(0);
    auto* si = const_cast<CMS_SignerInfo*>(signer.GetSigner());
    const auto ours = [&] {
        const ATSHashIndexV3Attribute index(f.certificates, f.crls, f.unsignedAttrs.get(), CryptHash::cptHashSHA256);
        benchmark::DoNotOptimize(
            signer.ComputeArchiveV3Hash(f.signature.GetCms(), si, index, CryptHash::cptHashSHA256, nullptr, 0));
    };
    const auto peer = [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(f.der.GetData(), f.der.GetSize(), digest, &length, EVP_sha256(), nullptr) != 1)
            std::abort();
        benchmark::DoNotOptimize(digest);
    };
    bench::AgainstPeer(state, 10, ours, peer);
}

}  // namespace

BENCHMARK(BM_ArchiveIndexAndHash)->UseManualTime()->Unit(benchmark::kMicrosecond);
