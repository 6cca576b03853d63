// Certificates installed on a SoftHSM2 token behind the test module: an end
// certificate issued by `openssl ca` for a key generated on the token
// (request signed on the token through libp11's engine) with its root
// supplied as PEM, CMF or QEF; which roots are written; root and partner
// certificates; the stores' listing and clean-up. What the token holds is
// read with pkcs11-tool and PyKCS11 (the certificate category).
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CertSupport.h"
#include "Caught.h"
#include "KeySupport.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Requirements.h"

using cert_tests::Armour;
using cert_tests::CmfFile;
using cert_tests::QefFile;
using cert_tests::SmallPki;
using cert_tests::Text;
using key_tests::KeyPtr;
using tolvane_tests::Caught;

namespace {

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::EngineNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::PythonModule, "PyKCS11", "python3-pykcs11"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

// One certificate object as PyKCS11 reads it.
struct TokenCert {
    long category;
    std::string idHex;  // "-" without CKA_ID
    std::string der;
};

const char kListCerts[] = R"(
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == sys.argv[2]][0]
session = lib.openSession(slot)
session.login(sys.argv[3])
for o in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]):
    category, cid, value = session.getAttributeValue(o, [PyKCS11.CKA_CERTIFICATE_CATEGORY, PyKCS11.CKA_ID, PyKCS11.CKA_VALUE])
    # PyKCS11 does not know the attribute's type: the CK_ULONG's bytes.
    if not isinstance(category, int):
        category = int.from_bytes(bytes(category), sys.byteorder)
    print(category, bytes(cid).hex() if cid else "-", bytes(value).hex())
)";

class StoreTest : public key_tests::KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        pki = std::make_unique<SmallPki>();
    }

    // The certificates on the token (PyKCS11), in token order.
    std::vector<TokenCert> TokenCerts() {
        std::vector<TokenCert> certs;
        std::stringstream in(cert_tests::Python(
            kListCerts, {tolvane_testing::SoftHsmToken::ModulePath(), token->Label(), token->UserPin()}));
        std::string category, id, hex;
        while (in >> category >> id >> hex)
            certs.push_back({std::stol(category), id, tolvane_testing::FromHex(hex)});
        return certs;
    }
    std::vector<TokenCert> WithDer(const std::string& der) {
        std::vector<TokenCert> found;
        for (const TokenCert& cert : TokenCerts())
            if (cert.der == der)
                found.push_back(cert);
        return found;
    }
    size_t Roots() {
        size_t count = 0;
        for (const TokenCert& cert : TokenCerts())
            count += cert.category == 2;
        return count;
    }

    // A certificate from the root for the token key labelled `label`: the
    // request is signed on the token by openssl through libp11's engine.
    tolvane_testing::OpensslCert IssueForTokenKey(const std::string& label, tolvane_testing::CertSpec spec) {
        const std::string csr = pki->dir.File(label + ".csr");
        const tolvane_testing::ProcessResult r = tolvane_testing::Run(
            {"env", std::string("PKCS11_MODULE_PATH=") + tolvane_testing::SoftHsmToken::ModulePath(), "openssl", "req",
             "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
             "pkcs11:token=" + token->Label() + ";object=" + label + ";type=private;pin-value=" + token->UserPin(),
             "-subj", spec.subject, "-out", csr});
        EXPECT_EQ(0, r.exitCode) << r.err;
        if (spec.extensions.empty())
            spec.extensions = SmallPki::EndExtensions();
        return tolvane_testing::IssueCertForRequest(pki->dir.Path(), label, csr, spec, pki->root.pemPath, pki->rootKey);
    }

    // A key generated on the token with a certificate for it (not installed).
    tolvane_testing::OpensslCert KeyWithCert(const std::string& label, tolvane_testing::CertSpec spec = {}) {
        keys.push_back(Generate(true, 2048, nullptr, label, 0x1));
        spec.subject = "/CN=" + label;
        return IssueForTokenKey(label, spec);
    }

    std::string Pem(const tolvane_testing::OpensslCert& cert) { return tolvane_testing::ReadFile(cert.pemPath); }

    std::unique_ptr<SmallPki> pki;
    std::vector<KeyPtr> keys;
};

