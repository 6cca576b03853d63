/*
 * Supplies the revision text that a build may define, and the date and time at which the file was
 * compiled.
 */
#include "QELValidationCommon/Frame.h"

#ifndef QEL_VALIDATION_REVISION
#define QEL_VALIDATION_REVISION "000000000000 1970-01-01T00:00:00+00:00 (unknown)"
#endif

namespace QELValidationPrivat {

const char* BuildRevision() {
    return QEL_VALIDATION_REVISION;
}
const char* BuildDate() {
    return __DATE__;
}
const char* BuildTime() {
    return __TIME__;
}

}  // namespace QELValidationPrivat
