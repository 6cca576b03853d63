// Certificates on the Starcos card classes against the software card's
// profiles through the test binary's private pcscd: client certificates in
// their key pair's container and set (the QSCD rule of the eSign kinds, the
// 3.7 audit records), root and partner certificates in containers named
// after the subject's common name, 3.7 roots in the host CA store, bad DER,
// deletion with and without the container, the built-in root test (106
// without its data), the export's length and read checks, the container's
// label search that the card refuses or that finds every name, and the
// SEARCH RECORD of Starcos 3.0 over a T=0 card. Certificates come from the
// openssl command; what lands on the card is read back by pyscard,
// python3-asn1crypto and `openssl dgst`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CaStoreTestSupport.h"
#include "CertTestSupport.h"
#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ResultCodes.h"
#include "StarcosObjectTestSupport.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosObjects.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::StarcosHeader;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});
const VpcdReader kReader{"Tolvane Starcos Certificates", 0x9D75};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

constexpr unsigned int kRootHashEf = 0x5660;
constexpr unsigned int kAuditLogEf = 0x56D0;

Bytes Der(const std::string& stem) {
    return cardloft_testing::CertDer(cardloft_testing::CertFixture(), stem);
}

// The subject's common name as python3-asn1crypto reads it from `der`.
std::string Asn1CommonName(const Bytes& der) {
    const tolvane_testing::ProcessResult run =
        tolvane_testing::Run({"/usr/bin/python3", "-c",
                              "import sys\nfrom asn1crypto import x509\n"
                              "c = x509.Certificate.load(sys.stdin.buffer.read())\n"
                              "sys.stdout.write(c.subject.native['common_name'])\n"},
                             std::string(der.begin(), der.end()));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// SHA-1 of `der` by `openssl dgst`.
Bytes OpensslSha1(const Bytes& der) {
    const tolvane_testing::ProcessResult run =
        tolvane_testing::Run({"openssl", "dgst", "-sha1", "-binary"}, std::string(der.begin(), der.end()));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return Bytes(run.out.begin(), run.out.end());
}

class StarcosCertificateTest : public StarcosCardFixture {
protected:
    StarcosCertificateTest() : StarcosCardFixture(kReader) {}
    void SetUp() override {
        cardloft_testing::MakeStoreOnce();
        // The QC statements decode through the extension layer's objects.
        ASSERT_EQ(OpenSsl::Init(), 0);
        StarcosCardFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        SeedCounters(Card());
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Global]\nLangID=1029\n");
        GetConfigGlobal()->Load();
    }
    void TearDown() override {
        StarcosCardFixture::TearDown();
        GetConfigGlobal()->Load();
    }
    Cardloft::Core::Card& Object() { return *m_pair->card; }
    bool Is30() const { return GetParam().kind == StarcosKind::Starcos30; }
    bool Is37() const { return GetParam().kind == StarcosKind::Starcos37; }
    // The certificate file of `objectId` in the data directory, from the MF.
    std::vector<uint16_t> FilePath(unsigned int objectId) const {
        const auto id = static_cast<uint16_t>(objectId & 0xFFFF);
        if (IsEsign())
            return {0x3F50, 0x3F20, id};
        return {0x3F20, id};
    }
    std::vector<CardLine> OnCard() { return ReadCardRecords(kReader.Slot(1), GetParam().kind); }
    // A public-key record of the container `containerId` and set `setId`.
    CardPublicKeyRecord* PublicKey(unsigned int containerId, unsigned int setId, unsigned int flags) {
        StarcosHeader header;
        header.label = "Public";
        header.objectId = 0x0150;
        header.flags = flags;
        header.containerId = containerId;
        Card().SetRecords(kPublicKeyEf,
                          {tolvane_testing::StarcosPublicKeyRecordBytes(
                              GetParam().kind, header, {0x3F, 0x20, 0x01, 0x4F, 0x01, 0x50}, setId, 256, 3)});
        std::vector<CardPublicKeyRecord*> keys = EntriesOf(Object().GetCardPublicKeyList(true));
        return keys.empty() ? nullptr : keys[0];
    }
    CardContainerRecord* NewContainer(const std::wstring& label) {
        CardContainerRecord* made = nullptr;
        EXPECT_EQ(Object().CreateContainer(label.c_str(), 0, static_cast<CardObjectType>(1), &made, false), OK);
        return made;
    }
    int CreateCertificate(const Bytes& der, int flags, unsigned int containerId, unsigned int setId,
                          CardCertificateRecord** out) {
        CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
        return OnClass(&Object(),
                       [&](auto& card) { return card.createCertificate(&cert, flags, containerId, setId, out); });
    }
};

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosCertificateTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosCertificateTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosCertificateTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosCertificateTest, ::testing::Values(kKinds[3]), KindName);

