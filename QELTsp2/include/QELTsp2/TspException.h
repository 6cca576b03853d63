#pragma once
// The exception of the time-stamp library: a code from 101 on, a message
// and the code's fixed description, stored when the exception is made.
#include "QELTsp2/QELTsp2Export.h"
#include "qelstd/QELException.h"

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspException : public qelstd::QELException {
public:
    TspException(int errorNumber, const wchar_t* message);
    TspException(const TspException& other);
    TspException& operator=(const TspException& other);
    ~TspException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    // The table text of `code` ("Unspecified error" outside the table).
    qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int code) const;

    [[noreturn]] static void Throw(int errorNumber, const wchar_t* message);

private:
    qelstd::QELBasicString<wchar_t> m_errorDescription;
};

}  // namespace QELTsp2Lib
