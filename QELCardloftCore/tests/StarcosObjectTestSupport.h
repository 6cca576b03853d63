#pragma once
// Shared by the tests of containers and certificates on the Starcos card
// classes: the class's own operations reached through the card object, the
// records on the card as pyscard and a decoder written from the stored
// layout see them (starcos_record_reader.py), and the commands the
// software card received, secure messaging unwrapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CertTestSupport.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"

namespace starcos_testing {

// Calls `f` with the card object as its own class.
template <class F>
auto OnClass(Card* card, F f) {
    if (auto* c = dynamic_cast<Starcos30Card*>(card))
        return f(*c);
    if (auto* c = dynamic_cast<Starcos35Card*>(card))
        return f(*c);
    if (auto* c = dynamic_cast<Starcos35eSignCard*>(card))
        return f(*c);
    return f(*dynamic_cast<Starcos37Card*>(card));
}

// A used record as the independent reader prints it.
struct CardLine {
    unsigned int ef = 0;
    unsigned int record = 0;
    unsigned int objectId = 0;
    unsigned int flags = 0;
    unsigned int containerId = 0;
    unsigned int setId = 0;
    std::string path;
    std::string date;  // with dates only
    std::string label;
};

inline const char* ReaderKind(StarcosKind kind) {
    const char* kinds[] = {"30", "35", "35esign", "37"};
    return kinds[static_cast<int>(kind)];
}

// Every used record of the five metadata files, read over a connection of
// its own; the card must not be held exclusively. Labels come as UTF-8.
inline std::vector<CardLine> ReadCardRecords(const std::string& reader, StarcosKind kind, bool dates = false) {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/QELCardloftCore/tests/starcos_record_reader.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, reader, ReaderKind(kind)};
    if (dates)
        argv.push_back("--dates");
    const tolvane_testing::ProcessResult run = tolvane_testing::Run(argv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<CardLine> out;
    std::istringstream in(run.out);
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        CardLine line;
        fields >> std::hex >> line.ef >> std::dec >> line.record >> std::hex >> line.objectId >> line.flags >>
            line.containerId >> line.setId >> line.path;
        if (dates)
            fields >> line.date;
        std::getline(fields, line.label);
        if (!line.label.empty() && line.label[0] == ' ')
            line.label.erase(0, 1);
        out.push_back(line);
    }
    return out;
}

inline std::vector<CardLine> LinesOf(const std::vector<CardLine>& lines, unsigned int ef) {
    std::vector<CardLine> out;
    for (const CardLine& line : lines)
        if (line.ef == ef)
            out.push_back(line);
    return out;
}

inline std::vector<std::string> LabelsOf(const std::vector<CardLine>& lines, unsigned int ef) {
    std::vector<std::string> out;
    for (const CardLine& line : LinesOf(lines, ef))
        out.push_back(line.label);
    return out;
}

// The commands the card received, those under secure messaging unwrapped,
// in hex.
inline Apdus Received(IsoCard& card) {
    Apdus out = Wire(card);
    for (const Bytes& command : card.PlainCommands())
        out.push_back(HexOf(command));
    return out;
}

// The commands the card received in their order, each one under secure
// messaging as the card unwrapped it, so that the n-th entry is the n-th
// command the card counts.
inline Apdus InOrder(IsoCard& card) {
    Apdus out;
    const std::vector<Bytes> plain = card.PlainCommands();
    size_t next = 0;
    for (const Bytes& command : card.Commands()) {
        const bool secured = !command.empty() && (command[0] & 0x0C) == 0x0C;
        out.push_back(HexOf(secured && next < plain.size() ? plain[next++] : command));
    }
    return out;
}

inline bool Has(const Apdus& apdus, const std::string& command) {
    for (const std::string& apdu : apdus)
        if (apdu == command)
            return true;
    return false;
}

template <class T>
std::vector<T*> EntriesOf(List<T>* list) {
    std::vector<T*> out;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        if (entry->m_recordNumber != 0)
            out.push_back(entry);
    return out;
}

// Puts a pulled card back into slot 1 of `reader`; vpcd sometimes misses
// the first insertion after a removal in mid-answer.
inline void ReinsertCard(const VpcdReader& reader) {
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    ASSERT_TRUE(rig.pcscd.WaitForCard(reader.Slot(1), false));
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.t1Card.Insert();
        if (rig.pcscd.WaitForCard(reader.Slot(1), true, 1500))
            return;
        rig.t1Card.Remove();
        ASSERT_TRUE(rig.pcscd.WaitForCard(reader.Slot(1), false));
    }
    FAIL() << "the card did not come back";
}

