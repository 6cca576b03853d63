#pragma once
// Keys, certificates and PKCS#12 files of the crypto library's key and
// certificate tests, made once per build with the openssl command
// (_CertFixture.cpp lists what each file holds).
#include <string>
#include <vector>

namespace crypttest {

// The folder of the fixture files.
const std::string& CertDir();
// A file of the fixture: its path / its bytes.
std::string FixturePath(const std::string& name);
std::string FixtureBytes(const std::string& name);

// The certificates whose properties are compared with openssl's output.
const std::vector<std::string>& PropertyCertificates();

// Passwords of the fixture's PKCS#12 files and encrypted keys.
extern const char kPassword[];
extern const char kUtf8Password[];  // UTF-8, outside ASCII

}  // namespace crypttest
