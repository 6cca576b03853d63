// The library's main job over a card, through the JSON interface as a host
// drives it: the software Starcos 3.7 and 3.5 eSign cards sit behind the
// test binary's private pcscd, and the stand-in for the card-management
// product's module (its "pcsc" source, whose card classes do the card work)
// is the one provider that module discovery finds. The user types the PIN
// into the PIN dialog (the test's dialog hook).
//
// "GetPresentCardProviders" finds the card; "CreateKey" has the card
// generate an RSA-2048 pair; "CreateRequest" signs a request with it
// (openssl req -verify accepts it, and its key is the one the software card
// made); the test PKI issues the certificate; "InstallCert" puts it beside
// the key (pkcs11-tool lists it under the key's CKA_ID); "GetCert" reads it
// back; "CreateSign" signs with the card (the software card received the
// signing command, openssl cms -verify accepts the signature); and
// "DeleteCerts" and "DeleteKeys" take the certificate and the pair off the
// card again.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JsonSupport.h"
#include "PcscSourceFixture.h"
#include "ProviderSupport.h"
#include "QELCrypt2/QELCrypt2.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/cards/StarcosKeys.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/pki/TestPki.h"

namespace {

using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using pcsc_source::FileText;
using pcsc_source::KindName;
using pcsc_source::kKinds;
using pcsc_source::kPin;
using pcsc_source::kReader;
using tolvane_testing::Bytes;

const bool kOpenssl = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

constexpr const char kProvider[] = "QEL Cardloft PKCS#11 Library";
constexpr const char kContainer[] = "Road key";
// KeyFlags of the requests: a signing key, and an eSign key that signs.
constexpr unsigned int kSign = 0x1;
constexpr unsigned int kEsign = 0x8;
constexpr unsigned int kEsignSign = kEsign | kSign;

class JsonCardRoad : public pcsc_source::PcscPersonalised {
protected:
    void SetUp() override {
        PcscPersonalised::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The authority's extensions are known once the crypto library has
        // registered their objects, as Tolvane_Initialize does.
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
        // The card core's settings and module discovery share the system
        // settings file: the stand-in is the card-management product's
        // module, and no folder offers another.
        m_folders.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[PKCS11]\nCardloftPath = " + stand->GetPath() +
                              "\n");
        stand->Configure(m_settings);
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        m_hooks = std::make_unique<provider_tests::ScopedDialogHooks>(
            TolvaneLib::DialogHooks{{},
                                    [this](int, int) {
                                        ++m_pinRequests;
                                        return provider_tests::Wide(kPin);
                                    },
                                    {},
                                    {}});
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true,"CodePage":"UTF-8"}})").result);
    }
    void TearDown() override {
        if (m_hooks) {
            Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
            m_hooks.reset();
        }
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        PcscPersonalised::TearDown();
    }

    // One request; its response, or a failure with the last error.
    Json::Value Send(const std::string& method, const Json::Value& in) {
        const json_tests::Answer answer = Call(Request(method, in));
        // What the card classes did: the stand-in's core log.
        EXPECT_EQ(0, answer.result) << method << ": " << answer.error << "\n"
                                    << FileText(m_logs.Path() + "/module.log");
        return answer.result == 0 ? Parse(answer.response) : Json::Value();
    }

    // The card's public key as openssl writes it (PEM), from the pool file
    // of the last key the software card generated.
    std::string CardPublicKey() {
        return tolvane_testing::OpensslOutput({"pkey", "-in", Card().LastGeneratedKeyFile(), "-pubout"});
    }

    // The objects pkcs11-tool lists on the card, logged in.
    std::string Objects() {
        const tolvane_testing::ProcessResult listed = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
        EXPECT_EQ(0, listed.exitCode) << listed.err;
        return listed.out;
    }

    // What the card shows of the key once it is made, and once it is
    // deleted again.
    struct CardChecks {
        std::function<void()> afterKey;
        std::function<void()> afterDeletion;
    };
    void Road(unsigned int keyFlags, const CardChecks& checks);

    std::unique_ptr<provider_tests::ScopedDialogHooks> m_hooks;
    tolvane_testing::EnvOverride m_noModuleFolders{"TOLVANE_PKCS11_MODULE_DIRS", m_logs.Path()};
    int m_pinRequests = 0;
};