// A client certificate joins its key pair's container and set; its file
// holds exactly the DER, and its record the label, path and size. On 3.7 a
// key made on the card gets an import record in the audit log, an imported
// one none.
TEST_P(StarcosCertificateTest, AClientCertificateJoinsItsKeyPair) {
    OpenQuietly();
    CardContainerRecord* container = NewContainer(L"Alice");
    ASSERT_NE(container, nullptr);
    const unsigned int containerId = container->m_attr.GetObjectId();
    const size_t auditBefore = Is37() ? Card().Records(kAuditLogEf).size() : 0;
    CardPublicKeyRecord* key = PublicKey(containerId, 0x00070003, 0);
    ASSERT_NE(key, nullptr);
    const Bytes alice = Der("alice");
    CardCertificate cert(alice.data(), static_cast<unsigned int>(alice.size()));
    CardCertificateRecord* record = nullptr;
    ASSERT_EQ(Object().CreateCertificateClient(&cert, key, &record), OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Object().CreateCertificateClient(nullptr, key, &record), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().CreateCertificateClient(&cert, nullptr, &record), ERR_INVALID_PARAMETER);
    const unsigned int objectId = record->m_attr.GetObjectId();
    const unsigned int number = record->m_recordNumber;
    if (Is37()) {
        const std::vector<Bytes> audit = Card().Records(kAuditLogEf);
        ASSERT_EQ(audit.size(), auditBefore + 1);
        // The newest record first: type, 0B, object and set number.
        const Bytes& newest = audit[0];
        ASSERT_GE(newest.size(), 6u);
        EXPECT_EQ(newest[2] << 8 | newest[3], static_cast<int>(objectId & 0xFFFF));
        EXPECT_EQ(newest[4] << 8 | newest[5], 0x0003);
        // An imported key: no record.
        key->m_attr.m_flags |= 0x04;
        const Bytes bob = Der("bob");
        CardCertificate second(bob.data(), static_cast<unsigned int>(bob.size()));
        CardCertificateRecord* other = nullptr;
        ASSERT_EQ(Object().CreateCertificateClient(&second, key, &other), OK);
        EXPECT_EQ(Card().Records(kAuditLogEf).size(), auditBefore + 1);
        // Deleting a client certificate adds a record of another type with
        // its object and set number; its container stays.
        const unsigned int otherId = other->m_attr.GetObjectId();
        ASSERT_EQ(Object().DeleteCertificate(other), OK);
        const std::vector<Bytes> after = Card().Records(kAuditLogEf);
        ASSERT_EQ(after.size(), auditBefore + 2);
        ASSERT_GE(after[0].size(), 6u);
        EXPECT_NE(after[0][0], newest[0]);
        EXPECT_EQ(after[0][2] << 8 | after[0][3], static_cast<int>(otherId & 0xFFFF));
        EXPECT_EQ(after[0][4] << 8 | after[0][5], 0x0003);
        EXPECT_FALSE(Card().ExistsAt(FilePath(otherId)));
    }
    Object().Close();
    const Bytes stored = Card().ContentAt(FilePath(objectId));
    EXPECT_EQ(stored, alice);
    EXPECT_EQ(Asn1CommonName(stored), "Alice");
    const std::vector<CardLine> lines = LinesOf(OnCard(), kCertificateEf);
    ASSERT_GE(lines.size(), 1u);
    const CardLine& line = lines[0];
    EXPECT_EQ(line.objectId, objectId);
    EXPECT_EQ(line.flags, 0x40u);
    EXPECT_EQ(line.containerId, containerId);
    EXPECT_EQ(line.setId, 0x00070003u);
    char path[9];
    std::snprintf(path, sizeof path, "3F20%04X", objectId & 0xFFFF);
    EXPECT_EQ(line.path, path);
    EXPECT_EQ(line.label, Is30() ? "Certifik\xC3\xA1t" : "Certifik\xC3\xA1t #" + std::to_string(number));
}

