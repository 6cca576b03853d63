/*
 * Makes test keys, converts between bytes and text, and has the openssl command judge the requests
 * that the library builds. The oracle functions write the DER into the caller's temporary
 * directory under fixed names, so a later call with the same directory overwrites the earlier
 * file. The failing RSA key works through an OpenSSL method table whose private operation reads
 * its error codes from file-level variables.
 */
#include "Support.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"

// The failing key needs the legacy RSA_METHOD interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace certreqtest {

KeyPtr NewRsa2048() {
    return KeyPtr(EVP_RSA_gen(2048));
}
KeyPtr NewP256() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

std::string ToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes ToBytes(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Takes two digits at a time, so a single digit left at the end is not read. A pair that does not
// start as a number makes std::stoi throw.
Bytes Hex2Bytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.Add(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string VerifiedText(const tolvane_testing::TempDir& dir, const Bytes& der) {
    tolvane_testing::WriteFile(dir.File("req.der"), ToString(der));
    auto r = tolvane_testing::Run({"openssl", "req", "-inform", "DER", "-in", dir.File("req.der"), "-verify", "-noout",
                                   "-text", "-nameopt", "utf8"});
    // The message is looked for in both streams, and it is required together with exit code 0
    // before the text counts as verified.
    bool ok = r.err.find("verify OK") != std::string::npos || r.out.find("verify OK") != std::string::npos;
    if (r.exitCode != 0 || !ok)
        return "FAILED: " + r.err + r.out;
    return r.out;
}

std::string Asn1Parse(const tolvane_testing::TempDir& dir, const Bytes& der) {
    tolvane_testing::WriteFile(dir.File("parse.der"), ToString(der));
    return tolvane_testing::OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir.File("parse.der")});
}

std::string OpensslKeyId(const tolvane_testing::TempDir& dir, const Bytes& requestDer) {
    using tolvane_testing::OpensslOutput;
    tolvane_testing::WriteFile(dir.File("skid-req.der"), ToString(requestDer));
    std::string pubPem = OpensslOutput({"req", "-inform", "DER", "-in", dir.File("skid-req.der"), "-pubkey", "-noout"});
    std::string spki = OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, pubPem);
    tolvane_testing::WriteFile(dir.File("skid-pub.der"), spki);
    std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir.File("skid-pub.der")});
    // In a SubjectPublicKeyInfo the algorithm comes first and the key follows as a BIT STRING. For
    // a P-256 key the line reads offset 23, hl=2, l=66, so the hashed bytes are the 65 from
    // position 26.
    size_t at = parsed.find("BIT STRING");
    if (at == std::string::npos)
        throw std::runtime_error("no BIT STRING in " + parsed);
    size_t start = parsed.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = parsed.substr(start, at - start);
    long offset = std::stol(line);
    long hl = std::stol(line.substr(line.find("hl=") + 3));
    // The blank before "l=" keeps the search from matching inside "hl=".
    long l = std::stol(line.substr(line.find(" l=") + 3));
    // The contents after the unused-bits octet.
    std::string bits = spki.substr(static_cast<size_t>(offset + hl + 1), static_cast<size_t>(l - 1));
    std::string out = OpensslOutput({"dgst", "-sha1", "-r"}, bits);
    std::string hex = out.substr(0, out.find(' '));
    for (auto& c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Matches do not overlap: "aa" occurs once in "aaa". `needle` must not be empty, because the
// search moves on by its length.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

namespace {
// Shared by all failing keys: the latest FailingRsaKey call decides what each of them raises, so
// use a key before making the next one.
int g_failLib = 0;
int g_failReason = 0;
int g_earlierLib = 0;

// The earlier error goes in first and is thus the older entry of the queue; -1 reports the failure
// to OpenSSL.
int FailingPrivEnc(int, const unsigned char*, unsigned char*, RSA*, int) {
    if (g_earlierLib)
        ERR_raise(g_earlierLib, ERR_R_INTERNAL_ERROR);
    ERR_raise(g_failLib, g_failReason);
    return -1;
}
}  // namespace

KeyPtr FailingRsaKey(EVP_PKEY* pattern, int lib, int reason, int earlierLib) {
    // Each call of ERR_get_next_error_library hands out a new number, so the static keeps one for
    // the whole run.
    static int dynamicLib = ERR_get_next_error_library();
    g_failLib = lib ? lib : dynamicLib;
    g_failReason = reason;
    g_earlierLib = earlierLib;
    // The default method is duplicated so that other RSA keys keep working. Keys store only a
    // pointer to the copy, so it is never freed.
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        RSA_meth_set1_name(m, "failing test method");
        RSA_meth_set_priv_enc(m, FailingPrivEnc);
        return m;
    }();
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    EVP_PKEY_get_bn_param(pattern, OSSL_PKEY_PARAM_RSA_N, &modulus);
    qelssl::Owner<BIGNUM> n(modulus);
    EVP_PKEY_get_bn_param(pattern, OSSL_PKEY_PARAM_RSA_E, &exponent);
    qelssl::Owner<BIGNUM> e(exponent);
    // The method is set on a fresh key before it goes into the EVP_PKEY.
    qelssl::Owner<RSA> rsa(RSA_new());
    // On success the RSA object owns both numbers, and the owners must let go or they would be
    // freed twice. Assigning the RSA object to the EVP_PKEY below follows the same rule.
    if (RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr)) {
        n.release();
        e.release();
    }
    RSA_set_method(rsa.get(), method);
    KeyPtr key(EVP_PKEY_new());
    if (EVP_PKEY_assign_RSA(key.get(), rsa.get()))
        rsa.release();
    return key;
}

}  // namespace certreqtest
