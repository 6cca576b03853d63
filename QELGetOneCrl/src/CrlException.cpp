/*
 * Carries a code and message as a qelstd::QELException, and lets code that holds only that base
 * copy or rethrow the failure with its CrlException type intact.
 */
#include "QELGetOneCrl/CrlException.h"

#include "QELValidationCommon/CodeTables.h"

namespace QELGetOneCrlLib {

CrlException::CrlException(int errorNumber, const wchar_t* message) : qelstd::QELException(errorNumber, message) {}

CrlException::CrlException(const CrlException& other) = default;

CrlException& CrlException::operator=(const CrlException& other) {
    qelstd::QELException::Copy(other);
    return *this;
}

CrlException::~CrlException() = default;

qelstd::QELBasicString<wchar_t> CrlException::GetErrorDescription() const {
    return QELValidationPrivat::DescribeCode(QELValidationPrivat::CodeTable::Crl, GetErrorNumber());
}

qelstd::QELException* CrlException::Clone() const {
    return new CrlException(*this);
}

// Throws from inside the class because `throw e` on a base reference would slice the object to the
// base.
void CrlException::ReThrow() const {
    throw CrlException(*this);
}

void CrlException::Throw(int errorNumber, const wchar_t* message) {
    throw CrlException(errorNumber, message);
}

}  // namespace QELGetOneCrlLib