// On the eSign kinds a key of an eSign slot takes only a certificate that
// declares a QSCD: without it 107, and nothing is written. The other kinds
// make no such test.
TEST_P(StarcosCertificateTest, AnEsignKeyNeedsAQscdCertificate) {
    OpenQuietly();
    CardContainerRecord* container = NewContainer(L"Signing");
    ASSERT_NE(container, nullptr);
    CardPublicKeyRecord* key = PublicKey(container->m_attr.GetObjectId(), 0x00010009, 0x80);
    ASSERT_NE(key, nullptr);
    const std::vector<Bytes> before = Card().Records(kCertificateEf);
    const Bytes plain = Der("qcnone");
    CardCertificate notQualified(plain.data(), static_cast<unsigned int>(plain.size()));
    CardCertificateRecord* record = nullptr;
    Card().ClearLog();
    EXPECT_EQ(Object().CreateCertificateClient(&notQualified, key, &record), IsEsign() ? 107 : OK);
    if (IsEsign()) {
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(Card().Records(kCertificateEf), before);
        EXPECT_TRUE(Card().Commands().empty()) << "nothing sent";
        EXPECT_TRUE(
            m_log.Contains(std::string(GetParam().name) + "Card::CreateCertificateClient(eSIGN): QSCD is required"));
    }
    const Bytes qualified = Der("qc");
    CardCertificate qscd(qualified.data(), static_cast<unsigned int>(qualified.size()));
    EXPECT_EQ(Object().CreateCertificateClient(&qscd, key, &record), OK);
    Object().Close();
}

// Root and partner certificates get a container of their own named after
// the subject's common name (" (2)" when the name is taken) and a new set;
// 3.7 keeps roots in the host CA store instead.
TEST_P(StarcosCertificateTest, RootsAndPartnersGetAContainerNamedAfterTheSubject) {
    const Bytes root = Der("root");
    const Bytes alice = Der("alice");
    const std::string rootName = Asn1CommonName(root);
    OpenQuietly();
    ASSERT_NE(NewContainer(std::wstring(rootName.begin(), rootName.end())), nullptr);
    CardCertificate rootCert(root.data(), static_cast<unsigned int>(root.size()));
    CardCertificate partnerCert(alice.data(), static_cast<unsigned int>(alice.size()));
    CardCertificateRecord* partner = nullptr;
    ASSERT_EQ(Object().CreateCertificatePartner(&partnerCert, &partner), OK);
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->m_attr.m_flags, 0x20u);
    CardCertificateRecord* rootRecord = nullptr;
    if (!Is37()) {
        ASSERT_EQ(Object().CreateCertificateRoot(&rootCert, &rootRecord), OK);
        ASSERT_NE(rootRecord, nullptr);
        EXPECT_NE(rootRecord->GetKeyPairCertificateSet(), partner->GetKeyPairCertificateSet());
    }
    Object().Close();
    const std::vector<CardLine> lines = OnCard();
    const std::vector<CardLine> containers = LinesOf(lines, kContainerEf);
    std::vector<std::string> expected = {rootName, Asn1CommonName(alice)};
    if (!Is37())
        expected.push_back(rootName + " (2)");
    EXPECT_EQ(LabelsOf(lines, kContainerEf), expected);
    const std::vector<CardLine> certificates = LinesOf(lines, kCertificateEf);
    ASSERT_EQ(certificates.size(), Is37() ? 1u : 2u);
    EXPECT_EQ(certificates[0].flags, 0x20u);
    EXPECT_EQ(certificates[0].containerId, containers[1].objectId);
    if (!Is37()) {
        EXPECT_EQ(certificates[1].flags, 0x08u);
        EXPECT_EQ(certificates[1].containerId, containers[2].objectId);
        EXPECT_EQ(Card().ContentAt(FilePath(certificates[1].objectId)), root);
    }
}

