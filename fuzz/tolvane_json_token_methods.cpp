// requires: TolvaneLib tolvane_test_pkcs11_plain
// dictionary: tolvane_json
// The input of "GetCert", "GetContainer", "GetPubKeyHashContainer",
// "DeleteCerts" and "DeleteKeys" through Tolvane_ProcessJSON, with one real
// provider: the test module over a SoftHSM2 token of its own (a key pair and
// a certificate for it), found through the discovery ini file in a temporary
// settings folder. The module answers every C_DestroyObject with
// CKR_GENERAL_ERROR without passing it on.
// The first byte chooses the method; the rest is the text of "IN".
// Checked on every input:
// - the result is 0 or 1; with 0 the response parses as an object;
// - every last error begins with "ProcessJSON" or "JsonApi::";
// - the module received no C_CreateObject or C_CopyObject.
// At the end the token holds as many objects as at the start (pkcs11-tool),
// and the number of C_DestroyObject calls (each refused) is printed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_fuzz.h"

namespace {

const char* const kMethods[] = {"GetCert", "GetContainer", "GetPubKeyHashContainer", "DeleteCerts", "DeleteKeys"};

// A certificate of its own on the token as well (CKA_ID 02), fixed, so that
// the seeds can name it for "DeleteCerts".
const char kFixedCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmjCCAT+gAwIBAgIUN8q3aiWmC9NnBM83+tlARz91WMIwCgYIKoZIzj0EAwIw\n"
    "ITEfMB0GA1UEAwwWRnV6eiBmaXhlZCBjZXJ0aWZpY2F0ZTAgFw0yNjEyMTcxMDU0\n"
    "NDNaGA8yMTI2MTEyMzEwNTQ0M1owITEfMB0GA1UEAwwWRnV6eiBmaXhlZCBjZXJ0\n"
    "aWZpY2F0ZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABOe5SMv16h3IBvh3uns9\n"
    "8zqGQcLvfV1T7Qy++GteP5aIWssyozNVYV1DlP8lbrdnNs1DQHLJcBaeKSW6Vuv0\n"
    "8I6jUzBRMB0GA1UdDgQWBBRkWNG/P2JUbmyuXTppa5fVYVPktTAfBgNVHSMEGDAW\n"
    "gBRkWNG/P2JUbmyuXTppa5fVYVPktTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49\n"
    "BAMCA0kAMEYCIQCEudGPXfT+HDH2lf+haRXwEVH3ct1AdC1QXJG04zx0mwIhAN46\n"
    "OaLaw6WgB9q9E8Pd/UJvF2eJPpL3BVpctJ9S0aaI\n"
    "-----END CERTIFICATE-----\n";

// A certificate for the token's key, made by openssl over a request of a
// throw-away key (its public key replaced by the token's), and the fixed one.
void WriteCertificates(json_fuzz::TokenWorld& world) {
    using json_fuzz::TokenWorld;
    const tolvane_testing::TempDir& dir = world.folder;
    const std::string pub = dir.File("pub.der");
    const std::string key = dir.File("tmp.key");
    const std::string cert = dir.File("cert.der");
    const std::string pin = world.token.UserPin();
    TokenWorld::Check(world.token.Tool({"--read-object", "--type", "pubkey", "--id", "01", "--output-file", pub}));
    TokenWorld::Check(tolvane_testing::Run(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}));
    TokenWorld::Check(
        tolvane_testing::Run({"openssl", "req", "-new", "-key", key, "-subj", "/CN=fuzz", "-out", key + ".csr"}));
    TokenWorld::Check(
        tolvane_testing::Run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub, "-out", pub + ".pem"}));
    TokenWorld::Check(
        tolvane_testing::Run({"openssl", "x509", "-req", "-in", key + ".csr", "-force_pubkey", pub + ".pem", "-signkey",
                              key, "-days", "30", "-outform", "DER", "-out", cert}));
    TokenWorld::Check(world.token.Tool(
        {"--login", "--pin", pin, "--write-object", cert, "--type", "cert", "--id", "01", "--label", "fuzz cert"}));
    const std::string fixed = dir.File("fixed.pem");
    tolvane_testing::WriteFile(fixed, kFixedCertificate);
    TokenWorld::Check(
        tolvane_testing::Run({"openssl", "x509", "-in", fixed, "-outform", "DER", "-out", fixed + ".der"}));
    TokenWorld::Check(world.token.Tool({"--login", "--pin", pin, "--write-object", fixed + ".der", "--type", "cert",
                                        "--id", "02", "--label", "fixed cert"}));
}

json_fuzz::TokenWorld& TheWorld() {
    static json_fuzz::TokenWorld world("description Fuzz module\ninject C_DestroyObject 0x5", "C_DestroyObject",
                                       {"C_CreateObject", "C_CopyObject"}, WriteCertificates);
    return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_fuzz::TokenWorld& world = TheWorld();
    json_fuzz::CallChosenMethod(kMethods, data, size);
    world.CheckCalls();
    return 0;
}
