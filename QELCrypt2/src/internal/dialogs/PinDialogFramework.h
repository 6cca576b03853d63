#pragma once
// The optional PIN-dialog framework: a shared object at one fixed absolute
// path (the build setting TOLVANE_PIN_DIALOG_FRAMEWORK). Tests point the
// environment variable of the same name at another absolute path; it is
// read with secure_getenv, so a set-user-id program never follows it.

namespace QELCrypt2Privat {

// dlopen of the framework (RTLD_LAZY | RTLD_LOCAL); null when it is absent
// or the configured path is not absolute.
void* OpenPinDialogFramework();

// dlsym of `name` in the framework handle; null for a null handle or a
// missing symbol.
void* PinDialogFrameworkSymbol(void* handle, const char* name);

}  // namespace QELCrypt2Privat
