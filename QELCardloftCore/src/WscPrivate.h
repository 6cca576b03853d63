#pragma once
// Shared by the two sources of the command layer.
#include <cstddef>

namespace Cardloft::Core::WscPrivate {

// "Wsc::SendApdu() => SW=0x%04lX" followed by `suffix`, at level Error.
void LogSw(unsigned int sw, const char* suffix);
// A refusal of data that would be cut by the command's length field.
void LogTooLong(const char* operation, unsigned int length);
// OPENSSL_cleanse: the compiler may not drop it.
void Wipe(unsigned char* data, size_t length);

}  // namespace Cardloft::Core::WscPrivate
