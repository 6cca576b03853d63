// TspHash and OcspHash: digests against `openssl dgst`, found by value, name
// and OID, and their failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspHash.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspHash.h"
#include "tolvane_testing/pki/OpensslCert.h"

namespace {

struct TspFamily {
    using Hash = QELTsp2Lib::TspHash;
    using Alg = QELTsp2Lib::TspHash::tspHashAlgorithm;
    using Exception = QELTsp2Lib::TspException;
    static constexpr int hashCode = 134, algCode = 112;
    static constexpr const wchar_t* prefix = L"TspHash - ";
};
struct OcspFamily {
    using Hash = QELOcsp2Lib::OcspHash;
    using Alg = QELOcsp2Lib::OcspHash::ocspHashAlgorithm;
    using Exception = QELOcsp2Lib::OcspException;
    static constexpr int hashCode = 130, algCode = 109;
    static constexpr const wchar_t* prefix = L"OcspHash - ";
};

struct Algorithm {
    int value;
    const char* name;
    const char* oid;
    const char* dgstOption;
    int size;
};
const Algorithm kAlgorithms[] = {
    {1, "SHA1", "1.3.14.3.2.26", "-sha1", 20},
    {2, "SHA224", "2.16.840.1.101.3.4.2.4", "-sha224", 28},
    {3, "SHA256", "2.16.840.1.101.3.4.2.1", "-sha256", 32},
    {4, "SHA384", "2.16.840.1.101.3.4.2.2", "-sha384", 48},
    {5, "SHA512", "2.16.840.1.101.3.4.2.3", "-sha512", 64},
};

template <class F>
class HashFamily : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QELTsp2_Initialize(0); }

    template <class Call>
    std::pair<int, std::wstring> Failure(Call&& call) {
        try {
            call();
        } catch (const typename F::Exception& e) {
            return {e.GetErrorNumber(), std::wstring(e.GetErrorMessage())};
        }
        return {0, L""};
    }
};
using Families = ::testing::Types<TspFamily, OcspFamily>;
TYPED_TEST_SUITE(HashFamily, Families);

template <class Hash>
std::string DigestOf(Hash& h, const std::string& data) {
    // In uneven pieces, through both Update forms.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t done = 0;
    for (size_t step = 1; done < data.size(); step *= 3) {
        const size_t n = std::min(step, data.size() - done);
        if (step % 2)
            h.Update(bytes + done, n);
        else
            h.Update(qelstd::QELArray<unsigned char>(bytes + done, n));
        done += n;
    }
    qelstd::QELArray<unsigned char> out;
    out.Add(0xEE);  // replaced, not appended to
    const int n = h.Finish(out);
    EXPECT_EQ(static_cast<size_t>(n), out.GetSize());
    return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
}

TYPED_TEST(HashFamily, DigestsEqualOpensslDgstByValueNameAndOid) {
    using Hash = typename TypeParam::Hash;
    using Alg = typename TypeParam::Alg;
    std::string data = "abc";
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>(i * 7);
    for (const Algorithm& a : kAlgorithms) {
        SCOPED_TRACE(a.name);
        const std::string expected = tolvane_testing::OpensslOutput({"dgst", a.dgstOption, "-binary"}, data);
        ASSERT_EQ(expected.size(), static_cast<size_t>(a.size));

        const Alg byName = Hash::GetHashAlgorithmByName(a.name);
        const Alg byOid = Hash::GetHashAlgorithmByOID(a.oid);
        EXPECT_EQ(byName, a.value);
        EXPECT_EQ(byOid, a.value);
        EXPECT_EQ(Hash::GetHashAlgorithmName(byOid), a.name);
        for (Alg alg : {static_cast<Alg>(a.value), byName, byOid}) {
            Hash h(alg);
            EXPECT_EQ(DigestOf(h, data), expected);
            h.Reset();
            EXPECT_EQ(DigestOf(h, data), expected);
        }
        const EVP_MD* md = Hash::GetHashEVPByName(a.name);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(EVP_MD_get_size(md), a.size);
        EXPECT_EQ(EVP_MD_get_type(Hash::GetHashEVP(static_cast<Alg>(a.value))), OBJ_txt2nid(a.oid));
    }
    EXPECT_EQ(Hash::GetHashEVP(static_cast<Alg>(0)), nullptr);
    EXPECT_EQ(Hash::GetHashEVP(static_cast<Alg>(6)), nullptr);
    EXPECT_EQ(Hash::GetHashAlgorithmName(static_cast<Alg>(0)), "");
}

TEST(TspHash, OidsBothWays) {
    for (const Algorithm& a : kAlgorithms) {
        const auto alg = static_cast<QELTsp2Lib::TspHash::tspHashAlgorithm>(a.value);
        EXPECT_EQ(QELTsp2Lib::TspHash::GetHashAlgorithmOid(alg), a.oid);
        EXPECT_EQ(QELTsp2Lib::TspHash::GetHashAlgorithmByOID(QELTsp2Lib::TspHash::GetHashAlgorithmOid(alg).c_str()),
                  alg);
    }
    EXPECT_EQ(QELTsp2Lib::TspHash::GetHashAlgorithmOid(static_cast<QELTsp2Lib::TspHash::tspHashAlgorithm>(6)), "");
}

TYPED_TEST(HashFamily, Failures) {
    using Hash = typename TypeParam::Hash;
    using Alg = typename TypeParam::Alg;
    using Expect = std::pair<int, std::wstring>;
    const std::wstring p = TypeParam::prefix;
    const Expect cases[][2] = {
        {this->Failure([] { Hash h(static_cast<Alg>(0)); }),
         {TypeParam::hashCode, p + L"Error loading Message Digest"}},
        {this->Failure([] { Hash h(static_cast<Alg>(6)); }),
         {TypeParam::hashCode, p + L"Error loading Message Digest"}},
        {this->Failure([] { Hash::GetHashAlgorithmByName(nullptr); }), {102, p + L"pszName == NULL"}},
        {this->Failure([] { Hash::GetHashAlgorithmByOID(nullptr); }), {102, p + L"pszOID == NULL"}},
        {this->Failure([] { Hash::GetHashAlgorithmByName("sha256"); }), {TypeParam::algCode, L""}},
        {this->Failure([] { Hash::GetHashAlgorithmByName("SHA-1"); }), {TypeParam::algCode, L""}},
        {this->Failure([] { Hash::GetHashAlgorithmByOID("2.16.840.1.101.3.4.2.1."); }), {TypeParam::algCode, L""}},
        {this->Failure([] { Hash::GetHashEVPByName("MD5"); }), {TypeParam::algCode, L""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c[0], c[1]);
}

}  // namespace
