/* The call tracer: per-thread record lists, dumps, extensions and the signal
 * hook.
 *
 * Locking: MAIN_MUTEX guards IBT_ROOT, the ring of thread states and the
 * extension list; each thread state and each extension has its own mutex.
 * Lock order is MAIN_MUTEX, then a state's mutex, then an extension's mutex;
 * MAIN_MUTEX is released as soon as the state (or the extension) is locked.
 *
 * The signal handler never waits for a lock: a fault inside the tracer (or
 * inside malloc) would leave a lock held by the faulting thread itself. It
 * tries the locks a bounded number of times and skips the dump when they
 * stay busy, and it neither allocates nor calls stdio or syslog(): the dump
 * is formatted into a stack buffer and written with write(2). */
#define _GNU_SOURCE
#include "qel_bt/qel_bt.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "qel_common/qel_codec.h"
#include "qel_common/qel_dstr.h"
#include "qel_common/qel_time.h"

/* ------------------------------------------------------------------------ */
/* Data model                                                               */

typedef struct QEL_BT_EXTENSION {
    int key;
    const char* name; /* the caller's text, not copied */
    QEL_BT_EXT_PROVIDER provider;
    QEL_BT_EXT_RELEASE release;
    struct QEL_BT_EXTENSION* next;
    pthread_mutex_t* mutex;
} QEL_BT_EXTENSION;

/* One traced thread, or all threads together in shared mode. Apart from the ring links, which
   belong to MAIN_MUTEX, the fields that change are used under the state's own mutex. The texts are
   heap copies owned by the state, so bt_free_state can free them without regard to the root's
   copies. */
typedef struct QEL_BT_THREAD {
    pthread_t thread; /* 0 in shared mode */
    /* Taken from the root's next_id, so it starts at 0 for the first state; it appears in the dump
       header and ends the dump file name, which keeps the files of different threads apart. */
    uint64_t id;
    char* indent;
    char* dump_dir;
    char* prefix;
    /* First and last are both null for an empty list; bt_add and bt_cut must change them together. */
    QEL_BT_RECORD* first;
    QEL_BT_RECORD* last;
    /* Consulted by qel_bt_leave for mode 0 alone; mode 1 ignores it and mode -1 keeps the scope
       anyway. */
    int keep;
    /* Set by bt_add_error_line and cleared by qel_bt_errclear. While it is set, closing a scope
       appends a leave record instead of dropping the scope, so the path to the error survives the
       unwinding. */
    int error;
    int retcode;
    /* Line number waiting for the next message record; bt_add_msg moves it into the record and
       resets it to 0, which the dump takes as "no line". */
    int pending_line;
    struct timeval start_wall;
    struct timeval start_cpu;
    char* logmsg;
    /* Links of a circular ring: a lone state points to itself, so inserting and unlinking need no
       null tests. */
    struct QEL_BT_THREAD* prev;
    struct QEL_BT_THREAD* next;
    pthread_mutex_t* mutex;
} QEL_BT_THREAD;

/* The data shared by all states. It exists from the first qel_bt_init until the owner's cleanup;
   its texts are the templates from which each new state gets its own copies. */
typedef struct QEL_BT_ROOT {
    /* Key of the thread that created the tracer. In shared mode the key is 0 for every thread, so
       there any thread passes the owner test and can end the whole tracer. */
    pthread_t owner;
    uint64_t next_id;
    /* The entry point into the ring, moved by bt_find to the state it found last; null when the
       ring is empty. */
    QEL_BT_THREAD* current;
    char* indent;
    char* dump_dir;
    char* prefix;
    QEL_BT_EXTENSION* extensions;
} QEL_BT_ROOT;

static pthread_mutex_t MAIN_MUTEX = PTHREAD_MUTEX_INITIALIZER;
/* Read without the lock only for the dormant test; written under MAIN_MUTEX. */
static QEL_BT_ROOT* _Atomic IBT_ROOT = NULL;
/* 1: one state per thread; 0: one state shared by all threads. */
static int DISABLE_THREADS = 0;
/* Offset of local time from UTC, refreshed whenever local time is read in
 * normal context, so that the signal handler can name its dump file without
 * the time-zone code (which takes a lock). */
static _Atomic long g_gmtoff = 0;

const char g_cQEL_Common_QEL_bt_Version[] = "lib_qel_bt verze 02.00 (Jun  2 2021 16:40:22)";

static const char ERROR_LINE[] = "========================== ERROR ==========================";
static const char EILSEQ_TEXT[] = "EILSEQ in printf(), check your locale settings";
static const char UNREGISTERED[] = "unregistered extension";
static const char NO_EXT_TEXT[] = "can't retrieve an error";
static const char USER_DEFINED[] = "*user_defined*";

/* ------------------------------------------------------------------------ */
/* Small helpers                                                            */

static void* bt_calloc(size_t size) {
    /* Zeroed memory is relied on throughout: new records, states and the root start with null
       pointers, cleared flags and counters at 0. Running out of memory ends the process, so
       callers don't test the result. */
    void* p = calloc(1, size);
    if (!p)
        abort();
    return p;
}

/* Null in gives null out, which lets optional texts such as a null log message pass through; a
   failed allocation aborts, so null never means that memory ran out. */
static char* bt_strdup(const char* text) {
    if (!text)
        return NULL;
    char* copy = strdup(text);
    if (!copy)
        abort();
    return copy;
}

/* vasprintf with the tracer's failure rules; a null format gives null. */
static char* bt_vformat(const char* format, va_list ap) {
    if (!format)
        return NULL;
    char* text = NULL;
    /* Cleared first so that the EILSEQ test below sees the outcome of this call and not a value
       left by an earlier one. A text that can't be converted in the current locale is replaced by
       a fixed notice, so the message still leaves a record; other failures abort. */
    errno = 0;
    if (vasprintf(&text, format, ap) < 0) {
        if (errno == EILSEQ)
            return bt_strdup(EILSEQ_TEXT);
        abort();
    }
    return text;
}

/* User plus system CPU time of the process. */
static void bt_cpu_now(struct timeval* out) {
    struct rusage ru;
    /* Should getrusage fail, the time is then 0 rather than stack garbage. */
    memset(&ru, 0, sizeof ru);
    getrusage(RUSAGE_SELF, &ru);
    out->tv_sec = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec;
    out->tv_usec = ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    /* Each part is below one second, so the sum is below two and one carry is enough: 0.700000 s
       user plus 0.600000 s system gives 1300000 microseconds, stored as 1 s and 300000. */
    if (out->tv_usec >= 1000000) {
        out->tv_sec += 1;
        out->tv_usec -= 1000000;
    }
}

