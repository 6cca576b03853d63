#pragma once
/* Export macro of the qel_common component: marks the functions and types that
 * libTolvane.so exports. */
#define QEL_COMMON_EXPORT __attribute__((visibility("default")))
