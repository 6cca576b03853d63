// The value classes of the validation-service libraries are exported under
// their own class names (what a host built against the headers links to),
// read from the library with nm.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "QELTsp2/QELTsp2.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

std::set<std::string> ExportedNames() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&QELTsp2_Initialize), &info) || !info.dli_fname)
        return {};
    const auto r = tolvane_testing::Run({"nm", "-DC", "--defined-only", info.dli_fname});
    std::set<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // "<address> <type> <name>"
        const size_t a = line.find(' ');
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b != std::string::npos)
            names.insert(line.substr(b + 1));
    }
    return names;
}

TEST(ValidationExportedNames, MembersCarryTheirClassName) {
    TOLVANE_REQUIRE((std::vector<tolvane_testing::Needed>{{tolvane_testing::Needed::Program, "nm", "binutils"}}));
    const std::set<std::string> names = ExportedNames();
    ASSERT_FALSE(names.empty());
    const std::string key[][2] = {{"QELTsp2Lib", "TspKey"},
                                  {"QELOcsp2Lib", "OcspKey"},
                                  {"QELGetOneCrlLib", "CrlKey"},
                                  {"QELHttpClientLib", "HttpClientKey"}};
    std::vector<std::string> expected;
    for (const auto& k : key) {
        const std::string c = k[0] + "::" + k[1];
        expected.push_back(c + "::ImportPEM(char const*, wchar_t const*)");
        expected.push_back(c + "::ImportPKCS12(unsigned char const*, long, wchar_t const*)");
        expected.push_back(c + "::FreeKey()");
        expected.push_back(c + "::CloneKey(evp_pkey_st*)");
        expected.push_back(c + "::CreateKey(evp_pkey_st*)");
        expected.push_back(c + "EC::GetKeyType() const");
        expected.push_back(c + "EC::GetKeyEC() const");
        expected.push_back(c + "EC::" + k[1] + "EC(evp_pkey_st*)");
        expected.push_back(c + "RSA::GetKeyType() const");
        expected.push_back(c + "RSA::GetRSA() const");
        expected.push_back(c + "RSA::GetLength() const");
        expected.push_back(c + "RSA::ImportPEM(char const*, wchar_t const*)");
    }
    const std::string cert[][3] = {{"QELOcsp2Lib", "OcspCertificate", "OcspKey"},
                                   {"QELGetOneCrlLib", "X509CrlCertificate", "CrlKey"},
                                   {"QELHttpClientLib", "X509Certificate", "HttpClientKey"}};
    for (const auto& k : cert) {
        const std::string c = k[0] + "::" + k[1];
        expected.push_back(c + "::" + k[1] + "(unsigned char const*, long)");
        expected.push_back(c + "::Import(unsigned char const*, long)");
        expected.push_back(c + "::ImportPEM(char const*)");
        expected.push_back(c + "::ImportX509(x509_st const*)");
        expected.push_back(c + "::ImportPKCS12(unsigned char const*, long, wchar_t const*)");
        expected.push_back(c + "::ParseX509(x509_st*)");
        expected.push_back(c + "::Reset()");
        expected.push_back(c + "::IsSelfSigned() const");
        expected.push_back(c + "::GetSubjectStringX500() const");
        expected.push_back(c + "::SetPrivateKey(" + k[0] + "::" + k[2] + "*)");
        expected.push_back(c + "::operator==(" + c + " const&) const");
        expected.push_back(c + "::Equals(" + c + " const&) const");
    }
    for (const std::string c : {"QELTsp2Lib::TspName", "QELGetOneCrlLib::X509CrlName"}) {
        expected.push_back(c + "::ParseX509Name(X509_name_st*)");
        expected.push_back(c + "::GetStringX500() const");
        expected.push_back(c + "::GetSHA1Hash() const");
        expected.push_back(c + "::Reset()");
    }
    expected.push_back("QELTsp2Lib::TspCertificate::ImportPKCS12(unsigned char const*, long, wchar_t const*)");
    expected.push_back("QELTsp2Lib::TspHash::GetHashAlgorithmOid[abi:cxx11](QELTsp2Lib::TspHash::tspHashAlgorithm)");
    expected.push_back("QELOcsp2Lib::OcspHash::GetHashAlgorithmByOID(char const*)");
    for (const auto& name : expected)
        EXPECT_EQ(names.count(name), 1u) << name;
}

}  // namespace
