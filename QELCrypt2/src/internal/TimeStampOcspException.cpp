/*
 * An OCSP exception that also carries a pointer to a time-stamp attribute, so that a handler can
 * tell which attribute it concerns.
 */
#include "QELCrypt2/TimeStampOcspException.h"

namespace QELCrypt2Lib {

TimeStampOcspException::TimeStampOcspException(const TimeStampAttribute* attribute, int code, const wchar_t* message)
    : QELOcsp2Lib::OcspException(code, message), m_pAttribute(attribute) {}

TimeStampOcspException::TimeStampOcspException(const TimeStampOcspException& other) = default;

TimeStampOcspException& TimeStampOcspException::operator=(const TimeStampOcspException& other) {
    // A hand-written assignment does not assign its base by itself; without this call the OCSP
    // part would keep its old values.
    QELOcsp2Lib::OcspException::operator=(other);
    m_pAttribute = other.m_pAttribute;
    return *this;
}

TimeStampOcspException::~TimeStampOcspException() = default;

void TimeStampOcspException::Throw(const TimeStampAttribute* attribute, int code, const wchar_t* message) {
    throw TimeStampOcspException(attribute, code, message);
}

}  // namespace QELCrypt2Lib
