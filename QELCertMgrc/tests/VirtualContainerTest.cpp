// Virtual containers on SoftHSM2 under the test module (which returns
// search results in label order, so that the order in which certificates
// open groups is the test's): certificates made with the openssl command,
// some linked by the authority's Tandor or interconnection id, key pairs
// and an imported public key made with pkcs11-tool, certificate requests
// made with openssl and stored as data objects by pkcs11-tool; grouped by
// CKA_ID, and by the card's container number with the double of the
// product's container utilities.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "ProductDoubles.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELPKIParser/PKIParserException.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::Product;
using p11test::ScriptedPinDialog;
using p11test::Wide;
using Strings = std::vector<std::string>;

namespace {

const char kTandorOid[] = "1.3.6.1.4.1.97531.4.3";
const char kInterconnectionOid[] = "1.3.6.1.4.1.97531.4.7";

// The extension lines of a certificate's links.
Strings Tandor(const std::string& id) {
    return {std::string(kTandorOid) + " = ASN1:VISIBLESTRING:" + id};
}
Strings Interconnection(const std::string& id) {
    return {std::string(kInterconnectionOid) + " = ASN1:SEQUENCE:ic", "[ic]", "id = UTF8String:" + id,
            "count = INTEGER:2", "master = BOOLEAN:FALSE"};
}

class VirtualContainerTest : public p11test::ProductTokenTest {
protected:
    void SetUp() override {
        p11test::ProductTokenTest::SetUp();
        if (IsSkipped())
            return;
        control->Configure("find-order label");
        tolvane_testing::MakeKey(dir.Path(), "cert", "ec");
    }

    // A card on the test token, logged in as the user (the login holds for
    // every later session of the module on the token).
    Card UserCard() {
        Card card = AnotherCard();
        card.m_pinDialog = &dialog;
        card.Login(UserType::User);
        return card;
    }
    Card AnotherCard() { return p11test::ReaderByLabel(module->GetReaders(true, false), kLabel)->GetCard(true); }

    // A certificate object with the label (which orders the search) and id.
    void AddCertificate(Card& card, const std::string& label, const std::string& id, const Strings& extensions,
                        CertificateCategory::Category category = CertificateCategory::TokenUser) {
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=" + label;
        // The link lines may open sections of their own: they come last.
        spec.extensions = {"subjectKeyIdentifier = hash"};
        spec.extensions.insert(spec.extensions.end(), extensions.begin(), extensions.end());
        const std::string der = tolvane_testing::IssueCert(dir.Path(), label, dir.File("cert.key"), spec).der;
        auto certificate = p11test::CertificateTemplate(der, Wide(label), id.empty() ? "-" : id, category);
        if (id.empty()) {
            // The same certificate without CKA_ID.
            X509Certificate withoutId;
            withoutId.m_token.SetValue(true);
            withoutId.m_private.SetValue(false);
            withoutId.m_label.SetValue(certificate->m_label.GetValue());
            withoutId.m_subject.SetValue(certificate->m_subject.GetValue());
            withoutId.m_value.SetValue(certificate->m_value.GetValue());
            withoutId.m_certificateCategory.SetValue(category);
            card.CreateObject(withoutId, nullptr);
            return;
        }
        card.CreateObject(*certificate, nullptr);
    }

    // An RSA key made in software whose public half goes to the token with
    // the id, and a request file of it; or only the request file.
    void AddRequest(const std::string& name, const std::string& keyIdHex) {
        const std::string key = tolvane_testing::MakeKey(dir.Path(), name, "rsa");
        tolvane_testing::OpensslOutput(
            {"req", "-new", "-key", key, "-subj", "/CN=" + name, "-outform", "DER", "-out", dir.File(name + ".csr")});
        if (!keyIdHex.empty()) {
            tolvane_testing::OpensslOutput(
                {"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", dir.File(name + ".pub")});
            Tool({"--write-object", dir.File(name + ".pub"), "--type", "pubkey", "--id", keyIdHex, "--label",
                  "k" + keyIdHex});
        }
        Tool({"--write-object", dir.File(name + ".csr"), "--type", "data", "--label", name, "--application-label",
              "certificate request"});
    }

    void Tool(const Strings& args) {
        Strings all = {"--login", "--pin", kUserPin};
        all.insert(all.end(), args.begin(), args.end());
        auto result = token->Tool(all);
        if (result.exitCode != 0)
            throw std::runtime_error("pkcs11-tool failed: " + result.err);
    }

    // The token the tests group: certificates c1 ... c7, key pairs of ids
    // 01, 02, 03, the public key 05 with its request r1 and the request r2
    // whose key is on no card.
    void FillToken(Card& card) {
        for (const char* id : {"01", "02", "03"})
            token->GenerateKeyPair("EC:prime256v1", id, std::string("k") + id);
        AddCertificate(card, "c1-plain", "\x01", {});
        AddCertificate(card, "c2-tandor", "\x02", Tandor("T-1"));
        AddCertificate(card, "c3-tandor", "\x03", Tandor("T-1"));
        // A second certificate of container 01, with a link key of its own...
        AddCertificate(card, "c4-second", "\x01", Interconnection("IC-9"));
        // ... which then leads a certificate of another id to that group.
        AddCertificate(card, "c5-linked", "\x04", Interconnection("IC-9"));
        AddCertificate(card, "c6-authority", "\x01", {}, CertificateCategory::Authority);
        AddCertificate(card, "c7-partner", "\x02", Tandor("T-1"), CertificateCategory::OtherEntity);
        AddRequest("r1", "05");
        AddRequest("r2", "");
    }