void JsonCardRoad::Road(unsigned int keyFlags, const CardChecks& checks) {
    const std::string reader = kReader.Slot(1);
    const Json::Value present = Send("GetPresentCardProviders", Json::Value(Json::objectValue));
    ASSERT_EQ(1u, present["Provider"].size()) << json_tests::Compact(present);
    EXPECT_EQ(kProvider, present["Provider"][0]["ProviderName"].asString());
    EXPECT_EQ(reader, present["Provider"][0]["ReaderName"].asString());
    EXPECT_EQ("0000000000012345", present["Provider"][0]["CardNumber"].asString());

    Json::Value key;
    key["ProviderName"] = kProvider;
    key["ReaderName"] = reader;
    key["ContainerName"] = kContainer;
    key["KeyGenAlgorithm"] = "RSA";
    key["RSAKeyLength"] = 2048;
    key["KeyGenFlag"] = keyFlags;
    pcsc_source::ClearCardCommands(Card());
    Send("CreateKey", key);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(1u, pcsc_source::CardCommandsWith(Card(), 0x46)) << "one GENERATE ASYMMETRIC KEY PAIR";
    const std::string cardKey = CardPublicKey();
    // The pair carries the container's name and, for an eSign key, the
    // product's vendor attribute (CKA_ESIGN: the key spec 8 finds it).
    const std::string created = Objects();
    EXPECT_NE(std::string::npos,
              pcsc_source::Block(created, "Public Key Object").find(std::string("label:      ") + kContainer + "\n"))
        << created;

    tolvane_testing::TestPki pki;
    Json::Value request;
    request["ProviderName"] = kProvider;
    request["ReaderName"] = reader;
    request["ContainerName"] = kContainer;
    request["KeySpec"] = keyFlags;
    request["SignatureAlgorithmOID"] = "1.2.840.113549.1.1.11";
    Json::Value name;
    name["OID"] = "2.5.4.3";
    name["Data"] = "Road User";
    name["DataType"] = 4096;
    request["Subject"].append(name);
    const std::string csr = pki.File("road.csr");
    tolvane_testing::WriteFile(csr, Send("CreateRequest", request)["PKCS10PEM"].asString());
    const tolvane_testing::ProcessResult verified =
        tolvane_testing::Run({"openssl", "req", "-in", csr, "-verify", "-noout"});
    EXPECT_EQ(0, verified.exitCode) << verified.out << verified.err;
    const std::string requestKey = tolvane_testing::OpensslOutput({"req", "-in", csr, "-noout", "-pubkey"});
    EXPECT_EQ(cardKey, requestKey) << "the request's key is the card's";

    const std::string spki = tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, requestKey);
    Json::Value install;
    install["ProviderName"] = kProvider;
    install["ReaderName"] = reader;
    const bool esign = (keyFlags & kEsign) != 0;
    if (esign) {
        // The card takes for an eSign key only a certificate that declares a
        // qualified signature-creation device; the refusal names its reason.
        install["X509PEM"] =
            FileText(pki.IssueForKey("plain", "/CN=Road User", spki, {"keyUsage=critical,digitalSignature"}).pemPath);
        const json_tests::Answer refused = Call(Request("InstallCert", install));
        EXPECT_EQ(1, refused.result);
        EXPECT_NE(std::string::npos, refused.error.find("CKR_ATTRIBUTE_VALUE_INVALID")) << refused.error;
        EXPECT_EQ(std::string::npos, Objects().find("Certificate Object"));
    }
    std::vector<std::string> extensions{"keyUsage=critical,digitalSignature,nonRepudiation"};
    if (esign) {
        extensions.push_back("1.3.6.1.5.5.7.1.3=ASN1:SEQUENCE:qcs");
        std::istringstream sections(tolvane_testing::QcStatementsSection({"compliance", "sscd"}));
        for (std::string line; std::getline(sections, line);)
            extensions.push_back(line);
    }
    const tolvane_testing::IssuedCert issued = pki.IssueForKey("road", "/CN=Road User", spki, extensions);
    const std::string certificatePem = FileText(issued.pemPath);
    install["X509PEM"] = certificatePem;
    Send("InstallCert", install);
    const std::string objects = Objects();
    const std::string keyId = tolvane_testing::HexLower(tolvane_testing::OpensslOutput(
        {"dgst", "-sha1", "-binary"},
        tolvane_testing::OpensslOutput({"rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER"}, cardKey)));
    for (const char* head : {"Certificate Object", "Public Key Object", "Private Key Object"})
        EXPECT_EQ(keyId, pcsc_source::ListedId(objects, head)) << head << ":\n" << objects;
    if (checks.afterKey)
        checks.afterKey();

    Json::Value get;
    get["ProviderName"] = kProvider;
    get["ReaderName"] = reader;
    get["Index"] = 0;
    get["Property"].append("SN_HEX");
    const Json::Value listed = Send("GetCert", get);
    const std::string serial = tolvane_testing::OpensslOutput({"x509", "-in", issued.pemPath, "-noout", "-serial"});
    EXPECT_EQ("serial=" + listed["Property"]["SN_HEX"].asString() + "\n", serial);
    EXPECT_EQ(issued.der, tolvane_testing::OpensslOutput({"x509", "-outform", "DER"}, listed["X509PEM"].asString()));

    Json::Value sign;
    sign["ProviderName"] = kProvider;
    sign["ReaderName"] = reader;
    sign["X509PEM"] = certificatePem;
    sign["Data"] = "Signed on the card through the JSON road";
    sign["Base64"] = false;
    pcsc_source::ClearCardCommands(Card());
    const Json::Value signature = Send("CreateSign", sign);
    EXPECT_EQ(1u, pcsc_source::CardCommandsWith(Card(), 0x2A, 0x9E, 0x9A)) << "the card computed the signature";
    const std::string p7s = pki.File("road.p7s");
    const std::string content = pki.File("road.content");
    tolvane_testing::WriteFile(
        p7s, tolvane_testing::OpensslOutput({"base64", "-d"}, signature["CmsSignature"].asString() + "\n"));
    const tolvane_testing::ProcessResult cms =
        tolvane_testing::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-CAfile",
                              pki.Root().pemPath, "-out", content});
    EXPECT_EQ(0, cms.exitCode) << cms.err;
    EXPECT_EQ(sign["Data"].asString(), FileText(content));

    pcsc_source::ClearCardCommands(Card());
    Json::Value deleteCerts;
    deleteCerts["ProviderName"] = kProvider;
    deleteCerts["ReaderName"] = reader;
    deleteCerts["X509PEM"].append(certificatePem);
    Send("DeleteCerts", deleteCerts);
    Json::Value deleteKeys;
    deleteKeys["ProviderName"] = kProvider;
    deleteKeys["ReaderName"] = reader;
    deleteKeys["ContainerName"].append(kContainer);
    Send("DeleteKeys", deleteKeys);
    const std::string after = Objects();
    EXPECT_EQ(std::string::npos, after.find("Certificate Object")) << after;
    EXPECT_EQ(std::string::npos, after.find("Key Object")) << after;
    if (checks.afterDeletion)
        checks.afterDeletion();

    EXPECT_GT(m_pinRequests, 0);
    EXPECT_EQ(0, stand->LockLevel(pcsc_source::kStarcosSlot));
    for (const std::string& text : {FileText(m_logs.Path() + "/module.log"), objects, after})
        EXPECT_EQ(std::string::npos, text.find(kPin)) << "the PIN in: " << text;
}

