// requires: QELCardloftCore tolvane_testing
// The core objects of a card with 20 RSA-2048 key pairs, each with its
// certificate in a container of its own: CoreObjectList::AddAllObjectFromCard
// and SetCryptokiID for each of the 60 objects, against the same work done
// directly with OpenSSL in the same run (d2i_X509 of each certificate, the
// RSAPublicKey DER of its key and of each card key, SHA-1 of each DER).
// The card is an in-memory test card whose lists are cached.
// The peer uses the legacy RSA calls for the RSAPublicKey DER.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/CoreObjectList.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/cards/TestCard.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::TestCard;

// The number of key pairs sets the work on both sides. The fixture creates this many containers,
// keys and certificates, and the benchmark expects 3 * 20 = 60 objects from them.
constexpr int kPairs = 20;

// Builds the certificate in place and returns its DER. The signing step comes last because the
// signature covers the fields set before it. A failing step aborts, so a fixture never holds a
// half-built certificate.
std::vector<unsigned char> SelfSigned(EVP_PKEY* key, int number) {
    qelssl::Owner<X509> x509(X509_new());
    // This pointer is borrowed from the certificate, so the entry added below lands directly in
    // the subject, and the issuer is then set from the same name. It must not be freed.
    X509_NAME* name = X509_get_subject_name(x509.get());
    const std::string commonName = "Holder " + std::to_string(number);
    // Serial numbers start at 1: key 0 gets serial 1, key 19 gets serial 20. The validity runs
    // from now for 86400 seconds, one day.
    if (X509_set_version(x509.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), number + 1) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400) || X509_set_pubkey(x509.get(), key) != 1 ||
        X509_sign(x509.get(), key, EVP_sha256()) <= 0)
        std::abort();
    // The first call only returns the size; the second writes into the buffer. It moves the
    // pointer it is given past the written bytes, hence the separate cursor.
    std::vector<unsigned char> der(static_cast<size_t>(i2d_X509(x509.get(), nullptr)));
    unsigned char* cursor = der.data();
    i2d_X509(x509.get(), &cursor);
    return der;
}

// A pair with a type-4 test card holding the key pairs and certificates,
// its lists read.
struct Fixture {
    ReaderCardPair pair;
    TestCard* card = nullptr;
    std::vector<std::vector<unsigned char>> certificates;
    std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> keys;  // n, e

    Fixture() {
        gLog.SetLevel(LogOff);
        auto owned = std::make_unique<TestCard>(CardTypeStarcos37, &pair);
        owned->SetRecording(false);
        // The raw pointer is taken before ownership moves into the pair. It is used below to fill
        // the card through calls of the test card itself.
        card = owned.get();
        pair.SetCard(std::move(owned), CardTypeStarcos37);
        for (int i = 0; i < kPairs; ++i) {
            EVP_PKEY* key = EVP_RSA_gen(2048);
            if (!key)
                std::abort();
            certificates.push_back(SelfSigned(key, i));
            // OpenSSL allocates a number when the pointer passed in is null, so n and e start as
            // null and are freed below once their bytes are copied.
            BIGNUM* n = nullptr;
            BIGNUM* e = nullptr;
            EVP_PKEY_get_bn_param(key, "n", &n);
            EVP_PKEY_get_bn_param(key, "e", &e);
            // The buffers get the exact big-endian length without leading zeros: 256 bytes for a
            // 2048-bit modulus, 3 bytes for the exponent 65537 (01 00 01).
            std::vector<unsigned char> modulus(static_cast<size_t>(BN_num_bytes(n)));
            std::vector<unsigned char> exponent(static_cast<size_t>(BN_num_bytes(e)));
            BN_bn2bin(n, modulus.data());
            BN_bn2bin(e, exponent.data());
            BN_free(n);
            BN_free(e);
            keys.emplace_back(modulus, exponent);

            CardContainerRecord* container = nullptr;
            const std::wstring label = L"Keys " + std::to_wstring(i);
            if (card->CreateContainer(Card::WString(label.c_str()), 0, CardObjectType{}, &container, false) != 0)
                std::abort();
            // The order matters: the key pair goes into the container by its object id, then the
            // public key record is looked up there, and the certificate is created for that
            // record.
            card->AddKeyPair(container->m_attr.GetObjectId(), key);
            CardPublicKeyRecord* pub = nullptr;
            if (card->FindCardPublicKeyRecord(container, 1, &pub) != 1 || !pub)
                std::abort();
            CardCertificate value(certificates.back().data(), static_cast<unsigned int>(certificates.back().size()));
            CardCertificateRecord* record = nullptr;
            if (card->CreateCertificateClient(&value, pub, &record) != 0)
                std::abort();
        }
        // The lists are read after all records exist, and the pair stays locked from here until
        // the destructor.
        pair.Lock();
        pair.GetCardCertificateList(false);
        pair.GetCardPublicKeyList(false);
        pair.GetCardPrivateKeyList(false);
        pair.GetCardFileStorageList(false);
    }
    ~Fixture() { pair.Unlock(); }
};

