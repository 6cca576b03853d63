#pragma once
// The exception of the single-CRL library: a code from 101 on and a message;
// the description is looked up from the code at every call.
#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "qelstd/QELException.h"

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlException : public qelstd::QELException {
public:
    CrlException(int errorNumber, const wchar_t* message);
    CrlException(const CrlException& other);
    CrlException& operator=(const CrlException& other);
    ~CrlException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    [[noreturn]] static void Throw(int errorNumber, const wchar_t* message);
};

}  // namespace QELGetOneCrlLib