// Bytes that are no certificate give 108 and make no container.
TEST_P(StarcosCertificateTest, BadDerGives108AndNoContainer) {
    const Bytes good = Der("alice");
    Bytes trailing = good;
    trailing.push_back(0x00);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"garbage", {0x30, 0x03, 0x02, 0x01, 0x05}},
        {"cut short", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"trailing byte", trailing}};
    OpenQuietly();
    const std::vector<Bytes> before = Card().Records(kContainerEf);
    for (const auto& [what, der] : cases) {
        SCOPED_TRACE(what);
        CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
        CardCertificateRecord* record = nullptr;
        EXPECT_EQ(Object().CreateCertificatePartner(&cert, &record), ERR_PARSE_CERTIFICATE);
        if (!Is37()) {
            EXPECT_EQ(Object().CreateCertificateRoot(&cert, &record), ERR_PARSE_CERTIFICATE);
        }
        EXPECT_EQ(record, nullptr);
    }
    Object().Close();
    EXPECT_EQ(Card().Records(kContainerEf), before);
    EXPECT_TRUE(LinesOf(OnCard(), kContainerEf).empty());
}

// Deleting a partner certificate deletes its file, its record and its
// container; with keepContainer the container stays.
TEST_P(StarcosCertificateTest, DeletionTakesThePartnersContainerUnlessKept) {
    const Bytes alice = Der("alice");
    const Bytes bob = Der("bob");
    CardCertificate aliceCert(alice.data(), static_cast<unsigned int>(alice.size()));
    CardCertificate bobCert(bob.data(), static_cast<unsigned int>(bob.size()));
    OpenQuietly();
    CardCertificateRecord* first = nullptr;
    CardCertificateRecord* second = nullptr;
    ASSERT_EQ(Object().CreateCertificatePartner(&aliceCert, &first), OK);
    ASSERT_EQ(Object().CreateCertificatePartner(&bobCert, &second), OK);
    const unsigned int firstId = first->m_attr.GetObjectId();
    const unsigned int secondId = second->m_attr.GetObjectId();
    EXPECT_EQ(Object().DeleteCertificate(first), OK);
    EXPECT_EQ(OnClass(&Object(), [second](auto& card) { return card.DeleteCertificate(second, true); }), OK);
    EXPECT_EQ(Object().DeleteCertificate(nullptr), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(EntriesOf(Object().GetCardCertificateList(false)).empty());
    Object().Close();
    EXPECT_FALSE(Card().ExistsAt(FilePath(firstId)));
    EXPECT_FALSE(Card().ExistsAt(FilePath(secondId)));
    const std::vector<CardLine> lines = OnCard();
    EXPECT_TRUE(LinesOf(lines, kCertificateEf).empty());
    EXPECT_EQ(LabelsOf(lines, kContainerEf), std::vector<std::string>{"Bob"});
}

// The renamed label reaches the card on every kind (3.0 included).
TEST_P(StarcosCertificateTest, AttributeUpdatesReachTheCard) {
    const Bytes alice = Der("alice");
    CardCertificate cert(alice.data(), static_cast<unsigned int>(alice.size()));
    OpenQuietly();
    CardCertificateRecord* record = nullptr;
    ASSERT_EQ(Object().CreateCertificatePartner(&cert, &record), OK);
    ASSERT_TRUE(record->m_attr.SetLabelDirect("Renamed"));
    EXPECT_EQ(Object().UpdateCertificateAttr(record), OK);
    EXPECT_EQ(Object().UpdateCertificateAttr(nullptr), ERR_INVALID_PARAMETER);
    Object().Close();
    EXPECT_EQ(Object().UpdateCertificateAttr(record), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(LabelsOf(OnCard(), kCertificateEf), std::vector<std::string>{"Renamed"});
}

// Built in: a root (flag 0x08) with an object id below 0x200, or, except on
// 3.7, one whose SHA-1 the card's root-hash list holds.
TEST_P(StarcosCertificateTest, BuiltInRootsByObjectIdOrRootHash) {
    const Bytes root = Der("root");
    if (!Is37()) {
        Bytes listed{0x01, 0x14};
        const Bytes sha1 = OpensslSha1(root);
        ASSERT_EQ(sha1.size(), 20u);
        listed.insert(listed.end(), sha1.begin(), sha1.end());
        Card().SetRecords(kRootHashEf, {listed});
    }
    // Object ids from 0x01FF on.
    Card().SetRecords(kCounterEf, {{0x01, 0x02, 0x01, 0xFF}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x01}});
    OpenQuietly();
    CardContainerRecord* container = NewContainer(L"Roots");
    ASSERT_NE(container, nullptr);
    struct Row {
        const char* stem;
        int flags;
        bool builtIn;
    };
    // The container took 0x01FF; the certificates take 0x0200 on.
    const std::vector<Row> rows = {{"root", 0x08, !Is37()}, {"inter", 0x08, false}, {"root", 0x20, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.stem) + " flags " + std::to_string(row.flags));
        CardCertificateRecord* record = nullptr;
        ASSERT_EQ(CreateCertificate(Der(row.stem), row.flags, container->m_attr.GetObjectId(), 0, &record), OK);
        bool builtIn = !row.builtIn;
        EXPECT_EQ(OnClass(&Object(), [&](auto& card) { return card.isBuiltInRootCert(builtIn, record); }), OK);
        EXPECT_EQ(builtIn, row.builtIn);
        // The same record with an object id below 0x200.
        const unsigned int objectId = record->m_attr.GetObjectId();
        record->m_attr.SetObjectId(0x01FF);
        EXPECT_EQ(OnClass(&Object(), [&](auto& card) { return card.isBuiltInRootCert(builtIn, record); }), OK);
        EXPECT_EQ(builtIn, row.flags == 0x08);
        record->m_attr.SetObjectId(objectId);
    }
    bool builtIn = true;
    EXPECT_EQ(OnClass(&Object(), [&](auto& card) { return card.isBuiltInRootCert(builtIn, nullptr); }),
              ERR_INVALID_PARAMETER);
    EXPECT_FALSE(builtIn);
    Object().Close();
}