/* The key under which the calling thread's state is filed. Despite the variable's name, non-zero
   selects one state per thread; 0 maps all threads to the same key and so to the same state. The
   mode can't change while the tracer is live, so the keys stored in the ring stay comparable. */
static pthread_t bt_key(void) {
    return DISABLE_THREADS ? pthread_self() : (pthread_t)0;
}

/* The state of key in the ring (under MAIN_MUTEX), or null. */
static QEL_BT_THREAD* bt_find(QEL_BT_ROOT* root, pthread_t key) {
    QEL_BT_THREAD* current = root->current;
    if (!current)
        return NULL;
    /* The state found last is tested first, so a thread that makes many calls in a row doesn't
       walk the ring. */
    if (pthread_equal(current->thread, key))
        return current;
    for (QEL_BT_THREAD* st = current->next; st != current; st = st->next) {
        if (pthread_equal(st->thread, key)) {
            /* Changes the root even though this is a lookup, which is why MAIN_MUTEX must be held
               by the caller. */
            root->current = st;
            return st;
        }
    }
    return NULL;
}

/* Finds and locks the calling thread's state. With keep_main, MAIN_MUTEX
 * stays locked for the caller (when a state is returned). */
static QEL_BT_THREAD* bt_lock_state_ex(int keep_main) {
    if (!atomic_load_explicit(&IBT_ROOT, memory_order_relaxed))
        return NULL; /* dormant: one test and nothing else */
    /* The root is read again under the lock, because cleanup may have reset it since the test
       above. Whenever null is returned, MAIN_MUTEX is free, with keep_main too, so callers just
       return. */
    pthread_mutex_lock(&MAIN_MUTEX);
    QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
    QEL_BT_THREAD* st = root ? bt_find(root, bt_key()) : NULL;
    if (!st) {
        pthread_mutex_unlock(&MAIN_MUTEX);
        return NULL;
    }
    /* Taken while MAIN_MUTEX is still held. Were MAIN_MUTEX released first, a cleanup could unlink
       and free the state between the lookup and this lock. */
    pthread_mutex_lock(st->mutex);
    if (!keep_main)
        pthread_mutex_unlock(&MAIN_MUTEX);
    return st;
}

/* The usual way into the tracer: the caller gets its state locked and must release it with
   bt_unlock on every path, or hand it to a function that does. */
static QEL_BT_THREAD* bt_lock_state(void) {
    return bt_lock_state_ex(0);
}

static void bt_unlock(QEL_BT_THREAD* st) {
    pthread_mutex_unlock(st->mutex);
}

/* ------------------------------------------------------------------------ */
/* Records                                                                  */

static QEL_BT_RECORD* bt_add(QEL_BT_THREAD* st, uint32_t type) {
    /* Appends a stamped record at the end of the list. The caller holds the state's mutex and
       fills in the texts, which the record then owns; the remaining fields stay zero from the
       allocation. */
    QEL_BT_RECORD* r = bt_calloc(sizeof *r);
    gettimeofday(&r->wall_time, NULL);
    bt_cpu_now(&r->cpu_time);
    r->type = type;
    r->magic = QEL_BT_MAGIC;
    r->prev = st->last;
    if (st->last)
        st->last->next = r;
    else
        st->first = r;
    st->last = r;
    return r;
}

/* A message record owning text; it takes the pending line. */
static void bt_add_msg(QEL_BT_THREAD* st, char* text) {
    /* The text must come from the heap, since bt_free_record frees it later; it may be null, which
       the dump shows as "(*NULL*)". */
    QEL_BT_RECORD* r = bt_add(st, QEL_BT_TYPE_MSG);
    r->text = text;
    r->line = (uint32_t)st->pending_line;
    st->pending_line = 0;
}

/* The error line: leaves the pending line for the message that follows. */
static void bt_add_error_line(QEL_BT_THREAD* st) {
    QEL_BT_RECORD* r = bt_add(st, QEL_BT_TYPE_MSG);
    r->text = bt_strdup(ERROR_LINE);
    st->error = 1;
}

static void bt_free_record(QEL_BT_RECORD* r) {
    free(r->file);
    free(r->function);
    free(r->text);
    r->magic = 0;
    free(r);
}

/* Frees r and every record after it; r's predecessor becomes the last. */
static void bt_cut(QEL_BT_THREAD* st, QEL_BT_RECORD* r) {
    /* The list is repaired before anything is freed. r must belong to this state's list and must
       not be null, as its prev is read at once; callers therefore test for an empty list or a
       missing successor first. */
    QEL_BT_RECORD* prev = r->prev;
    if (prev)
        prev->next = NULL;
    else
        st->first = NULL;
    st->last = prev;
    while (r) {
        QEL_BT_RECORD* next = r->next;
        bt_free_record(r);
        r = next;
    }
}

/* Call only for a state already taken out of the ring, with its mutex unlocked and no other thread
   able to reach it, since the mutex itself is destroyed here. */
static void bt_free_state(QEL_BT_THREAD* st) {
    if (st->first)
        bt_cut(st, st->first);
    free(st->logmsg);
    free(st->indent);
    free(st->dump_dir);
    free(st->prefix);
    my_mutex_destroy(st->mutex);
    free(st);
}

/* ------------------------------------------------------------------------ */
/* Text building that is safe inside a signal handler (no allocation, no
 * locale, no stdio).                                                       */

typedef struct {
    /* Caller's storage, often on the stack. cap counts the closing zero byte and len doesn't;
       overflow, once set, stays set, so one test after a series of appends tells whether all of it
       fitted. */
    char* p;
    size_t cap;
    size_t len;
    int overflow;
} bt_buf;

static void bb_init(bt_buf* b, char* storage, size_t cap) {
    b->p = storage;
    b->cap = cap;
    b->len = 0;
    b->overflow = 0;
    if (cap)
        storage[0] = '\0';
}

static void bb_putn(bt_buf* b, const char* s, size_t n) {
    /* Text that doesn't fit is cut and flagged, and the buffer stays terminated. With cap 8 and
       len 5, adding 4 bytes needs 10, so n becomes 8 - 5 - 1 = 2 and len ends at 7. */
    if (b->len + n + 1 > b->cap) {
        b->overflow = 1;
        n = b->cap > b->len + 1 ? b->cap - b->len - 1 : 0;
    }
    memcpy(b->p + b->len, s, n);
    b->len += n;
    b->p[b->len] = '\0';
}

static void bb_puts(bt_buf* b, const char* s) {
    if (!s)
        s = "(null)";
    bb_putn(b, s, strlen(s));
}

