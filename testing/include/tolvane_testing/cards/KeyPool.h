#pragma once
// Key pairs for the software card's key generation, made with
// `openssl genpkey` once per test process (per kind, on first use) into a
// folder under TMPDIR that goes with the process, also when it dies. Every
// key the card hands out is thus a file openssl already knows, and 4096-bit
// cases cost one generation per process however many tests use them.
#include <string>

namespace tolvane_testing {

enum class PoolKey { Rsa1024, Rsa2048, Rsa3072, Rsa4096, P384 };

// Keys per kind, handed out in turn: two pairs made one after the other in
// a test differ.
constexpr int kPoolKeysPerKind = 2;

// The PEM file (PKCS #8, unencrypted) of the next key of `kind`; throws
// std::runtime_error when openssl fails.
std::string NextPoolKey(PoolKey kind);
// The PEM file of key `index` (0 to kPoolKeysPerKind - 1) of `kind`.
std::string PoolKeyFile(PoolKey kind, int index);
// The card's own RSA 2048 key that signs its public-key export data objects
// (a key apart from the handed-out ones).
std::string CardTestKeyFile();
// The public half of a pool file as PEM (SubjectPublicKeyInfo), written by
// openssl beside it; its path.
std::string PoolPublicKeyFile(const std::string& privateFile);

}  // namespace tolvane_testing
