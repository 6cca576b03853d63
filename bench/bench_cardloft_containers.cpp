// requires: QELCertMgrcExtensions tolvane_testing
// The container utilities' GetContainerForObject for a certificate on a card
// of ten key containers, each with a key pair and its certificate (the
// bridge, the module's C_GetReaderCardPair, the walk of the certificate
// records with a core certificate and its CryptokiID per record, the unlock),
// against the same ten CryptokiIDs computed directly with OpenSSL (d2i_X509,
// the key's DER, SHA-1) and compared, in the same run. The certificate looked
// for is the last one, so both walk all ten. Over the stand-in for the
// card-management product's module with its call record off, in a private
// /dev/shm, like the tests.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCardModule.h"
#include "StandInBench.h"

namespace {

namespace Starcos = QELCertMgrc::Extensions::Starcos;

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
constexpr int kContainers = 10;

struct StandIn {
    StandIn() {
        std::string settings = "record off;slot 1 card-type 4;";
        for (int i = 0; i < kContainers; ++i) {
            const std::string stem = "c" + std::to_string(i);
            const tolvane_testing::OpensslCert certificate =
                tolvane_testing::MakeSelfSignedCert(dir.Path(), stem, "/CN=Container " + std::to_string(i));
            ders.push_back(certificate.der);
            settings += "slot 1 container " + stem + ";slot 1 key-pair " + stem + " " + dir.File(stem + ".key") +
                        ";slot 1 certificate " + stem + " " + certificate.pemPath + ";";
        }
        card = standin_bench::CardOnSlot(stand, settings, module, 1);
        if (!card)
            return;
        utils = Starcos::CachedOrConstructed<Starcos::ContainerUtils>(card.get());
        // The last certificate made is the one looked for.
        QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> certificateClass(
            CKA_CLASS, QELCertMgrc::ObjectClass::Certificate);
        for (auto& object :
             card->m_session.FindObjects(qelstd::QELVector<const QELCertMgrc::AttributeBase*>{&certificateClass})) {
            const auto* x509 = dynamic_cast<const QELCertMgrc::X509Certificate*>(object.get());
            if (!x509)
                continue;
            const auto& value = x509->m_value.GetValue();
            if (std::string(value.GetData(), value.GetData() + value.GetSize()) == ders.back())
                target.reset(object.release());
        }
    }
    bool Ready() const { return utils && target; }
    ~StandIn() {
        target.reset();
        card.reset();
        module->Finalize();
    }

    tolvane_testing::TempDir dir;
    std::vector<std::string> ders;
    tolvane_testing::TestCardModule stand;
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    std::unique_ptr<QELCertMgrc::Card> card;
    Starcos::ContainerUtils* utils = nullptr;
    std::unique_ptr<QELCertMgrc::Object> target;
};

// SHA-1 of the certificate key's DER (the RSAPublicKey, or the uncompressed
// EC point): the CryptokiID the card core gives a certificate.
bool DirectId(const std::string& der, unsigned char (&id)[SHA_DIGEST_LENGTH]) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!certificate)
        return false;
    unsigned char* key = nullptr;
    const int length = i2d_PublicKey(X509_get0_pubkey(certificate), &key);
    const bool ok = length > 0 && SHA1(key, static_cast<size_t>(length), id) != nullptr;
    OPENSSL_free(key);
    X509_free(certificate);
    return ok;
}

template <class Body>
void Run(benchmark::State& state, Body body) {
    standin_bench::Run<StandIn>(state, "the stand-in's card has no container utilities or no certificate", body);
}

void BM_ExtensionContainerForCertificate(benchmark::State& state) {
    Run(state, [](StandIn& s, benchmark::State& st) {
        const auto record = s.utils->GetContainerForObject(s.target.get());
        if (s.utils->GetContainerLabel(record) != L"c9")
            st.SkipWithError("wrong container");
        benchmark::DoNotOptimize(record);
    });
}
BENCHMARK(BM_ExtensionContainerForCertificate);

void BM_OpensslIdsOfTenCertificates(benchmark::State& state) {
    Run(state, [](StandIn& s, benchmark::State& st) {
        const auto& wanted = static_cast<const QELCertMgrc::X509Certificate&>(*s.target).m_id.GetValue();
        int found = -1;
        for (int i = 0; i < kContainers; ++i) {
            unsigned char id[SHA_DIGEST_LENGTH];
            if (!DirectId(s.ders[static_cast<size_t>(i)], id)) {
                st.SkipWithError("no identifier");
                return;
            }
            if (wanted.GetSize() == sizeof id && std::memcmp(id, wanted.GetData(), sizeof id) == 0)
                found = i;
        }
        if (found != kContainers - 1)
            st.SkipWithError("the identifiers differ from the token's");
        benchmark::DoNotOptimize(found);
    });
}
BENCHMARK(BM_OpensslIdsOfTenCertificates);

}  // namespace
