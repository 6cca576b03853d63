/*
 * Carries a failure of the time-stamp library as a number, a message and a description, which is
 * looked up in the shared code table once, at construction. Throw is the entry point the other
 * sources use to raise it.
 */
#include "QELTsp2/TspException.h"

#include "QELValidationCommon/CodeTables.h"

namespace QELTsp2Lib {

TspException::TspException(int errorNumber, const wchar_t* message)
    : qelstd::QELException(errorNumber, message), m_errorDescription(GetInternalErrorDescription(errorNumber)) {}

TspException::TspException(const TspException& other) = default;

TspException& TspException::operator=(const TspException& other) {
    if (this != &other) {
        qelstd::QELException::Copy(other);
        m_errorDescription = other.m_errorDescription;
    }
    return *this;
}

TspException::~TspException() = default;

qelstd::QELBasicString<wchar_t> TspException::GetErrorDescription() const {
    return m_errorDescription;
}

// The caller owns the new object. Copying as TspException keeps the description, which the base
// class does not hold.
qelstd::QELException* TspException::Clone() const {
    return new TspException(*this);
}

void TspException::ReThrow() const {
    // Throws a copy, so unlike a bare `throw;` it also works outside a handler.
    throw TspException(*this);
}

qelstd::QELBasicString<wchar_t> TspException::GetInternalErrorDescription(int code) const {
    return QELValidationPrivat::DescribeCode(QELValidationPrivat::CodeTable::Tsp, code);
}

void TspException::Throw(int errorNumber, const wchar_t* message) {
    throw TspException(errorNumber, message);
}

}  // namespace QELTsp2Lib