/* Decimal, zero-padded to width digits. */
static void bb_putint(bt_buf* b, long long v, int width) {
    char digits[24];
    int n = 0;
    /* Negating in unsigned arithmetic also works for the smallest long long, whose positive
       counterpart doesn't fit the signed type. */
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && n < (int)sizeof digits);
    /* The sign isn't counted in the width: 7 with width 3 gives 007 and -5 gives -005. Digits are
       collected from the lowest up and therefore written out in reverse. */
    while (n < width && n < (int)sizeof digits)
        digits[n++] = '0';
    if (v < 0)
        bb_putn(b, "-", 1);
    while (n > 0)
        bb_putn(b, &digits[--n], 1);
}

static void bb_putuint(bt_buf* b, unsigned long long u) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n > 0)
        bb_putn(b, &digits[--n], 1);
}

/* One elapsed time: s.mmm, m:s.mmm or h:m:s.mmm. */
static void bb_put_elapsed(bt_buf* b, const struct timeval* d) {
    long long s = (long long)d->tv_sec;
    int ms = (int)(d->tv_usec / 1000);
    if (s < 60) {
        bb_putint(b, s, 0);
    } else if (s < 3600) {
        bb_putint(b, s / 60, 0);
        bb_putn(b, ":", 1);
        bb_putint(b, s % 60, 0);
    } else {
        bb_putint(b, s / 3600, 0);
        bb_putn(b, ":", 1);
        bb_putint(b, (s / 60) % 60, 0);
        bb_putn(b, ":", 1);
        bb_putint(b, s % 60, 0);
    }
    bb_putn(b, ".", 1);
    bb_putint(b, ms, 3);
}

/* The times text of a record: [wall/cpu] since the state's start. */
static size_t bt_times_text(char* out, size_t cap, const QEL_BT_THREAD* st, const QEL_BT_RECORD* r) {
    struct timeval dw, dc;
    QEL_Time_TimevalSubtract(&dw, &r->wall_time, &st->start_wall);
    QEL_Time_TimevalSubtract(&dc, &r->cpu_time, &st->start_cpu);
    bt_buf b;
    bb_init(&b, out, cap);
    bb_putn(&b, "[", 1);
    bb_put_elapsed(&b, &dw);
    bb_putn(&b, "/", 1);
    bb_put_elapsed(&b, &dc);
    bb_putn(&b, "]", 1);
    /* The length is returned so that bt_write_record can indent continuation lines by the same
       width. */
    return b.len;
}

/* UTC broken-down time by arithmetic only (days to civil date). */
static void bt_civil_time(long long t, struct tm* out) {
    long long days = t / 86400;
    long long secs = t % 86400;
    /* Division truncates towards zero, so a time before 1970 leaves a negative remainder: t = -1
       gives days 0 and secs -1, corrected to day -1 and 86399 seconds, which is 23:59:59. */
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    memset(out, 0, sizeof *out);
    out->tm_hour = (int)(secs / 3600);
    out->tm_min = (int)(secs / 60 % 60);
    out->tm_sec = (int)(secs % 60);
    /* Counts days from 1 March of year 0, so that a leap day falls at the end of the counted year,
       and works in 400-year eras of 146097 days. Day 0 gives z = 719468, era 4, doe 135080, yoe
       369 and doy 306; then mp = 10, d = 1 and m = 1. */
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    /* January and February belong to the following calendar year, since the counted year begins in
       March. For day 0, y is 1969 and m is 1, so the year becomes 1970 and tm_year 70. */
    out->tm_year = (int)(y + (m <= 2) - 1900);
    out->tm_mon = (int)(m - 1);
    out->tm_mday = (int)d;
}

/* ------------------------------------------------------------------------ */
/* Dump text                                                                */

/* Output of a dump: a growable string, or a file descriptor through a
 * fixed buffer (signal handler). */
typedef struct {
    /* Selects the kind of output: when it is set, fd, failed and buf are not used; when it is
       null, the bytes go through buf to fd. Zero the struct before use, because sink_put relies on
       a null here and on used being 0. */
    QEL_DSTR* dstr;
    int fd;
    int failed;
    size_t used;
    char buf[1024];
} bt_sink;

/* Handles partial writes and interrupted calls. After a real error failed stays set and later data
   is discarded, but used still returns to 0, so that sink_put always finds room and its loop ends. */
