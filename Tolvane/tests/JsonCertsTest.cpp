// "GetCert", "GetContainer", "GetPubKeyHashContainer" and the key
// information of "GetCertVal" through Tolvane_ProcessJSON on a SoftHSM2
// token whose objects pkcs11-tool wrote and lists: the walks against
// pkcs11-tool's order, the CA filter against certificates of two roots and
// of a root's look-alike, the identification text against the openssl
// command, and each public-key hash against SHA-1 over the subjectPublicKey
// bits that `openssl asn1parse -strparse` cuts out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "JsonTokenSupport.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using tolvane_testing::OpensslCert;
using tolvane_testing::OpensslOutput;

namespace {

const bool kNeeds = json_tests::RequireTokenTools();

std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of("\r\n ") + 1);
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// On the token, in this order: a signing key "signer" with its certificate,
// certificates of the root that are valid, expired and not yet valid, and a
// valid one of a second root.
class JsonCertsTest : public json_tests::JsonTokenTest {
protected:
    void SetUp() override {
        JsonTokenTest::SetUp();
        other = std::make_unique<cert_tests::SmallPki>("/CN=Other Root CA/O=Tolvane Tests");
        KeyPair("01", "signer");
        certs["Signer"] = CertForKey("01", "Signer");
        certs["ValidA"] = pki->Issue("ValidA", Spec("/CN=ValidA", "", "", "A1"));
        certs["ExpiredA"] = pki->Issue("ExpiredA", Spec("/CN=ExpiredA", "20200101000000Z", "20210101000000Z", "A2"));
        certs["ValidB"] = other->Issue("ValidB", Spec("/CN=ValidB", "", "", "B1"));
        certs["FutureA"] = pki->Issue("FutureA", Spec("/CN=FutureA", "20900101000000Z", "20950101000000Z", "A3"));
        WriteCert(certs["Signer"], "01", "Signer");
        for (const char* label : {"ValidA", "ExpiredA", "ValidB", "FutureA"})
            WriteCert(certs[label], "0F", label);
    }

    static tolvane_testing::CertSpec Spec(const std::string& subject, const std::string& start, const std::string& end,
                                          const std::string& serial) {
        tolvane_testing::CertSpec spec;
        spec.subject = subject;
        spec.extensions = cert_tests::SmallPki::EndExtensions();
        spec.startDate = start;
        spec.endDate = end.empty() ? std::string("20991231000000Z") : end;
        spec.serialHex = serial;
        return spec;
    }

    static Json::Value CertIn(unsigned index) {
        Json::Value in(Json::objectValue);
        in["Index"] = index;
        in["ProviderName"] = kProvider;
        return in;
    }

    // The labels of the certificates that "GetCert" hands out for Index 0,
    // 1, ... until an answer without "X509PEM" (which must be "{}").
    std::vector<std::string> Walk(Json::Value in) {
        std::vector<std::string> labels;
        for (unsigned index = 0; index < 10; ++index) {
            in["Index"] = index;
            const Answer answer = Call(Request("GetCert", in));
            EXPECT_EQ(0, answer.result) << answer.error;
            const Json::Value out = Parse(answer.response);
            if (!out.isMember("X509PEM")) {
                EXPECT_EQ("{}", answer.response);
                break;
            }
            std::string label = "?";
            for (const auto& [name, cert] : certs)
                if (Pem(cert) == out["X509PEM"].asString())
                    label = name;
            labels.push_back(label);
        }
        return labels;
    }

