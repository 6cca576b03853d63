// Two processes on one software Starcos card: this one, whose extensions
// read the card through the stand-in's pair and keep what they read, and
// card-peer, which changes the card through a stand-in and a card core of
// its own. The machine-wide card-change counter, in the private /dev/shm
// that both share, is what tells this process's pair to read the card
// again. The card's records are laid out from the stored layout alone;
// pkcs11-tool, a program of its own, judges what is left on the card.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PcscSourceFixture.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "tolvane_testing/cards/StarcosObjects.h"

namespace {

using namespace pcsc_source;
constexpr uint16_t kCertificates = tolvane_testing::kStarcosCertificateRecords;
constexpr uint16_t kContainers = tolvane_testing::kStarcosContainerRecords;
constexpr uint16_t kFileStorages = tolvane_testing::kStarcosFileStorageRecords;
constexpr uint16_t kPrivateKeys = tolvane_testing::kStarcosPrivateKeyRecords;
constexpr uint16_t kPublicKeys = tolvane_testing::kStarcosPublicKeyRecords;
using tolvane_testing::StarcosHeader;

// The data DF that holds the objects' files.
constexpr uint16_t kDataDf = 0x3F20;

// A key container laid out on the card: its record, a key pair in a key DF
// of the data DF (the private key's object id is the DF's id, the public
// key's the next) and, with `certificate`, a client certificate for the key
// in an EF of the data DF.
struct ContainerOnCard {
    std::string label;
    unsigned int objectId;
    uint16_t keyDf;
    unsigned int setId;
    bool certificate;
};
const ContainerOnCard kLaidOut[] = {
    {"Kept", 0x0310, 0x0311, 0x21, true},
    {"Peer", 0x0320, 0x0321, 0x22, true},
    {"Mine", 0x0330, 0x0331, 0x23, false},
};

class PcscTwoProcess : public PcscSource {
protected:
    void SetUp() override {
        PcscSource::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(LayOut());
    }

    // The containers, a plain file "Notes" in the fixed container DATA, and
    // the id counters of a personalised card (the next object id 0x0200,
    // set id 1).
    void LayOut() {
        const StarcosKind kind = GetParam().kind;
        std::vector<Bytes> containers, privateKeys, publicKeys, certificates;
        for (const ContainerOnCard& c : kLaidOut) {
            const std::string pem = m_logs.File(c.label + ".pem");
            ASSERT_EQ(0, tolvane_testing::Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                               "rsa_keygen_bits:1024", "-out", pem})
                             .exitCode);
            tolvane_testing::StarcosKeyPairFiles files;
            files.keyDf = c.keyDf;
            files.layout = kind == StarcosKind::Starcos35eSign ? tolvane_testing::StarcosKeyLayout::ExportDataObject
                                                               : tolvane_testing::StarcosKeyLayout::PlainRsa;
            (void)tolvane_testing::PersonaliseKeyPair(Card(), kind, pem, files);
            const auto high = static_cast<unsigned char>(c.keyDf >> 8);
            const auto low = static_cast<unsigned char>(c.keyDf);
            containers.push_back(tolvane_testing::StarcosContainerRecordBytes(kind, Header(c.label, c.objectId, 0, 0)));
            privateKeys.push_back(tolvane_testing::StarcosPrivateKeyRecordBytes(
                kind, Header(c.label + " key", c.keyDf, 0x02, c.objectId), {0x3F, 0x20, high, low}, c.setId, 128));
            publicKeys.push_back(tolvane_testing::StarcosPublicKeyRecordBytes(
                kind, Header(c.label + " key", c.keyDf + 1u, 0, c.objectId),
                {0x3F, 0x20, high, low, high, static_cast<unsigned char>(low + 1)}, c.setId, 128, 3));
            if (c.certificate) {
                const Bytes der = SelfSigned(pem, c.label);
                const uint16_t ef = c.keyDf + 0x0100;
                Card().AddTransparent(kDataDf, ef, der);
                certificates.push_back(tolvane_testing::StarcosCertificateRecordBytes(
                    kind, Header(c.label + " certificate", ef, 0x40, c.objectId),
                    {0x3F, 0x20, static_cast<unsigned char>(ef >> 8), static_cast<unsigned char>(ef)},
                    static_cast<unsigned int>(der.size()), c.setId));
            }
        }
        Card().SetRecords(kContainers, containers);
        Card().SetRecords(kPrivateKeys, privateKeys);
        Card().SetRecords(kPublicKeys, publicKeys);
        Card().SetRecords(kCertificates, certificates);
        const Bytes notes(40, 'n');
        Card().AddTransparent(kDataDf, 0x0250, notes);
        Card().SetRecords(kFileStorages, {tolvane_testing::StarcosFileStorageRecordBytes(
                                             kind, Header("Notes", 0x0250, 0, 0x100), {0x02, 0x50, 0x00, 0x00},
                                             static_cast<unsigned int>(notes.size()), "notes.txt")});
        tolvane_testing::SeedStarcosCounters(Card());
    }

    static StarcosHeader Header(const std::string& label, unsigned int objectId, unsigned int flags,
                                unsigned int containerId) {
        StarcosHeader header;
        header.label = label;
        header.objectId = objectId;
        header.flags = flags;
        header.containerId = containerId;
        return header;
    }

    // A self-signed certificate of the key, in DER.
    Bytes SelfSigned(const std::string& pem, const std::string& name) {
        const std::string der = m_logs.File(name + ".der");
        const tolvane_testing::ProcessResult made =
            tolvane_testing::Run({"openssl", "req", "-x509", "-new", "-key", pem, "-subj", "/CN=" + name, "-days", "30",
                                  "-outform", "DER", "-out", der});
        EXPECT_EQ(0, made.exitCode) << made.err;
        const std::string bytes = tolvane_testing::ReadFile(der);
        return Bytes(bytes.begin(), bytes.end());
    }
};