// A root from object id 0x200 on is built in only by the card's root-hash
// list: without that list, or without the certificate to hash, the test
// gives 106 and answers false, and a deletion that keeps built-in roots
// stops there with the certificate still on the card. 3.7 has no root-hash
// list and answers false without reading anything.
TEST_P(StarcosCertificateTest, BuiltInRootTestWithoutItsDataGives106) {
    const Bytes root = Der("root");
    for (const bool listGone : {true, false}) {
        SCOPED_TRACE(listGone ? "root-hash list gone" : "certificate file gone");
        if (Is37() && listGone)
            continue;
        LayOut();
        SeedCounters(Card());
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
        OpenQuietly();
        CardContainerRecord* container = NewContainer(L"Roots");
        ASSERT_NE(container, nullptr);
        CardCertificateRecord* record = nullptr;
        ASSERT_EQ(CreateCertificate(root, 0x08, container->m_attr.GetObjectId(), 0, &record), OK);
        ASSERT_GE(record->m_attr.GetObjectId(), 0x200u);
        if (listGone) {
            Card().RemoveFile(kRootHashEf);
        } else {
            record->m_certificate.reset();
            Card().RemoveFile(static_cast<uint16_t>(record->m_attr.GetObjectId() & 0xFFFF));
        }
        const int expected = Is37() ? OK : ERR_OPERATION_FAILED;
        bool builtIn = true;
        EXPECT_EQ(OnClass(&Object(), [&](auto& card) { return card.isBuiltInRootCert(builtIn, record); }), expected);
        EXPECT_FALSE(builtIn);
        if (!Is37()) {
            EXPECT_EQ(Object().DeleteContainer(container, true, true), ERR_OPERATION_FAILED);
        }
        Object().Close();
        const std::vector<CardLine> lines = OnCard();
        EXPECT_EQ(LinesOf(lines, kCertificateEf).size(), 1u);
        EXPECT_EQ(LabelsOf(lines, kContainerEf), std::vector<std::string>{"Roots"});
    }
}