// A signing key of the authority's application (KeyGenFlag 1): a key
// directory of its own, generated by the card and deleted with the pair.
TEST_P(JsonCardRoad, ASigningKeyMadeOnTheCardSignsItsRequestAndTheData) {
    Road(kSign,
         {{}, [&] { EXPECT_EQ(1u, pcsc_source::CardCommandsWith(Card(), 0xE4, 0x01)) << "DELETE FILE of a DF"; }});
}

// An eSign key (KeyGenFlag 9): on both cards it takes the first free RSA
// 2048 eSign slot, whose life cycle the software card turns from 0C
// (terminated) to 05. Its certificate must declare a qualified
// signature-creation device. The Starcos 3.5 eSign card terminates the
// slot's key again when the pair is deleted; Starcos 3.7 deletes its
// records alone.
TEST_P(JsonCardRoad, AnEsignKeyTakesAFreeSlotAndSignsItsRequestAndTheData) {
    unsigned char firstFree = 0;
    for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(GetParam().kind))
        if (!firstFree && slot.bits == 2048 && Card().SlotLifeCycle(slot.keyNumber) == 0x0C)
            firstFree = slot.keyNumber;
    ASSERT_NE(0, firstFree);
    const unsigned char deleted = GetParam().kind == tolvane_testing::StarcosKind::Starcos35eSign ? 0x0C : 0x05;
    Road(kEsignSign, {[&] { EXPECT_EQ(0x05, Card().SlotLifeCycle(firstFree)); },
                      [&] { EXPECT_EQ(deleted, Card().SlotLifeCycle(firstFree)); }});
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonCardRoad, ::testing::ValuesIn(kKinds), KindName);