    // SHA-1 over the subjectPublicKey bits of the token's public key with
    // the id, upper-case hexadecimal.
    std::string KeyHash(const std::string& id) {
        const std::string spki = dir.File("spki" + id + ".der");
        OpensslOutput({"pkey", "-pubin", "-inform", "DER", "-in", PublicKeyFile(id), "-outform", "DER", "-out", spki});
        const std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", spki});
        std::smatch offset;
        EXPECT_TRUE(std::regex_search(parsed, offset, std::regex(R"((\d+):d=1 .*BIT STRING)"))) << parsed;
        const std::string bits = dir.File("bits" + id + ".der");
        OpensslOutput(
            {"asn1parse", "-inform", "DER", "-in", spki, "-strparse", offset[1].str(), "-noout", "-out", bits});
        const std::string digest = OpensslOutput({"dgst", "-sha1", "-r", bits});
        return Upper(digest.substr(0, 40));
    }

    std::unique_ptr<cert_tests::SmallPki> other;
    std::map<std::string, OpensslCert> certs;
};

}  // namespace

// The valid certificates of pkcs11-tool's listing in the store's order, and
// the CA filter by issuer name and key identifier.
TEST_F(JsonCertsTest, GetCertWalksTheValidCertificates) {
    std::vector<std::string> valid;
    for (const std::string& label : Labels("cert"))
        if (label != "ExpiredA" && label != "FutureA")
            valid.push_back(label);
    ASSERT_EQ(3u, valid.size());
    EXPECT_EQ(valid, Walk(CertIn(0)));

    // A root with the same name as the test root but its own key.
    cert_tests::SmallPki lookalike;
    const std::string lookalikePem = lookalike.RootPem();
    const std::string otherPem = other->RootPem();
    std::vector<std::string> ofTestRoot = valid;
    ofTestRoot.erase(std::find(ofTestRoot.begin(), ofTestRoot.end(), "ValidB"));
    const struct {
        const char* what;
        std::vector<std::string> issuers;
        std::vector<std::string> labels;
    } rows[] = {
        {"an empty list filters nothing", {}, valid},
        {"the test root", {pki->RootPem()}, ofTestRoot},
        {"the second root", {otherPem}, {"ValidB"}},
        {"both roots", {otherPem, pki->RootPem()}, valid},
        {"same name, other key identifier", {lookalikePem}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Json::Value in = CertIn(0);
        in["CaX509PEM"] = Json::Value(Json::arrayValue);
        for (const std::string& pem : row.issuers)
            in["CaX509PEM"].append(pem);
        EXPECT_EQ(row.labels, Walk(in));
    }
}

// "IdString" against the openssl command, "Property" through the internal
// "GetCertVal" with the key information of the store certificate, and the
// failures after the checks.
TEST_F(JsonCertsTest, GetCertIdStringAndProperties) {
    const std::vector<std::string> order = Walk(CertIn(0));
    const auto indexOf = [&](const std::string& label) {
        return static_cast<unsigned>(std::find(order.begin(), order.end(), label) - order.begin());
    };
    const std::string pemPath = certs["Signer"].pemPath;
    std::string serial = Trimmed(OpensslOutput({"x509", "-in", pemPath, "-noout", "-serial"})).substr(7);
    serial = std::string(serial.size() < 8 ? 8 - serial.size() : 0, '0') + serial;
    const std::string notAfter =
        Trimmed(OpensslOutput({"x509", "-in", pemPath, "-noout", "-enddate", "-dateopt", "iso_8601"})).substr(9, 10);

    Json::Value in = CertIn(indexOf("Signer"));
    in["IdString"] = true;
    in["Property"] = Parse(R"(["SN_HEX", "PROVIDER_NAME", "PROVIDER_TYPE", "KEY_SPEC", "CONTAINER_NAME"])");
    Answer answer = Call(Request("GetCert", in));
    ASSERT_EQ(0, answer.result) << answer.error;
    Json::Value out = Parse(answer.response);
    EXPECT_EQ(Pem(certs["Signer"]), out["X509PEM"].asString());
    EXPECT_EQ("Signer [" + notAfter + "][" + serial + "](Test Root CA)", out["IdString"].asString());
    Json::Value property = Parse(R"({"PROVIDER_TYPE": 3, "KEY_SPEC": 1, "CONTAINER_NAME": "signer"})");
    property["PROVIDER_NAME"] = kProvider;
    property["SN_HEX"] = Trimmed(OpensslOutput({"x509", "-in", pemPath, "-noout", "-serial"})).substr(7);
    EXPECT_EQ(property, out["Property"]);

    // A certificate without key: only key information asked, nothing
    // written, so "Property" is null; "IdString" false and "Property" []
    // add nothing.
    in = CertIn(indexOf("ValidA"));
    in["Property"] = Parse(R"(["KEY_SPEC"])");
    answer = Call(Request("GetCert", in));
    ASSERT_EQ(0, answer.result) << answer.error;
    out = Parse(answer.response);
    EXPECT_TRUE(out.isMember("Property"));
    EXPECT_TRUE(out["Property"].isNull());
    in["IdString"] = false;
    in["Property"] = Json::Value(Json::arrayValue);
    answer = Call(Request("GetCert", in));
    EXPECT_EQ(std::vector<std::string>{"X509PEM"}, Parse(answer.response).getMemberNames());

    // An unknown name: "X509PEM" is written, the method fails.
    in["Property"] = Parse(R"(["SN_HEX", "NO_SUCH_NAME"])");
    answer = Call(Request("GetCert", in));
    EXPECT_EQ(1, answer.result);
    EXPECT_EQ(std::vector<std::string>{"X509PEM"}, Parse(answer.response).getMemberNames());
    EXPECT_EQ("ProcessJSON::GetCert: Failed to get properties", answer.error);

    const struct {
        const char* what;
        Json::Value in;
        const char* error;
    } failures[] = {
        {"no provider name", Parse(R"({"Index": 0})"), "ProcessJSON::GetCert: Failed to get CertStore for provider []"},
        {"unknown provider", Parse(R"({"Index": 0, "ProviderName": "Nobody"})"),
         "ProcessJSON::GetCert: Failed to get provider [Nobody]"},
        {"an issuer that is an object", Parse(R"({"Index": 0, "ProviderName": "Token provider", "CaX509PEM": [{}]})"),
         "ProcessJSON: Unexpected type [object] of member inside [CaX509PEM], expected type [string]"},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.what);
        answer = Call(Request("GetCert", row.in));
        EXPECT_EQ(1, answer.result);
        EXPECT_EQ("{}", answer.response);
        EXPECT_EQ(row.error, answer.error);
    }
}

