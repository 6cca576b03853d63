#pragma once
/* Time helpers: ASN.1 time texts to time_t without the process's time zone,
 * date texts read after a simple pattern, reentrant broken-down time and
 * timeval subtraction. Conversions give -1 on failure. */
#include <sys/time.h>
#include <time.h>

#include "qel_common/qel_common_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* gmtime_r / localtime_r of *t into *out: 0, or -1 when the call fails. */
QEL_COMMON_EXPORT int SafeGMTime(const time_t* t, struct tm* out);
QEL_COMMON_EXPORT int SafeLocalTime(const time_t* t, struct tm* out);

/* GeneralizedTime "YYYYMMDDHHMMSSZ" (a fraction after a "." is dropped) or
 * UTCTime "YYMMDDHHMMSSZ" (YY below 50 is 20YY, else 19YY) as seconds since
 * 1970 UTC. Only exact calendar times from 1970 to 9999 are found. */
QEL_COMMON_EXPORT time_t QEL_Time_MakeGMTime(const char* text);

/* value read after pattern (same length) as UTC, or as local time. Pattern
 * letters: YYYY, YY, MM, MMC (month name Jan..Dec), DD, HH, MI, SS; each is
 * taken at its first occurrence. Without a year the latest occurrence of the
 * date that is not in the future. */
QEL_COMMON_EXPORT time_t QEL_Time_MakeGMTimeFmt(const char* value, const char* pattern);
QEL_COMMON_EXPORT time_t QEL_Time_MakeLocalTimeFmt(const char* value, const char* pattern);

/* *result = *x - *y (microseconds kept in 0..999999) for normalised inputs;
 * result may be null. Returns 1 when the difference is negative, else 0. */
QEL_COMMON_EXPORT int QEL_Time_TimevalSubtract(struct timeval* result, const struct timeval* x,
                                               const struct timeval* y);

#ifdef __cplusplus
}
#endif