// One host process through card changes: another card in the reader, a card
// pulled during a signature and a PC/SC service that stops and comes back.
// The library notices each of them, says so in the request in hand, and
// answers the next request from the card that is in the reader now. The
// second card is another software Starcos 3.7 card with its own number and
// key, inserted into the same vpcd slot while the rig's card is out.
class JsonCardChange : public JsonCardRoad {
protected:
    void SetUp() override {
        JsonCardRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const pcsc_source::Kind& kind = GetParam();
        tolvane_testing::StarcosInfo info;
        info.cardNumber = "00000000000000000000000000067890";
        tolvane_testing::LayOutStarcos(m_other, kind.kind);
        tolvane_testing::PersonaliseStarcos(m_other, info);
        cardloft_testing::EnableDeviceAuth(m_other, cardloft_testing::kTestSnIcc, kind.macKey, kind.encKey);
        tolvane_testing::SeedStarcosCounters(m_other, 0x0201, 0x10);
        m_other.SetAtr(Bytes(kind.atr->atr, kind.atr->atr + kind.atr->length));
        m_otherCard.emplace(cardloft_testing::IsoCards()->pcscd, static_cast<unsigned short>(kReader.port + 1),
                            m_other);
    }
    void TearDown() override {
        // No rig where the kernel refused the namespaces (the test skipped).
        if (!cardloft_testing::IsoCards() || !m_otherCard) {
            JsonCardRoad::TearDown();
            return;
        }
        cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
        m_otherCard->Remove();
        if (!rig.pcscd.Running())
            RestartService();
        if (rig.t1.Pulled() || !rig.t1Card.Inserted()) {
            rig.t1Card.Remove();
            Push();
        }
        JsonCardRoad::TearDown();
    }

    // The rig's card leaves the slot and `to` goes in.
    void Swap(tolvane_testing::VpcdCard& from, tolvane_testing::VpcdCard& to) {
        cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
        from.Remove();
        ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(1), false));
        to.Insert();
        ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(1), true));
    }

    Json::Value InReader() const {
        Json::Value in;
        in["ProviderName"] = kProvider;
        in["ReaderName"] = kReader.Slot(1);
        return in;
    }
    // A key made by the card in the reader and its certificate installed
    // beside it; the certificate's PEM.
    std::string Enrol(tolvane_testing::TestPki& pki, const std::string& name) {
        Json::Value key = InReader();
        key["ContainerName"] = name;
        key["KeyGenAlgorithm"] = "RSA";
        key["RSAKeyLength"] = 2048;
        key["KeyGenFlag"] = kSign;
        Send("CreateKey", key);
        Json::Value request = InReader();
        request["ContainerName"] = name;
        request["KeySpec"] = kSign;
        request["SignatureAlgorithmOID"] = "1.2.840.113549.1.1.11";
        Json::Value subject;
        subject["OID"] = "2.5.4.3";
        subject["Data"] = name;
        subject["DataType"] = 4096;
        request["Subject"].append(subject);
        const std::string csr = pki.File(name + ".csr");
        tolvane_testing::WriteFile(csr, Send("CreateRequest", request)["PKCS10PEM"].asString());
        const std::string spki =
            tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"},
                                           tolvane_testing::OpensslOutput({"req", "-in", csr, "-noout", "-pubkey"}));
        const std::string pem = FileText(
            pki.IssueForKey(name, "/CN=" + name, spki, {"keyUsage=critical,digitalSignature,nonRepudiation"}).pemPath);
        Json::Value install = InReader();
        install["X509PEM"] = pem;
        Send("InstallCert", install);
        return pem;
    }
    std::string PresentNumber() {
        const Json::Value present = Send("GetPresentCardProviders", Json::Value(Json::objectValue));
        return present["Provider"].size() == 1 ? present["Provider"][0]["CardNumber"].asString()
                                               : json_tests::Compact(present);
    }
    std::string FirstCertificate() {
        Json::Value get = InReader();
        get["Index"] = 0;
        return Send("GetCert", get)["X509PEM"].asString();
    }
    json_tests::Answer Sign(const std::string& pem) {
        Json::Value sign = InReader();
        sign["X509PEM"] = pem;
        sign["Data"] = "Signed across card changes";
        sign["Base64"] = false;
        return Call(Request("CreateSign", sign));
    }
    // The position among the card's commands of the first MANAGE SECURITY
    // ENVIRONMENT (INS 22, kept under secure messaging) that a signature
    // with the certificate's key sends, counted from the signature's first
    // command; 0 when the signature fails or sends none. The card's log is
    // empty afterwards, so that the next signature counts from 1 again.
    int MseSetOfASignature(const std::string& pem) {
        pcsc_source::ClearCardCommands(Card());
        const bool signedOnce = Sign(pem).result == 0;
        const std::vector<Bytes> commands = Card().Commands();
        pcsc_source::ClearCardCommands(Card());
        for (size_t at = 0; signedOnce && at < commands.size(); ++at)
            if (commands[at].size() >= 4 && commands[at][1] == 0x22)
                return static_cast<int>(at) + 1;
        return 0;
    }

    tolvane_testing::IsoCard m_other{tolvane_testing::IsoCard::T1, true};
    // Made in SetUp: where the kernel refuses the namespaces there is no
    // rig, and the test skips.
    std::optional<tolvane_testing::VpcdCard> m_otherCard;
};

