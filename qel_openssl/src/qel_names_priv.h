#pragma once
/* Shared by the name and extension sources: tracer scope shorthands over
 * the layer's QELINT_BT_* macros, and UTF-8 sequence handling. */
#include <stddef.h>

#include "internal/internal.h"
#include "qel_common/qel_utf8.h"

#define QN_SCOPE() QELINT_BT_ENTER()
/* A scope opened only when `cond` holds (full tracing); QN_LEAVE closes it. */
#define QN_SCOPE_IF(cond) \
    QEL_BT_RECORD* const qelint_bt_scope_ = (cond) ? qel_bt_enter_internal(__FILE_NAME__, __LINE__, __func__) : NULL
#define QN_LEAVE() QELINT_BT_LEAVE()

/* An error of OpenSSL: the tracer's extension of key 1 renders the queue. */
#define QN_OSSL_ERR() QELINT_BT_ERR_OPENSSL()
/* The queue as a plain message after an error of our own. */
#define QN_OSSL_MSG() QELINT_BT_MSG_OPENSSL()

/* The UTF-8 character helpers of the utility library under this layer's
 * names. */
#define QN_Utf8Decode QEL_Utf8_Decode
#define QN_Utf8Encode QEL_Utf8_Encode
