// The exceptions of the four validation-service libraries: their code tables
// and how number, message and description travel through copies.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "QELGetOneCrl/CrlException.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"

namespace {

const std::wstring kUnspecified = L"Unspecified error";

const std::map<int, std::wstring> kTspTable = {
    {101, L"An internal error."},
    {102, L"Bad parameter value."},
    {103, L"Out of bounds."},
    {104, L"Out of memory."},
    {105, L"Error while communicating with the server."},
    {106, L"The server authentication certificate is not set."},
    {107, L"No token was present."},
    {108, L"Hash is not correct."},
    {109, L"Nonce is not correct."},
    {110, L"Policy is not correct."},
    {111, L"Time is not within five minutes of the system clock."},
    {112, L"Algorithm not supported."},
    {113, L"ASN.1 encoding error."},
    {114, L"ASN.1 decoding error."},
    {115, L"Unable to read private key."},
    {116, L"Response size mismatch."},
    {117, L"Unexpected response from server."},
    {118, L"Invalid response status."},
    {119, L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token."},
    {120, L"No TSA certificate present."},
    {121, L"Invalid signature."},
    {122, L"Signature verification error."},
    {123, L"Initialization error."},
    {124, L"HTTP(s) Service Unavailable - http status code 503."},
    {125, L"HTTP(s) Unauthorized - http status code 401."},
    {126, L"HTTP(s) unexpected status code."},
    {127, L"Communication timeout expired."},
    {128, L"Base64 encoding error."},
    {129, L"Base64 decoding error."},
    {130, L"PKCS12 decoding error."},
    {131, L"Password contains invalid characters"},
    {132, L"Incorrect password."},
    {133, L"PKCS12 parsing error."},
    {134, L"Hash generation error."},
    {135, L"Certificate or one of the certificates in the certificate chain is not time valid."},
    {136, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {137, L"User action aborted."},
    {138, L"The hash size is not correct."},
};

// Codes 101-138 of OcspException, CrlException and HttpClientException.
const std::map<int, std::wstring> kServiceTable = {
    {101, L"An internal error."},
    {102, L"Bad parameter value."},
    {103, L"Out of bounds."},
    {104, L"Out of memory."},
    {105, L"Error while communicating with the server."},
    {106, L"The server authentication certificate is not set."},
    {107, L"No response was present."},
    {108, L"Nonce is not correct."},
    {109, L"Algorithm not supported."},
    {110, L"ASN.1 encoding error."},
    {111, L"ASN.1 decoding error."},
    {112, L"Unable to read private key."},
    {113, L"Response size mismatch."},
    {114, L"Unexpected response from server."},
    {115, L"Invalid response status."},
    {116, L"Invalid response."},
    {117, L"Invalid signature."},
    {118, L"Response verification error."},
    {119, L"Initialization error."},
    {120, L"HTTP(s) Service Unavailable - http status code 503."},
    {121, L"HTTP(s) Unauthorized - http status code 401."},
    {122, L"HTTP(s) unexpected status code."},
    {123, L"Communication timeout expired."},
    {124, L"Base64 encoding error."},
    {125, L"Base64 decoding error."},
    {126, L"PKCS12 decoding error."},
    {127, L"Password contains invalid characters"},
    {128, L"Incorrect password."},
    {129, L"PKCS12 parsing error."},
    {130, L"Hash generation error."},
    {131, L"Certificate or one of the certificates in the certificate chain is not time valid."},
    {132, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {133, L"User action aborted."},
    {134, L"Failed to create request."},
    {135, L"Error while adding request nonce."},
    {136, L"Issuer certificate not found."},
    {137, L"Unable to parse response."},
    {138, L"Response is not time valid."},
};

std::map<int, std::wstring> With(std::map<int, std::wstring> table, const std::map<int, std::wstring>& more) {
    table.insert(more.begin(), more.end());
    return table;
}

const std::map<int, std::wstring> kOcspTable = With(kServiceTable, {{139, L"Not yet implemented."}});
const std::map<int, std::wstring> kCrlTable =
    With(kServiceTable, {
                            {139, L"Required XML element is not found."},
                            {140, L"Required element's attribute not found."},
                            {141, L"Value of XML element/attribut is invalid."},
                            {142, L"Error while parsing XML."},
                            {143, L"CRL has invalid thisUpdate time."},
                            {150, L"Not yet implemented."},
                        });
const std::map<int, std::wstring> kHttpClientTable = With(kServiceTable, {
                                                                             {139, L"Unable to read public key.."},
                                                                             {150, L"Not yet implemented."},
                                                                         });
const std::map<int, std::wstring> kQELHttpClientTable = {
    {101, L"An internal error."}, {102, L"Invalid parameter value."}, {103, L"Out of bounds."},
    {104, L"Out of memory."},     {105, L"Base64 encoding error."},   {106, L"Base64 decoding error."},
};

template <class E>
std::wstring DescriptionOf(int code) {
    return E(code, nullptr).GetErrorDescription();
}

// Every code from -1 to 160: listed codes give their text, all others
// "Unspecified error".
template <class E>
void ExpectTable(const std::map<int, std::wstring>& table) {
    for (int code = -1; code <= 160; ++code) {
        auto it = table.find(code);
        const std::wstring expected = it == table.end() ? kUnspecified : it->second;
        EXPECT_EQ(DescriptionOf<E>(code), expected) << "code " << code;
    }
}

TEST(ValidationExceptionTables, EveryClassHasItsOwnTable) {
    ExpectTable<QELTsp2Lib::TspException>(kTspTable);
    ExpectTable<QELOcsp2Lib::OcspException>(kOcspTable);
    ExpectTable<QELGetOneCrlLib::CrlException>(kCrlTable);
    ExpectTable<QELHttpClientLib::HttpClientException>(kHttpClientTable);
    ExpectTable<QELHttpClientLib::QELHttpClientException>(kQELHttpClientTable);
}

TEST(ValidationExceptionTables, InternalDescriptionReadsOnlyTheCode) {
    const QELTsp2Lib::TspException tsp(101, L"x");
    EXPECT_EQ(std::wstring(tsp.GetInternalErrorDescription(107)), L"No token was present.");
    const QELOcsp2Lib::OcspException ocsp(101, L"x");
    EXPECT_EQ(std::wstring(ocsp.GetInternalErrorDescription(107)), L"No response was present.");
    const QELHttpClientLib::QELHttpClientException http(101, L"x", L"own");
    EXPECT_EQ(std::wstring(http.GetInternalErrorDescription(106)), L"Base64 decoding error.");
    EXPECT_EQ(std::wstring(http.GetInternalErrorDescription(107)), kUnspecified);
}

// Copies, clones and rethrown copies keep number, message and description,
// typed as their own class.
template <class E>
void ExpectCopiesKeepEverything(const E& original) {
    const E copy(original);
    std::unique_ptr<qelstd::QELException> clone(original.Clone());
    ASSERT_NE(dynamic_cast<E*>(clone.get()), nullptr);
    const qelstd::QELException* all[] = {&copy, clone.get()};
    for (const qelstd::QELException* e : all) {
        EXPECT_EQ(e->GetErrorNumber(), original.GetErrorNumber());
        EXPECT_EQ(e->GetErrorMessage(), original.GetErrorMessage());
        EXPECT_EQ(e->GetErrorDescription(), original.GetErrorDescription());
    }
    try {
        original.ReThrow();
        FAIL() << "ReThrow returned";
    } catch (const E& e) {
        EXPECT_EQ(e.GetErrorNumber(), original.GetErrorNumber());
        EXPECT_EQ(e.GetErrorMessage(), original.GetErrorMessage());
        EXPECT_EQ(e.GetErrorDescription(), original.GetErrorDescription());
    }
}

TEST(ValidationExceptions, CopiesCloneAndRethrowKeepNumberMessageDescription) {
    ExpectCopiesKeepEverything(QELTsp2Lib::TspException(132, L"pwd"));
    ExpectCopiesKeepEverything(QELOcsp2Lib::OcspException(138, L"late"));
    ExpectCopiesKeepEverything(QELGetOneCrlLib::CrlException(143, L"crl"));
    ExpectCopiesKeepEverything(QELHttpClientLib::HttpClientException(139, L"key"));
    ExpectCopiesKeepEverything(QELHttpClientLib::QELHttpClientException(105, L"b64", L"own text"));
}

TEST(ValidationExceptions, ThrowRaisesTheLibrarysClass) {
    EXPECT_THROW(QELTsp2Lib::TspException::Throw(102, L"m"), QELTsp2Lib::TspException);
    EXPECT_THROW(QELOcsp2Lib::OcspException::Throw(102, L"m"), QELOcsp2Lib::OcspException);
    EXPECT_THROW(QELGetOneCrlLib::CrlException::Throw(102, L"m"), QELGetOneCrlLib::CrlException);
    EXPECT_THROW(QELHttpClientLib::HttpClientException::Throw(102, L"m"), QELHttpClientLib::HttpClientException);
    try {
        QELHttpClientLib::QELHttpClientException::Throw(106, L"bad text");
        FAIL();
    } catch (const QELHttpClientLib::QELHttpClientException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 106);
        EXPECT_EQ(std::wstring(e.GetErrorMessage()), L"bad text");
        EXPECT_EQ(std::wstring(e.GetErrorDescription()), L"Base64 decoding error.");
    }
}

TEST(ValidationExceptions, NullMessageShowsInToString) {
    const QELTsp2Lib::TspException e(111, nullptr);
    EXPECT_TRUE(e.GetErrorMessage().empty());
    EXPECT_EQ(std::wstring(e.ToString()),
              L"QELTsp2Lib::TspException (ErrorNumber: 111, ErrorMessage: <no message>, ErrorDescription: Time is "
              L"not within five minutes of the system clock.)");
}

TEST(ValidationExceptions, HttpClientUtilsExceptionKeepsAGivenDescription) {
    const QELHttpClientLib::QELHttpClientException given(102, L"m", L"mine");
    EXPECT_EQ(std::wstring(given.GetErrorDescription()), L"mine");
    const QELHttpClientLib::QELHttpClientException none(102, L"m", nullptr);
    EXPECT_TRUE(none.GetErrorDescription().empty());

    QELHttpClientLib::QELHttpClientException target(101, L"old");
    target = given;
    EXPECT_EQ(target.GetErrorNumber(), 102);
    EXPECT_EQ(std::wstring(target.GetErrorDescription()), L"mine");
    QELHttpClientLib::QELHttpClientException& self = target;
    target = self;
    EXPECT_EQ(target.GetErrorNumber(), 102);
    EXPECT_EQ(std::wstring(target.GetErrorMessage()), L"m");
    EXPECT_EQ(std::wstring(target.GetErrorDescription()), L"mine");
}

TEST(ValidationExceptions, ComputedDescriptionFollowsTheCodeAfterAssignment) {
    // CrlException and HttpClientException keep no description of their own.
    QELGetOneCrlLib::CrlException crl(139, L"a");
    crl = QELGetOneCrlLib::CrlException(150, L"b");
    EXPECT_EQ(std::wstring(crl.GetErrorDescription()), L"Not yet implemented.");
    QELHttpClientLib::HttpClientException http(101, L"a");
    http = QELHttpClientLib::HttpClientException(139, L"b");
    EXPECT_EQ(std::wstring(http.GetErrorDescription()), L"Unable to read public key..");
}

}  // namespace
