#pragma once
// Shared by the card core's cryptography tests: byte strings, files for the
// openssl command and python3-asn1crypto as the oracles.
#include <openssl/types.h>

#include <functional>
#include <string>
#include <vector>

#include "qelstd/QELVector.h"

namespace cardloft_testing {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const std::string& raw);
// The core's byte arrays and the tests' byte strings, both ways.
inline qelstd::QELArray<unsigned char> ArrayOf(const Bytes& bytes) {
    return qelstd::QELArray<unsigned char>(bytes.data(), bytes.size());
}
inline Bytes BytesOf(const qelstd::QELArray<unsigned char>& array) {
    return Bytes(array.begin(), array.end());
}
std::string RawOf(const Bytes& bytes);
Bytes FromHexBytes(const std::string& hex);
std::string HexOf(const Bytes& bytes);
std::string HexOf(const unsigned char* bytes, size_t count);

// Deterministic filler bytes (not random: failures must repeat).
Bytes Pattern(size_t count, unsigned seed = 1);

// Runs Debian's python3 (the one with python3-asn1crypto) with the program text and the arguments; its standard
// output, or a runtime_error with its standard error.
std::string PythonOutput(const std::string& program, const std::vector<std::string>& args);

// The CardloftCoreException that `call` raises: its number and message;
// number 0 when nothing is raised.
struct CoreFailure {
    int number = 0;
    std::wstring message;
};
CoreFailure CoreFailureOf(const std::function<void()>& call);

// The checks the suite needs: openssl, python3 and asn1crypto.
bool RequireCryptoOracles();

}  // namespace cardloft_testing

namespace cardloft_testing {

// Keys made once per build with the openssl command: rsa.key (2048 bits),
// rsa4096.key, p384a.key and p384b.key (PKCS#8 PEM), with their public
// halves as <stem>.pub (PEM SubjectPublicKeyInfo). Returns the folder.
std::string KeyFixture();

// The RSA key's modulus (big-endian, no leading zero) from `openssl rsa
// -modulus`.
Bytes RsaModulus(const std::string& keyPath);

// The EC key's public point X||Y (without 0x04) and private value, read
// from the key's DER by python3-asn1crypto.
Bytes EcPoint(const std::string& keyPath);
Bytes EcPrivateValue(const std::string& keyPath);

// A DER ECDSA-Sig-Value (RFC 3279) as r||s of 48 bytes each, decoded by
// python3-asn1crypto.
Bytes P384SignatureRs(const Bytes& der);
// The other way: r||s (two halves of equal length) as the DER
// ECDSA-Sig-Value that openssl dgst -verify reads, encoded by
// python3-asn1crypto.
Bytes EcdsaSignatureDer(const Bytes& rs);

// The key of a PEM file, owned by the caller (a test card takes it); null
// when it cannot be read.
EVP_PKEY* PrivateKeyOf(const std::string& path);

// The public exponent of the fixture's RSA keys.
extern const Bytes kRsaExponent;

}  // namespace cardloft_testing
