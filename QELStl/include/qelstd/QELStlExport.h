#pragma once
// Export macro of the container library (QELStl).
#define QELSTL_EXPORT __attribute__((visibility("default")))
