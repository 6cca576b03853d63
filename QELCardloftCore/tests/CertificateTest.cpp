// Certificate and file-storage core objects over certificates made by the
// openssl command: the limits of SetCertificate, the key values against
// openssl's and the name and serial DER against python3-asn1crypto's, the
// issuer and qualified-device checks, labels, IDs and the record built from
// a certificate; and the card base's matching of keys and certificates by
// their values.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CertTestSupport.h"
#include "CryptoTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::CertDer;

// Initialised with this file's globals, so the check for the outside tools runs ahead of the test
// bodies that compare against their output. The call is what counts; the tests don't read the
// value.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failed load the caller
// therefore still gets a non-null object and carries on, with the failure already recorded.
std::unique_ptr<Certificate> Load(const Bytes& der) {
    auto certificate = std::make_unique<Certificate>();
    EXPECT_EQ(certificate->SetCertificate(der.data(), static_cast<unsigned int>(der.size())), OK);
    return certificate;
}

// Turns a getter's pointer and size into a value that gtest can compare and print. A null pointer
// gives empty Bytes whatever the size says, so a missing value never gets read through.
Bytes Of(const unsigned char* bytes, unsigned int size) {
    return bytes ? Bytes(bytes, bytes + size) : Bytes();
}

// Runs a table of encodings through SetCertificate, one fresh object per row, then tries the
// argument checks on an object that holds nothing.
TEST(CertificateTest, SetCertificateKeepsTheLimits) {
    const std::string dir = cardloft_testing::CertFixture();
    // A valid certificate plus one zero byte: the parse itself would succeed, so this row fails
    // unless SetCertificate also checks that the whole input was used up.
    Bytes trailing = CertDer(dir, "alice");
    trailing.push_back(0x00);
    struct Case {
        const char* name;
        Bytes der;
        int result;
        unsigned int pointSize;  // of an EC key; 0 for RSA or a failure
    };
    // Point sizes are two coordinates of whole bytes: P-384 gives 2 * 48 = 96, and P-521 needs 66
    // bytes for 521 bits, so 2 * 66 = 132. The common names of 255 and 256 bytes sit on either
    // side of the accepted length. The error codes are part of what is checked: input that is no
    // certificate and an RSA-8192 key both give ERR_NO_MEMORY, while trailing data gives
    // ERR_PARSE_CERTIFICATE.
    const std::vector<Case> cases = {
        {"not a certificate", cardloft_testing::Pattern(300), ERR_NO_MEMORY, 0},
        {"one trailing byte", trailing, ERR_PARSE_CERTIFICATE, 0},
        {"RSA-8192", CertDer(cardloft_testing::BigRsaCertFixture(), "rsa8192"), ERR_NO_MEMORY, 0},
        {"RSA-2048", CertDer(dir, "alice"), OK, 0},
        {"P-521", CertDer(dir, "p521"), OK, 132},
        {"P-384", CertDer(dir, "inter"), OK, 96},
        {"no common name", CertDer(dir, "nocn"), ERR_PARSE_CERTIFICATE, 0},
        {"common name of 255 bytes", cardloft_testing::CertWithCommonName(std::string(255, 'c')), OK, 96},
        {"common name of 256 bytes", cardloft_testing::CertWithCommonName(std::string(256, 'c')), ERR_BUFFER_TOO_SMALL,
         0},
        {"Ed25519", CertDer(dir, "ed25519"), ERR_PARSE_CERTIFICATE, 0},
        {"DSA", CertDer(dir, "dsa"), ERR_PARSE_CERTIFICATE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Certificate certificate;
        EXPECT_EQ(certificate.SetCertificate(c.der.data(), static_cast<unsigned int>(c.der.size())), c.result);
        // Compared for the failing rows too: the object is expected to hand back the bytes it was
        // given even when SetCertificate reported an error. Callers must go by the result code,
        // not by whether there is data.
        EXPECT_EQ(Of(certificate.GetCertificateData(), certificate.GetCertificateDataSize()), c.der);
        // Rows with 0 skip the cast, since an RSA key or a failed load has no EccPublicKey to look
        // at.
        if (c.pointSize != 0) {
            const auto* ecc = dynamic_cast<const EccPublicKey*>(certificate.GetPublicKey());
            // Fatal, because the next line dereferences the pointer; dynamic_cast gives null for a
            // key of another type.
            ASSERT_NE(ecc, nullptr);
            EXPECT_EQ(ecc->GetECPointSize(), c.pointSize);
        }
    }
    // Three bad argument pairs: null data with a size, data with size 0, and two null pointers.
    // The last pair selects the overload taking a record and a card value, because nullptr does
    // not convert to an unsigned size.
    Certificate empty;
    EXPECT_EQ(empty.SetCertificate(nullptr, 10), ERR_INVALID_PARAMETER);
    const Bytes alice = CertDer(dir, "alice");
    EXPECT_EQ(empty.SetCertificate(alice.data(), 0), ERR_INVALID_PARAMETER);
    EXPECT_EQ(empty.SetCertificate(nullptr, nullptr), ERR_INVALID_PARAMETER);
}

// The key values are openssl's, the EC point X||Y of each curve padded to
// its full coordinate length; the common name comes out as UTF-8.
TEST(CertificateTest, KeyValuesAndCommonNameAreTheCertificates) {
    const std::string dir = cardloft_testing::CertFixture();
    auto alice = Load(CertDer(dir, "alice"));
    // The cast checks that the certificate produced an RSA key object; the values are then
    // compared with those taken from the key file, a source independent of the certificate parser.
    const auto* rsa = dynamic_cast<const RsaPublicKey*>(alice->GetPublicKey());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(Of(rsa->GetModulus(), rsa->GetModulusSize()), cardloft_testing::RsaModulus(dir + "/alice.key"));
    EXPECT_EQ(Of(rsa->GetExponent(), rsa->GetExponentSize()), cardloft_testing::kRsaExponent);
    EXPECT_STREQ(alice->GetSubjectCommonName(), "Alice");

    // P-521 is the curve where padding shows: 521 bits are 65 full bytes plus one bit, so the
    // first of a coordinate's 66 bytes is 0 or 1. Dropping a leading zero would shorten X or Y and
    // shift the bytes after it.
    for (const char* stem : {"inter", "p521"}) {
        SCOPED_TRACE(stem);
        auto certificate = Load(CertDer(dir, stem));
        const auto* ecc = dynamic_cast<const EccPublicKey*>(certificate->GetPublicKey());
        ASSERT_NE(ecc, nullptr);
        EXPECT_EQ(Of(ecc->GetECPoint(), ecc->GetECPointSize()), cardloft_testing::EcPoint(dir + "/" + stem + ".key"));
    }
    // 13 characters in 19 bytes, six of them two bytes long. The escapes keep the test independent
    // of the source file's encoding. A hex escape takes in all hex digits that follow, so a letter
    // from a to f must not come directly after one.
    const std::string utf8Name = "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";
    auto czech = Load(cardloft_testing::CertWithCommonName(utf8Name));
    EXPECT_EQ(std::string(czech->GetSubjectCommonName()), utf8Name);
}

// Subject, issuer and serial number DER (a 20-byte serial included) are
// the bytes python3-asn1crypto dumps for the same fields.
TEST(CertificateTest, NameAndSerialDerAreTheFieldsOfTheCertificate) {
    const std::string dir = cardloft_testing::CertFixture();
    // Prints three hex lines: subject, issuer, serial number. dump() includes the tag and length
    // bytes, so the getters are held to the full DER element, not just its content.
    const std::string program =
        "import sys\nfrom asn1crypto import x509\n"
        "tbs = x509.Certificate.load(open(sys.argv[1], 'rb').read())['tbs_certificate']\n"
        "print(tbs['subject'].dump().hex())\nprint(tbs['issuer'].dump().hex())\n"
        "print(tbs['serial_number'].dump().hex())\n";
    // In alice the subject and issuer differ, which would reveal the two being swapped; in the
    // self-signed root and p521 they are the same name.
    for (const char* stem : {"alice", "root", "p521"}) {
        SCOPED_TRACE(stem);
        const std::string expected = cardloft_testing::PythonOutput(program, {dir + "/" + stem + ".der"});
        auto certificate = Load(CertDer(dir, stem));
        using cardloft_testing::HexOf;
        // Joined in the order the Python program prints, with a newline after the last value as
        // well, because print ends its final line with one.
        const std::string actual = HexOf(certificate->GetSubjectDER(), certificate->GetSubjectDERSize()) + "\n" +
                                   HexOf(certificate->GetIssuerDER(), certificate->GetIssuerDERSize()) + "\n" +
                                   HexOf(certificate->GetSerialNumberDER(), certificate->GetSerialNumberDERSize()) +
                                   "\n";
        EXPECT_EQ(actual, expected);
    }
    // The expected size is 1 tag byte + 1 length byte + 20 serial bytes = 22.
    auto alice = Load(CertDer(dir, "alice"));
    // INTEGER, length 20, the serial's bytes.
    EXPECT_EQ(alice->GetSerialNumberDERSize(), 22u);
}

// qcStatements decoded through the extension layer's registry: the QSCD
// statement among others counts, its absence and an undecodable value do
// not.
TEST(CertificateTest, IsQscdReadsTheQcStatements) {
    // Asserted ahead of the first IsQSCD call, so a failed initialisation ends the test here
    // instead of showing up as wrong answers in the table.
    ASSERT_EQ(OpenSsl::Init(), 0);
    const std::string dir = cardloft_testing::CertFixture();
    // The three false rows differ in cause: statements without sscd, a value that does not decode,
    // and an ordinary end certificate.
    const struct {
        const char* stem;
        bool qscd;
    } cases[] = {{"qc", true}, {"qcnone", false}, {"qcbad", false}, {"alice", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(Load(CertDer(dir, c.stem))->IsQSCD(), c.qscd);
    }
    // An object that never received a certificate must answer false rather than fail.
    EXPECT_FALSE(Certificate().IsQSCD());
}

// Root, intermediate and end certificates with key identifiers, and an end
// certificate without them.
TEST(CertificateTest, IssuerChecksFollowNamesKeyIdentifiersAndSignatures) {
    const std::string dir = cardloft_testing::CertFixture();
    auto root = Load(CertDer(dir, "root"));
    auto inter = Load(CertDer(dir, "inter"));
    auto alice = Load(CertDer(dir, "alice"));
    auto bob = Load(CertDer(dir, "bob"));
    // The two checks differ in strictness. CheckIssuer accepts the rows whose subject carries an
    // authority key identifier matching the issuer, while IsIssuedByCert also accepts bob and
    // root, which have none. The rows hold references, so the four loaded certificates must
    // outlive the table.
    const struct {
        const char* name;
        const Certificate& subject;
        const Certificate& issuer;
        bool checkIssuer;
        bool issuedBy;
    } cases[] = {
        {"intermediate by root", *inter, *root, true, true},
        {"end by intermediate", *alice, *inter, true, true},
        {"end by root", *alice, *root, false, false},
        {"without key identifiers", *bob, *inter, false, true},
        {"root by itself (no authority key identifier)", *root, *root, false, true},
        {"intermediate by end", *inter, *alice, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.subject.CheckIssuer(c.issuer), c.checkIssuer);
        EXPECT_EQ(c.subject.IsIssuedByCert(&c.issuer), c.issuedBy);
    }
    EXPECT_FALSE(alice->IsIssuedByCert(nullptr));
    // CheckIssuer rejects root against itself in the table above, yet root counts as self-signed.
    // IsSelfSigned must therefore not depend on CheckIssuer alone.
    EXPECT_TRUE(root->IsSelfSigned());
    EXPECT_FALSE(inter->IsSelfSigned());
    EXPECT_FALSE(alice->IsSelfSigned());
    EXPECT_TRUE(root->IsCACertificate());
    EXPECT_TRUE(inter->IsCACertificate());
    EXPECT_FALSE(alice->IsCACertificate());
    // The second alice is loaded afresh, so equality has to come from the content and not from the
    // object's address. A certificate object without content compares as different.
    EXPECT_TRUE(alice->CmpX509(*Load(CertDer(dir, "alice"))));
    EXPECT_FALSE(alice->CmpX509(*bob));
    EXPECT_FALSE(alice->CmpX509(Certificate()));
}

// The certificate's record on a card: found by object id, or by its DER for
// a CA certificate; its label unless empty or generated; its ID unless
// empty.
TEST(CertificateTest, LabelAndIdComeFromTheRecordOrTheCertificate) {
    const std::string dir = cardloft_testing::CertFixture();
    auto store = cardloft_testing::NewStore();
    // Makes the store treat this text as a generated label, which is what sends the second label
    // case below to the fallback.
    store->defaultLabels = {L"Certificate 1"};
    cardloft_testing::CardPair p = cardloft_testing::MakePair(store);
    const Bytes aliceDer = CertDer(dir, "alice");
    CardCertificate value(aliceDer.data(), static_cast<unsigned int>(aliceDer.size()));
    CardCertificateRecord* record = nullptr;
    ASSERT_EQ(p.card->CreateCertificatePartner(&value, &record), OK);
    // Set before binding, so that the certificate takes it over. The value has a letter in hex,
    // which shows the base used in the fallback label: 42 appears as "2a".
    record->m_attr.SetObjectId(0x2a);

    Certificate certificate;
    // Binds the object to the record as well as to the certificate bytes; the checks that follow
    // read what the binding took from the record.
    ASSERT_EQ(certificate.SetCertificate(record, record->m_certificate.get()), OK);
    EXPECT_EQ(certificate.GetCardObjectId(), 0x2au);
    EXPECT_EQ(certificate.GetCoreObjectFlags()->m_flag0, 1);
    EXPECT_EQ(certificate.GetCoreObjectFlags()->m_flag2, 1);
    // The lookup goes through the pair and must return the very record on the card, not an equal
    // one. Without a pair there is nowhere to search, and the result is null.
    EXPECT_EQ(certificate.GetCardCertificateRecord(p.pair.get()), record);
    EXPECT_EQ(certificate.GetCardCertificateRecord(nullptr), nullptr);

    const struct {
        const wchar_t* label;
        const char* expected;
    } labels[] = {
        {L"Signing certificate", "Signing certificate"},
        {L"Certificate 1", "Alice (2a)"},
        {L"", "Alice (2a)"},
    };
    // The record's label is changed after binding and without binding again, so GetAttrLabel has
    // to look at the record on each call. A label kept from the first pass would fail the second.
    for (const auto& c : labels) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(record->m_attr.SetLabelDirect(c.label));
        unsigned int length = 0;
        const char* label = certificate.GetAttrLabel(p.pair.get(), length);
        EXPECT_EQ(std::string(label, length), c.expected);
    }
    unsigned int length = 0;
    // Loaded from bytes alone, it has no object id, so the fallback label ends in 0 although the
    // same certificate is on the card with id 2a.
    Certificate unbound;
    ASSERT_EQ(unbound.SetCertificate(aliceDer.data(), static_cast<unsigned int>(aliceDer.size())), OK);
    EXPECT_STREQ(unbound.GetAttrLabel(p.pair.get(), length), "Alice (0)");

    // Without a record ID, the CryptokiID; with one, the record's ID.
    ASSERT_EQ(certificate.SetCryptokiID(p.pair.get()), OK);
    const unsigned char* id = certificate.GetAttrId(p.pair.get(), length);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(Of(id, length), Of(certificate.GetCoreObjectFlags()->m_cryptokiId.m_data, 20));
    // Three bytes, so that both the length and the content differ from the 20-byte fallback and
    // the switch to the record's ID can't go unnoticed.
    const unsigned char own[] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(record->m_attr.SetId(own, sizeof own));
    id = certificate.GetAttrId(p.pair.get(), length);
    EXPECT_EQ(Of(id, length), Of(own, sizeof own));

    // A CA certificate is found by its bytes whatever its object id.
    const Bytes rootDer = CertDer(dir, "root");
    CardCertificate rootValue(rootDer.data(), static_cast<unsigned int>(rootDer.size()));
    CardCertificateRecord* rootRecord = nullptr;
    ASSERT_EQ(p.card->CreateCertificateRoot(&rootValue, &rootRecord), OK);
    Certificate root;
    ASSERT_EQ(root.SetCertificate(rootRecord, rootRecord->m_certificate.get()), OK);
    // Changed after binding on purpose: the id the certificate was bound with no longer fits the
    // record, which leaves the DER comparison to find it.
    rootRecord->m_attr.SetObjectId(0x77);
    EXPECT_EQ(root.GetCardCertificateRecord(p.pair.get()), rootRecord);
}

// Builds a record straight from a certificate and checks how card type and CA status decide its
// flags and number.
TEST(CertificateTest, RecordFromACertificateFlagsCaCertificatesByCardType) {
    const std::string dir = cardloft_testing::CertFixture();
    auto root = Load(CertDer(dir, "root"));
    auto alice = Load(CertDer(dir, "alice"));
    // All rows pass 7 as the number, but it is kept just for the CA on CardTypeStarcos37; the
    // other two end up with 0. That row's flags are 0x80 | 0x08 = 0x88, while the CA on
    // CardTypeStarcos35 gets 0x08 alone and the end certificate none.
    const struct {
        const char* name;
        CardType type;
        const Certificate& certificate;
        uint32_t flags;
        unsigned char number;
    } cases[] = {
        {"CA on type 4", CardTypeStarcos37, *root, 0x88, 7},
        {"CA on type 2", CardTypeStarcos35, *root, 0x08, 0},
        {"end certificate on type 4", CardTypeStarcos37, *alice, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardloft_testing::CardPair p = cardloft_testing::MakePair(cardloft_testing::NewStore(), c.type);
        CardCertificateRecord record(*p.card, c.certificate, 7);
        EXPECT_EQ(record.m_attr.m_flags, c.flags);
        EXPECT_EQ(record.m_recordNumber, c.number);
        ASSERT_NE(record.m_certificate, nullptr);
        EXPECT_EQ(Of(record.m_certificate->GetCertificateData(), record.m_certificate->GetCertificateDataSize()),
                  Of(c.certificate.GetCertificateData(), c.certificate.GetCertificateDataSize()));
    }
}

TEST(CertificateTest, FileStorageCopiesContentAndFindsItsRecord) {
    cardloft_testing::CardPair p = cardloft_testing::MakePair(cardloft_testing::NewStore());
    const std::string text = "file content";
    CardFileStorage value(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
    CardFileStorageRecord* record = nullptr;
    ASSERT_EQ(p.card->CreateFileStorage(L"notes", 0, 0, &value, &record, false), OK);
    ASSERT_NE(record, nullptr);

    // Both halves of the binding are required: a record with empty content and content without a
    // record are each refused. The same object then binds normally, so a refused call does not
    // spoil it.
    FileStorage bound;
    CardFileStorage empty(nullptr, 0);
    EXPECT_EQ(bound.SetFileStorage(record, &empty), ERR_INVALID_PARAMETER);
    EXPECT_EQ(bound.SetFileStorage(nullptr, &value), ERR_INVALID_PARAMETER);
    ASSERT_EQ(bound.SetFileStorage(record, &value), OK);
    EXPECT_EQ(Of(bound.GetFileStorageData(), bound.GetFileStorageDataSize()), cardloft_testing::BytesOf(text));
    EXPECT_EQ(bound.GetCardFileStorageRecord(p.pair.get()), record);
    unsigned int length = 0;
    // Built from the pointer alone, which also checks that the label is null-terminated; the
    // length is checked separately as 5.
    EXPECT_EQ(std::string(bound.GetAttrLabel(p.pair.get(), length)), "notes");
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(bound.GetCoreObjectFlags()->m_flag1, 0);
    EXPECT_EQ(bound.GetCoreObjectFlags()->m_flag0, 1);
    // A record flagged private (0x02) makes a private object.
    record->m_attr.m_flags |= 0x02;
    // The flag was set on the record after the first binding, so the object is bound again before
    // it is checked. This also shows that a bound object can be given its content a second time.
    ASSERT_EQ(bound.SetFileStorage(record, &value), OK);
    EXPECT_EQ(bound.GetCoreObjectFlags()->m_flag1, 1);

    // Content without a record. Here the private state comes from the third argument, since there
    // are no record flags to take it from, and the label is an empty string with length 0 rather
    // than null.
    FileStorage loose;
    EXPECT_EQ(loose.SetFileStorage(nullptr, 4, false), ERR_INVALID_PARAMETER);
    ASSERT_EQ(loose.SetFileStorage(value.GetFileData(), value.GetFileSize(), true), OK);
    EXPECT_EQ(loose.GetCoreObjectFlags()->m_flag1, 1);
    EXPECT_EQ(loose.GetCardFileStorageRecord(p.pair.get()), nullptr);
    EXPECT_STREQ(loose.GetAttrLabel(p.pair.get(), length), "");
    EXPECT_EQ(length, 0u);
}

// ---- matching keys and certificates on a card

// A card whose certificate values cannot be read: the read throws.
class ThrowingCard : public tolvane_testing::TestCard {
public:
    using TestCard::TestCard;
    // Throws for any record, while the other card operations stay those of TestCard. The exception
    // thus arises inside a search, after the card has been opened and before a value is returned.
    CardCertificate* GetCardCertificate(CardCertificateRecord*, bool) override {
        throw std::runtime_error("card removed");
    }
};

// gtest makes a new fixture object for each test, so keys and certificates added in one test are
// not there in the next.
class KeyMatchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = cardloft_testing::CertFixture();
        p = cardloft_testing::MakePair(cardloft_testing::NewStore());
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // container being there.
        ASSERT_EQ(p.pair->CreateContainer(L"Keys", 0, CardObjectType{}, &container, false), OK);
        containerId = container->m_attr.GetObjectId();
    }
    // Adds the key pair and returns the record of its public half, found by object id: if the
    // private key got id 5, the list is searched for 6. Returns null if the list is missing or has
    // no such id, which callers check.
    CardPublicKeyRecord* AddKey(const std::string& stem) {
        // The test card numbers the public key right after the private one.
        const unsigned int publicId =
            p.card->AddKeyPair(containerId, cardloft_testing::PrivateKeyOf(dir + "/" + stem + ".key"))
                .m_attr.GetObjectId() +
            1;
        List<CardPublicKeyRecord>* publics = p.pair->GetCardPublicKeyList(false);
        unsigned int handle = 0;
        for (CardPublicKeyRecord* r = publics ? publics->GetFirst(handle) : nullptr; r; r = publics->GetNext(handle))
            if (r->m_attr.GetObjectId() == publicId)
                return r;
        return nullptr;
    }
    // Files a certificate under the given key record. The two need not belong together, and the
    // matching test uses that to put foreign certificates under one key. Returns null after a
    // recorded failure.
    CardCertificateRecord* AddCertificate(const std::string& stem, CardPublicKeyRecord* key) {
        const Bytes der = CertDer(dir, stem);
        CardCertificate value(der.data(), static_cast<unsigned int>(der.size()));
        CardCertificateRecord* record = nullptr;
        EXPECT_EQ(p.card->CreateCertificateClient(&value, key, &record), OK);
        return record;
    }

    std::string dir;
    cardloft_testing::CardPair p;
    CardContainerRecord* container = nullptr;
    unsigned int containerId = 0;
};

// All four certificates are filed under the RSA key, so the filing says nothing about which one
// belongs to it; the searches must compare key values.
TEST_F(KeyMatchingTest, KeysAndCertificatesMatchByValue) {
    CardPublicKeyRecord* rsa = AddKey("alice");
    ASSERT_NE(rsa, nullptr);
    // Added first, so a search that took the first certificate of the right key type would return
    // this one.
    CardCertificateRecord* other = AddCertificate("root", rsa);  // another RSA key
    CardCertificateRecord* first = AddCertificate("alice", rsa);
    // The same certificate twice: from the key the first record is found, and from either record
    // the key is found.
    CardCertificateRecord* second = AddCertificate("alice", rsa);
    CardCertificateRecord* ec = AddCertificate("bob", rsa);
    ASSERT_TRUE(other && first && second && ec);

    EXPECT_EQ(p.pair->FindCardCertificateRecord(rsa), first);
    EXPECT_EQ(p.pair->FindCardPublicKeyRecord(first), rsa);
    EXPECT_EQ(p.pair->FindCardPublicKeyRecord(second), rsa);
    // An RSA key never matches an EC certificate, nor the certificate of
    // another key.
    EXPECT_EQ(p.pair->FindCardPublicKeyRecord(ec), nullptr);
    EXPECT_EQ(p.pair->FindCardPublicKeyRecord(other), nullptr);

    // The EC key of the same container matches the EC certificate only.
    CardPublicKeyRecord* p384 = AddKey("bob");
    ASSERT_NE(p384, nullptr);
    EXPECT_EQ(p.pair->FindCardCertificateRecord(p384), ec);
    EXPECT_EQ(p.pair->FindCardPublicKeyRecord(ec), p384);
    // Repeated now that the container holds a second key, which must not change the RSA result.
    EXPECT_EQ(p.pair->FindCardCertificateRecord(rsa), first);
    // Every open made by the searches above has been matched by a close.
    EXPECT_EQ(p.card->OpenCount(), 0);
}

TEST_F(KeyMatchingTest, NullRecordsTouchNothingAndOpenIsBalanced) {
    CardPublicKeyRecord* rsa = AddKey("alice");
    ASSERT_NE(AddCertificate("alice", rsa), nullptr);
    // Drops the calls made while setting up, so the count below covers the two null searches
    // alone.
    p.card->ClearCalls();
    EXPECT_EQ(p.card->FindCardCertificateRecord(nullptr), nullptr);
    // The cast picks the overload that takes a certificate record.
    EXPECT_EQ(p.card->FindCardPublicKeyRecord(static_cast<CardCertificateRecord*>(nullptr)), nullptr);
    EXPECT_EQ(p.card->Calls().size(), 2u);  // the two slots themselves, nothing else

    // Without cached values the card is opened around the comparison.
    unsigned int handle = 0;
    // Drops the values held in the certificate records, and the key's value after the loop, so
    // that the comparison must read both sides from the card.
    for (CardCertificateRecord* r = p.card->CachedCertificates().GetFirst(handle); r;
         r = p.card->CachedCertificates().GetNext(handle))
        r->m_certificate.reset();
    rsa->m_publicKey.reset();
    p.card->ClearCalls();
    EXPECT_NE(p.card->FindCardCertificateRecord(rsa), nullptr);
    // One open covers the whole search, although both a certificate value and the key value have
    // to be read.
    EXPECT_EQ(p.card->CountOf(tolvane_testing::TestCard::kOpen), 1);
    EXPECT_EQ(p.card->CountOf(tolvane_testing::TestCard::kClose), 1);
    EXPECT_EQ(p.card->OpenCount(), 0);
}

TEST_F(KeyMatchingTest, CloseFollowsOpenWhenTheValueReadThrows) {
    auto store = cardloft_testing::NewStore();
    // Built directly rather than through MakePair, which has no way here to supply this card
    // class, and with a store of its own. Container and key are therefore made again instead of
    // taken from the fixture.
    ThrowingCard card(CardTypeStarcos37, nullptr, store);
    CardContainerRecord* keys = nullptr;
    ASSERT_EQ(card.CreateContainer(L"Keys", 0, CardObjectType{}, &keys, false), OK);
    const unsigned int id = keys->m_attr.GetObjectId();
    card.AddKeyPair(id, cardloft_testing::PrivateKeyOf(dir + "/alice.key"));
    const Bytes der = CertDer(dir, "alice");
    CardCertificate value(der.data(), static_cast<unsigned int>(der.size()));
    // Requested before CachedPublicKeys is read, so that the list is loaded. One key pair was
    // added, so its first entry is the key wanted.
    ASSERT_NE(card.GetCardPublicKeyList(true), nullptr);
    unsigned int handle = 0;
    CardPublicKeyRecord* key = card.CachedPublicKeys().GetFirst(handle);
    ASSERT_NE(key, nullptr);
    CardCertificateRecord* record = nullptr;
    ASSERT_EQ(card.CreateCertificateClient(&value, key, &record), OK);
    // The record and key were created with their values; with both gone the search can't finish
    // from memory and reaches the throwing read.
    record->m_certificate.reset();
    key->m_publicKey.reset();
    // The exception must come through to the caller and not be turned into a null result.
    EXPECT_THROW(card.FindCardCertificateRecord(key), std::runtime_error);
    // The calls were not cleared in this test, so the single close is the only one since the card
    // was built. Together with the open count of 0 it shows that the close happens while the
    // exception passes through.
    EXPECT_EQ(card.CountOf(tolvane_testing::TestCard::kClose), 1);
    EXPECT_EQ(card.OpenCount(), 0);
}

}  // namespace
