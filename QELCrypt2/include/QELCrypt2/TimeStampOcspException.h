#pragma once
// An OCSP-library exception tied to the time-stamp attribute whose check
// failed (the signed-data classes throw it). It keeps the OCSP exception's
// Clone and ReThrow, so a copy made through the base is a plain
// QELOcsp2Lib::OcspException; only QELExceptionWrapper keeps the class
// across an exception store. Handlers that must tell it apart from an
// OcspException catch it first.
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELOcsp2/OcspException.h"

namespace QELCrypt2Lib {

class TimeStampAttribute;

class QELCRYPT2_EXPORT TimeStampOcspException : public QELOcsp2Lib::OcspException {
public:
    // `attribute` is held, not owned (may be null).
    TimeStampOcspException(const TimeStampAttribute* attribute, int code, const wchar_t* message);
    TimeStampOcspException(const TimeStampOcspException& other);
    TimeStampOcspException& operator=(const TimeStampOcspException& other);
    ~TimeStampOcspException() override;

    const TimeStampAttribute* GetAttribute() const { return m_pAttribute; }

    [[noreturn]] static void Throw(const TimeStampAttribute* attribute, int code, const wchar_t* message);

private:
    const TimeStampAttribute* m_pAttribute;
};

}  // namespace QELCrypt2Lib