static void sink_flush(bt_sink* s) {
    size_t done = 0;
    while (done < s->used && !s->failed) {
        ssize_t n = write(s->fd, s->buf + done, s->used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            s->failed = 1;
        else
            done += (size_t)n;
    }
    s->used = 0;
}

static void sink_put(bt_sink* s, const char* p, size_t n) {
    if (s->dstr) {
        while (n > 0) {
            /* The string function is given a 32-bit count, so a longer text is handed over in
               pieces. */
            int32_t chunk = n > (size_t)INT32_MAX ? INT32_MAX : (int32_t)n;
            QEL_dstr_putnstr(s->dstr, p, chunk);
            p += chunk;
            n -= (size_t)chunk;
        }
        return;
    }
    while (n > 0) {
        if (s->used == sizeof s->buf)
            sink_flush(s);
        /* Text larger than the free space is split over flushes: with 1000 of the 1024 bytes used,
           100 more bytes go in as 24, a flush and then 76. The last part stays in the buffer until
           the caller calls sink_flush. */
        size_t room = sizeof s->buf - s->used;
        size_t chunk = n < room ? n : room;
        memcpy(s->buf + s->used, p, chunk);
        s->used += chunk;
        p += chunk;
        n -= chunk;
    }
}

static void sink_puts(bt_sink* s, const char* text) {
    if (!text)
        text = "(null)";
    sink_put(s, text, strlen(text));
}

static void sink_putint(bt_sink* s, long long v) {
    char tmp[32];
    bt_buf b;
    bb_init(&b, tmp, sizeof tmp);
    bb_putint(&b, v, 0);
    sink_put(s, tmp, b.len);
}

static void sink_putuint(bt_sink* s, unsigned long long v) {
    char tmp[32];
    bt_buf b;
    bb_init(&b, tmp, sizeof tmp);
    bb_putuint(&b, v);
    sink_put(s, tmp, b.len);
}

/* Writes nothing when times is 0 or negative. */
static void sink_indent(bt_sink* s, const QEL_BT_THREAD* st, long times) {
    size_t len = strlen(st->indent);
    for (long i = 0; i < times; ++i)
        sink_put(s, st->indent, len);
}

/* Writes one record and keeps the nesting depth for the next one: an enter record raises it after
   its own line, a leave record lowers it. All output goes through the sink, because this function
   serves both the normal dump and the signal handler and so must not allocate or use stdio. */
static void bt_write_record(bt_sink* s, const QEL_BT_THREAD* st, const QEL_BT_RECORD* r, long* depth) {
    char times[128];
    size_t tlen = bt_times_text(times, sizeof times, st, r);
    /* A leave line stands at the level of its enter line, one less than what lies between them:
       enter at depth 0, its messages at 1, its leave at 1 - 1 = 0. */
    sink_indent(s, st, r->type == QEL_BT_TYPE_LEAVE ? *depth - 1 : *depth);
    if (r->type == QEL_BT_TYPE_ENTER) {
        sink_put(s, "<", 1);
        sink_puts(s, r->function);
        sink_put(s, " @ ", 3);
        sink_puts(s, r->file);
        sink_put(s, ":", 1);
        sink_putint(s, (int)r->line);
        sink_put(s, " ", 1);
        sink_put(s, times, tlen);
        sink_put(s, ">\n", 2);
        ++*depth;
        return;
    }
    if (r->type == QEL_BT_TYPE_LEAVE) {
        sink_put(s, "</", 2);
        sink_puts(s, r->function);
        sink_put(s, " ", 1);
        sink_put(s, times, tlen);
        sink_put(s, ">\n", 2);
        --*depth;
        return;
    }
    sink_put(s, times, tlen);
    sink_put(s, " ", 1);
    /* 0 means that no line was saved for the message, so the L: part is left out. */
    if (r->line != 0) {
        sink_put(s, "L:", 2);
        sink_putint(s, (int)r->line);
        sink_put(s, " ", 1);
    }
    if (r->type == QEL_BT_TYPE_BIN) {
        sink_put(s, "(binary data)\n", 14);
        if (r->text)
            sink_puts(s, r->text);
    } else if (!r->text) {
        sink_put(s, "(*NULL*)", 8);
    } else {
        /* Continuation lines align under the text. */
        const char* p = r->text;
        for (;;) {
            const char* nl = strchr(p, '\n');
            if (!nl) {
                sink_puts(s, p);
                break;
            }
            sink_put(s, p, (size_t)(nl - p + 1));
            sink_indent(s, st, *depth);
            /* Runs tlen + 1 times, for the times text and the blank that follows it. */
            for (size_t i = 0; i <= tlen; ++i)
                sink_put(s, " ", 1);
            p = nl + 1;
        }
    }
    sink_put(s, "\n", 1);
}

/* The whole dump; extra (when given) is written as if it were the last
 * record. */
static void bt_write_dump(bt_sink* s, const QEL_BT_THREAD* st, const QEL_BT_RECORD* extra) {
    /* Reads the list without locking, so the caller must hold the state's mutex. The last line is
       written without a newline. */
    sink_put(s, "*** thread ", 11);
    sink_putuint(s, st->id);
    sink_put(s, " (TID=", 6);
    sink_putuint(s, (unsigned long)st->thread);
    sink_put(s, ")\n", 2);
    long depth = 0;
    for (const QEL_BT_RECORD* r = st->first; r; r = r->next)
        bt_write_record(s, st, r, &depth);
    if (extra)
        bt_write_record(s, st, extra, &depth);
    sink_put(s, "*** retcode is ", 15);
    sink_putint(s, st->retcode);
}

/* Gives a heap text for the caller to free; the state must be locked, and stays locked. */
static char* bt_dump_text(const QEL_BT_THREAD* st) {
    bt_sink s;
    memset(&s, 0, sizeof s);
    s.dstr = QEL_dstr_new();
    bt_write_dump(&s, st, NULL);
    return QEL_dstr_close(s.dstr);
}

/* ------------------------------------------------------------------------ */
/* Dump files                                                               */

#define BT_MAX_NAME 4096

/* Base name of a dump file: dir/prefix_YYYY-MM-DD_hh-mm-ss-mmm_id, or
 * dir/prefix_notime_id without a local time. 0, or -1 when too long. */
static int bt_base_name(char* out, size_t cap, const QEL_BT_THREAD* st, const struct tm* tm, int ms) {
    bt_buf b;
    bb_init(&b, out, cap);
    bb_puts(&b, st->dump_dir);
    bb_putn(&b, "/", 1);
    bb_puts(&b, st->prefix);
    if (tm) {
        bb_putn(&b, "_", 1);
        bb_putint(&b, tm->tm_year + 1900, 4);
        bb_putn(&b, "-", 1);
        bb_putint(&b, tm->tm_mon + 1, 2);
        bb_putn(&b, "-", 1);
        bb_putint(&b, tm->tm_mday, 2);
        bb_putn(&b, "_", 1);
        bb_putint(&b, tm->tm_hour, 2);
        bb_putn(&b, "-", 1);
        bb_putint(&b, tm->tm_min, 2);
        bb_putn(&b, "-", 1);
        bb_putint(&b, tm->tm_sec, 2);
        bb_putn(&b, "-", 1);
        bb_putint(&b, ms, 3);
        bb_putn(&b, "_", 1);
    } else {
        bb_putn(&b, "_notime_", 8);
    }
    bb_putuint(&b, st->id);
    /* A cut name could denote some other file, so overflow counts as failure here. With directory
       ./, prefix app, id 0 and no time, the result is .//app_notime_0. */
    return b.overflow ? -1 : 0;
}

/* Creates a new dump file from the base name in name (the name itself,
 * then name-01 to name-98). The file is created exclusively, never through
 * a symbolic link, with mode 0600, and must be a regular file of ours. On
 * success name holds the name used. Async-signal-safe. */
static int bt_create_file(char* name, size_t cap) {
    size_t base = strlen(name);
    uid_t me = geteuid();
    for (int attempt = 0; attempt < 99; ++attempt) {
        bt_buf b;
        /* Sets the buffer up by hand instead of with bb_init, which would wipe the base name; each
           attempt starts again at the end of that name, so suffixes replace one another. */
        b.p = name;
        b.cap = cap;
        b.len = base;
        b.overflow = 0;
        name[base] = '\0';
        if (attempt > 0) {
            bb_putn(&b, "-", 1);
            bb_putint(&b, attempt, 2);
            if (b.overflow)
                break;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        /* Any failure to open moves on to the next suffix, not just a name already taken. A
           directory that can't be written therefore ends in -1 after all attempts. */
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == me)
            return fd;
        close(fd);
    }
    name[base] = '\0';
    return -1;
}

/* Repeats after partial writes and interruptions; a return of 0 means that all n bytes were
   accepted. */
static int bt_write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Writes the locked state's dump to a new file; the state's mutex is
 * released before the file is written. Returns the file name or null. */
static char* bt_dump_to_file_unlock(QEL_BT_THREAD* st) {
    /* The caller passes in the lock and must not touch the state afterwards. Name and text are
       both built while the list can't change; the slower file work needs neither the state nor its
       lock. */
    struct timeval now;
    struct tm tm;
    gettimeofday(&now, NULL);
    time_t secs = now.tv_sec;
    int have_time = SafeLocalTime(&secs, &tm) == 0;
    if (have_time)
        atomic_store(&g_gmtoff, tm.tm_gmtoff);
    char name[BT_MAX_NAME];
    int named = bt_base_name(name, sizeof name, st, have_time ? &tm : NULL, (int)(now.tv_usec / 1000)) == 0;
    char* text = bt_dump_text(st);
    bt_unlock(st);

    int fd = named ? bt_create_file(name, sizeof name) : -1;
    if (fd < 0) {
        free(text);
        return NULL;
    }
    int ok = bt_write_all(fd, text, strlen(text)) == 0;
    free(text);
    /* The mode given to open() is reduced by the process umask; this sets it in full. */
    fchmod(fd, 0600);
    /* close() can report a write error that came late, so its result also decides whether the file
       name is returned. */
    if (close(fd) != 0)
        ok = 0;
    return ok ? bt_strdup(name) : NULL;
}

/* ------------------------------------------------------------------------ */
/* Misuse                                                                   */

__attribute__((noreturn, format(printf, 2, 3))) static void bt_misuse(QEL_BT_THREAD* st, const char* format, ...) {
    /* Entered with the state's mutex held. The text is recorded first, so the dump includes the
       complaint after its error line. The dump releases the mutex, so a handler registered for
       SIGABRT can lock the state when abort() raises that signal. */
    va_list ap;
    va_start(ap, format);
    char* text = bt_vformat(format, ap);
    va_end(ap);
    bt_add_error_line(st);
    bt_add_msg(st, text);
    char* name = bt_dump_to_file_unlock(st);
    syslog(LOG_ERR, "ERR nespravne pouziti knihovny qel_bt, LOG=%s", name ? name : "(null)");
    free(name);
    abort();
}

/* The handle must be a live record of the thread's list. */
static void bt_check_pointer(QEL_BT_THREAD* st, QEL_BT_RECORD* handle) {
    /* Compares addresses before reading anything through the handle, so a stale or foreign pointer
       isn't dereferenced. The search runs backwards because the scope being closed is normally
       near the end of the list. */
    QEL_BT_RECORD* r = st->last;
    while (r && r != handle)
        r = r->prev;
    if (!r)
        bt_misuse(st, "qel_bt_check_pointer(): unknown pointer");
    if (r->magic != QEL_BT_MAGIC)
        bt_misuse(st, "qel_bt_check_pointer(): bad magic number");
}

static void bt_check_parity(QEL_BT_THREAD* st, QEL_BT_RECORD* handle) {
    /* Starts at -1 so that the handle's own enter record brings the count to 0. Finished inner
       scopes add 1 and take away 1. An inner scope still open leaves 1, reported as one more
       enter; a scope closed twice, or a handle that isn't an enter record, leaves -1. */
    long n = -1;
    for (QEL_BT_RECORD* r = handle; r; r = r->next) {
        if (r->type == QEL_BT_TYPE_ENTER)
            ++n;
        else if (r->type == QEL_BT_TYPE_LEAVE)
            --n;
    }
    if (n != 0)
        bt_misuse(st, "qel_bt_check_parity(): enter/leave mismatch (%d more %s())", (int)(n > 0 ? n : -n),
                  n > 0 ? "enter" : "leave");
}

/* ------------------------------------------------------------------------ */
/* Version                                                                  */

const char* QEL_bt_Version(int* major, int* minor) {
    if (major)
        *major = 2;
    if (minor)
        *minor = 0;
    return g_cQEL_Common_QEL_bt_Version;
}

int QEL_bt_CheckVersion(const char* major, const char* minor, int abort_flag) {
    /* Compared as numbers, so "02" matches as well as "2"; a null text counts as a mismatch. */
    if (major && minor && atoi(major) == 2 && atoi(minor) == 0)
        return 0;
    fprintf(stderr, "%s: neshoda verze knihovny s hlavickovymi soubory knihovny (%s.%s).\n",
            g_cQEL_Common_QEL_bt_Version, major ? major : "(null)", minor ? minor : "(null)");
    if (abort_flag)
        abort();
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Life cycle                                                               */

void qel_bt_init(const char* dump_dir, const char* prefix, const char* indent, int keep) {
    /* Held until the new state is in the ring, so another thread can't find a root whose first
       state is still missing. */
    pthread_mutex_lock(&MAIN_MUTEX);
    pthread_t key = bt_key();
    QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
    /* The owner already has its state, so a repeated call changes nothing, not even the keep
       setting. In shared mode this catches each later call from any thread. */
    if (root && pthread_equal(root->owner, key)) {
        pthread_mutex_unlock(&MAIN_MUTEX);
        return;
    }
    if (!root) {
        root = bt_calloc(sizeof *root);
        root->owner = key;
        /* The settings are fixed by the call that creates the root; other threads that call later
           get copies of these, and their own directory, prefix and indent arguments are ignored. */
        root->indent = bt_strdup(indent ? indent : "  ");
        if (dump_dir) {
            root->dump_dir = bt_strdup(dump_dir);
        } else {
            const char* base = secure_getenv("QEL_DIR_BASE");
            if (base) {
                size_t n = strlen(base);
                /* The sizeof includes the closing zero byte, which the second memcpy copies along
                   with the suffix. */
                root->dump_dir = bt_calloc(n + sizeof "/log/debug");
                memcpy(root->dump_dir, base, n);
                memcpy(root->dump_dir + n, "/log/debug", sizeof "/log/debug");
            } else {
                root->dump_dir = bt_strdup("./");
            }
        }
        root->prefix = bt_strdup(prefix ? prefix : program_invocation_short_name);
        time_t now = time(NULL);
        struct tm tm;
        if (SafeLocalTime(&now, &tm) == 0)
            atomic_store(&g_gmtoff, tm.tm_gmtoff);
        atomic_store(&IBT_ROOT, root);
    } else if (bt_find(root, key)) {
        pthread_mutex_unlock(&MAIN_MUTEX);
        return;
    }

    QEL_BT_THREAD* st = bt_calloc(sizeof *st);
    st->thread = key;
    st->keep = keep;
    st->indent = bt_strdup(root->indent);
    st->dump_dir = bt_strdup(root->dump_dir);
    st->prefix = bt_strdup(root->prefix);
    /* The zero point for the times in dumps and for qel_bt_elapsed_time; each state has its own,
       so times of different threads aren't measured from the same moment. */
    gettimeofday(&st->start_wall, NULL);
    bt_cpu_now(&st->start_cpu);
    st->mutex = my_mutex_create();
    st->id = root->next_id++;
    QEL_BT_THREAD* cur = root->current;
    if (cur) {
        /* Inserts the state just before the current one. With A alone, adding B links A to B and B
           to A in both directions. */
        st->next = cur;
        st->prev = cur->prev;
        cur->prev->next = st;
        cur->prev = st;
    } else {
        st->next = st->prev = st;
    }
    root->current = st;
    pthread_mutex_unlock(&MAIN_MUTEX);
}

/* Takes st out of the ring (under MAIN_MUTEX). */
static void bt_unlink(QEL_BT_ROOT* root, QEL_BT_THREAD* st) {
    if (st->next == st) {
        root->current = NULL;
    } else {
        st->prev->next = st->next;
        st->next->prev = st->prev;
        if (root->current == st)
            root->current = st->next;
    }
    /* Pointing to itself again keeps the unlinked state from leading back into the ring. */
    st->next = st->prev = st;
}

void qel_bt_cleanup(void) {
    pthread_mutex_lock(&MAIN_MUTEX);
    QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
    if (!root) {
        pthread_mutex_unlock(&MAIN_MUTEX);
        return;
    }
    pthread_t key = bt_key();
    if (!pthread_equal(root->owner, key)) {
        QEL_BT_THREAD* st = bt_find(root, key);
        if (st) {
            /* Unlinked first, so that no one new can find the state; whoever found it earlier
               holds its mutex already, and taking that mutex once waits for them. Only then can it
               be freed. */
            bt_unlink(root, st);
            /* Wait for an operation (or a signal handler) on it. */
            pthread_mutex_lock(st->mutex);
            pthread_mutex_unlock(st->mutex);
            bt_free_state(st);
        }
        pthread_mutex_unlock(&MAIN_MUTEX);
        return;
    }

    /* From here other threads find the tracer dormant and the old root is reachable from this
       function alone, so the rest runs without MAIN_MUTEX. */
    atomic_store(&IBT_ROOT, NULL);
    pthread_mutex_unlock(&MAIN_MUTEX);
    while (root->current) {
        QEL_BT_THREAD* st = root->current;
        /* Waits for an operation that locked this state before the root was withdrawn. */
        pthread_mutex_lock(st->mutex);
        bt_unlink(root, st);
        pthread_mutex_unlock(st->mutex);
        bt_free_state(st);
    }
    /* Extensions end in the order they were registered (the list holds the
     * newest first). */
    QEL_BT_EXTENSION* reversed = NULL;
    while (root->extensions) {
        QEL_BT_EXTENSION* e = root->extensions;
        root->extensions = e->next;
        e->next = reversed;
        reversed = e;
    }
    while (reversed) {
        QEL_BT_EXTENSION* e = reversed;
        reversed = e->next;
        /* Waits for a provider still running for another thread. The release function is then
           called with none of the tracer's locks held, and before the extension is freed. */
        pthread_mutex_lock(e->mutex);
        pthread_mutex_unlock(e->mutex);
        if (e->release)
            e->release();
        my_mutex_destroy(e->mutex);
        free(e);
    }
    free(root->indent);
    free(root->dump_dir);
    free(root->prefix);
    free(root);
}

static int bt_set_thread_mode(int per_thread) {
    pthread_mutex_lock(&MAIN_MUTEX);
    /* Changing the mode while states exist would change the keys, and threads could no longer find
       the states filed under the old ones. */
    int busy = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed) != NULL;
    if (!busy)
        DISABLE_THREADS = per_thread;
    pthread_mutex_unlock(&MAIN_MUTEX);
    return busy ? 1 : 0;
}

int qel_bt_enable_threads(void) {
    return bt_set_thread_mode(1);
}

int qel_bt_disable_threads(void) {
    return bt_set_thread_mode(0);
}

void qel_bt_keep(int keep) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    st->keep = keep;
    bt_unlock(st);
}

