/*
 * Reads timestamps from text into time_t, with -1 for failure. QEL_Time_MakeGMTime brings UTC text
 * to 15 characters ending in Z, and canonical_to_time checks each field and counts the seconds
 * itself, without mktime or the local zone. The pattern readers first find each field by the
 * position of its letters; the UTC one then rebuilds text for that same path, while the local one
 * fills a struct tm for mktime. Without a year in the pattern, both try the current year and step
 * back one if the result lies in the future.
 */
#include "qel_common/qel_time.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int SafeGMTime(const time_t* t, struct tm* out) {
    if (!t || !out)
        return -1;
    return gmtime_r(t, out) ? 0 : -1;
}

int SafeLocalTime(const time_t* t, struct tm* out) {
    if (!t || !out)
        return -1;
    return localtime_r(t, out) ? 0 : -1;
}

/* Two decimal digits at s, or -1 when either is not a digit. */
static int two_digits(const char* s) {
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
        return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

/* Days from 1970-01-01 to a proleptic Gregorian date (month 1-12), counted
 * in 400-year eras of 146097 days with the year starting in March, so that
 * the leap day is the last day of its year. */
static int64_t days_from_civil(int64_t year, int month, int day) {
    /* January and February count as the last months of the year before, so 1970-01-01 is worked
       out in year 1969. */
    year -= month <= 2;
    const int64_t era = year / 400; /* years from 1970 on: never negative */
    const int64_t yearOfEra = year - era * 400;
    /* With months numbered from March as 0, (153 * m + 2) / 5 is the number of days before month
       m: 0 for March, 31 for April, 61 for May. */
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    /* 719468 is the day number of 1970-01-01 counted from 0000-03-01: 4 eras make 584388 days and
       dayOfEra is 135080, so that date gives 0. */
    return era * 146097 + dayOfEra - 719468;
}

static int is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* The time whose UTC form written as "%04d%02d%02d%02d%02d%02dZ" is exactly
 * the 15 characters of target, or -1: every field in its calendar range
 * (no second 60: gmtime never writes one), years 1970 to 9999. */
static time_t canonical_to_time(const char* target) {
    const int century = two_digits(target);
    const int yearInCentury = two_digits(target + 2);
    const int month = two_digits(target + 4);
    const int day = two_digits(target + 6);
    const int hour = two_digits(target + 8);
    const int minute = two_digits(target + 10);
    const int second = two_digits(target + 12);
    if (century < 0 || yearInCentury < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        target[14] != 'Z')
        return -1;
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = century * 100 + yearInCentury;
    /* Must come before the table lookup, which needs a month from 1 to 12. With no year before
       1970 a valid result is never negative, so -1 can only mean failure. */
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return -1;
    if (day > kMonthDays[month - 1] + (month == 2 && is_leap_year(year)))
        return -1;
    const int64_t days = days_from_civil(year, month, day);
    return (time_t)(days * 86400 + hour * 3600 + minute * 60 + second);
}

time_t QEL_Time_MakeGMTime(const char* text) {
    if (!text)
        return -1;
    size_t length = strnlen(text, 50);
    if (length >= 50)
        return -1;
    char copy[52];
    memcpy(copy, text, length + 1);
    /* A fraction is cut off and replaced by Z: "20240229123456.789Z" becomes "20240229123456Z",
       which has 15 characters. What follows the dot is not looked at. */
    char* dot = strchr(copy, '.');
    if (dot) {
        dot[0] = 'Z';
        dot[1] = '\0';
        length = (size_t)(dot - copy) + 1;
    }

    char target[16];
    if (length == 15) {
        memcpy(target, copy, 16);
    } else if (length == 13) {
        /* Years 00 to 49 become 20xx and the others 19xx, so "49" is 2049, while "50" is 1950 and
           canonical_to_time refuses it. A non-digit picks "19" and fails there too. */
        int twenty = copy[0] >= '0' && copy[0] <= '9' && copy[1] >= '0' && copy[1] <= '9' &&
                     (copy[0] - '0') * 10 + (copy[1] - '0') < 50;
        memcpy(target, twenty ? "20" : "19", 2);
        memcpy(target + 2, copy, 14);
    } else {
        return -1;
    }
    return canonical_to_time(target);
}

/* ---- pattern readers ---- */

static const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static int ascii_lower(int c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* Index 0..11 of the month name in the first three characters, or -1. */
static int month_index(const char* s) {
    for (int i = 0; i < 12; ++i) {
        int k = 0;
        while (k < 3 && ascii_lower((unsigned char)s[k]) == ascii_lower((unsigned char)kMonthNames[i][k]))
            ++k;
        if (k == 3)
            return i;
    }
    return -1;
}

/* Where each pattern letter's field starts in the value (null when the
 * pattern lacks it). */
typedef struct {
    const char* year4;
    const char* year2;
    const char* monthName;
    const char* month;
    const char* day;
    const char* hour;
    const char* minute;
    const char* second;
} Fields;

/* The offset of the letters in the pattern is used unchanged in the value, so both must have the
   same length, which find_fields checks first. */
static const char* field(const char* value, const char* pattern, const char* letters) {
    const char* at = strstr(pattern, letters);
    return at ? value + (at - pattern) : NULL;
}

static int find_fields(const char* value, const char* pattern, Fields* f) {
    if (!value || !pattern || strlen(value) != strlen(pattern))
        return -1;
    f->year4 = field(value, pattern, "YYYY");
    /* YY also matches inside YYYY, and MM inside MMC, so readers must test year4 before year2 and
       monthName before month. */
    f->year2 = field(value, pattern, "YY");
    f->monthName = field(value, pattern, "MMC");
    f->month = field(value, pattern, "MM");
    f->day = field(value, pattern, "DD");
    f->hour = field(value, pattern, "HH");
    f->minute = field(value, pattern, "MI");
    f->second = field(value, pattern, "SS");
    return 0;
}

static char* put2(char* out, const char* from, const char* absent) {
    memcpy(out, from ? from : absent, 2);
    return out + 2;
}

/* Canonical text after the year: MMDDHHMMSSZ and a zero. -1 for a month name
 * that is not one. */
static int assemble_rest(const Fields* f, char* out) {
    if (f->monthName) {
        int m = month_index(f->monthName);
        if (m < 0)
            return -1;
        out[0] = (char)('0' + (m + 1) / 10);
        out[1] = (char)('0' + (m + 1) % 10);
        out += 2;
    } else {
        out = put2(out, f->month, "01");
    }
    out = put2(out, f->day, "01");
    out = put2(out, f->hour, "00");
    out = put2(out, f->minute, "00");
    out = put2(out, f->second, "00");
    out[0] = 'Z';
    out[1] = '\0';
    return 0;
}

time_t QEL_Time_MakeGMTimeFmt(const char* value, const char* pattern) {
    Fields f;
    if (find_fields(value, pattern, &f) < 0)
        return -1;
    char text[24];
    if (f.year4 || f.year2) {
        size_t yearLength = f.year4 ? 4 : 2;
        memcpy(text, f.year4 ? f.year4 : f.year2, yearLength);
        if (assemble_rest(&f, text + yearLength) < 0)
            return -1;
        /* A two-digit year makes a 13-character text, so QEL_Time_MakeGMTime chooses the century;
           it also checks the digits copied here unread. */
        return QEL_Time_MakeGMTime(text);
    }

    if (assemble_rest(&f, text + 4) < 0)
        return -1;
    time_t now = time(NULL);
    struct tm tm;
    if (!gmtime_r(&now, &tm))
        return -1;
    int year = tm.tm_year + 1900;
    char digits[16];
    snprintf(digits, sizeof digits, "%04d", year % 10000);
    memcpy(text, digits, 4);
    time_t thisYear = QEL_Time_MakeGMTime(text);
    /* Read in January, "Dec 31" would still lie ahead in the current year, so it is taken from the
       year before. */
    if (thisYear <= now)
        return thisYear;
    snprintf(digits, sizeof digits, "%04d", (year - 1) % 10000);
    memcpy(text, digits, 4);
    return QEL_Time_MakeGMTime(text);
}

static int read_number(const char* from, size_t length) {
    char digits[8];
    /* A field can run straight into the next one, so it is cut out for atoi: "0229" with length 2
       gives 2. The length must stay below 8. */
    memcpy(digits, from, length);
    digits[length] = '\0';
    return atoi(digits);
}

time_t QEL_Time_MakeLocalTimeFmt(const char* value, const char* pattern) {
    Fields f;
    if (find_fields(value, pattern, &f) < 0)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (f.year4) {
        tm.tm_year = read_number(f.year4, 4) - 1900;
    } else if (f.year2) {
        int yy = read_number(f.year2, 2);
        /* tm_year counts from 1900: 69 becomes 169 for 2069, and 70 stays 70 for 1970. The UTC
           reader splits at 50 instead. */
        tm.tm_year = yy <= 69 ? yy + 100 : yy;
    }
    if (f.monthName) {
        int m = month_index(f.monthName);
        tm.tm_mon = m < 0 ? 0 : m;
    } else if (f.month) {
        tm.tm_mon = read_number(f.month, 2) - 1;
    }
    tm.tm_mday = f.day ? read_number(f.day, 2) : 1;
    tm.tm_hour = f.hour ? read_number(f.hour, 2) : 0;
    tm.tm_min = f.minute ? read_number(f.minute, 2) : 0;
    tm.tm_sec = f.second ? read_number(f.second, 2) : 0;
    /* A negative value makes mktime work out whether daylight saving time applies on that date. */
    tm.tm_isdst = -1;
    if (f.year4 || f.year2)
        return mktime(&tm);

    time_t now = time(NULL);
    struct tm local;
    if (!localtime_r(&now, &local))
        return -1;
    /* mktime rewrites the struct it is given, so each try starts from a fresh copy of tm. */
    struct tm trial = tm;
    trial.tm_year = local.tm_year;
    time_t thisYear = mktime(&trial);
    if (thisYear <= now)
        return thisYear;
    trial = tm;
    trial.tm_year = local.tm_year - 1;
    return mktime(&trial);
}

int QEL_Time_TimevalSubtract(struct timeval* result, const struct timeval* x, const struct timeval* y) {
    time_t ySeconds = y->tv_sec;
    suseconds_t yMicro = y->tv_usec;
    /* Borrows whole seconds so that the microseconds do not go negative. For 1.2 s minus 0.9 s,
       carry is 1, ySeconds becomes 1 and yMicro -100000, which leaves 0 s and 300000 us. */
    if (x->tv_usec < yMicro) {
        suseconds_t carry = (yMicro - x->tv_usec) / 1000000 + 1;
        ySeconds += carry;
        yMicro -= 1000000 * carry;
    }
    if (result) {
        result->tv_sec = x->tv_sec - ySeconds;
        result->tv_usec = x->tv_usec - yMicro;
    }
    /* A negative difference is told by the return value 1: 0.2 s minus 0.9 s is stored as -1 s and
       300000 us. */
    return x->tv_sec < ySeconds ? 1 : 0;
}
