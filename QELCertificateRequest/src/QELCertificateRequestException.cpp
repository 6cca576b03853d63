/*
 * Carries a code and a message in the base class and adds a description of its own. The
 * description is fixed at construction, either looked up by code or given by the thrower, and
 * every copy takes it along unchanged. Clone and ReThrow go through the copy constructor, so a
 * handler holding only a base reference can keep or rethrow the error without losing the
 * description.
 */
#include "QELCertificateRequest/QELCertificateRequestException.h"

namespace qelCertReqPKCS10 {

QELCertificateRequestException::QELCertificateRequestException(int code, const wchar_t* message)
    : qelstd::QELException(code, message) {
    // Not through the virtual table: a subclass is not constructed yet.
    m_description = QELCertificateRequestException::GetInternalErrorDescription(code);
}

QELCertificateRequestException::QELCertificateRequestException(int code, const wchar_t* message,
                                                               const wchar_t* description)
    : qelstd::QELException(code, message) {
    // A null description leaves the member empty; the table is not consulted as a fallback.
    if (description)
        m_description = description;
}

QELCertificateRequestException::QELCertificateRequestException(const QELCertificateRequestException& other)
    : qelstd::QELException(other), m_description(other.m_description) {}

QELCertificateRequestException& QELCertificateRequestException::operator=(const QELCertificateRequestException& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

QELCertificateRequestException::~QELCertificateRequestException() = default;

void QELCertificateRequestException::Copy(const QELCertificateRequestException& other) {
    // The qualified name is needed: a plain Copy(other) would call this function again without
    // end.
    qelstd::QELException::Copy(other);
    m_description = other.m_description;
}

qelstd::QELBasicString<wchar_t> QELCertificateRequestException::GetErrorDescription() const {
    return m_description;
}

qelstd::QELException* QELCertificateRequestException::Clone() const {
    // The new object belongs to the caller. A subclass must override this and ReThrow, or its
    // copies shrink to this class.
    return new QELCertificateRequestException(*this);
}

void QELCertificateRequestException::ReThrow() const {
    throw QELCertificateRequestException(*this);
}

qelstd::QELBasicString<wchar_t> QELCertificateRequestException::GetInternalErrorDescription(int code) const {
    switch (code) {
    case InternalError:
        return L"An internal error.";
    case InvalidParameter:
        return L"Invalid parameter value.";
    case OutOfBounds:
        return L"Out of bounds.";
    case OutOfMemory:
        return L"Out of memory.";
    case Base64EncodeError:
        return L"Base64 encoding error.";
    case Base64DecodeError:
        return L"Base64 decoding error.";
    default:
        return L"Unspecified error";
    }
}

// Uses the constructor without a description, so code 106 always comes with "Base64 decoding
// error." beside the given message.
void QELCertificateRequestException::Throw(int code, qelstd::QELBasicString<wchar_t> message) {
    throw QELCertificateRequestException(code, message.c_str());
}

}  // namespace qelCertReqPKCS10