/* ------------------------------------------------------------------------ */
/* Scopes                                                                   */

QEL_BT_RECORD* qel_bt_enter_internal(const char* file, int line, const char* function) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return NULL;
    QEL_BT_RECORD* r = bt_add(st, QEL_BT_TYPE_ENTER);
    /* Copied, so the record doesn't depend on how long the caller's texts live. The line goes into
       the record directly and leaves a pending message line alone. */
    r->file = bt_strdup(file);
    r->line = (uint32_t)line;
    r->function = bt_strdup(function);
    bt_unlock(st);
    return r;
}

void qel_bt_leave(QEL_BT_RECORD* handle, int mode) {
    if (!handle)
        return;
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    /* Both checks come before any change, and neither returns on misuse, so the code below can
       count on an open scope in this list. */
    bt_check_pointer(st, handle);
    bt_check_parity(st, handle);
    /* With keep off and no error, modes 0 and 1 drop the scope and mode -1 keeps it. With keep on,
       mode 0 keeps it too. With the error flag set, all modes keep it. */
    if (st->error || mode == -1 || (mode != 1 && st->keep)) {
        QEL_BT_RECORD* r = bt_add(st, QEL_BT_TYPE_LEAVE);
        /* Each record frees its own texts, so sharing the handle's pointers would free them twice. */
        r->file = bt_strdup(handle->file);
        r->line = handle->line;
        r->function = bt_strdup(handle->function);
    } else {
        /* Removes the enter record and everything after it, inner scopes that were kept included.
           The handle is invalid from then on. */
        bt_cut(st, handle);
    }
    bt_unlock(st);
}