// Starcos 3.0 over a T=0 card searches labels with SEARCH RECORD too: the
// 42-byte label element without Le, as T=0 carries a case-4 command, and
// GET RESPONSE for the matching record numbers. A partner whose name is
// taken lands in a renamed container.
TEST_P(StarcosCertificateTest, Starcos30SearchesLabelsOverT0) {
    if (!Is30())
        GTEST_SKIP() << "Starcos 3.0";
    IsoCard& t0 = cardloft_testing::IsoCards()->t0;
    tolvane_testing::LayOutStarcos(t0, StarcosKind::Starcos30);
    tolvane_testing::PersonaliseStarcos(t0, StarcosInfo{});
    SeedCounters(t0);
    const Bytes alice = Der("alice");
    const std::string name = Asn1CommonName(alice);
    {
        StarcosPair pair(GetParam(), m_reader.Slot(0), false);
        ASSERT_EQ(pair.card->Open(), OK);
        CardContainerRecord* taken = nullptr;
        const std::wstring wide(name.begin(), name.end());
        ASSERT_EQ(pair.card->CreateContainer(wide.c_str(), 0, static_cast<CardObjectType>(1), &taken, false), OK);
        t0.ClearLog();
        CardCertificate cert(alice.data(), static_cast<unsigned int>(alice.size()));
        CardCertificateRecord* record = nullptr;
        EXPECT_EQ(pair.card->CreateCertificatePartner(&cert, &record), OK);
        pair.card->Close();
        std::string element = "0128" + HexOf(Bytes(name.begin(), name.end()));
        for (size_t i = name.size(); i < 40; ++i)
            element += "20";
        const Apdus sent = Wire(t0);
        const auto search = std::find(sent.begin(), sent.end(), "00A201042A" + element);
        ASSERT_NE(search, sent.end()) << ::testing::PrintToString(sent);
        ASSERT_NE(search + 1, sent.end());
        EXPECT_EQ(*(search + 1), "00C0000001") << "record 1 matched";
    }
    const std::vector<CardLine> lines = ReadCardRecords(kReader.Slot(0), StarcosKind::Starcos30);
    EXPECT_EQ(LabelsOf(lines, kContainerEf), (std::vector<std::string>{name, name + " (2)"}));
    const std::vector<CardLine> certificates = LinesOf(lines, kCertificateEf);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(t0.ContentAt(FilePath(certificates[0].objectId)), alice);
    t0.Reset();
}