// The same slot, another token: every answer comes from the card in the
// reader, never from the binding, keys or certificates of the one before.
TEST_P(JsonCardChange, AnotherCardInTheReaderIsAnsweredForByItself) {
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    tolvane_testing::TestPki pki;
    const std::string first = Enrol(pki, "First");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(0, Sign(first).result);

    Swap(rig.t1Card, *m_otherCard);
    EXPECT_EQ("0000000000067890", PresentNumber());
    const std::string second = Enrol(pki, "Second");
    EXPECT_EQ(second, FirstCertificate());
    pcsc_source::ClearCardCommands(m_other);
    EXPECT_EQ(0, Sign(second).result) << json_tests::LastError();
    EXPECT_EQ(1u, pcsc_source::CardCommandsWith(m_other, 0x2A, 0x9E, 0x9A)) << "the second card signed";
    EXPECT_NE(0, Sign(first).result) << "the first card's certificate has no key on the second card";

    Swap(*m_otherCard, rig.t1Card);
    EXPECT_EQ("0000000000012345", PresentNumber());
    EXPECT_EQ(first, FirstCertificate());
    pcsc_source::ClearCardCommands(Card());
    const json_tests::Answer signedAgain = Sign(first);
    EXPECT_EQ(0, signedAgain.result) << signedAgain.error;
    EXPECT_EQ(1u, pcsc_source::CardCommandsWith(Card(), 0x2A, 0x9E, 0x9A)) << "the first card signed";
}

// A host of the C++ interface keeps the provider bound to the reader: after
// a swap its keys (the key cache) and its certificates are those of the card
// in the reader, never the cached ones of the card before.
TEST_P(JsonCardChange, TheBoundProvidersKeysAreThoseOfTheCardInTheReader) {
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    tolvane_testing::TestPki pki;
    const std::string first = Enrol(pki, "First");
    Swap(rig.t1Card, *m_otherCard);
    const std::string second = Enrol(pki, "Second");
    Swap(*m_otherCard, rig.t1Card);
    ASSERT_FALSE(HasFailure());

    TolvaneLib::IProvider* provider =
        TolvaneLib::ProviderManager::GetInstance()->GetProvider(provider_tests::Wide(kProvider));
    ASSERT_NE(nullptr, provider);
    provider->SetReaderName(provider_tests::Wide(kReader.Slot(1)));
    const auto names = [&] {
        std::vector<std::string> found;
        for (const TolvaneLib::KeyPtr& key : provider->GetAllKeys())
            found.push_back(provider_tests::Utf8(key->GetName().c_str()));
        return found;
    };
    const auto certificates = [&] {
        std::vector<std::string> found;
        for (const auto& certificate : provider->GetUserCertStore()->EnumerateCerts())
            found.push_back(certificate->GetParsedCertificate().ExportPEM().c_str());
        return found;
    };
    EXPECT_EQ(std::vector<std::string>{"First"}, names());
    EXPECT_TRUE(provider->GetKey(provider_tests::Wide("First")));
    EXPECT_EQ(std::vector<std::string>{first}, certificates());

    Swap(rig.t1Card, *m_otherCard);
    EXPECT_EQ(std::vector<std::string>{"Second"}, names());
    EXPECT_FALSE(provider->GetKey(provider_tests::Wide("First")));
    EXPECT_EQ(std::vector<std::string>{second}, certificates());

    Swap(*m_otherCard, rig.t1Card);
    EXPECT_EQ(std::vector<std::string>{"First"}, names());
    EXPECT_FALSE(provider->GetKey(provider_tests::Wide("Second")));
    EXPECT_EQ(std::vector<std::string>{first}, certificates());
}