void qel_bt_truncate(QEL_BT_RECORD* handle) {
    if (!handle)
        return; /* as for qel_bt_leave: the handle of an untraced scope */
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    /* Membership in the list is all that is checked; enter and leave records aren't counted, so
       inner scopes still open are dropped too and their handles become invalid. */
    bt_check_pointer(st, handle);
    if (handle->next)
        bt_cut(st, handle->next);
    bt_unlock(st);
}

QEL_BT_RECORD* qel_bt_last(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return NULL;
    QEL_BT_RECORD* r = st->last;
    bt_unlock(st);
    return r;
}

const char* qel_bt_last_msg(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return NULL;
    /* The text isn't copied: the pointer refers to the record and is valid only until that record
       is dropped, for instance when its scope is left. */
    const char* text = st->last ? st->last->text : NULL;
    bt_unlock(st);
    return text;
}

void qel_bt_save_lineno_internal(int line) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    st->pending_line = line;
    bt_unlock(st);
}

/* ------------------------------------------------------------------------ */
/* Messages                                                                 */

/* The message functions: an optional error line first, then the message;
 * with log the same text becomes the log message. */
static void bt_vmsg(int error, int log, const char* format, va_list ap) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    if (error)
        bt_add_error_line(st);
    /* Formatted before the old log message is freed, so an argument may point to that message, as
       obtained from qel_bt_logmsg_get. */
    char* text = bt_vformat(format, ap);
    if (log) {
        free(st->logmsg);
        /* A second copy, because the record and the state free their texts independently: the log
           message remains when the scope and its records are dropped. */
        st->logmsg = bt_strdup(text);
    }
    bt_add_msg(st, text);
    bt_unlock(st);
}

