#pragma once
// The start-up steps of Tolvane_Initialize that reach other parts of the
// library: the GUI toolkit, the card core and the OpenSSL key methods.
namespace TolvanePrivat {

// Starts the GUI toolkit once per process. A toolkit that cannot start (no
// display: TolvaneException 223, logged by the application object) leaves
// the library without dialogs and the start-up goes on. True when the
// toolkit runs.
bool StartGui();

// Starts the card-product extensions and the card core; their result is not
// examined.
void StartCardCore();

// Registers the library's OpenSSL key methods (once per process).
void RegisterKeyMethods();

}  // namespace TolvanePrivat
