#pragma once
// Signed CA-certificate lists for the tests of the CA store and of the
// Starcos 3.7 class: three RSA-2048 signers made once per binary with the
// openssl command, their settings text, and list files (header bytes, then
// the signature `openssl dgst -sha256 -sign` makes over the body).
#include <string>
#include <vector>

namespace cardloft_testing {

// The signers' names (20 bytes, space padded) and key ids as the list
// headers carry them.
extern const char* const kNames[3];
extern const char* const kKeyIds[3];

struct Signer {
    std::string keyFile;     // PEM private key
    std::string publicFile;  // PEM SubjectPublicKeyInfo, for openssl dgst -verify
    std::string publicBase64;
    std::string privateBase64;
};
const std::vector<Signer>& Signers();
// The [CACertStorage] section naming the three signers' keys.
std::string SettingsIni();

// The process-wide CA store keeps the folders it was first made with: one
// home for the whole binary, in which MakeStoreOnce makes the store before
// any test reads a Starcos 3.7 certificate list. The home goes with the
// binary.
const std::string& StoreHome();
void MakeStoreOnce();

// The PEM text of a certificate of the certificate fixture, by the openssl
// command.
std::string PemOf(const std::string& stem);
// The list body as the store lays it out: four-space indents, `"pem":
// "..."` with line feeds escaped, "}," between objects, "[]" when empty, no
// line feed at the end.
std::string Layout(const std::vector<std::string>& pems);
std::string BodyOf(const std::vector<std::string>& stems);
// A list file signed by signer 0, 1 or 2 (with another key id when given).
std::string ListFile(const std::string& body, int signer, const std::string& keyId);
std::string ListFile(const std::string& body, int signer);

}  // namespace cardloft_testing