void qel_bt_msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bt_vmsg(0, 0, format, ap);
    va_end(ap);
}

void qel_bt_err_msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bt_vmsg(1, 0, format, ap);
    va_end(ap);
}

void qel_bt_msg_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bt_vmsg(0, 1, format, ap);
    va_end(ap);
}

void qel_bt_err_msg_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bt_vmsg(1, 1, format, ap);
    va_end(ap);
}

void qel_bt_bin(const void* bytes, uint64_t length) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    /* The record is added before encoding, so the event shows in the dump as "(binary data)" even
       when no text follows. The pending line isn't used and waits for the next message. */
    QEL_BT_RECORD* r = bt_add(st, QEL_BT_TYPE_BIN);
    /* Blocks beyond what the encoder takes are recorded without text. */
    if (length <= (uint64_t)LONG_MAX)
        r->text = QEL_base64_encode(bytes, (long)length, 72, "\n");
    bt_unlock(st);
}

void qel_bt_err(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    bt_add_error_line(st);
    bt_unlock(st);
}

void qel_bt_errclear(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    /* Clears the flag but removes no records; those of the error go when an enclosing scope is
       next left in a way that drops it. */
    st->error = 0;
    bt_unlock(st);
}

int qel_bt_is_err(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return 0;
    int error = st->error;
    bt_unlock(st);
    return error;
}

void qel_bt_logmsg_set(const char* format, ...) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return;
    va_list ap;
    va_start(ap, format);
    char* text = bt_vformat(format, ap);
    va_end(ap);
    /* Released after formatting, so the old message may be an argument of the new one. With a null
       format the new text is null, which clears the message. */
    free(st->logmsg);
    st->logmsg = text;
    bt_unlock(st);
}

const char* qel_bt_logmsg_get(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return "";
    /* Not a copy: the pointer is valid until the log message is next replaced or the state is
       freed. */
    const char* text = st->logmsg;
    bt_unlock(st);
    return text;
}

int qel_bt_retcode_set(int code) {
    QEL_BT_THREAD* st = bt_lock_state();
    /* The code comes back whether or not the thread is traced, so a caller can return the result
       of this call directly. */
    if (!st)
        return code;
    char* text = NULL;
    if (asprintf(&text, "*** retcode was set to %d", code) < 0)
        abort();
    bt_add_msg(st, text);
    st->retcode = code;
    bt_unlock(st);
    return code;
}

int qel_bt_retcode_get(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return 0;
    int code = st->retcode;
    bt_unlock(st);
    return code;
}

int qel_bt_elapsed_time(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return 0;
    struct timeval now;
    gettimeofday(&now, NULL);
    /* The microsecond part may be negative and corrects the whole seconds: from 10.900 to 12.100
       it is 2 * 1000 + (-800000) / 1000 = 1200. */
    long long ms = ((long long)now.tv_sec - st->start_wall.tv_sec) * 1000 +
                   ((long long)now.tv_usec - st->start_wall.tv_usec) / 1000;
    bt_unlock(st);
    return (int)ms;
}

/* ------------------------------------------------------------------------ */
/* Extensions                                                               */

int qel_bt_register_ext(int key, const char* name, QEL_BT_EXT_PROVIDER provider, QEL_BT_EXT_RELEASE release) {
    pthread_mutex_lock(&MAIN_MUTEX);
    QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
    if (!root) {
        pthread_mutex_unlock(&MAIN_MUTEX);
        return -1;
    }
    QEL_BT_EXTENSION* e = bt_calloc(sizeof *e);
    e->key = key;
    /* Kept as a pointer, so the caller must leave the text in place for as long as the extension
       is registered. */
    e->name = name;
    e->provider = provider;
    e->release = release;
    e->mutex = my_mutex_create();
    /* Added at the front, so a key registered again hides the earlier entry from bt_ext. The
       earlier entry stays in the list, and its release function is still called at cleanup. */
    e->next = root->extensions;
    root->extensions = e;
    pthread_mutex_unlock(&MAIN_MUTEX);
    return 0;
}

static void bt_ext(int key, int error, int log) {
    /* Keeps MAIN_MUTEX, which also guards the extension list, until the extension is found and
       locked; it is then released, so that a slow provider doesn't hold up threads with other
       states. */
    QEL_BT_THREAD* st = bt_lock_state_ex(1);
    if (!st)
        return;
    QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
    QEL_BT_EXTENSION* e = root->extensions;
    /* Only the low eight bits count, so asking for 257 finds the extension with key 1. */
    while (e && e->key != (key & 0xFF))
        e = e->next;
    if (e)
        pthread_mutex_lock(e->mutex);
    pthread_mutex_unlock(&MAIN_MUTEX);

    char* text;
    const char* name;
    if (e) {
        /* Runs with the state and the extension locked. These mutexes aren't recursive, so a
           provider that calls a tracer function for the same state would wait for itself. Its
           result passes to the message record, which frees it. */
        text = e->provider ? e->provider(st->indent) : NULL;
        if (!text)
            text = bt_strdup(NO_EXT_TEXT);
        name = e->name;
        pthread_mutex_unlock(e->mutex);
    } else {
        text = bt_strdup(UNREGISTERED);
        name = UNREGISTERED;
    }
    if (error)
        bt_add_error_line(st);
    bt_add_msg(st, text);
    if (log) {
        free(st->logmsg);
        /* The log message becomes the extension's name, not the text that the provider gave. */
        st->logmsg = bt_strdup(name);
    }
    bt_unlock(st);
}

void qel_bt_extmsg(int key) {
    bt_ext(key, 0, 0);
}

