#pragma once
/* Export macro of the qel_openssl component: marks the functions and types that
 * libTolvane.so exports. */
#define QEL_OPENSSL_EXPORT __attribute__((visibility("default")))
