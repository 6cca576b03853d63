#pragma once
// Export macro of the single-CRL library (QELGetOneCrlLib).
#define QELGETONECRL_EXPORT __attribute__((visibility("default")))
