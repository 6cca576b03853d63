/*
 * Implements the library's two exception types on top of qelstd::QELException, each with its own
 * way to describe an error. HttpClientException keeps no text and derives the description from the
 * error number on request, while QELHttpClientException fixes it at construction and carries it
 * through copies. In both, Clone and ReThrow copy the object under its own class, so a handler
 * holding a base reference can store or throw it on without losing the type.
 */
#include "QELHttpClient/HttpClientException.h"

#include "QELValidationCommon/CodeTables.h"

namespace QELHttpClientLib {

HttpClientException::HttpClientException(int errorNumber, const wchar_t* message)
    : qelstd::QELException(errorNumber, message) {}

HttpClientException::HttpClientException(const HttpClientException& other) = default;

HttpClientException& HttpClientException::operator=(const HttpClientException& other) {
    qelstd::QELException::Copy(other);
    return *this;
}

HttpClientException::~HttpClientException() = default;

qelstd::QELBasicString<wchar_t> HttpClientException::GetErrorDescription() const {
    return QELValidationPrivat::DescribeCode(QELValidationPrivat::CodeTable::HttpClient, GetErrorNumber());
}

qelstd::QELException* HttpClientException::Clone() const {
    return new HttpClientException(*this);
}

// Copies only the HttpClientException part: a class derived from it must override this and Clone,
// or its own data and type are lost.
void HttpClientException::ReThrow() const {
    throw HttpClientException(*this);
}

void HttpClientException::Throw(int errorNumber, const wchar_t* message) {
    throw HttpClientException(errorNumber, message);
}

// The lookup is virtual, but during construction this class's version runs even when a derived
// object is being made. It may not read m_errorDescription, which is being initialised from its
// result.
QELHttpClientException::QELHttpClientException(int errorNumber, const wchar_t* message)
    : qelstd::QELException(errorNumber, message), m_errorDescription(GetInternalErrorDescription(errorNumber)) {}

QELHttpClientException::QELHttpClientException(int errorNumber, const wchar_t* message, const wchar_t* description)
    : qelstd::QELException(errorNumber, message), m_errorDescription(description ? description : L"") {}

QELHttpClientException::QELHttpClientException(const QELHttpClientException& other) = default;

QELHttpClientException& QELHttpClientException::operator=(const QELHttpClientException& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

QELHttpClientException::~QELHttpClientException() = default;

// The stored text must travel with the base part, or the object would describe its previous error.
void QELHttpClientException::Copy(const QELHttpClientException& other) {
    qelstd::QELException::Copy(other);
    m_errorDescription = other.m_errorDescription;
}

qelstd::QELBasicString<wchar_t> QELHttpClientException::GetErrorDescription() const {
    return m_errorDescription;
}

qelstd::QELException* QELHttpClientException::Clone() const {
    return new QELHttpClientException(*this);
}

void QELHttpClientException::ReThrow() const {
    throw QELHttpClientException(*this);
}

qelstd::QELBasicString<wchar_t> QELHttpClientException::GetInternalErrorDescription(int code) const {
    return QELValidationPrivat::DescribeCode(QELValidationPrivat::CodeTable::HttpClientUtils, code);
}

void QELHttpClientException::Throw(int errorNumber, qelstd::QELBasicString<wchar_t> message) {
    throw QELHttpClientException(errorNumber, message.c_str());
}

}  // namespace QELHttpClientLib