std::vector<std::string> FileNames(Extensions::Starcos::FileStorage& storage) {
    std::vector<std::string> names;
    for (const Extensions::FileStorage::FileHandle& file : storage.GetFileList(false)) {
        const qelstd::QELBasicString<wchar_t> name = storage.GetFileName(file);
        names.emplace_back(name.begin(), name.end());
    }
    return names;
}

// Each virtual container as the labels of its objects.
std::multiset<std::multiset<std::string>> ContainerLabels(QELCertMgrc::Card& card) {
    std::multiset<std::multiset<std::string>> out;
    for (const std::unique_ptr<VirtualContainer>& container : card.GetVirtualContainers()) {
        std::multiset<std::string> labels;
        for (const std::unique_ptr<Object>& object : container->objects) {
            const auto* stored = dynamic_cast<const StorageObject*>(object.get());
            const qelstd::QELBasicString<wchar_t> label = stored ? stored->m_label.GetValue() : L"?";
            labels.emplace(label.begin(), label.end());
        }
        out.insert(labels);
    }
    return out;
}

// Deletes the containers of that label that hold a virtual container's
// objects, through the card's container utilities; gives their number.
int DeleteContainer(QELCertMgrc::Card& card, const wchar_t* label) {
    auto* utils = Extensions::Starcos::CachedOrConstructed<Extensions::Starcos::ContainerUtils>(&card);
    if (!utils)
        throw std::runtime_error("no container utilities");
    int deleted = 0;
    for (const std::unique_ptr<VirtualContainer>& container : card.GetVirtualContainers()) {
        const Extensions::ContainerUtils::ContainerRecord record =
            utils->GetContainerForObject(container->objects[0].get());
        if (utils->GetContainerLabel(record) == label) {
            utils->DeleteContainer(record);
            ++deleted;
        }
    }
    return deleted;
}