// "GetCertVal" with a provider: the key information of the store
// certificate, also in the summary XML; a certificate the store lacks gets
// none.
TEST_F(JsonCertsTest, GetCertValKeyInformation) {
    Json::Value in(Json::objectValue);
    in["ProviderName"] = kProvider;
    in["X509PEM"] = Pem(certs["Signer"]);
    in["Property"] = Parse(R"(["PROVIDER_NAME", "PROVIDER_TYPE", "KEY_SPEC", "CONTAINER_NAME", "TO_XML"])");
    Answer answer = Call(Request("GetCertVal", in));
    ASSERT_EQ(0, answer.result) << answer.error;
    Json::Value out = Parse(answer.response);
    EXPECT_EQ(kProvider, out["PROVIDER_NAME"].asString());
    EXPECT_EQ(3, out["PROVIDER_TYPE"].asInt());
    EXPECT_EQ(1, out["KEY_SPEC"].asInt());
    EXPECT_EQ("signer", out["CONTAINER_NAME"].asString());
    EXPECT_NE(std::string::npos, out["TO_XML"].asString().find(kProvider)) << out["TO_XML"].asString();

    cert_tests::SmallPki elsewhere;
    in["X509PEM"] = elsewhere.RootPem();
    answer = Call(Request("GetCertVal", in));
    ASSERT_EQ(0, answer.result) << answer.error;
    out = Parse(answer.response);
    EXPECT_EQ(std::vector<std::string>{"TO_XML"}, out.getMemberNames());
    EXPECT_EQ(std::string::npos, out["TO_XML"].asString().find(kProvider));
}

