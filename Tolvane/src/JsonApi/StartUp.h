#pragma once
// The start-up steps of Tolvane_Initialize that reach other parts of the
// library: the GUI toolkit, the card core and the OpenSSL key methods.
namespace TolvanePrivat {

// Enables the library's windows once per process (GUI/Windows.h): the GUI
// toolkit starts with the first window needed, or at once when a host linked
// the window module. A toolkit that cannot start (no display:
// TolvaneException 223, logged by the application object) or a missing
// window module leaves the library without dialogs and the start-up goes on.
// True when the toolkit runs.
bool StartGui();

// Starts the card-product extensions and the card core; their result is not
// examined.
void StartCardCore();

// Registers the library's OpenSSL key methods (once per process).
void RegisterKeyMethods();

}  // namespace TolvanePrivat
