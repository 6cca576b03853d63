#pragma once
// Export macro of the card core (Cardloft::Core).
#define QELCARDLOFTCORE_EXPORT __attribute__((visibility("default")))
