// "DeleteCerts" and "DeleteKeys" through Tolvane_ProcessJSON on a SoftHSM2
// token: what pkcs11-tool lists afterwards, the last error and the log
// lines, also when the module refuses C_DestroyObject.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "JsonTokenSupport.h"
#include "KeySupport.h"
#include "tolvane_testing/common/LibraryLog.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using tolvane_testing::OpensslCert;

namespace {

const bool kNeeds = json_tests::RequireTokenTools();

constexpr int kError = 2;
constexpr int kWarning = 3;

class JsonDeleteTest : public json_tests::JsonTokenTest {
protected:
    OpensslCert Issued(const std::string& name, const std::string& serial) {
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=" + name;
        spec.extensions = cert_tests::SmallPki::EndExtensions();
        spec.serialHex = serial;
        return pki->Issue(name, spec);
    }

    static Answer DeleteCerts(const Json::Value& pems) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        in["X509PEM"] = pems;
        return Call(Request("DeleteCerts", in));
    }

    static Answer DeleteKeys(const std::vector<std::string>& containers) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        for (const std::string& name : containers)
            in["ContainerName"].append(name);
        return Call(Request("DeleteKeys", in));
    }

    // "label/ID" of the token's private keys, sorted.
    std::vector<std::string> PrivateKeys() {
        std::vector<std::string> keys;
        for (const key_tests::ToolObject& object : key_tests::ToolObjects(*token))
            if (object.kind.rfind("Private Key Object", 0) == 0)
                keys.push_back(object.label + "/" + object.id);
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

Json::Value Pems(const std::vector<std::string>& texts) {
    Json::Value array(Json::arrayValue);
    for (const std::string& text : texts)
        array.append(text);
    return array;
}

}  // namespace

// A certificate the token lacks is skipped without a log line, the one it
// holds is deleted; a later element that is no text fails the method with
// the earlier deletions kept.
TEST_F(JsonDeleteTest, DeleteCerts) {
    const OpensslCert kept = Issued("Kept", "11");
    const OpensslCert gone = Issued("Gone", "12");
    const OpensslCert second = Issued("Second", "13");
    const OpensslCert absent = Issued("Absent", "14");
    WriteCert(kept, "01", "Kept");
    WriteCert(gone, "02", "Gone");
    WriteCert(second, "03", "Second");

    tolvane_testing::LibraryLog log(kWarning);
    Answer answer = DeleteCerts(Pems({Pem(absent), Pem(gone)}));
    EXPECT_EQ(0, answer.result) << answer.error;
    EXPECT_EQ("{}", answer.response);
    EXPECT_EQ((std::vector<std::string>{"Kept", "Second"}), Labels("cert"));
    EXPECT_TRUE(log.Lines(kError).empty());

    Json::Value mixed = Pems({Pem(second)});
    mixed.append(Json::Value(Json::objectValue));
    answer = DeleteCerts(mixed);
    EXPECT_EQ(1, answer.result);
    EXPECT_EQ("ProcessJSON: Unexpected type [object] of member inside [X509PEM], expected type [string]", answer.error);
    EXPECT_EQ(std::vector<std::string>{"Kept"}, Labels("cert"));

    // A text that is no certificate leaves through the exception path.
    answer = DeleteCerts(Pems({"no certificate"}));
    EXPECT_EQ(1, answer.result);
    EXPECT_FALSE(answer.responded);
    EXPECT_EQ(0u, answer.error.rfind("JsonApi::DeleteCerts: ", 0)) << answer.error;
}

// The token refuses to destroy: each refusal is logged and skipped, the
// result stays true and every object stays.
TEST_F(JsonDeleteTest, RefusedDestroyIsLoggedAndSkipped) {
    const OpensslCert first = Issued("First", "21");
    const OpensslCert second = Issued("Second", "22");
    WriteCert(first, "01", "First");
    WriteCert(second, "02", "Second");
    control->Configure("inject C_DestroyObject 0x5");  // CKR_GENERAL_ERROR
    tolvane_testing::LibraryLog log(kWarning);
    const Answer answer = DeleteCerts(Pems({Pem(first), Pem(second)}));
    EXPECT_EQ(0, answer.result) << answer.error;
    EXPECT_EQ(2u, control->Calls("C_DestroyObject").size());
    EXPECT_EQ(2u, log.Lines(kError).size());
    EXPECT_EQ((std::vector<std::string>{"First", "Second"}), Labels("cert"));
}

// A container without a key is named in the last error and skipped; of a
// container with a signing and a sign/decrypt key only the latter goes.
TEST_F(JsonDeleteTest, DeleteKeys) {
    KeyPair("01", "victim");
    KeyPair("11", "both");
    KeyPair("12", "both", true);
    const std::vector<std::string> before = PrivateKeys();
    ASSERT_EQ((std::vector<std::string>{"both/11", "both/12", "victim/01"}), before);

    tolvane_testing::LibraryLog log(kWarning);
    Answer answer = DeleteKeys({"nokey", "victim"});
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ("{}", answer.response);
    const std::string missing =
        "ProcessJSON::DeleteKeys: Failed to get key for provider [Token provider] and container [nokey]";
    EXPECT_EQ(missing, answer.error);
    EXPECT_EQ(std::vector<std::wstring>{L"WARN: " + provider_tests::Wide(missing)}, log.Lines(kWarning));
    EXPECT_EQ((std::vector<std::string>{"both/11", "both/12"}), PrivateKeys());

    answer = DeleteKeys({"both"});
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ(std::vector<std::string>{"both/11"}, PrivateKeys());
}

// "DeleteOldCert" refuses an operation other than 1 and 2 before it looks at
// the profile, and a profile the global options do not know; profile 0 is
// known there but is no deletion profile: nothing is deleted and "Deleted"
// is -1. No window is involved in any of these rows.
TEST_F(JsonDeleteTest, DeleteOldCertOperationAndProfile) {
    KeyPair("01", "kept");
    const std::vector<std::string> before = PrivateKeys();
    struct Row {
        int operation;
        int profile;
        long result;
        std::string error;
        std::string response;
    };
    const std::string wrongOperation = "ProcessJSON::DeleteOldCert: Wrong operation!";
    const std::string wrongProfile = "ProcessJSON::DeleteOldCert: Wrong profile!";
    const Row rows[] = {
        {3, 9, 1, wrongOperation, ""}, {0, 3, 1, wrongOperation, ""},      {1, 4, 1, wrongProfile, ""},
        {2, -1, 1, wrongProfile, ""},  {1, 0, 0, "", R"({"Deleted":-1})"}, {2, 0, 0, "", R"({"Deleted":-1})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("operation " + std::to_string(row.operation) + ", profile " + std::to_string(row.profile));
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        in["Operation"] = row.operation;
        in["Profile"] = row.profile;
        in["GUILanguage"] = "cs_CZ";
        const Answer answer = Call(Request("DeleteOldCert", in));
        EXPECT_EQ(row.result, answer.result);
        if (row.result != 0) {
            EXPECT_EQ(row.error, answer.error);
        } else {
            Json::Value expected = Parse(row.response);
            EXPECT_EQ(expected, Parse(answer.response));
        }
    }
    EXPECT_EQ(before, PrivateKeys());
}
