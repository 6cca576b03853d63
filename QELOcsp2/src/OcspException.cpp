/*
 * An exception whose description is looked up once, at construction, and then travels with each
 * copy that Clone, ReThrow or assignment makes.
 */
#include "QELOcsp2/OcspException.h"

#include "QELValidationCommon/CodeTables.h"

namespace QELOcsp2Lib {

// The lookup may run in the initializer list because it reads no member.
OcspException::OcspException(int errorNumber, const wchar_t* message)
    : qelstd::QELException(errorNumber, message), m_errorDescription(GetInternalErrorDescription(errorNumber)) {}

OcspException::OcspException(const OcspException& other) = default;

OcspException& OcspException::operator=(const OcspException& other) {
    if (this != &other) {
        // Copy takes over the base part; the description belongs to this class and is assigned
        // separately.
        qelstd::QELException::Copy(other);
        m_errorDescription = other.m_errorDescription;
    }
    return *this;
}

OcspException::~OcspException() = default;

qelstd::QELBasicString<wchar_t> OcspException::GetErrorDescription() const {
    return m_errorDescription;
}

qelstd::QELException* OcspException::Clone() const {
    // The caller owns the new object.
    return new OcspException(*this);
}

void OcspException::ReThrow() const {
    // Throws a copy as OcspException, so a call through a base reference does not slice it.
    throw OcspException(*this);
}

qelstd::QELBasicString<wchar_t> OcspException::GetInternalErrorDescription(int code) const {
    return QELValidationPrivat::DescribeCode(QELValidationPrivat::CodeTable::Ocsp, code);
}

void OcspException::Throw(int errorNumber, const wchar_t* message) {
    throw OcspException(errorNumber, message);
}

}  // namespace QELOcsp2Lib