void qel_bt_err_extmsg(int key) {
    bt_ext(key, 1, 0);
}

void qel_bt_extmsg_log(int key) {
    bt_ext(key, 0, 1);
}

void qel_bt_err_extmsg_log(int key) {
    bt_ext(key, 1, 1);
}

/* ------------------------------------------------------------------------ */
/* Dumps                                                                    */

char* qel_bt_dump_mem(void) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return NULL;
    char* text = bt_dump_text(st);
    bt_unlock(st);
    return text;
}

char* qel_bt_dump(FILE* stream) {
    QEL_BT_THREAD* st = bt_lock_state();
    if (!st)
        return NULL;
    /* The lock goes along with the state, so there is no unlock on this path. */
    if (!stream)
        return bt_dump_to_file_unlock(st);
    char* text = bt_dump_text(st);
    /* Released before writing, so a slow stream doesn't hold up other users of the state. */
    bt_unlock(st);
    size_t len = strlen(text);
    int ok = fwrite(text, 1, len, stream) == len;
    free(text);
    return ok ? bt_strdup(USER_DEFINED) : NULL;
}

/* ------------------------------------------------------------------------ */
/* Signals                                                                  */

/* Tries a lock for about a tenth of a second without blocking. */
static int bt_trylock_bounded(pthread_mutex_t* m) {
    /* Returns 1 with the mutex held, and the caller must then unlock it; 0 means that it was busy
       at each of the 100 tries, with a pause of 1 ms after each. */
    for (int i = 0; i < 100; ++i) {
        if (pthread_mutex_trylock(m) == 0)
            return 1;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

/* syslog() allocates and locks; this sends "WARN Signal %d, Log=%s" as one
 * datagram to the local log socket instead. */
static void bt_syslog_signal(int sig, const char* file) {
    char line[BT_MAX_NAME + 256];
    bt_buf b;
    bb_init(&b, line, sizeof line);
    bb_putn(&b, "<", 1);
    /* The log priority is facility plus severity: 8 for user and 4 for warning, so the line begins
       with <12>. */
    bb_putint(&b, LOG_USER | LOG_WARNING, 0);
    bb_putn(&b, ">", 1);
    bb_puts(&b, program_invocation_short_name);
    bb_putn(&b, "[", 1);
    bb_putint(&b, (long long)getpid(), 0);
    bb_putn(&b, "]: WARN Signal ", 15);
    bb_putint(&b, sig, 0);
    bb_puts(&b, ", Log=");
    bb_puts(&b, file);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    /* Neither a missing log service nor a full socket may stop the handler: errors are ignored,
       MSG_DONTWAIT prevents blocking and MSG_NOSIGNAL prevents a SIGPIPE. */
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0)
        send(fd, line, b.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

static void bt_sighandler(int sig) {
    /* The handler can interrupt code that is about to read errno, and the calls below change it. */
    int saved_errno = errno;
    QEL_BT_THREAD* st = NULL;
    if (bt_trylock_bounded(&MAIN_MUTEX)) {
        QEL_BT_ROOT* root = atomic_load_explicit(&IBT_ROOT, memory_order_relaxed);
        st = root ? bt_find(root, bt_key()) : NULL;
        /* A state that stays busy is treated like a missing one: no dump is written and the log
           line carries "(null)" instead of a file name. */
        if (st && !bt_trylock_bounded(st->mutex))
            st = NULL;
        pthread_mutex_unlock(&MAIN_MUTEX);
    }

    char name[BT_MAX_NAME];
    int written = 0;
    if (st) {
        char text[64];
        bt_buf tb;
        bb_init(&tb, text, sizeof text);
        bb_puts(&tb, "!!!!!!!!!!!!!!!!!!!!! Signal ");
        bb_putint(&tb, sig, 0);
        bb_puts(&tb, " !!!!!!!!!!!!!!!!!!!!!");
        /* Lives on the stack and is passed to bt_write_dump as the extra record, so the dump ends
           with the signal although nothing is allocated and the list stays as it was. */
        QEL_BT_RECORD signal_record;
        memset(&signal_record, 0, sizeof signal_record);
        signal_record.type = QEL_BT_TYPE_MSG;
        signal_record.magic = QEL_BT_MAGIC;
        signal_record.text = text;
        signal_record.line = (uint32_t)st->pending_line;
        gettimeofday(&signal_record.wall_time, NULL);
        bt_cpu_now(&signal_record.cpu_time);

        struct tm tm;
        /* The offset remembered from normal context turns UTC into local time: with an offset of
           3600, 22:30 UTC is named 23:30. */
        bt_civil_time((long long)signal_record.wall_time.tv_sec + atomic_load(&g_gmtoff), &tm);
        if (bt_base_name(name, sizeof name, st, &tm, (int)(signal_record.wall_time.tv_usec / 1000)) == 0) {
            int fd = bt_create_file(name, sizeof name);
            if (fd >= 0) {
                bt_sink sink;
                memset(&sink, 0, sizeof sink);
                sink.fd = fd;
                bt_write_dump(&sink, st, &signal_record);
                /* The tail of the dump is still in the buffer; the failed flag is final only after
                   this call. */
                sink_flush(&sink);
                written = !sink.failed;
                close(fd);
            }
        }
        bt_unlock(st);
    }

    bt_syslog_signal(sig, written ? name : "(null)");

    /* SA_RESETHAND restored the default action when this handler was entered, so the signal sent
       here meets that action instead of this handler, and a fatal signal ends the process as it
       would without the tracer. */
    kill(getpid(), sig);
    errno = saved_errno;
}

int qel_bt_register_signal(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = bt_sighandler;
    sigemptyset(&sa.sa_mask);
    /* Makes the handler one-shot, which bt_sighandler relies on when it raises the signal again.
       To catch the same signal a second time, it has to be registered anew. */
    sa.sa_flags = SA_RESETHAND;
    return sigaction(sig, &sa, NULL) == 0 ? 0 : -1;
}

int qel_bt_register_signal_ex(int sig) {
    return qel_bt_register_signal(sig);
}

/* ------------------------------------------------------------------------ */
/* Mutex helpers                                                            */

pthread_mutex_t* my_mutex_create(void) {
    pthread_mutex_t* m = bt_calloc(sizeof *m);
    pthread_mutex_init(m, NULL);
    return m;
}

void my_mutex_destroy(pthread_mutex_t* mutex) {
    /* Null is accepted; otherwise the mutex must be unlocked and come from my_mutex_create,
       because its memory is freed here. */
    if (!mutex)
        return;
    pthread_mutex_destroy(mutex);
    free(mutex);
}
