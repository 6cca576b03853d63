// The main road over the software Starcos cards of the test binary's private
// pcscd: the card classes, driven through the reader/card pair that the
// stand-in module hands to this process, generate an RSA-2048 key pair and
// take a request and a certificate of the test PKI for it; the file
// storage extension imports a file. pkcs11-tool, on a stand-in of its own,
// then lists the card's records as token objects and signs with the card's
// key, and openssl verifies the signature with the certificate's key; the
// request storage finds the key a stored request was made for. The
// PIN utilities change the PIN, and pkcs11-tool's logins follow the change;
// a session of the stand-in keeps signing across another login and logout
// on the card, but never retries a PIN that was changed meanwhile.
// pkcs11-tool generates a key pair on the card through the stand-in, writes
// its certificate beside it and signs with it, and deletes them again.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PcscSourceFixture.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/PINUtils.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

namespace {

using namespace pcsc_source;
using Cardloft::Core::CardCommonAttribute;

const bool kOpenssl = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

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
    std::string publicKeyPem;  // the certificate's public key, as openssl extracts it
    std::string request;       // the stored request (PEM)
};

class PcscMainRoad : public PcscPersonalised {
protected:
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
        road.publicKeyPem = pki.File("main-road.pub");
        tolvane_testing::WriteFile(
            road.publicKeyPem, tolvane_testing::OpensslOutput({"x509", "-in", issued.pemPath, "-pubkey", "-noout"}));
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