enum class RootForm { Pem, Cmf, Qef };

class MainRoad : public StoreTest, public ::testing::WithParamInterface<RootForm> {};

// The main road: the certificate beside its key, its root written as an
// authority certificate, both listed by the stores.
TEST_P(MainRoad, InstallWithRoot) {
    Load();
    const tolvane_testing::OpensslCert end = KeyWithCert("endkey");
    std::string rootFile;
    switch (GetParam()) {
    case RootForm::Pem:
        rootFile = pki->RootPem();
        break;
    case RootForm::Cmf:
        rootFile = Armour("CMF", CmfFile(pki->root.der, 16));
        break;
    case RootForm::Qef:
        rootFile = Armour("QEF", QefFile(pki->root.der, 40));
        break;
    }
    std::unique_ptr<TolvaneLib::ICertStore> store = provider->GetUserCertStore();
    ASSERT_TRUE(store);
    store->ImportCertificate(Pem(end).c_str(), {Text(rootFile)}, false);

    const std::vector<TokenCert> certs = TokenCerts();
    ASSERT_EQ(2u, certs.size());
    const std::vector<TokenCert> root = WithDer(pki->root.der);
    ASSERT_EQ(1u, root.size());
    EXPECT_EQ(2, root[0].category);
    EXPECT_EQ("-", root[0].idHex);
    const std::vector<TokenCert> installed = WithDer(end.der);
    ASSERT_EQ(1u, installed.size());
    EXPECT_EQ(IdHex(keys[0]), installed[0].idHex);
    EXPECT_NE(2, installed[0].category);

    // pkcs11-tool lists both certificate objects, the end one under the ID.
    const tolvane_testing::ProcessResult listed = token->Tool({"--list-objects", "--type", "cert"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    std::vector<key_tests::ToolObject> tool;
    for (const key_tests::ToolObject& object : key_tests::ToolObjects(*token))
        if (object.kind.find("Certificate Object") == 0)
            tool.push_back(object);
    ASSERT_EQ(2u, tool.size()) << listed.out;
    EXPECT_EQ(1u, key_tests::WithId(tool, IdHex(keys[0])).size());

    TolvaneLib::CertList valid = store->EnumerateValidCerts();
    ASSERT_EQ(1u, valid.size());
    EXPECT_EQ(end.der, cert_tests::Bin(valid[0]->Export()));
    const TolvaneLib::KeyInfo info = valid[0]->GetPrivateKeyInfo();
    EXPECT_TRUE(info.hasKey);
    EXPECT_EQ(L"endkey", std::wstring(info.keyName.c_str()));
    EXPECT_EQ(provider->m_name, info.providerName);
    TolvaneLib::CertList roots = provider->GetRootCertStore()->EnumerateCerts();
    ASSERT_EQ(1u, roots.size());
    EXPECT_EQ(pki->root.der, cert_tests::Bin(roots[0]->Export()));
    EXPECT_FALSE(roots[0]->GetPrivateKey());
}

INSTANTIATE_TEST_SUITE_P(RootFiles, MainRoad, ::testing::Values(RootForm::Pem, RootForm::Cmf, RootForm::Qef));

// Which root the installation writes: none when the card has the issuer,
// when no file holds it, when the file cannot be read (a warning), and
// never a "root" that only copies the issuer's name and key identifier or
// that is no CA. The certificate is installed in every case.
TEST_F(StoreTest, InstallTable) {
    // A forged root: the root's subject and key identifier, another key.
    const std::string rootSki = [&] {
        const std::string text = tolvane_testing::OpensslOutput(
            {"x509", "-in", pki->root.pemPath, "-noout", "-ext", "subjectKeyIdentifier"});
        std::string hex;
        for (const char c : text.substr(text.find('\n') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        return hex;
    }();
    std::string colonSki;
    for (size_t i = 0; i < rootSki.size(); i += 2)
        colonSki += (i ? ":" : "") + rootSki.substr(i, 2);
    tolvane_testing::CertSpec forgedSpec;
    forgedSpec.subject = "/CN=Test Root CA/O=Tolvane Tests";
    forgedSpec.extensions = {"basicConstraints=critical,CA:true", "keyUsage=critical,keyCertSign,cRLSign",
                             "subjectKeyIdentifier=" + colonSki};
    forgedSpec.endDate = "20991231000000Z";
    const tolvane_testing::OpensslCert forged = tolvane_testing::IssueCert(
        pki->dir.Path(), "forged", tolvane_testing::MakeKey(pki->dir.Path(), "forged", "rsa"), forgedSpec);
    // Not a CA: the root's own key and names, basicConstraints cA false.
    tolvane_testing::CertSpec leafSpec = forgedSpec;
    leafSpec.extensions = {"basicConstraints=critical,CA:false", "subjectKeyIdentifier=hash"};
    const tolvane_testing::OpensslCert notCa =
        tolvane_testing::IssueCert(pki->dir.Path(), "notca", pki->rootKey, leafSpec);

    const struct {
        const char* what;
        bool rootOnCardBefore;
        std::vector<std::string> files;
        size_t rootsAfter;
        std::string rootDer;  // the root on the card afterwards, when one
        bool warning;
    } rows[] = {
        {"issuer already on the card", true, {pki->RootPem()}, 1, pki->root.der, false},
        {"issuer only in the files", false, {Armour("QEF", QefFile(pki->root.der, 0))}, 1, pki->root.der, false},
        {"no issuer anywhere", false, {SmallPki("/CN=Unrelated CA").RootPem()}, 0, "", false},
        {"unreadable root file", false, {Armour("CMF", "QELCMF\x05")}, 0, "", true},
        {"forged root", false, {tolvane_testing::ReadFile(forged.pemPath)}, 0, "", true},
        {"root that is no CA", false, {tolvane_testing::ReadFile(notCa.pemPath)}, 0, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        KeysTest::SetUp();
        Load();
        keys.clear();
        const tolvane_testing::OpensslCert end = KeyWithCert("installed");
        if (row.rootOnCardBefore)
            provider->ImportRootCertificate(Text(pki->RootPem()));
        TolvaneLib::TextList files;
        for (const std::string& file : row.files)
            files.Add(Text(file));
        tolvane_testing::LibraryLog log(3);
        provider->GetUserCertStore()->ImportCertificate(Pem(end).c_str(), files, false);
        EXPECT_EQ(row.warning, !log.Lines(3).empty());
        EXPECT_EQ(row.rootsAfter, Roots());
        if (!row.rootDer.empty()) {
            EXPECT_EQ(1u, WithDer(row.rootDer).size());
        }
        const std::vector<TokenCert> installed = WithDer(end.der);
        ASSERT_EQ(1u, installed.size());
        EXPECT_EQ(IdHex(keys[0]), installed[0].idHex);
    }

    // The forged root passes the name and key-identifier match, which alone
    // would have put it on the card as the issuer.
    const TolvaneLib::RootCertificate matched = TolvaneLib::CertificatesTools::GetIssuerCertificate(
        Text(tolvane_testing::ReadFile(pki->dir.File("installed.pem"))),
        {Text(tolvane_testing::ReadFile(forged.pemPath))});
    EXPECT_EQ(forged.der, cert_tests::Bin(matched.m_der));

    // A certificate whose key is not on the card: 101.
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Somebody Else";
    spec.extensions = SmallPki::EndExtensions();
    const tolvane_testing::OpensslCert foreign = pki->Issue("foreign", spec);
    const TolvaneLib::TolvaneException e = Caught(
        [&] { provider->GetUserCertStore()->ImportCertificate(Pem(foreign).c_str(), {Text(pki->RootPem())}, false); });
    EXPECT_EQ(101, e.GetErrorNumber());
    EXPECT_EQ(L"Can not found corresponding key!", std::wstring(e.GetErrorMessage().c_str()));
}

// Root and partner certificates on the card: roots are written as category
// 2 and deleted one at a time; partners are category 3 and listed only
// without a key pair of their CKA_ID; deleting a partner never takes a root
// or a user certificate of the same DER.
TEST_F(StoreTest, RootsAndPartners) {
    Load();
    const std::string rootPem = pki->RootPem();
    // A root file of every kind writes the root (the base's conversion).
    provider->ImportRootCertificate(Text(Armour("QEF", QefFile(pki->root.der, 5))));
    provider->ImportRootCertificate(Text(Armour("CMF", CmfFile(pki->root.der, 5))));
    ASSERT_EQ(2u, WithDer(pki->root.der).size());
    for (const TokenCert& cert : WithDer(pki->root.der))
        EXPECT_EQ(2, cert.category);
    provider->DeleteRootCertificate(Text(rootPem));
    EXPECT_EQ(1u, WithDer(pki->root.der).size());

    // A partner with the DER of the root: the root stays.
    {
        tolvane_testing::LibraryLog log(2);
        EXPECT_EQ(102, Caught([&] { provider->DeletePartnerCertificate(Text(rootPem)); }).GetErrorNumber());
        EXPECT_FALSE(log.Lines(2).empty());
    }
    ASSERT_EQ(1u, WithDer(pki->root.der).size());
    provider->ImportPartnerCertificate(Text(rootPem));
    ASSERT_EQ(2u, WithDer(pki->root.der).size());
    provider->DeletePartnerCertificate(Text(rootPem));
    const std::vector<TokenCert> left = WithDer(pki->root.der);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(2, left[0].category);

    // A partner certificate, and a user certificate beside its key.
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Partner";
    spec.extensions = SmallPki::EndExtensions();
    const tolvane_testing::OpensslCert partner = pki->Issue("partner", spec);
    provider->ImportPartnerCertificate(Text(Pem(partner)));
    ASSERT_EQ(1u, WithDer(partner.der).size());
    EXPECT_EQ(3, WithDer(partner.der)[0].category);
    const tolvane_testing::OpensslCert mine = KeyWithCert("mine");
    keys[0]->ImportCertificate(cert_tests::ToBytes(mine.der));

    std::vector<std::unique_ptr<TolvaneLib::ICertificate>> partners = provider->GetPartnerCertificates();
    ASSERT_EQ(1u, partners.size());
    EXPECT_EQ(partner.der, cert_tests::Bin(partners[0]->Export()));
    EXPECT_EQ(102, Caught([&] { provider->DeletePartnerCertificate(Text(Pem(mine))); }).GetErrorNumber());
    EXPECT_EQ(1u, WithDer(mine.der).size());
    provider->DeletePartnerCertificate(Text(Pem(partner)));
    EXPECT_TRUE(WithDer(partner.der).empty());
    EXPECT_TRUE(provider->GetPartnerCertificates().empty());

    // Roots not on the card; text that is no PEM.
    provider->DeleteRootCertificate(Text(rootPem));
    const TolvaneLib::TolvaneException missing = Caught([&] { provider->DeleteRootCertificate(Text(rootPem)); });
    EXPECT_EQ(102, missing.GetErrorNumber());
    EXPECT_EQ(L"given root cert not found", std::wstring(missing.GetErrorMessage().c_str()));
    EXPECT_EQ(102, Caught([&] { provider->ImportPartnerCertificate(Text("no PEM")); }).GetErrorNumber());

    // Requests are refused, naming the provider.
    const std::wstring name(provider->m_name.c_str());
    EXPECT_EQ(L"Can not export Request for provider '" + name + L"'!",
              std::wstring(Caught([&] { provider->ExportRequest(L"any"); }).GetErrorMessage().c_str()));
    EXPECT_EQ(210, Caught([&] { provider->ImportRequest("x", L"any"); }).GetErrorNumber());
    EXPECT_EQ(L"Can not delete Request for provider '" + name + L"'!",
              std::wstring(Caught([&] { provider->DeleteRequest(L"any"); }).GetErrorMessage().c_str()));
}

// Listing: keys in token order, named by label or by hex CKA_ID; the
// stores find, filter by issuer and validity, and delete what expired.
TEST_F(StoreTest, ListingAndExpiry) {
    Load();
    EXPECT_TRUE(provider->EnumerateContainers().empty());
    const time_t now = std::time(nullptr);
    auto stamp = [](time_t t) {
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", std::gmtime(&t));
        return std::string(text);
    };
    tolvane_testing::CertSpec expired;
    expired.startDate = stamp(now - 10 * 86400);
    expired.endDate = stamp(now - 3600);  // less than one day ago
    tolvane_testing::CertSpec old;
    old.startDate = stamp(now - 10 * 86400);
    old.endDate = stamp(now - 3 * 86400 - 60);
    tolvane_testing::CertSpec valid;
    valid.serialHex = "0A";
    expired.serialHex = "0B";
    old.serialHex = "0C";
    const tolvane_testing::OpensslCert validCert = KeyWithCert("valid", valid);
    const tolvane_testing::OpensslCert expiredCert = KeyWithCert("expired", expired);
    const tolvane_testing::OpensslCert oldCert = KeyWithCert("old", old);
    keys.push_back(Generate(true, 2048, nullptr, "", 0x1));

    const std::vector<qelstd::QELBasicString<wchar_t>> names = provider->EnumerateContainers();
    ASSERT_EQ(4u, names.size());
    EXPECT_EQ(L"valid", std::wstring(names[0].c_str()));
    EXPECT_EQ(L"old", std::wstring(names[2].c_str()));
    EXPECT_EQ(key_tests::Wide(IdHex(keys[3])), names[3]) << "an unnamed key with a CKA_ID is named by it";

    std::unique_ptr<TolvaneLib::ICertStore> store = provider->GetUserCertStore();
    for (const auto* cert : {&validCert, &expiredCert, &oldCert})
        store->ImportCertificate(Pem(*cert).c_str(), {}, false);
    EXPECT_EQ(3u, store->EnumerateCerts().size());
    {
        tolvane_testing::LibraryLog log(4);
        EXPECT_EQ(1u, store->EnumerateValidCerts().size());
        bool reported = false;
        for (const std::wstring& line : log.Lines(4))
            reported = reported || line.find(L"From 3 certs are 1 valid.") != std::wstring::npos;
        EXPECT_TRUE(reported);
    }
    EXPECT_EQ(3u, store->EnumerateCerts(TolvaneLib::TextList{Text(pki->RootPem())}).size());
    EXPECT_TRUE(store->EnumerateCerts(TolvaneLib::TextList{Text(SmallPki("/CN=Other").RootPem())}).empty());
    EXPECT_TRUE(store->EnumerateCerts(TolvaneLib::TextList{}).empty());

    // Found by issuer and serial; the same serial of another issuer is not.
    const QELCrypt2Lib::X509Certificate wanted(Pem(oldCert).c_str());
    std::unique_ptr<TolvaneLib::ICertificate> found = store->FindCertificate(wanted);
    ASSERT_TRUE(found);
    EXPECT_EQ(oldCert.der, cert_tests::Bin(found->Export()));
    SmallPki otherPki("/CN=Other Issuer");
    tolvane_testing::CertSpec sameSerial;
    sameSerial.subject = "/CN=old";
    sameSerial.serialHex = "0C";
    const QELCrypt2Lib::X509Certificate stranger(Pem(otherPki.Issue("stranger", sameSerial)).c_str());
    EXPECT_FALSE(store->FindCertificate(stranger));
    // Issuer and serial decide, not the bytes: another certificate of the
    // same issuer with the same serial finds the stored one.
    tolvane_testing::CertSpec twinSpec;
    twinSpec.subject = "/CN=twin";
    twinSpec.serialHex = "0C";
    const QELCrypt2Lib::X509Certificate twin(Pem(pki->Issue("twin", twinSpec)).c_str());
    found = store->FindCertificate(twin);
    ASSERT_TRUE(found);
    EXPECT_EQ(oldCert.der, cert_tests::Bin(found->Export()));
    EXPECT_FALSE(store->FindCertificate(QELCrypt2Lib::X509Certificate()));
    store->DeleteCertificate(Pem(otherPki.root).c_str());  // not in the store: nothing

    // One full day: the certificate that expired an hour ago stays.
    provider->DeleteExpiredCerts(1);
    EXPECT_TRUE(WithDer(oldCert.der).empty());
    EXPECT_EQ(1u, WithDer(expiredCert.der).size());
    provider->DeleteExpiredCerts(0);
    EXPECT_TRUE(WithDer(expiredCert.der).empty());
    EXPECT_EQ(1u, WithDer(validCert.der).size());
    // The keys stay: only the certificates were deleted.
    EXPECT_EQ(4u, provider->EnumerateContainers().size());
}

}  // namespace
