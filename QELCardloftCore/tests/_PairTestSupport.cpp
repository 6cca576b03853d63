/*
 * Builds reader/card pairs around a software test card, fills such a card with linked records, and
 * offers a table of calls on the pair. Each table row holds a lambda that makes one call through
 * the pair, using the filled records where the call needs them, and reduces the result to a long.
 * The row also names the kind of answer that goes with an absent card, and a separate function
 * turns that kind into the same long form, so results of differing types compare directly. Records
 * have to be filled before rows that use them are run.
 */
#include "PairTestSupport.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/ResultCodes.h"

namespace cardloft_testing {

using namespace Cardloft::Core;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardStore;

const char* const kCardNumber = "4711000000000000000000000000C0DE";

// The store is shared, so a test can keep hold of it while a card uses it, and can hand the same
// store to more than one card.
std::shared_ptr<TestCardStore> NewStore(const std::string& cardNumber) {
    auto store = std::make_shared<TestCardStore>();
    store->cardNumber = cardNumber;
    return store;
}

CardPair MakePair(std::shared_ptr<TestCardStore> store, CardType type) {
    CardPair made;
    made.pair = std::make_unique<ReaderCardPair>();
    // The card is given the address of its pair, so the pair must exist first. It lives on the
    // heap, which keeps that address valid when the result is moved out to the caller.
    auto card = std::make_unique<TestCard>(type, made.pair.get(), std::move(store));
    // The raw pointer has to be taken before the move below, which leaves the unique_ptr empty. It
    // doesn't own the card: the pair does, so it must not be used once the pair has destroyed or
    // replaced its card.
    made.card = card.get();
    made.pair->SetCard(std::move(card), type);
    return made;
}

void ChangeDetection::Start() {
    InitChangeCommunicator();
}

void ChangeDetection::Stop() {
    namespace bip = boost::interprocess;
    // The communicator is shut down before its names are removed. Named shared memory and mutexes
    // outlive the process that made them, so without the removal a later run could open leftovers
    // from this one. Removing a name that doesn't exist just returns false.
    UninitChangeCommunicator();
    bip::shared_memory_object::remove(CardChangeCommunicatorImpl::SegmentName().c_str());
    bip::named_mutex::remove(CardChangeCommunicatorImpl::MutexName().c_str());
}

// The order matters, since later records refer to earlier ones: the key pair needs the container's
// id, the certificate needs the public key record, and the file and the request need the
// container.
void PairRecords::Fill(TestCard& card) {
    card.CreateContainer(L"Keys", 0, CardObjectType{}, &container, false);
    // Stays without keys or files. The DeleteContainer row uses this one, so the container that
    // the other records hang on is left alone.
    card.CreateContainer(L"Empty", 0, CardObjectType{}, &emptyContainer, false);
    // A 1024-bit key makes signatures and ciphertexts 128 bytes long, which the buffer sizes in
    // the Sign and Decrypt rows rely on.
    card.AddKeyPair(container->m_attr.GetObjectId(), EVP_RSA_gen(1024));
    // Index 0 is the key pair just added, provided the card had none before. Filling a card that
    // already holds keys could pick up an older pair.
    priv = card.GetCardPrivateKeyList(false)->FindObject(0);
    pub = card.GetCardPublicKeyList(false)->FindObject(0);
    card.CreateCertificateClient(&certValue, pub, &cert);
    card.CreateFileStorage(L"notes", container->m_attr.GetObjectId(), 0, &fileValue, &file, false);
    // The request reuses the value of the file record, so both are created from the same bytes.
    card.CreateCertificateRequest(&fileValue, container, &request);
    card.GetCardRootHashList(false);
}

// Gives the long that a row's lambda should produce for this kind of answer. Null, False and
// Nothing all fall to the default and share 0, which is what a null pointer through Outcome, a
// false cast to long and the Close row yield.
long NoCardValue(NoCard kind) {
    switch (kind) {
    case NoCard::MinusOne:
        return -1;
    case NoCard::NotPresent:
        return ERR_CARD_NOT_PRESENT;
    default:
        return 0;
    }
}

namespace {

// Reduces a returned pointer to 1 or 0, so rows show whether a record or list was found but not
// which one.
long Outcome(const void* p) {
    return p != nullptr;
}

// The Login and ChangeAuthCode rows present this value as the current code, and the Sign and data
// row reuses its six bytes simply as something to sign.
const unsigned char kPin[] = {'1', '2', '3', '4', '5', '6'};
// Presented by the UnblockAuthCode and ResetAuthCode rows, ahead of the new code.
const unsigned char kPuk[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const unsigned char kNewPin[] = {'6', '5', '4', '3', '2', '1'};
const CardObjectType kType{};

}  // namespace

// The table is built on the first call and lives until the process ends, so the reference stays
// valid. Rows aren't sorted by number (41 comes before 22) and the numbers have gaps, so a row's
// position can't be worked out from its number. Rows also share records: DeleteKeyPair passes the
// same private key that Sign and Decrypt use, so the order counts when several rows run against
// one filled card.
const std::vector<ForwarderRow>& ForwarderRows() {
    using P = ReaderCardPair;
    using R = PairRecords;
    // The lambdas capture nothing. What they use comes in through the two parameters or from the
    // constants above, so one table serves any number of pairs.
    static const std::vector<ForwarderRow> rows = {
        {"GetCardContainerList", 3, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardContainerList(false)); }},
        {"GetCardRootHashList", 4, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardRootHashList(false)); }},
        {"GetCardCertificateList", 5, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardCertificateList(false)); }},
        {"GetCardPublicKeyList", 6, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardPublicKeyList(false)); }},
        {"GetCardPrivateKeyList", 7, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardPrivateKeyList(false)); }},
        {"GetCardFileStorageList", 8, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.GetCardFileStorageList(false)); }},
        {"GetAuditLog", 9, true, NoCard::Null, false, false, [](P& p, R&) { return Outcome(p.GetAuditLog(false)); }},
        {"GetMetaData", 10, true, NoCard::False, false, false,
         [](P& p, R&) { return static_cast<long>(p.GetMetaData(0x7F, false)); }},
        {"GetCardCertificate", 11, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.GetCardCertificate(r.cert, false)); }},
        {"GetCardPublicKey", 12, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.GetCardPublicKey(r.pub, false)); }},
        {"GetCardFileStorage", 13, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.GetCardFileStorage(r.file, false)); }},
        {"ComputeProof", 14, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             // The length starts as the buffer's capacity and is passed by address. The proof and
             // the final length are dropped, as the row reports only the return code.
             unsigned char out[64];
             unsigned int length = sizeof(out);
             return static_cast<long>(p.ComputeProof(r.pub, out, &length));
         }},
        {"Sign(Hash)", 18, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             // 256 bytes leave ample room for the 128-byte signature of the filled key. The null
             // is cast to Hash* so that it matches the overload taking a hash object, and no hash
             // is actually supplied.
             unsigned char sig[256];
             unsigned int length = sizeof(sig);
             return static_cast<long>(p.Sign(r.priv, static_cast<Hash*>(nullptr), sig, &length, SignatureSchemePkcs1));
         }},
        {"Sign(data)", 19, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             // This overload takes a pointer and a byte count instead of a hash object.
             unsigned char sig[256];
             unsigned int length = sizeof(sig);
             return static_cast<long>(p.Sign(r.priv, kPin, sizeof(kPin), sig, &length, SignatureSchemePkcs1));
         }},
        {"Decrypt", 20, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             // The input is as long as the key's modulus, 1024 / 8 = 128 bytes, which is the
             // length an RSA ciphertext must have. It is all zeros and not the result of an
             // encryption, so only the return code means anything here.
             unsigned char in[128] = {};
             unsigned char out[128];
             unsigned int length = sizeof(out);
             return static_cast<long>(p.Decrypt(r.priv, in, sizeof(in), out, &length, EncryptionSchemePkcs1));
         }},
        {"KeySupportsOAEPDecryption", 21, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) { return static_cast<long>(p.KeySupportsOAEPDecryption(r.priv)); }},
        {"EraseCard", 41, true, NoCard::NotPresent, false, true,
         [](P& p, R&) { return static_cast<long>(p.EraseCard(false)); }},
        {"CreateContainer", 22, true, NoCard::NotPresent, false, true,
         [](P& p, R&) {
             // The new record is received but not passed on; the same goes for the output pointers
             // of the other rows that create something.
             CardContainerRecord* out = nullptr;
             return static_cast<long>(p.CreateContainer(L"New", 0, kType, &out, false));
         }},
        {"UpdateContainer", 23, false, NoCard::NotPresent, false, true,
         [](P& p, R& r) { return static_cast<long>(p.UpdateContainer(r.container, 0x10)); }},
        {"DeleteContainer", 24, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) { return static_cast<long>(p.DeleteContainer(r.emptyContainer, false, false)); }},
        {"GenerateKeyPair", 25, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // The output pointers are private key first, then public key. The key lookups further
             // down take them the other way round.
             CardPrivateKeyRecord* priv = nullptr;
             CardPublicKeyRecord* pub = nullptr;
             return static_cast<long>(p.GenerateKeyPair(r.container, 0x100, &priv, &pub));
         }},
        {"GenerateKeyPair(RsaParam)", 26, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // The cast gives the null its type, which selects the RsaParam overload. An untyped
             // nullptr could not say which parameter class is meant.
             CardPrivateKeyRecord* priv = nullptr;
             CardPublicKeyRecord* pub = nullptr;
             return static_cast<long>(p.GenerateKeyPair(r.container, 0, &priv, &pub, static_cast<RsaParam*>(nullptr)));
         }},
        {"GenerateKeyPair(EccParam)", 27, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // Here the parameter object is passed as a temporary, and its type selects the
             // elliptic curve overload with secp384r1.
             CardPrivateKeyRecord* priv = nullptr;
             CardPublicKeyRecord* pub = nullptr;
             return static_cast<long>(
                 p.GenerateKeyPair(r.container, 0x200, &priv, &pub, EccParam(CurveTypeSecp384r1)));
         }},
        {"UpdateKeyPairAttr", 28, false, NoCard::NotPresent, false, true,
         [](P& p, R& r) { return static_cast<long>(p.UpdateKeyPairAttr(r.priv, r.pub)); }},
        {"DeleteKeyPair", 29, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) { return static_cast<long>(p.DeleteKeyPair(r.priv, r.pub)); }},
        {"CreateCertificateClient", 30, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // The client variant is tied to a public key record, so it depends on the key pair
             // made by Fill.
             CardCertificateRecord* out = nullptr;
             return static_cast<long>(p.CreateCertificateClient(&r.certValue, r.pub, &out));
         }},
        {"CreateCertificateRoot", 31, true, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // Root and partner certificates are created from the certificate value alone, without
             // a key record.
             CardCertificateRecord* out = nullptr;
             return static_cast<long>(p.CreateCertificateRoot(&r.certValue, &out));
         }},
        {"CreateCertificatePartner", 32, true, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             CardCertificateRecord* out = nullptr;
             return static_cast<long>(p.CreateCertificatePartner(&r.certValue, &out));
         }},
        {"UpdateCertificateAttr", 33, false, NoCard::NotPresent, false, true,
         [](P& p, R& r) { return static_cast<long>(p.UpdateCertificateAttr(r.cert)); }},
        {"DeleteCertificate", 34, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) { return static_cast<long>(p.DeleteCertificate(r.cert)); }},
        {"CreateCertificateRequest", 35, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // Puts a second request into the container that already got one in Fill, built from
             // the same file value.
             CardFileStorageRecord* out = nullptr;
             return static_cast<long>(p.CreateCertificateRequest(&r.fileValue, r.container, &out));
         }},
        {"DeleteCertificateRequest", 36, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) { return static_cast<long>(p.DeleteCertificateRequest(r.request)); }},
        {"CreateFileStorage", 37, true, NoCard::NotPresent, true, true,
         [](P& p, R& r) {
             // Passes 0 where Fill passes the container's object id, so this call names no
             // container.
             CardFileStorageRecord* out = nullptr;
             return static_cast<long>(p.CreateFileStorage(L"more", 0, 0, &r.fileValue, &out, false));
         }},
        {"UpdateFileStorageAttr", 38, false, NoCard::NotPresent, false, true,
         [](P& p, R& r) { return static_cast<long>(p.UpdateFileStorageAttr(r.file)); }},
        {"DeleteFileStorage", 39, false, NoCard::NotPresent, true, true,
         [](P& p, R& r) { return static_cast<long>(p.DeleteFileStorage(r.file)); }},
        {"FindCardContainerRecord(label)", 42, true, NoCard::Null, false, false,
         [](P& p, R&) { return Outcome(p.FindCardContainerRecord(L"Keys", kType)); }},
        {"FindCardContainerRecord(certificate)", 43, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardContainerRecord(r.cert)); }},
        {"FindCardContainerRecord(public key)", 44, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardContainerRecord(r.pub)); }},
        {"FindCardContainerRecord(private key)", 45, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardContainerRecord(r.priv)); }},
        {"FindCardPublicKeyRecord(private key)", 46, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardPublicKeyRecord(r.priv)); }},
        {"FindCardPrivateKeyRecord(public key)", 47, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardPrivateKeyRecord(r.pub)); }},
        {"FindCardCertificateRecord(public key)", 48, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardCertificateRecord(r.pub)); }},
        {"FindCardPublicKeyRecord(certificate)", 49, false, NoCard::Null, false, false,
         [](P& p, R& r) { return Outcome(p.FindCardPublicKeyRecord(r.cert)); }},
        {"FindCardKeyPair", 50, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             // The public key pointer comes before the private one, unlike in GenerateKeyPair. The
             // two record types differ, so swapped arguments fail to compile instead of mixing up
             // the results.
             CardPublicKeyRecord* pub = nullptr;
             CardPrivateKeyRecord* priv = nullptr;
             return static_cast<long>(p.FindCardKeyPair(r.container, false, &pub, &priv));
         }},
        {"FindCardKeyPair_CDBP", 51, false, NoCard::NotPresent, false, false,
         [](P& p, R& r) {
             CardPublicKeyRecord* pub = nullptr;
             CardPrivateKeyRecord* priv = nullptr;
             return static_cast<long>(p.FindCardKeyPair_CDBP(r.container, false, &pub, &priv));
         }},
        {"FindCardPublicKeyRecord(index)", 52, false, NoCard::MinusOne, false, false,
         [](P& p, R& r) {
             // The lookups by index use -1 for an absent card, since 0 could not be told apart
             // from a zero result code. Index 0 asks for the first match in the filled container.
             CardPublicKeyRecord* out = nullptr;
             return static_cast<long>(p.FindCardPublicKeyRecord(r.container, 0, &out));
         }},
        {"FindCardPrivateKeyRecord(index)", 53, false, NoCard::MinusOne, false, false,
         [](P& p, R& r) {
             CardPrivateKeyRecord* out = nullptr;
             return static_cast<long>(p.FindCardPrivateKeyRecord(r.container, 0, &out));
         }},
        {"FindCardCertificateRecord(index)", 54, false, NoCard::MinusOne, false, false,
         [](P& p, R& r) {
             CardCertificateRecord* out = nullptr;
             return static_cast<long>(p.FindCardCertificateRecord(r.container, 0, &out));
         }},
        {"FindCardCertificateRequestRecord(index)", 55, false, NoCard::MinusOne, false, false,
         [](P& p, R& r) {
             CardFileStorageRecord* out = nullptr;
             return static_cast<long>(p.FindCardCertificateRequestRecord(r.container, 0, &out));
         }},
        {"FindCardFileStorageRecord(index)", 56, false, NoCard::MinusOne, false, false,
         [](P& p, R& r) {
             CardFileStorageRecord* out = nullptr;
             return static_cast<long>(p.FindCardFileStorageRecord(r.container, 0, &out));
         }},
        {"IsOpened", 57, false, NoCard::False, false, false, [](P& p, R&) { return static_cast<long>(p.IsOpened()); }},
        {"Open", 58, false, NoCard::NotPresent, false, false,
         [](P& p, R&) {
             // The result is kept before closing, and Close runs only after a successful Open, so
             // the row leaves no session of its own behind and still reports what Open said.
             const long result = p.Open();
             if (result == OK)
                 p.Close();
             return result;
         }},
        {"Close", 59, false, NoCard::Nothing, false, false,
         [](P& p, R&) {
             // Close has no result to report, so the row gives a constant 0, the same value
             // NoCardValue has for Nothing. Comparing the two therefore shows only that the call
             // came back.
             p.Close();
             return 0L;
         }},
        {"Diagnostics", 60, false, NoCard::NotPresent, false, false,
         [](P& p, R&) { return static_cast<long>(p.Diagnostics()); }},
        {"Login", 61, false, NoCard::NotPresent, false, false,
         [](P& p, R&) { return static_cast<long>(p.Login(CardAuthPin, kPin, sizeof(kPin), false)); }},
        {"Logout", 62, false, NoCard::NotPresent, false, false, [](P& p, R&) { return static_cast<long>(p.Logout()); }},
        {"Authenticate", 63, false, NoCard::NotPresent, false, false,
         [](P& p, R&) { return static_cast<long>(p.Authenticate()); }},
        {"InitAuthCode", 64, true, NoCard::NotPresent, false, true,
         [](P& p, R&) { return static_cast<long>(p.InitAuthCode(CardAuthPin3, kNewPin, sizeof(kNewPin))); }},
        {"UnblockAuthCode", 65, true, NoCard::NotPresent, false, true,
         [](P& p, R&) {
             // The unblocking code goes first and the new code second, each followed by its own
             // length.
             return static_cast<long>(
                 p.UnblockAuthCode(CardAuthPin, kPuk, sizeof(kPuk), kNewPin, sizeof(kNewPin), false));
         }},
        {"ChangeAuthCode", 66, true, NoCard::NotPresent, false, true,
         [](P& p, R&) {
             // Unlike the unblock and reset rows, this one proves itself with the current code,
             // not with kPuk.
             return static_cast<long>(p.ChangeAuthCode(CardAuthPin, kPin, sizeof(kPin), kNewPin, sizeof(kNewPin)));
         }},
        {"ResetAuthCode", 67, true, NoCard::NotPresent, false, true,
         [](P& p, R&) {
             return static_cast<long>(p.ResetAuthCode(CardAuthPin, kPuk, sizeof(kPuk), kNewPin, sizeof(kNewPin)));
         }},
        {"DeactivateAuthCode", 68, true, NoCard::NotPresent, false, true,
         [](P& p, R&) { return static_cast<long>(p.DeactivateAuthCode(CardAuthPin)); }},
    };
    // Callers get the table itself, not a copy, and can't change it through the const reference.
    return rows;
}

}  // namespace cardloft_testing
