#pragma once
#include <string>
#include <vector>

namespace tolvane_testing {

// Something a test calls that the project does not build: a program found in
// PATH, a file at an absolute path (a PKCS#11 module, an OpenSSL engine) or
// a Python 3 module, with the Debian package that brings it.
struct Needed {
    enum Kind { Program, File, PythonModule };
    Kind kind;
    std::string name;
    std::string package;
};

// One line per missing item, naming the Debian package to install, or empty
// when everything is there. scripts/install-deps.sh installs every package
// the tests name, so a missing item is a failure, never a skip.
std::string Missing(const std::vector<Needed>& needs);

// What the SoftHSM2 tests need: the module, softhsm2-util and pkcs11-tool.
std::vector<Needed> SoftHsmNeeds();
// libp11's OpenSSL engine, beside SoftHSM2.
std::vector<Needed> EngineNeeds();
// The Python helpers of the signature tests: python3 with asn1crypto and
// cryptography.
std::vector<Needed> PythonToolNeeds();

// Registers a check that runs once, before the binary's first test: when
// something is missing, the binary fails with one line per missing item and
// runs no test (instead of failing deep inside a helper). For namespace scope:
//   const bool kNeeds = tolvane_testing::RequireBeforeTests(PythonToolNeeds());
bool RequireBeforeTests(std::vector<Needed> needs);

}  // namespace tolvane_testing

// Fails the current test with the missing items' lines.
#define TOLVANE_REQUIRE(needs)                                                \
    do {                                                                      \
        const std::string tolvaneMissing = ::tolvane_testing::Missing(needs); \
        if (!tolvaneMissing.empty())                                          \
            FAIL() << tolvaneMissing;                                         \
    } while (0)
