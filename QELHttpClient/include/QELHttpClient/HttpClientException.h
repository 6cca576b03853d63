#pragma once
// The two exceptions of the HTTP-client types library.
#include "QELHttpClient/QELHttpClientExport.h"
#include "qelstd/QELException.h"

namespace QELHttpClientLib {

// Thrown by the certificate and key wrappers; the description is looked up
// from the code at every call.
class QELHTTPCLIENT_EXPORT HttpClientException : public qelstd::QELException {
public:
    HttpClientException(int errorNumber, const wchar_t* message);
    HttpClientException(const HttpClientException& other);
    HttpClientException& operator=(const HttpClientException& other);
    ~HttpClientException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    [[noreturn]] static void Throw(int errorNumber, const wchar_t* message);
};

// Thrown by the utility functions (Base64); the description is stored when
// the exception is made, from the table or as given.
class QELHTTPCLIENT_EXPORT QELHttpClientException : public qelstd::QELException {
public:
    QELHttpClientException(int errorNumber, const wchar_t* message);
    // Keeps `description` as it is (null: empty); the table is not consulted.
    QELHttpClientException(int errorNumber, const wchar_t* message, const wchar_t* description);
    QELHttpClientException(const QELHttpClientException& other);
    QELHttpClientException& operator=(const QELHttpClientException& other);
    ~QELHttpClientException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
    virtual qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int code) const;

    void Copy(const QELHttpClientException& other);

    [[noreturn]] static void Throw(int errorNumber, qelstd::QELBasicString<wchar_t> message);

private:
    qelstd::QELBasicString<wchar_t> m_errorDescription;
};

}  // namespace QELHttpClientLib
