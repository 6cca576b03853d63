/*
 * Supplies crypto tests with keys and expected values that come from the openssl program and
 * Python's asn1crypto. Key files are generated into a shared fixture folder, and the extractors
 * then turn such a file, or a signature, into raw bytes. Data passes between the processes as hex
 * text, which the byte and hex converters here translate in both directions. A helper process that
 * fails surfaces as an exception, not as an empty value.
 */
#include "CryptoTestSupport.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "QELCardloftCore/CardloftCoreException.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace cardloft_testing {

// Turns a thrown core exception into a value that a test can compare. A call that returns normally
// gives a value-initialised result, and exceptions of other types pass through to the caller.
CoreFailure CoreFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Cardloft::Core::CardloftCoreException& e) {
        return {e.GetErrorNumber(), e.GetErrorMessage().c_str()};
    }
    return {};
}

Bytes BytesOf(const std::string& raw) {
    return Bytes(raw.begin(), raw.end());
}

std::string RawOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes FromHexBytes(const std::string& hex) {
    return BytesOf(tolvane_testing::FromHex(hex));
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexLower(bytes.data(), bytes.size());
}

std::string HexOf(const unsigned char* bytes, size_t count) {
    return tolvane_testing::HexLower(bytes, count);
}

// A linear congruential generator, so the same count and seed give the same bytes on each run.
// Unsigned arithmetic wraps by definition. Seed 0 starts at state 1, steps to 1103527590, and bits
// 16 to 23 of that give 0xC6 as the first byte. The lowest bits of such a generator repeat after
// short periods, hence the shift.
Bytes Pattern(size_t count, unsigned seed) {
    Bytes bytes(count);
    unsigned state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

std::string PythonOutput(const std::string& program, const std::vector<std::string>& args) {
    // With -c, Python sees the first extra argument as sys.argv[1]. The arguments go in as
    // separate list entries, not as one command string.
    std::vector<std::string> argv{"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("python3 failed: " + result.err);
    return result.out;
}

bool RequireCryptoOracles() {
    return tolvane_testing::RequireBeforeTests(
        {{tolvane_testing::Needed::Program, "openssl", "openssl"},
         {tolvane_testing::Needed::File, "/usr/bin/python3", "python3"},
         {tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"}});
}

std::string KeyFixture() {
    return tolvane_testing::SharedFixtureDir("cardloft-keys", [](const std::string& dir) {
        using tolvane_testing::OpensslOutput;
        OpensslOutput({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir + "/rsa.key"});
        OpensslOutput(
            {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", dir + "/rsa4096.key"});
        for (const char* stem : {"p384a", "p384b"})
            OpensslOutput({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
                           dir + "/" + stem + ".key"});
        // The public halves are derived from the private key files, so this loop has to come after
        // the generation above.
        for (const char* stem : {"rsa", "rsa4096", "p384a", "p384b"})
            OpensslOutput({"pkey", "-in", dir + "/" + stem + ".key", "-pubout", "-out", dir + "/" + stem + ".pub"});
    });
}

// Returns null if the file can't be opened or holds no readable PEM key. The caller owns the
// returned key and must release it with EVP_PKEY_free. BIO_free accepts the null left by a failed
// open.
EVP_PKEY* PrivateKeyOf(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

Bytes RsaModulus(const std::string& keyPath) {
    std::string text = tolvane_testing::OpensslOutput({"rsa", "-in", keyPath, "-noout", "-modulus"});
    const std::string prefix = "Modulus=";
    // OpenSSL prints one line such as "Modulus=C0FF"; without the prefix and line ending it
    // becomes the bytes C0 FF, most significant first.
    if (text.compare(0, prefix.size(), prefix) != 0)
        throw std::runtime_error("unexpected modulus text: " + text);
    text = text.substr(prefix.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return FromHexBytes(text);
}

namespace {

// PKCS#8 DER (pkey writes an EC key in its traditional form).
std::string KeyDerHex(const std::string& keyPath) {
    return HexOf(
        BytesOf(tolvane_testing::OpensslOutput({"pkcs8", "-topk8", "-nocrypt", "-in", keyPath, "-outform", "DER"})));
}

}  // namespace

// Returns X followed by Y, 96 bytes for a P-384 key. The leading byte 4 marks an uncompressed
// point and is cut off; any other form trips the Python assert, which makes PythonOutput throw.
Bytes EcPoint(const std::string& keyPath) {
    const std::string out = PythonOutput(R"(
import sys
from asn1crypto.keys import PrivateKeyInfo
info = PrivateKeyInfo.load(bytes.fromhex(sys.argv[1]))
point = info['private_key'].parsed['public_key'].native
assert point[0] == 4
print(point[1:].hex())
)",
                                         {KeyDerHex(keyPath)});
    return FromHexBytes(out);
}

// The fixed width of 48 bytes keeps leading zeros, so a small scalar still has the full P-384
// length.
Bytes EcPrivateValue(const std::string& keyPath) {
    const std::string out = PythonOutput(R"(
import sys
from asn1crypto.keys import PrivateKeyInfo
info = PrivateKeyInfo.load(bytes.fromhex(sys.argv[1]))
print(info['private_key'].parsed['private_key'].native.to_bytes(48, 'big').hex())
)",
                                         {KeyDerHex(keyPath)});
    return FromHexBytes(out);
}

// DER integers vary in length, with a sign byte added or leading zeros dropped. Padding r and s to
// 48 bytes each gives a constant 96 bytes.
Bytes P384SignatureRs(const Bytes& der) {
    return FromHexBytes(PythonOutput(R"(
import sys
from asn1crypto.algos import DSASignature
sig = DSASignature.load(bytes.fromhex(sys.argv[1])).native
print(sig['r'].to_bytes(48, 'big').hex() + sig['s'].to_bytes(48, 'big').hex())
)",
                                     {HexOf(der)}));
}

// The reverse of P384SignatureRs: the input is split in the middle into r and s, so both halves
// must have equal length.
Bytes EcdsaSignatureDer(const Bytes& rs) {
    return FromHexBytes(PythonOutput(R"(
import sys
from asn1crypto.algos import DSASignature
print(DSASignature.from_p1363(bytes.fromhex(sys.argv[1])).dump().hex())
)",
                                     {HexOf(rs)}));
}

// 65537 as big-endian bytes without leading zeros.
const Bytes kRsaExponent = {0x01, 0x00, 0x01};

}  // namespace cardloft_testing