    // openssl's verification of a SHA256-RSA-PKCS signature of the file
    // with the certificate's public key.
    static tolvane_testing::ProcessResult Verify(const MainRoad& road, const std::string& data,
                                                 const std::string& signature) {
        return tolvane_testing::Run(
            {"openssl", "dgst", "-sha256", "-verify", road.publicKeyPem, "-signature", signature, data});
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
        // The request's key is the token's public key with the key's ID.
        std::unique_ptr<QELCertMgrc::PublicKey> key;
        EXPECT_EQ("", standin::Outcome([&] { key.reset(requests.GetCorrespondingKey(stored[0])); }));
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(road.keyId,
                  tolvane_testing::HexLower(key->m_id.GetValue().GetData(), key->m_id.GetValue().GetSize()));
    }
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    // The access layer groups the card's objects by container and gives the
    // request to the container of its key: certificate and public key.
    standin::RegisterCardExtensions();
    {
        qelstd::QELVector<std::unique_ptr<QELCertMgrc::VirtualContainer>> containers;
        EXPECT_EQ("", standin::Outcome([&] { containers = card.GetVirtualContainers(); }));
        ASSERT_EQ(1u, containers.GetSize());
        EXPECT_EQ(2u, containers[0]->objects.GetSize());
        EXPECT_EQ(1u, containers[0]->requests.GetSize());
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
    tolvane_testing::WriteFile(data, "Signed on the software card\n");
    const tolvane_testing::ProcessResult sign =
        Tool({"--slot", "1", "--login", "--pin", kPin, "-s", "-m", "SHA256-RSA-PKCS", "--id", road.keyId, "-i", data,
              "-o", signature});
    ASSERT_EQ(0, sign.exitCode) << sign.out << sign.err;
    const tolvane_testing::ProcessResult verified = Verify(road, data, signature);
    EXPECT_EQ(0, verified.exitCode) << verified.err;
    EXPECT_EQ("Verified OK\n", verified.out);

    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    ExpectNoPin({kPin}, {anonymous, listed, sign});
}

// Two key pairs that the card generates into one container, and a request
// for the second: the request storage tells the two apart by the request's
// modulus and finds the token's public key of the second.
TEST_P(PcscMainRoad, ARequestFindsItsKeyAmongTwoOfItsContainer) {
    Start(m_settings);
    tolvane_testing::TempDir files;
    std::string keyIds[2];
    {
        LoggedInReaderCardPair pair = LoggedIn(kPin);
        Cardloft::Core::CardContainerRecord* container = nullptr;
        ASSERT_EQ(Cardloft::Core::OK, pair->CreateContainer(Cardloft::Core::Card::WString(L"Two keys"), 0,
                                                            Cardloft::Core::CardObjectType{}, &container, false));
        for (std::string& keyId : keyIds) {
            Cardloft::Core::CardPrivateKeyRecord* privateKey = nullptr;
            Cardloft::Core::CardPublicKeyRecord* publicKey = nullptr;
            ASSERT_EQ(Cardloft::Core::OK, pair->GenerateKeyPair(container, kRsa2048, &privateKey, &publicKey));
            // The key's ID as openssl computes it (RFC 5280 4.2.1.2, method 1).
            const std::string publicPem =
                tolvane_testing::OpensslOutput({"pkey", "-in", Card().LastGeneratedKeyFile(), "-pubout"});
            const std::string pkcs1 =
                tolvane_testing::OpensslOutput({"rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER"}, publicPem);
            keyId = tolvane_testing::HexLower(tolvane_testing::OpensslOutput({"dgst", "-sha1", "-binary"}, pkcs1));
        }
        const std::string csr = files.File("second.csr");
        tolvane_testing::OpensslOutput(
            {"req", "-new", "-key", Card().LastGeneratedKeyFile(), "-subj", "/CN=Second Key", "-out", csr});
        const std::string text = FileText(csr);
        Cardloft::Core::CardFileStorage request(reinterpret_cast<const unsigned char*>(text.data()),
                                                static_cast<unsigned int>(text.size()));
        Cardloft::Core::CardFileStorageRecord* record = nullptr;
        ASSERT_EQ(Cardloft::Core::OK, pair->CreateCertificateRequest(&request, container, &record));
    }
    ASSERT_NE(keyIds[0], keyIds[1]);

    QELCertMgrc::Card& card = MakeCard(kStarcosSlot);
    Extensions::Starcos::CertReqStorage requests(&card);
    const auto stored = requests.GetFileList(true);
    ASSERT_EQ(1u, stored.size());
    std::unique_ptr<QELCertMgrc::PublicKey> key;
    EXPECT_EQ("", standin::Outcome([&] { key.reset(requests.GetCorrespondingKey(stored[0])); }));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(keyIds[1], tolvane_testing::HexLower(key->m_id.GetValue().GetData(), key->m_id.GetValue().GetSize()));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
}

// PINUtils::ChangePIN with a wrong old PIN is refused and costs a try; with
// the right one every physical copy of the user PIN holds the new PIN, and
// the logins of this process's authenticator and of pkcs11-tool follow the
// change.
TEST_P(PcscMainRoad, TheChangedPinIsTheOneThatLogsIn) {
    Start(m_settings);
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const std::string newPin = "924680";
    const tolvane_testing::StarcosReferences references = tolvane_testing::StarcosPinReferences(GetParam().kind);
    const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
    ASSERT_NE(nullptr, reader);
    Extensions::Starcos::PINUtils pins(reader.get());
    const struct {
        const char* name;
        std::string oldPin;
        std::string outcome;
        int tries;
        std::string held;  // the value of every copy of the user PIN afterwards
    } changes[] = {
        {"wrong old PIN", "000000",
         "NotAuthorized " + std::to_string(Exceptions::NotAuthorized::UserPIN) + " " +
             std::to_string(CKR_PIN_INCORRECT),
         2, kPin},
        {"right old PIN", kPin, "", 3, newPin},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(change.outcome, standin::Outcome([&] {
                      pins.ChangePIN(Extensions::PINUtils::UserPIN, p11test::Wide(change.oldPin),
                                     p11test::Wide(newPin));
                  }));
        EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
        EXPECT_EQ(change.tries, UserPinTries());
        for (int reference : {references.pin, references.esign1, references.esign2}) {
            if (reference == 0)
                continue;
            EXPECT_EQ(Bytes(change.held.begin(), change.held.end()), Card().PinValue(reference)) << reference;
        }
    }

    EXPECT_EQ("", AuthenticatorLogin(newPin));
    const tolvane_testing::ProcessResult withNew = Tool({"--slot", "1", "--login", "--pin", newPin, "-O"});
    EXPECT_EQ(0, withNew.exitCode) << withNew.err;
    const tolvane_testing::ProcessResult withOld = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_NE(0, withOld.exitCode);
    EXPECT_NE(std::string::npos, withOld.err.find("CKR_PIN_INCORRECT")) << withOld.err;
    EXPECT_EQ(2, UserPinTries());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    ExpectNoPin({kPin, newPin}, {withNew, withOld});
}

// A session of the stand-in in this process stays logged in while the card
// is closed between calls. Another login and logout on the card (this
// process's authenticator) ends the card's verified state: the next
// signature verifies the session's PIN again and openssl accepts it. Once
// the PIN was changed elsewhere, the stale PIN costs the card one try, the
// session is no longer logged in, and further signatures touch no PIN until
// a new login.
TEST_P(PcscMainRoad, ASessionSignsAfterAnotherLogoutButNeverRetriesAStalePin) {
    Start(m_settings);
    tolvane_testing::TestPki pki;
    const MainRoad road = PutMainRoad(pki);
    ASSERT_FALSE(HasFailure());
    auto getFunctionList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(stand->Handle(), "C_GetFunctionList"));
    ASSERT_NE(nullptr, getFunctionList);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(CKR_OK, getFunctionList(&p11));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(kStarcosSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    const auto login = [&](const std::string& pin) {
        return p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                            pin.size());
    };
    ASSERT_EQ(CKR_OK, login(kPin));
    std::string id = tolvane_testing::FromHex(road.keyId);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, byId, 2));
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(session, &key, 1, &found));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    ASSERT_EQ(1u, found);

    const std::string data = pki.File("signed.txt");
    const std::string signatureFile = pki.File("signed.sig");
    tolvane_testing::WriteFile(data, "Signed in a session that outlived another logout\n");
    const std::string text = FileText(data);
    const auto sign = [&]() -> CK_RV {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        const CK_RV init = p11->C_SignInit(session, &mechanism, key);
        if (init != CKR_OK)
            return init;
        std::vector<unsigned char> signature(512);
        CK_ULONG length = signature.size();
        const CK_RV rv = p11->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(text.data())),
                                     text.size(), signature.data(), &length);
        if (rv == CKR_OK)
            tolvane_testing::WriteFile(signatureFile, std::string(signature.begin(), signature.begin() + length));
        return rv;
    };

    EXPECT_EQ("", AuthenticatorLogin(kPin));
    ASSERT_EQ(CKR_OK, sign());
    EXPECT_EQ("Verified OK\n", Verify(road, data, signatureFile).out);
    EXPECT_EQ(3, UserPinTries());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const std::string newPin = "924680";
    const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
    ASSERT_NE(nullptr, reader);
    Extensions::Starcos::PINUtils(reader.get())
        .ChangePIN(Extensions::PINUtils::UserPIN, p11test::Wide(kPin), p11test::Wide(newPin));
    EXPECT_EQ("", AuthenticatorLogin(newPin));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, sign());
    EXPECT_EQ(2, UserPinTries());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, sign());
    EXPECT_EQ(2, UserPinTries());
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(session, &info));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), info.state);
    ASSERT_EQ(CKR_OK, login(newPin));
    EXPECT_EQ(3, UserPinTries());
    ASSERT_EQ(CKR_OK, sign());
    EXPECT_EQ("Verified OK\n", Verify(road, data, signatureFile).out);

    EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    ExpectNoPin({kPin, newPin}, {});
}

