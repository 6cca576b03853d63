#pragma once
// What the card core does differently on Linux: where its settings files
// are, and the calling thread's system id.
#include <cstddef>
#include <cstdint>
#include <string>

namespace CardloftCorePrivat {

// The user settings file, $HOME/.config/QEL/Cardloft.ini, into `out` (NUL-
// terminated). HOME is read with secure_getenv; unset, the home of the real
// user id in the password database applies. False, with `out` empty, when
// there is no home or the path does not fit `size` bytes with its NUL.
bool UserConfigFile(char* out, size_t size);

// The system settings file, org.tolvane.Cardloft.ini in the system settings
// folder (the one that PKCS#11 module discovery reads), into `out`. False,
// with `out` empty, when the path does not fit.
bool SystemConfigFile(char* out, size_t size);

// HOME (secure_getenv), else the home of the real user id in the password
// database; empty when there is neither.
std::string HomeFolder();
// `name` in the system settings folder; empty when it cannot be built.
std::string SystemSettingsFile(const char* name);

// The calling thread's kernel thread id, low 32 bits, and the process id;
// both stay right in a forked child.
uint32_t CurrentThreadId();
int CurrentProcessId();

}  // namespace CardloftCorePrivat