constexpr unsigned int kCounterEf = tolvane_testing::kStarcosCounterRecords;

// The id counters as a personalised card holds them: object ids from
// 0x0200 on (the ids below stand for what the card was issued with), set
// ids from 1.
inline void SeedCounters(IsoCard& card) {
    tolvane_testing::SeedStarcosCounters(card);
}

constexpr unsigned int kCertificateEf = tolvane_testing::kStarcosCertificateRecords;
constexpr unsigned int kContainerEf = tolvane_testing::kStarcosContainerRecords;
constexpr unsigned int kFileStorageEf = tolvane_testing::kStarcosFileStorageRecords;
constexpr unsigned int kPublicKeyEf = tolvane_testing::kStarcosPublicKeyRecords;
constexpr unsigned int kPrivateKeyEf = tolvane_testing::kStarcosPrivateKeyRecords;

// An RSA-1024 key made once per binary with `openssl genpkey`.
inline const std::string& KeyPem() {
    static tolvane_testing::TempDir dir;
    static const std::string pem = [] {
        const std::string path = dir.File("rsa1024.pem");
        const tolvane_testing::ProcessResult made = tolvane_testing::Run(
            {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return path;
    }();
    return pem;
}

// A key pair in its key DF under the data directory with its two records
// in `containerId`; the private key's object id is the DF's id, the public
// key's the next.
inline void PutKeyPair(IsoCard& card, StarcosKind kind, uint16_t keyDf, unsigned int containerId, unsigned int setId) {
    tolvane_testing::StarcosKeyPairFiles files;
    files.keyDf = keyDf;
    (void)tolvane_testing::PersonaliseKeyPair(card, kind, KeyPem(), files);
    const auto high = static_cast<unsigned char>(keyDf >> 8);
    const auto low = static_cast<unsigned char>(keyDf);
    tolvane_testing::StarcosHeader header;
    header.label = "Private";
    header.objectId = keyDf;
    header.flags = 0x02;
    header.containerId = containerId;
    card.SetRecords(kPrivateKeyEf,
                    {tolvane_testing::StarcosPrivateKeyRecordBytes(kind, header, {0x3F, 0x20, high, low}, setId, 128)});
    header.label = "Public";
    header.objectId = keyDf + 1u;
    header.flags = 0;
    card.SetRecords(kPublicKeyEf, {tolvane_testing::StarcosPublicKeyRecordBytes(
                                      kind, header, {0x3F, 0x20, high, low, high, static_cast<unsigned char>(low + 1)},
                                      setId, 128, 3)});
}

// A container "Full" holding a file storage, a certificate request, the
// root certificate with `certificateFlags` and a key pair in `keyDf`, made
// on the open card; null when a step fails.
inline CardContainerRecord* FillContainer(Card& object, IsoCard& card, StarcosKind kind, int certificateFlags,
                                          uint16_t keyDf) {
    CardContainerRecord* container = nullptr;
    EXPECT_EQ(object.CreateContainer(L"Full", 0, static_cast<CardObjectType>(1), &container, false), OK);
    if (!container)
        return nullptr;
    const unsigned int id = container->m_attr.GetObjectId();
    const Bytes data(300, 0x5A);
    CardFileStorage content(data.data(), static_cast<unsigned int>(data.size()));
    CardFileStorageRecord* storage = nullptr;
    EXPECT_EQ(object.CreateFileStorage(L"Data", id, 0, &content, &storage, false), OK);
    EXPECT_EQ(object.CreateCertificateRequest(&content, container, &storage), OK);
    const Bytes der = cardloft_testing::CertDer(cardloft_testing::CertFixture(), "root");
    CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
    CardCertificateRecord* record = nullptr;
    EXPECT_EQ(OnClass(&object,
                      [&](auto& c) { return c.createCertificate(&cert, certificateFlags, id, 0x00020001, &record); }),
              OK);
    PutKeyPair(card, kind, keyDf, id, 0x00020001);
    EXPECT_TRUE(object.GetMetaData(0x7A, true));
    return container;
}

}  // namespace starcos_testing