// pkcs11-tool, a client we did not write, drives the stand-in's writes: it
// generates a pair on the card (the card's GENERATE ASYMMETRIC KEY PAIR
// runs, and the token's public key is the one the software card made),
// writes the certificate that the test PKI issues for that key, and signs
// with the key: openssl verifies the signature with the certificate's key.
// Without an ID of its own the pair and the certificate share the ID the
// card core computes from the key (SHA-1 of the RSAPublicKey, or of the EC
// point); a given ID is stored on all three. Every run of pkcs11-tool is a
// process of its own, which reads the card afresh. Deleting the three
// leaves none on the token and the key directory gone from the card. The
// Starcos 3.7 card also makes P-384 pairs.
TEST_P(PcscMainRoad, PkcsToolGeneratesWritesSignsAndDeletesOnTheCard) {
    const bool is37 = GetParam().kind == StarcosKind::Starcos37;
    const struct {
        const char* name;
        std::string keyType;
        std::string id;  // --id of the generation and the certificate ("": none)
    } rows[] = {
        {"RSA 2048 with the card's ID", "rsa:2048", ""},
        {"RSA 2048 with a given ID", "rsa:2048", "5eed01"},
        {"P-384 with the card's ID", "EC:secp384r1", ""},
    };
    for (const auto& row : rows) {
        const bool ec = row.keyType != "rsa:2048";
        if (ec && !is37)
            continue;
        SCOPED_TRACE(row.name);
        tolvane_testing::TestPki pki;
        ClearCardCommands(Card());
        const std::vector<std::string> login{"--slot", "1", "--login", "--pin", kPin};
        std::vector<std::string> generate = login;
        // An EC key of the card signs only: no CKA_DERIVE.
        generate.insert(generate.end(),
                        {"--keypairgen", "--key-type", row.keyType, "--label", "Tool key", "--usage-sign"});
        if (!row.id.empty())
            generate.insert(generate.end(), {"--id", row.id});
        const tolvane_testing::ProcessResult generated = Tool(generate);
        ASSERT_EQ(0, generated.exitCode) << generated.out << generated.err;
        EXPECT_EQ(1u, CardCommandsWith(Card(), 0x46));

        const std::string cardKey =
            tolvane_testing::OpensslOutput({"pkey", "-in", Card().LastGeneratedKeyFile(), "-pubout"});
        std::vector<std::string> listing = login;
        listing.push_back("-O");
        const tolvane_testing::ProcessResult listed = Tool(listing);
        ASSERT_EQ(0, listed.exitCode) << listed.err;
        const std::string keyId = ListedId(listed.out, "Public Key Object");
        // The card core's ID of an RSA key, as openssl computes it.
        const std::string cardId = ec ? std::string()
                                      : tolvane_testing::HexLower(tolvane_testing::OpensslOutput(
                                            {"dgst", "-sha1", "-binary"},
                                            tolvane_testing::OpensslOutput(
                                                {"rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER"}, cardKey)));
        if (!row.id.empty() || !ec) {
            EXPECT_EQ(row.id.empty() ? cardId : row.id, keyId) << listed.out;
        }
        ASSERT_FALSE(keyId.empty()) << listed.out;
        EXPECT_EQ(keyId, ListedId(listed.out, "Private Key Object")) << listed.out;
        EXPECT_NE(std::string::npos, Block(listed.out, "Public Key Object").find("label:      Tool key\n"));
        EXPECT_NE(std::string::npos, Block(listed.out, "Private Key Object").find("label:      Tool key\n"));

        // pkcs11-tool of Debian 12 exports no EC public key (neither from
        // SoftHSM2): the EC point it lists is compared instead.
        std::string tokenKey = cardKey;
        if (ec) {
            const std::string spki = tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, cardKey);
            const std::string point = tolvane_testing::HexLower(spki.substr(spki.size() - 97));
            EXPECT_NE(std::string::npos, Block(listed.out, "Public Key Object").find("EC_POINT:   0461" + point + "\n"))
                << listed.out;
        } else {
            const std::string publicDer = pki.File("token.pub.der");
            const tolvane_testing::ProcessResult exported =
                Tool({"--slot", "1", "--read-object", "--type", "pubkey", "--id", keyId, "-o", publicDer});
            ASSERT_EQ(0, exported.exitCode) << exported.out << exported.err;
            tokenKey = tolvane_testing::OpensslOutput({"pkey", "-pubin", "-inform", "DER", "-in", publicDer});
        }
        EXPECT_EQ(cardKey, tokenKey) << "the token's key is the one the card generated";
        const tolvane_testing::IssuedCert issued = pki.IssueForKey(
            "tool", "/CN=Tool User", tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, tokenKey),
            {"keyUsage=critical,digitalSignature"});
        const std::string certificateDer = pki.File("tool.cert.der");
        tolvane_testing::WriteFile(certificateDer, issued.der);
        // A certificate is a public object: no login for it.
        std::vector<std::string> write{"--slot", "1",    "--write-object", certificateDer,
                                       "--type", "cert", "--label",        "Tool certificate"};
        if (!row.id.empty())
            write.insert(write.end(), {"--id", row.id});
        const tolvane_testing::ProcessResult written = Tool(write);
        ASSERT_EQ(0, written.exitCode) << written.out << written.err;
        const tolvane_testing::ProcessResult anonymous = Tool({"--slot", "1", "-O"});
        EXPECT_EQ(keyId, ListedId(anonymous.out, "Certificate Object")) << anonymous.out;
        EXPECT_NE(std::string::npos, Block(anonymous.out, "Certificate Object").find("Tool certificate"))
            << anonymous.out;
        const std::string readBack = pki.File("read.der");
        ASSERT_EQ(0, Tool({"--slot", "1", "--read-object", "--type", "cert", "--id", keyId, "-o", readBack}).exitCode);
        EXPECT_EQ(issued.der, FileText(readBack));

        // The signature, by the key of the certificate: an EC key signs a
        // SHA-384 digest (CKM_ECDSA), in the DER form openssl reads.
        const std::string publicPem = pki.File("tool.pub");
        tolvane_testing::WriteFile(
            publicPem, tolvane_testing::OpensslOutput({"x509", "-in", issued.pemPath, "-pubkey", "-noout"}));
        const std::string data = pki.File("signed.txt");
        const std::string signature = pki.File("signed.sig");
        tolvane_testing::WriteFile(data, "Signed with the key pkcs11-tool made on the card\n");
        std::vector<std::string> sign = login;
        if (ec) {
            const std::string digest = pki.File("signed.sha384");
            tolvane_testing::WriteFile(digest, tolvane_testing::OpensslOutput({"dgst", "-sha384", "-binary", data}));
            sign.insert(sign.end(), {"--sign", "-m", "ECDSA", "--signature-format", "openssl", "--id", keyId, "-i",
                                     digest, "-o", signature});
        } else {
            sign.insert(sign.end(), {"--sign", "-m", "SHA256-RSA-PKCS", "--id", keyId, "-i", data, "-o", signature});
        }
        ClearCardCommands(Card());
        const tolvane_testing::ProcessResult signedData = Tool(sign);
        ASSERT_EQ(0, signedData.exitCode) << signedData.out << signedData.err;
        EXPECT_EQ(1u, CardCommandsWith(Card(), 0x2A, 0x9E, 0x9A)) << "the card computed the signature";
        const tolvane_testing::ProcessResult verified = tolvane_testing::Run(
            {"openssl", "dgst", ec ? "-sha384" : "-sha256", "-verify", publicPem, "-signature", signature, data});
        EXPECT_EQ("Verified OK\n", verified.out) << verified.err;

        ClearCardCommands(Card());
        for (const char* type : {"cert", "privkey", "pubkey"}) {
            std::vector<std::string> remove = login;
            remove.insert(remove.end(), {"--delete-object", "--type", type, "--id", keyId});
            const tolvane_testing::ProcessResult removed = Tool(remove);
            EXPECT_EQ(0, removed.exitCode) << type << ": " << removed.out << removed.err;
        }
        const tolvane_testing::ProcessResult after = Tool(listing);
        EXPECT_EQ(std::string::npos, after.out.find(keyId)) << after.out;
        // The key directory went with the second half (DELETE FILE of a DF).
        EXPECT_EQ(1u, CardCommandsWith(Card(), 0xE4, 0x01));
        ExpectNoPin({kPin}, {generated, listed, written, signedData, after});
    }
}

