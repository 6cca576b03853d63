#pragma once
/* Export macro of the QELLogging component: marks the functions and types that
 * libTolvane.so exports. */
#define QEL_LOGGING_EXPORT __attribute__((visibility("default")))