// The names of pkcs11-tool's private keys in the store's order; the index
// equal to the count answers {}.
TEST_F(JsonCertsTest, GetContainerWalk) {
    KeyPair("02", "second", true);
    const std::vector<std::string> expected = Labels("privkey");
    ASSERT_EQ(2u, expected.size());
    std::vector<std::string> names;
    for (unsigned index = 0; index <= expected.size(); ++index) {
        Json::Value in(Json::objectValue);
        in["Index"] = index;
        in["ProviderName"] = kProvider;
        const Answer answer = Call(Request("GetContainer", in));
        ASSERT_EQ(0, answer.result) << answer.error;
        const Json::Value out = Parse(answer.response);
        if (index == expected.size())
            EXPECT_EQ("{}", answer.response);
        else
            names.push_back(out["ContainerName"].asString());
    }
    EXPECT_EQ(expected, names);
    const Answer answer = Call(R"({"Method":"GetContainer","IN":{"Index":0,"ProviderName":"Nobody"}})");
    EXPECT_EQ("ProcessJSON::GetContainer: Failed to get provider [Nobody]", answer.error);
}

TEST_F(JsonCertsTest, GetPubKeyHashContainer) {
    KeyPair("11", "both");
    KeyPair("12", "both", true);
    const auto request = [&](const std::string& container, const Json::Value& keySpec, const Json::Value& property) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        in["ContainerName"] = container;
        if (!keySpec.isNull())
            in["KeySpec"] = keySpec;
        if (!property.isNull())
            in["Property"] = property;
        return Call(Request("GetPubKeyHashContainer", in));
    };
    const Json::Value snHex = Parse(R"(["SN_HEX"])");

    // A key with its certificate, with the certificate's properties.
    Answer answer = request("signer", Json::Value(), snHex);
    ASSERT_EQ(0, answer.result) << answer.error;
    Json::Value expected(Json::objectValue);
    Json::Value entry(Json::objectValue);
    entry["Hash"] = KeyHash("01");
    entry["X509PEM"] = Pem(certs["Signer"]);
    entry["Property"]["SN_HEX"] =
        Trimmed(OpensslOutput({"x509", "-in", certs["Signer"].pemPath, "-noout", "-serial"})).substr(7);
    expected["Hashes"].append(entry);
    EXPECT_EQ(expected, Parse(answer.response));

    // KeySpec 0: the signing key, then the sign/decrypt key; keys without a
    // certificate get an empty "X509PEM" and no "Property".
    Json::Value signing(Json::objectValue);
    signing["Hash"] = KeyHash("11");
    signing["X509PEM"] = "";
    Json::Value decrypting(Json::objectValue);
    decrypting["Hash"] = KeyHash("12");
    decrypting["X509PEM"] = "";
    for (const Json::Value& keySpec : {Json::Value(), Json::Value(0)}) {
        answer = request("both", keySpec, snHex);
        ASSERT_EQ(0, answer.result) << answer.error;
        expected = Json::Value(Json::objectValue);
        expected["Hashes"].append(signing);
        expected["Hashes"].append(decrypting);
        EXPECT_EQ(expected, Parse(answer.response));
    }
    answer = request("both", 2, Json::Value());
    expected = Json::Value(Json::objectValue);
    expected["Hashes"].append(decrypting);
    EXPECT_EQ(expected, Parse(answer.response));

    // No key of that kind, and no key at all.
    answer = request("signer", 2, Json::Value());
    EXPECT_EQ(1, answer.result);
    EXPECT_EQ("{}", answer.response);
    EXPECT_EQ(
        "ProcessJSON::GetPubKeyHashContainer: Failed to get key for provider [Token provider] and container "
        "[signer]",
        answer.error);
    answer = request("nothing", Json::Value(), Json::Value());
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ("{}", answer.response);
}