// What the card cannot make is refused with its PKCS#11 reason before the
// card is touched, and leaves nothing on it: a key size the card class does
// not generate, a curve other than P-384, an EC key that derives, an EC
// pair on a card without EC, and private objects without login.
TEST_P(PcscMainRoad, WhatTheCardCannotMakeIsRefusedWithItsReason) {
    const bool is37 = GetParam().kind == StarcosKind::Starcos37;
    const std::vector<std::string> login{"--slot", "1", "--login", "--pin", kPin};
    tolvane_testing::TestPki pki;
    const std::string root = pki.File("root.der");
    tolvane_testing::WriteFile(root, pki.Root().der);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool loggedIn;
        const char* reason;
    } rows[] = {
        {"RSA 3072", {"--keypairgen", "--key-type", "rsa:3072"}, true, "CKR_KEY_SIZE_RANGE"},
        {"P-256",
         {"--keypairgen", "--key-type", "EC:prime256v1", "--usage-sign"},
         true,
         is37 ? "(0x140)" : "not supported"},  // CKR_CURVE_NOT_SUPPORTED
        {"an EC key that derives",
         {"--keypairgen", "--key-type", "EC:secp384r1"},
         true,
         is37 ? "CKR_ATTRIBUTE_VALUE_INVALID" : "not supported"},
        {"no login", {"--keypairgen", "--key-type", "rsa:2048"}, false, "CKR_USER_NOT_LOGGED_IN"},
        {"a private data object",
         {"--write-object", root, "--type", "data", "--private"},
         false,
         "CKR_USER_NOT_LOGGED_IN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClearCardCommands(Card());
        std::vector<std::string> arguments = row.loggedIn ? login : std::vector<std::string>{"--slot", "1"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const tolvane_testing::ProcessResult refused = Tool(arguments);
        EXPECT_NE(0, refused.exitCode) << refused.out;
        EXPECT_NE(std::string::npos, (refused.out + refused.err).find(row.reason)) << refused.out << refused.err;
        // No GENERATE, CREATE FILE, record or binary write, DELETE FILE.
        for (unsigned char ins : {0x46, 0xE0, 0xDC, 0xE2, 0xD6, 0xE4})
            EXPECT_EQ(0u, CardCommandsWith(Card(), ins)) << std::hex << static_cast<int>(ins);
    }
    std::vector<std::string> listing = login;
    listing.push_back("-O");
    const tolvane_testing::ProcessResult listed = Tool(listing);
    EXPECT_EQ(std::string::npos, listed.out.find("Key Object")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("Certificate Object")) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscMainRoad, ::testing::ValuesIn(kKinds), KindName);

}  // namespace
