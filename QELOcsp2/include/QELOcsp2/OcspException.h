#pragma once
// The exception of the OCSP library (and the base of the crypto library's OCSP exception): a code from 101 on, a
// message and the code's fixed description, stored when the exception is made.
#include "QELOcsp2/QELOcsp2Export.h"
#include "qelstd/QELException.h"

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspException : public qelstd::QELException {
public:
    OcspException(int errorNumber, const wchar_t* message);
    OcspException(const OcspException& other);
    OcspException& operator=(const OcspException& other);
    ~OcspException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    // The table text of `code` ("Unspecified error" outside the table).
    qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int code) const;

    [[noreturn]] static void Throw(int errorNumber, const wchar_t* message);

private:
    qelstd::QELBasicString<wchar_t> m_errorDescription;
};

}  // namespace QELOcsp2Lib
