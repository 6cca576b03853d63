/*
 * Checks that the programs, files and Python modules a test binary needs are there, and stops it
 * with a list of the missing ones and the packages that hold them. RequireBeforeTests registers a
 * gtest environment whose SetUp calls Missing, which tests each entry with Present and words it
 * with Describe. An empty text means that nothing is missing.
 */
#include "tolvane_testing/common/Requirements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tolvane_testing/common/Process.h"

namespace tolvane_testing {
namespace {

constexpr const char kPython[] = "/usr/bin/python3";

bool PythonHas(const std::string& module) {
    if (access(kPython, X_OK) != 0)
        return false;
    // The interpreter exits with a nonzero code when the import raises, so the module is really
    // loaded and not just looked up.
    return Run({kPython, "-c", "import " + module}).exitCode == 0;
}

bool Present(const Needed& need) {
    switch (need.kind) {
    case Needed::Program:
        return HaveProgram(need.name);
    case Needed::File:
        return access(need.name.c_str(), R_OK) == 0;
    case Needed::PythonModule:
        return PythonHas(need.name);
    }
    // Reached only by a kind outside the cases above, which then counts as missing.
    return false;
}

std::string Describe(const Needed& need) {
    switch (need.kind) {
    case Needed::Program:
        return "the program " + need.name;
    case Needed::File:
        return need.name;
    case Needed::PythonModule:
        return "the Python module " + need.name;
    }
    return need.name;
}

class RequirementCheck : public ::testing::Environment {
public:
    explicit RequirementCheck(std::vector<Needed> needs) : m_needs(std::move(needs)) {}
    void SetUp() override {
        const std::string missing = Missing(m_needs);
        // A fatal failure here stops the binary before its first test.
        if (!missing.empty())
            FAIL() << missing;
    }

private:
    std::vector<Needed> m_needs;
};

}  // namespace

std::string Missing(const std::vector<Needed>& needs) {
    std::string lines;
    for (const Needed& need : needs) {
        if (Present(need))
            continue;
        // The separator goes between entries, so two missing items give two lines without a
        // trailing newline.
        if (!lines.empty())
            lines += '\n';
        lines += Describe(need) + " is missing: install the Debian package " + need.package +
                 " (scripts/install-deps.sh does)";
    }
    return lines;
}

std::vector<Needed> SoftHsmNeeds() {
    return {{Needed::File, "/usr/lib/softhsm/libsofthsm2.so", "softhsm2"},
            {Needed::Program, "softhsm2-util", "softhsm2"},
            {Needed::Program, "pkcs11-tool", "opensc"}};
}

std::vector<Needed> EngineNeeds() {
    std::vector<Needed> needs = SoftHsmNeeds();
    needs.push_back({Needed::File, "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so", "libengine-pkcs11-openssl"});
    return needs;
}

std::vector<Needed> PythonToolNeeds() {
    return {{Needed::File, kPython, "python3"},
            {Needed::PythonModule, "asn1crypto", "python3-asn1crypto"},
            {Needed::PythonModule, "cryptography", "python3-cryptography"}};
}

// Must run before RUN_ALL_TESTS. gtest takes ownership of the environment and deletes it, so
// nothing here does. The constant result lets a call initialise a namespace-scope variable.
bool RequireBeforeTests(std::vector<Needed> needs) {
    ::testing::AddGlobalTestEnvironment(new RequirementCheck(std::move(needs)));
    return true;
}

}  // namespace tolvane_testing
