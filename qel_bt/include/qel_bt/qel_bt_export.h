#pragma once
/* Export macro of the qel_bt component: marks the functions and types that
 * libTolvane.so exports. */
#define QEL_BT_EXPORT __attribute__((visibility("default")))