// card-peer imports a file and deletes a container between two looks of
// this process's extensions, which read the card again without being told
// to reload; then this process deletes a container, and pkcs11-tool's own
// stand-in finds the card as both processes left it.
TEST_P(PcscTwoProcess, ChangesOfTheOtherProcessShowWithoutReload) {
    LogPeerCore();
    cardloft_testing::CoreLogCapture log;
    Start(m_settings);
    p11test::ScriptedPinDialog dialog(std::wstring(std::begin(kPin), std::end(kPin) - 1));
    QELCertMgrc::Card& card = MakeCard(kStarcosSlot, &dialog);
    Extensions::Starcos::FileStorage storage(&card);
    EXPECT_EQ((std::vector<std::string>{"Notes"}), FileNames(storage));
    using Labels = std::multiset<std::multiset<std::string>>;
    EXPECT_EQ((Labels{{"Kept certificate", "Kept key"}, {"Peer certificate", "Peer key"}, {"Mine key"}}),
              ContainerLabels(card));
    EXPECT_FALSE(log.Contains("Card changes detected"));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const std::string minutes(300, 'm');
    tolvane_testing::WriteFile(m_logs.File("minutes.txt"), minutes);
    const tolvane_testing::ProcessResult peer =
        Peer({"import=Minutes:" + m_logs.File("minutes.txt"), "delete-container=Peer"}, std::string(kPin) + "\n");
    EXPECT_EQ(0, peer.exitCode) << peer.out << peer.err;
    EXPECT_EQ("imported Minutes\ndeleted Peer\n", peer.out) << peer.err;

    EXPECT_EQ((std::vector<std::string>{"Notes", "Minutes"}), FileNames(storage));
    EXPECT_TRUE(log.Contains("Card changes detected, invalidating card cache"));
    const qelstd::QELVector<Extensions::FileStorage::FileHandle> files = storage.GetFileList(false);
    ASSERT_EQ(2u, files.GetSize());
    const qelstd::QELArray<unsigned char> content = storage.GetFileContent(files[1]);
    EXPECT_EQ(minutes, std::string(content.GetData(), content.GetData() + content.GetSize()));
    EXPECT_EQ((Labels{{"Kept certificate", "Kept key"}, {"Mine key"}}), ContainerLabels(card));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    // This process deletes "Mine" through the container utilities, which
    // log in through the card's PIN dialog.
    EXPECT_EQ("", standin::Outcome([&] { EXPECT_EQ(1, DeleteContainer(card, L"Mine")); }));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    // One change of the other process, noticed once; this process's own
    // deletion is no news to it.
    EXPECT_EQ(1, log.CountOf("Card changes detected"));
    const tolvane_testing::ProcessResult listed = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    for (const char* kept : {"label:      Kept key", "label:      Kept certificate"})
        EXPECT_NE(std::string::npos, listed.out.find(kept)) << kept << "\n" << listed.out;
    for (const char* gone : {"Peer key", "Peer certificate", "Mine key"})
        EXPECT_EQ(std::string::npos, listed.out.find(gone)) << gone << "\n" << listed.out;

    // The peer's stand-in did its card work; neither process's cores, nor
    // the peer's output, show the PIN.
    const std::string peerModuleLog = FileText(PeerModuleLog());
    for (const char* work : {"CreateFileStorage", "DeleteContainer", "Login"})
        EXPECT_NE(std::string::npos, peerModuleLog.find(work)) << work;
    for (const std::string& text :
         {FileText(PeerLog()), peerModuleLog, FileText(m_logs.File("module.log")), peer.out, peer.err})
        EXPECT_EQ(std::string::npos, text.find(kPin));
    for (const std::string& line : log.Lines())
        EXPECT_EQ(std::string::npos, line.find(kPin)) << line;
}

// card-peer refuses what it cannot run, each operation on a line of its
// own, and leaves the card as it was: malformed operations are unknown, a
// file it cannot read and a label no container has fail before the card
// is changed, and a wrong PIN fails the deletion's login.
TEST_P(PcscTwoProcess, ThePeerRefusesWhatItCannotRunAndChangesNothing) {
    const std::string missing = m_logs.File("missing.txt");
    const tolvane_testing::ProcessResult peer =
        Peer({"import=", "import=:" + missing, "import=Name:", "delete-container=", "import=Name:" + missing,
              "delete-container=Nobody", "delete-container=Peer", "files"},
             "000000\n");
    EXPECT_EQ(1, peer.exitCode) << peer.err;
    EXPECT_EQ("import= unknown\nimport=:" + missing + " unknown\nimport=Name: unknown\ndelete-container= unknown\n" +
                  "import=Name:" + missing + " failed other 0\ndelete-container=Nobody failed ContainerNotFound 0\n" +
                  "delete-container=Peer failed NotAuthorized " + std::to_string(CKR_PIN_INCORRECT) +
                  "\nfile Notes\nfiles 1\n",
              peer.out)
        << peer.err;
    EXPECT_EQ(2, UserPinTries());

    const tolvane_testing::ProcessResult listed = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    for (const char* kept : {"label:      Peer key", "label:      Peer certificate", "label:      Mine key"})
        EXPECT_NE(std::string::npos, listed.out.find(kept)) << kept << "\n" << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscTwoProcess, ::testing::ValuesIn(kKinds), KindName);

}  // namespace