    // Each container as "labels of its objects | names of its requests".
    static Strings Describe(const qelstd::QELVector<std::unique_ptr<VirtualContainer>>& containers) {
        Strings result;
        for (const auto& container : containers) {
            std::string text;
            for (const auto& object : container->objects) {
                const auto& storage = dynamic_cast<const StorageObject&>(*object);
                text += (text.empty() ? "" : " ") + p11test::Narrow(storage.m_label.GetValue());
            }
            text += " |";
            for (const auto& request : container->requests)
                text += " " + p11test::Narrow(request.GetStorage()->GetFileName(request));
            result.push_back(text);
        }
        return result;
    }

    ScriptedPinDialog dialog{Wide(kUserPin)};
    tolvane_testing::TempDir dir;
};

}  // namespace

TEST_F(VirtualContainerTest, GroupedByIdAndByTheAuthoritysLinks) {
    Card card = UserCard();
    FillToken(card);
    Product().certReqStorage = true;
    // Certificates open the groups in the token's order (here: by label),
    // then public keys that matched no certificate, then requests without a
    // key; authority and partner certificates and private keys stay out.
    EXPECT_EQ((Strings{"c1-plain c4-second c5-linked k01 |", "c2-tandor c3-tandor k02 k03 |", "k05 | r1", " | r2"}),
              Describe(card.GetVirtualContainers()));

    // Without the request storage there are no request files.
    Product().certReqStorage = false;
    Card plain = AnotherCard();
    EXPECT_EQ((Strings{"c1-plain c4-second c5-linked k01 |", "c2-tandor c3-tandor k02 k03 |", "k05 |"}),
              Describe(plain.GetVirtualContainers()));
}

TEST_F(VirtualContainerTest, GroupedByTheCardsContainerNumber) {
    Card card = UserCard();
    FillToken(card);
    Product().certReqStorage = true;
    Product().containerUtils = true;
    // c2 and c3 sit in different containers of the card but carry the same
    // Tandor id: one virtual container with both containers' keys. Objects
    // in no container (id 04, the key 05) are left out.
    Product().containerOfId = {{"01", 10}, {"02", 20}, {"03", 30}};
    Product().containerOfRequest = {{"r1", 10}, {"r2", 99}};
    EXPECT_EQ((Strings{"c1-plain c4-second k01 | r1", "c2-tandor c3-tandor k02 k03 |", " | r2"}),
              Describe(card.GetVirtualContainers()));
}

TEST_F(VirtualContainerTest, EmptyTokenHasNoContainers) {
    Card card = UserCard();
    EXPECT_EQ(Strings(), Describe(card.GetVirtualContainers()));
}

TEST_F(VirtualContainerTest, CertificatesThatCannotBeGroupedFailTheCall) {
    Card card = UserCard();
    AddCertificate(card, "c1-plain", "\x01", {});
    // A token-user certificate without CKA_ID (SoftHSM2 gives it an empty
    // one, which the layer reads as unset): grouping by CKA_ID fails.
    AddCertificate(card, "c2-no-id", "", {});
    try {
        card.GetVirtualContainers();
        ADD_FAILURE() << "grouped a certificate without CKA_ID";
    } catch (const Exceptions::InvalidOperation& e) {
        EXPECT_EQ(L"Attempted to get value of unset attribute", e.GetErrorMessage());
    }
    token->DeleteObject("cert", "c2-no-id");
    // A certificate whose value the token does not give (the object loader
    // leaves CKA_VALUE unset).
    control->Configure("attribute * 0x11 rv 0x12");
    try {
        card.GetVirtualContainers();
        ADD_FAILURE() << "grouped a certificate without its value";
    } catch (const Exceptions::InvalidOperation& e) {
        EXPECT_EQ(L"Attempted to get value of unset attribute", e.GetErrorMessage());
    }
    control->Configure("reset\nfind-order label");
    EXPECT_EQ(Strings{"c1-plain |"}, Describe(card.GetVirtualContainers()));
    // A value that is no certificate.
    X509Certificate broken;
    broken.m_token.SetValue(true);
    broken.m_private.SetValue(false);
    broken.m_label.SetValue(L"c3-broken");
    broken.m_id.SetValue(p11test::Array("\x03"));
    broken.m_subject.SetValue(p11test::Array(std::string("\x30\x00", 2)));
    broken.m_value.SetValue(p11test::Array("not a certificate"));
    broken.m_certificateCategory.SetValue(CertificateCategory::TokenUser);
    card.CreateObject(broken, nullptr);
    try {
        card.GetVirtualContainers();
        ADD_FAILURE() << "grouped a value that is no certificate";
    } catch (const QELPKIParser::PKIParserException& e) {
        EXPECT_EQ(107, e.GetErrorCode());
    }
}