// The export reads the whole file; one longer or shorter than recorded
// gives 117, a read the card refuses 102, and neither leaves a cached
// certificate.
TEST_P(StarcosCertificateTest, TheExportChecksTheRecordedLength) {
    const Bytes alice = Der("alice");
    OpenQuietly();
    CardContainerRecord* container = NewContainer(L"Exported");
    ASSERT_NE(container, nullptr);
    CardCertificateRecord* record = nullptr;
    ASSERT_EQ(CreateCertificate(alice, 0x40, container->m_attr.GetObjectId(), 0, &record), OK);
    Object().Close();
    const std::vector<uint16_t> path = FilePath(record->m_attr.GetObjectId());
    CardCertificate* read = Object().GetCardCertificate(record, true);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Bytes(read->GetCertificateData(), read->GetCertificateData() + read->GetCertificateDataSize()), alice);
    for (const Bytes& content : {Bytes(alice.begin(), alice.end() - 1), [&alice] {
                                     Bytes longer = alice;
                                     longer.push_back(0x00);
                                     return longer;
                                 }()}) {
        SCOPED_TRACE(content.size());
        Card().RemoveFile(path.back());
        Card().AddTransparent(0x3F20, path.back(), content);
        ASSERT_EQ(Object().Open(), OK);
        EXPECT_EQ(
            OnClass(&Object(), [record](auto& card) { return card.ExportCardCertificate(record, Card::SelectPath); }),
            ERR_CARD_DATA_INVALID);
        Object().Close();
        EXPECT_EQ(record->m_certificate, nullptr);
    }
    EXPECT_EQ(OnClass(&Object(), [record](auto& card) { return card.ExportCardCertificate(record, Card::SelectPath); }),
              ERR_CARD_NOT_OPEN);
    // A size no file of the card can have: refused before any command.
    record->m_size = 0x10000;
    ASSERT_EQ(Object().Open(), OK);
    Card().ClearLog();
    EXPECT_EQ(OnClass(&Object(), [record](auto& card) { return card.ExportCardCertificate(record, Card::SelectPath); }),
              ERR_CARD_DATA_INVALID);
    EXPECT_TRUE(Card().Commands().empty());
    // A READ BINARY the card refuses (6581, memory failure): 102.
    record->m_size = static_cast<unsigned int>(alice.size());
    Card().RemoveFile(path.back());
    Card().AddTransparent(0x3F20, path.back(), alice);
    Card().ClearLog();
    ASSERT_EQ(OnClass(&Object(), [record](auto& card) { return card.ExportCardCertificate(record, Card::SelectPath); }),
              OK);
    const Apdus sent = InOrder(Card());
    const auto readBinary =
        std::find_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("00B0", 0) == 0; });
    ASSERT_NE(readBinary, sent.end());
    Card().ClearLog();
    Card().InjectStatus(static_cast<int>(readBinary - sent.begin()) + 1, 0x6581);
    EXPECT_EQ(OnClass(&Object(), [record](auto& card) { return card.ExportCardCertificate(record, Card::SelectPath); }),
              ERR_SCARD_FCE_FAILED);
    Card().ClearInjections();
    EXPECT_EQ(record->m_certificate, nullptr);
    Object().Close();
}

// The label search of a partner's container where the card fails: a READ
// RECORD (SEARCH RECORD on 3.0) that the card refuses gives 102, also once
// a record already matched, and every name up to " (9)" taken gives 125.
// None of them leaves a container, a certificate record or an entry of
// either in the cached lists.
TEST_P(StarcosCertificateTest, ALabelSearchThatFailsOrFindsEveryNameWritesNothing) {
    const Bytes alice = Der("alice");
    const std::string name = Asn1CommonName(alice);
    const std::wstring wide(name.begin(), name.end());
    struct Case {
        const char* what;
        int taken;     // containers named after the subject before
        size_t fails;  // the search command the card refuses; SIZE_MAX: none
        int result;
    };
    // With one container taken the first search meets it in record 1, and
    // the next search command reads record 2 (3.0: searches again for the
    // renamed label).
    const Case cases[] = {{"the first search refused", 0, 0, ERR_SCARD_FCE_FAILED},
                          {"a hit, then a refused read", 1, 1, ERR_SCARD_FCE_FAILED},
                          {"every name taken", 9, SIZE_MAX, ERR_CARD_CONTAINER_NAME_EXISTS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto prepare = [&] {
            LayOut();
            SeedCounters(Card());
            m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
            OpenQuietly();
            for (int i = 0; i < c.taken; ++i)
                ASSERT_NE(NewContainer(i == 0 ? wide : wide + L" (" + std::to_wstring(i + 1) + L")"), nullptr);
            ASSERT_NE(Object().GetCardCertificateList(true), nullptr);
            Card().ClearLog();
            Card().ClearPlainCommands();
        };
        const auto partner = [&](CardCertificateRecord** record) {
            CardCertificate cert(alice.data(), static_cast<unsigned int>(alice.size()));
            return Object().CreateCertificatePartner(&cert, record);
        };
        if (c.fails != SIZE_MAX) {
            // A run that succeeds finds the search commands as the card
            // counts them (3.7 sends them under secure messaging).
            ASSERT_NO_FATAL_FAILURE(prepare());
            CardCertificateRecord* made = nullptr;
            ASSERT_LE(partner(&made), WARN_CARD_CONTAINER_NAME_CHANGED);
            std::vector<size_t> searches;
            const Apdus sent = InOrder(Card());
            for (size_t i = 0; i < sent.size(); ++i)
                if (sent[i].compare(0, 8, "00A20104") == 0 ||
                    (sent[i].compare(0, 4, "00B2") == 0 && sent[i].compare(6, 4, "04FF") == 0))
                    searches.push_back(i);
            Object().Close();
            ASSERT_GT(searches.size(), c.fails);
            ASSERT_NO_FATAL_FAILURE(prepare());
            Card().InjectStatus(static_cast<int>(searches[c.fails]) + 1, 0x6581);
        } else {
            ASSERT_NO_FATAL_FAILURE(prepare());
        }
        const size_t cached = EntriesOf(Object().GetCardContainerList(false)).size();
        CardCertificateRecord* record = nullptr;
        EXPECT_EQ(partner(&record), c.result);
        Card().ClearInjections();
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(EntriesOf(Object().GetCardContainerList(false)).size(), cached);
        EXPECT_TRUE(EntriesOf(Object().GetCardCertificateList(false)).empty());
        Object().Close();
        const std::vector<CardLine> lines = OnCard();
        EXPECT_EQ(LinesOf(lines, kContainerEf).size(), static_cast<size_t>(c.taken));
        EXPECT_TRUE(LinesOf(lines, kCertificateEf).empty());
    }
}

}  // namespace

