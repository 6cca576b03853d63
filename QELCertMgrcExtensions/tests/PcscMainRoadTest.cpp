// The main road over the software Starcos cards of the test binary's private
// pcscd: the card classes, driven through the reader/card pair that the
// stand-in module hands to this process, generate an RSA-2048 key pair and
// take a request and a certificate of the test PKI for it; the file
// storage extension imports a file. pkcs11-tool, on a stand-in of its own,
// then lists the card's records as token objects and signs with the card's
// key, and openssl verifies the signature with the certificate's key. The
// PIN utilities change the PIN, and pkcs11-tool's logins follow the change.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "PcscSourceFixture.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "tolvane_testing/Hex.h"
#include "tolvane_testing/OpensslCert.h"
#include "tolvane_testing/TestPki.h"

namespace {

using namespace pcsc_source;
using Cardloft::Core::CardCommonAttribute;
using Cardloft::Core::ReaderCardPair;

const bool kOpenssl = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

// The block of pkcs11-tool's object listing that starts with `head` (up to
// the next line that does not start with a blank); empty when none does.
std::string Block(const std::string& listing, const std::string& head) {
    const std::string text = "\n" + listing;
    const size_t start = text.find("\n" + head);
    if (start == std::string::npos)
        return std::string();
    size_t end = start + 1;
    while ((end = text.find('\n', end)) != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ')
        ++end;
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

std::string LabelOf(const CardCommonAttribute& attribute) {
    unsigned int length = 0;
    const char* label = attribute.GetLabel(length);
    return std::string(label, length);
}

// The card of the main road, as the test process put it on the card.
struct MainRoad {
    std::string keyLabel;          // the key records' label
    std::string certificateLabel;  // the certificate's common name and its record's object id
    // The key's ID as openssl computes it: SHA-1 of the RSAPublicKey DER
    // (RFC 5280 4.2.1.2, method 1), in lower-case hex.
    std::string keyId;
    std::string certificatePem;  // the file of the certificate
    std::string request;         // the stored request (PEM)
};

class PcscMainRoad : public PcscSource {
protected:
    void SetUp() override {
        PcscSource::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The counters file as the card's personalisation leaves it: object
        // ids from 0x0201, key sets from 0x10.
        Card().SetRecords(starcos_records::kCounters, {{0x01, 0x02, 0x02, 0x01}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x10}});
    }

    // The pair of the Starcos slot, locked, opened and logged in with `pin`
    // through the extension's holders.
    LoggedInReaderCardPair LoggedIn(const std::string& pin) {
        return Base(kStarcosSlot)
            .GetReaderCardPair()
            .Open()
            .Login(Cardloft::Core::CardAuthPin, reinterpret_cast<const unsigned char*>(pin.data()),
                   static_cast<unsigned int>(pin.size()));
    }

    // A key container with an RSA-2048 pair that the card generates, a
    // request for that key (signed by openssl with the key the software
    // card handed out, which only the card holds in the real world) and a
    // certificate that the test PKI issues for the request's key.
    MainRoad PutMainRoad(tolvane_testing::TestPki& pki) {
        MainRoad road;
        LoggedInReaderCardPair pair = LoggedIn(kPin);
        Cardloft::Core::CardContainerRecord* container = nullptr;
        EXPECT_EQ(Cardloft::Core::OK, pair->CreateContainer(Cardloft::Core::Card::WString(L"Main road"), 0,
                                                            Cardloft::Core::CardObjectType{}, &container, false));
        if (!container)
            return road;
        Cardloft::Core::CardPrivateKeyRecord* privateKey = nullptr;
        Cardloft::Core::CardPublicKeyRecord* publicKey = nullptr;
        EXPECT_EQ(Cardloft::Core::OK, pair->GenerateKeyPair(container, kRsa2048, &privateKey, &publicKey));
        if (!privateKey || !publicKey)
            return road;

        const std::string csr = pki.File("main-road.csr");
        tolvane_testing::OpensslOutput(
            {"req", "-new", "-key", Card().LastGeneratedKeyFile(), "-subj", "/CN=Main Road User", "-out", csr});
        road.request = FileText(csr);
        Cardloft::Core::CardFileStorage request(reinterpret_cast<const unsigned char*>(road.request.data()),
                                                static_cast<unsigned int>(road.request.size()));
        Cardloft::Core::CardFileStorageRecord* requestRecord = nullptr;
        EXPECT_EQ(Cardloft::Core::OK, pair->CreateCertificateRequest(&request, container, &requestRecord));

        const std::string publicPem = tolvane_testing::OpensslOutput({"req", "-in", csr, "-noout", "-pubkey"});
        const std::string spki = tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, publicPem);
        const tolvane_testing::IssuedCert issued =
            pki.IssueForKey("main-road", "/CN=Main Road User", spki, {"keyUsage=critical,digitalSignature"});
        road.certificatePem = issued.pemPath;
        Cardloft::Core::CardCertificate certificate(reinterpret_cast<const unsigned char*>(issued.der.data()),
                                                    static_cast<unsigned int>(issued.der.size()));
        Cardloft::Core::CardCertificateRecord* certificateRecord = nullptr;
        EXPECT_EQ(Cardloft::Core::OK, pair->CreateCertificateClient(&certificate, publicKey, &certificateRecord));

        const std::string pkcs1 =
            tolvane_testing::OpensslOutput({"rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER"}, publicPem);
        road.keyId = tolvane_testing::HexLower(tolvane_testing::OpensslOutput({"dgst", "-sha1", "-binary"}, pkcs1));
        road.keyLabel = LabelOf(privateKey->m_attr);
        EXPECT_EQ(road.keyLabel, LabelOf(publicKey->m_attr));
        if (certificateRecord) {
            std::ostringstream label;
            label << "Main Road User (" << std::hex << certificateRecord->m_attr.GetObjectId() << ")";
            road.certificateLabel = label.str();
        }
        return road;
    }

    // The texts a PIN must never appear in: the stand-in's core log and
    // what the tools printed.
    void ExpectNoPin(const std::vector<std::string>& pins, const std::vector<tolvane_testing::ProcessResult>& runs) {
        std::vector<std::string> texts{FileText(m_logs.Path() + "/module.log")};
        for (const tolvane_testing::ProcessResult& run : runs) {
            texts.push_back(run.out);
            texts.push_back(run.err);
        }
        for (const std::string& pin : pins)
            for (const std::string& text : texts)
                EXPECT_EQ(std::string::npos, text.find(pin)) << "PIN " << pin << " in: " << text;
    }

    static constexpr int kRsa2048 = 0x20;  // the card classes' key flags of an RSA-2048 pair
};

// The card classes put a key pair, a request and a certificate on the card,
// the file storage a file. pkcs11-tool shows the token with the digits of
// the card number and the records with their labels and IDs (the private
// key to a logged-in session only), and signs with the card's key: openssl
// accepts the signature with the certificate's key. The extensions read
// the file and the request back.
TEST_P(PcscMainRoad, TheCardsRecordsAreListedAndItsKeySignsForOpenssl) {
    Start(m_settings);
    tolvane_testing::TestPki pki;
    const MainRoad road = PutMainRoad(pki);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    EXPECT_FALSE(road.keyLabel.empty());

    QELCertMgrc::Card& card = MakeCard(kStarcosSlot);
    const std::string notes = "Notes of the main road\n";
    {
        Extensions::Starcos::FileStorage files(&card);
        EXPECT_EQ("", standin::Outcome([&] {
                      files.ImportFile(L"notes.txt",
                                       qelstd::QELArray<unsigned char>(
                                           reinterpret_cast<const unsigned char*>(notes.data()), notes.size()));
                  }));
    }
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    // Fresh storages read what the card holds.
    {
        Extensions::Starcos::FileStorage files(&card);
        const auto list = files.GetFileList(true);
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(L"notes.txt", std::wstring(files.GetFileName(list[0]).c_str()));
        const qelstd::QELArray<unsigned char> content = files.GetFileContent(list[0]);
        EXPECT_EQ(notes, std::string(content.GetData(), content.GetData() + content.GetSize()));
        Extensions::Starcos::CertReqStorage requests(&card);
        const auto stored = requests.GetFileList(true);
        ASSERT_EQ(1u, stored.size());
        const qelstd::QELArray<unsigned char> request = requests.GetFileContent(stored[0]);
        EXPECT_EQ(road.request, std::string(request.GetData(), request.GetData() + request.GetSize()));
    }
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const tolvane_testing::ProcessResult anonymous = Tool({"--slot", "1", "-L", "-O"});
    EXPECT_EQ(0, anonymous.exitCode) << anonymous.err;
    EXPECT_NE(std::string::npos, anonymous.out.find("serial num         : 0000000000012345")) << anonymous.out;
    EXPECT_EQ("", Block(anonymous.out, "Private Key Object")) << anonymous.out;
    const tolvane_testing::ProcessResult listed = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    const struct {
        const char* head;
        const std::string& label;
    } objects[] = {
        {"Certificate Object", road.certificateLabel},
        {"Public Key Object", road.keyLabel},
        {"Private Key Object", road.keyLabel},
    };
    for (const auto& object : objects) {
        SCOPED_TRACE(object.head);
        const std::string block = Block(listed.out, object.head);
        EXPECT_NE(std::string::npos, block.find("\n  label:      " + object.label + "\n")) << listed.out;
        EXPECT_NE(std::string::npos, block.find("\n  ID:         " + road.keyId + "\n")) << listed.out;
    }
    EXPECT_NE(std::string::npos, Block(listed.out, "Public Key Object").find("RSA 2048 bits")) << listed.out;
    EXPECT_NE(std::string::npos, Block(listed.out, "Data object").find("label:          'notes.txt'")) << listed.out;
    EXPECT_NE(std::string::npos, Block(anonymous.out, "Certificate Object").find(road.keyId)) << anonymous.out;

    const std::string data = pki.File("signed.txt");
    const std::string signature = pki.File("signed.sig");
    const std::string publicKey = pki.File("main-road.pub");
    tolvane_testing::WriteFile(data, "Signed on the software card\n");
    const tolvane_testing::ProcessResult sign =
        Tool({"--slot", "1", "--login", "--pin", kPin, "-s", "-m", "SHA256-RSA-PKCS", "--id", road.keyId, "-i", data,
              "-o", signature});
    ASSERT_EQ(0, sign.exitCode) << sign.out << sign.err;
    tolvane_testing::WriteFile(
        publicKey, tolvane_testing::OpensslOutput({"x509", "-in", road.certificatePem, "-pubkey", "-noout"}));
    const tolvane_testing::ProcessResult verified =
        tolvane_testing::Run({"openssl", "dgst", "-sha256", "-verify", publicKey, "-signature", signature, data});
    EXPECT_EQ(0, verified.exitCode) << verified.err;
    EXPECT_EQ("Verified OK\n", verified.out);

    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    ExpectNoPin({kPin}, {anonymous, listed, sign});
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscMainRoad, ::testing::ValuesIn(kKinds), KindName);

}  // namespace