// The card leaves the reader at the signature's MANAGE SECURITY ENVIRONMENT:
// the request fails with the removed card's condition, and the signature
// works once the card is back. Then it leaves between two requests.
TEST_P(JsonCardChange, APulledCardIsNamedAndTheCardAnswersAgainOnceItIsBack) {
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    tolvane_testing::TestPki pki;
    const std::string pem = Enrol(pki, "Pulled");
    ASSERT_FALSE(HasFailure());
    const int mse = MseSetOfASignature(pem);
    ASSERT_GT(mse, 0);
    Card().InjectRemoval(mse);
    const json_tests::Answer pulled = Sign(pem);
    EXPECT_NE(0, pulled.result);
    EXPECT_TRUE(Card().Pulled());
    EXPECT_NE(std::string::npos, pulled.error.find("CKR_DEVICE_REMOVED")) << pulled.error;
    EXPECT_NE(std::string::npos, pulled.error.find("Card removed")) << pulled.error;
    Card().ClearInjections();
    ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(1), false));
    rig.t1Card.Remove();
    Push();
    const json_tests::Answer back = Sign(pem);
    EXPECT_EQ(0, back.result) << back.error;

    // Pulled between two requests: the next one names the empty reader,
    // not the session that the card took with it, and the one after the
    // card is back answers again.
    Pull();
    Json::Value get = InReader();
    get["Index"] = 0;
    const json_tests::Answer out = Call(Request("GetCert", get));
    EXPECT_NE(0, out.result);
    EXPECT_NE(std::string::npos, out.error.find("No card in reader")) << out.error;
    Push();
    EXPECT_EQ(pem, FirstCertificate());
}

// pcscd ends between two requests and while the card computes a signature:
// the request in hand names the missing service, and once pcscd runs again
// the next request works, in the same process.
TEST_P(JsonCardChange, AStoppedServiceIsNamedAndTheNextRequestWorksWhenItIsBack) {
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    tolvane_testing::TestPki pki;
    const std::string pem = Enrol(pki, "Service");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, Sign(pem).result);

    rig.pcscd.Stop();
    const json_tests::Answer stopped = Sign(pem);
    EXPECT_NE(0, stopped.result);
    EXPECT_NE(std::string::npos, stopped.error.find("smart card service is not available")) << stopped.error;
    Json::Value get = InReader();
    get["Index"] = 0;
    const json_tests::Answer listed = Call(Request("GetCert", get));
    EXPECT_NE(0, listed.result);
    EXPECT_NE(std::string::npos, listed.error.find("smart card service is not available")) << listed.error;
    RestartService();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("0000000000012345", PresentNumber());
    json_tests::Answer back = Sign(pem);
    EXPECT_EQ(0, back.result) << back.error;

    // Stopped while the card works on the signature's MANAGE SECURITY
    // ENVIRONMENT.
    const int mse = MseSetOfASignature(pem);
    ASSERT_GT(mse, 0);
    Card().InjectHold(mse);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done && !Card().Holding())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done)
            return;
        rig.pcscd.Stop();
        Card().ReleaseHold();
    });
    const json_tests::Answer during = Sign(pem);
    done = true;
    stopper.join();
    Card().ClearInjections();
    EXPECT_NE(0, during.result);
    EXPECT_NE(std::string::npos, during.error.find("smart card service is not available")) << during.error;
    RestartService();
    ASSERT_FALSE(HasFatalFailure());
    back = Sign(pem);
    EXPECT_EQ(0, back.result) << back.error;
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonCardChange, ::testing::Values(kKinds[0]), KindName);

}  // namespace