// The reference to an array lets the compiler reject a digest buffer that is not exactly 20 bytes
// long.
void Sha1Of(const unsigned char* der, int length, unsigned char (&digest)[SHA_DIGEST_LENGTH]) {
    SHA1(der, static_cast<size_t>(length), digest);
}

void BM_CardObjectsWithIdentifiers(benchmark::State& state) {
    // The fixture is built before the measured functions run, so generating 20 RSA keys is not
    // part of either side.
    Fixture f;
    bench::AgainstPeer(
        state, 2,
        [&] {
            // A new list each time makes every run add all objects again. The count check stops
            // the benchmark if the two sides would no longer do work for the same 60 objects.
            CoreObjectList list;
            if (list.AddAllObjectFromCard(&f.pair) != 0 || list.GetCount() != 3 * kPairs)
                std::abort();
            unsigned int handle = 0;
            for (CoreObject* object = list.GetFirst(handle, false); object; object = list.GetNext(handle, false))
                benchmark::DoNotOptimize(object->SetCryptokiID(&f.pair));
        },
        [&] {
            unsigned char digest[SHA_DIGEST_LENGTH];
            for (const auto& der : f.certificates) {
                // d2i_X509 advances the pointer it reads from, so it gets a copy and the stored
                // DER can be decoded again in the next run.
                const unsigned char* cursor = der.data();
                qelssl::Owner<X509> x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
                unsigned char* encoded = nullptr;
                // The public key and its RSA view are borrowed from the certificate and need no
                // release. The null output pointer makes OpenSSL allocate the encoding, which is
                // freed after hashing.
                const int length = i2d_RSAPublicKey(EVP_PKEY_get0_RSA(X509_get0_pubkey(x509.get())), &encoded);
                Sha1Of(encoded, length, digest);
                OPENSSL_free(encoded);
                benchmark::DoNotOptimize(digest);
            }
            // The public and the private key of each pair.
            for (int twice = 0; twice < 2; ++twice) {
                // Two passes over 20 keys give 40 digests; with the 20 from the certificates that
                // makes 60, one for each object of the other side.
                for (const auto& [modulus, exponent] : f.keys) {
                    qelssl::Owner<RSA> rsa(RSA_new());
                    // On success the RSA object takes over both numbers, so they are not freed
                    // here. The private exponent may be null because only the public part is
                    // encoded.
                    RSA_set0_key(rsa.get(), BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                                 BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), nullptr);
                    unsigned char* encoded = nullptr;
                    const int length = i2d_RSAPublicKey(rsa.get(), &encoded);
                    Sha1Of(encoded, length, digest);
                    OPENSSL_free(encoded);
                    benchmark::DoNotOptimize(digest);
                }
            }
        });
}
// With manual time the library reports the time set for each iteration instead of timing the loop
// body itself.
BENCHMARK(BM_CardObjectsWithIdentifiers)->UseManualTime();

}  // namespace