// On 3.7 a root goes into the user's list of the host CA store and stands
// in the cached list as record 99 + the store's count, flagged 0x88; the
// card gets no write. Deleting it takes it out of the store again.
TEST_P(StarcosCertificateTest, Starcos37RootsGoIntoTheHostStore) {
    if (!Is37())
        GTEST_SKIP() << "3.7 only";
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + cardloft_testing::SettingsIni());
    GetConfigCore()->Load();
    const std::string folder = cardloft_testing::StoreHome() + "/.config/QEL";
    cardloft_testing::MakeFolders(folder);
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            std::remove((folder + "/CA_Certificates.qef").c_str());
            std::remove((folder + "/User_CA_Certificates.qef").c_str());
        }
    } cleanup{folder};
    tolvane_testing::WriteFile(folder + "/CA_Certificates.qef",
                               cardloft_testing::ListFile(cardloft_testing::BodyOf({"inter"}), 0));
    ASSERT_NE(Object().GetCardCertificateList(true), nullptr);
    const std::vector<Bytes> before = Card().Records(kCertificateEf);
    OpenQuietly();
    std::vector<CardCertificateRecord*> made;
    for (const char* stem : {"root", "alice"}) {
        const Bytes der = Der(stem);
        CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
        CardCertificateRecord* record = nullptr;
        ASSERT_EQ(Object().CreateCertificateRoot(&cert, &record), OK) << stem;
        ASSERT_NE(record, nullptr);
        made.push_back(record);
    }
    for (const std::string& command : Received(Card()))
        EXPECT_NE(command.substr(0, 4), "00DC") << "no record write: " << command;
    EXPECT_EQ(Card().Records(kCertificateEf), before);
    // The store holds the system certificate and the two new ones; a
    // certificate that is no CA certificate keeps flags 0 and number 0.
    CACertStorage::CACertStorage* store = GetCACertStorage();
    ASSERT_EQ(store->Size(), 3u);
    EXPECT_EQ(made[0]->m_recordNumber, 101);
    EXPECT_EQ(made[0]->m_attr.m_flags, 0x88u);
    EXPECT_EQ(made[1]->m_attr.m_flags, 0u);
    const std::vector<CardCertificateRecord*> cached = EntriesOf(Object().GetCardCertificateList(false));
    ASSERT_EQ(cached.size(), 2u) << "inter as record 100 and the new root";
    EXPECT_EQ(cached[1], made[0]);
    const Bytes root = Der("root");
    EXPECT_EQ(Bytes(made[0]->m_certificate->GetCertificateData(),
                    made[0]->m_certificate->GetCertificateData() + made[0]->m_certificate->GetCertificateDataSize()),
              root);
    EXPECT_EQ(Object().DeleteCertificate(made[0]), OK);
    EXPECT_EQ(store->Size(), 2u);
    EXPECT_EQ(EntriesOf(Object().GetCardCertificateList(false)).size(), 1u);
    EXPECT_EQ(Card().Records(kCertificateEf), before);
    Object().Close();
}
