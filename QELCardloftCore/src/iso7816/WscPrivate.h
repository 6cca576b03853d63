#pragma once
// Shared by the two sources of the command layer.
#include <cstddef>

namespace Cardloft::Core::WscPrivate {

// "Wsc::SendApdu() => SW=0x%04lX" followed by `suffix`, at level Error.
void LogSw(unsigned int sw, const char* suffix);
// An answer of 0 or 1 byte: logged at level Error with its length (never
// its bytes) and dropped (`length` 0); returns the failed-transmission code
// Pcsc::NotTransacted.
int NoStatusWord(unsigned int& length);
// A refusal of data that would be cut by the command's length field.
void LogTooLong(const char* operation, unsigned int length);
// OPENSSL_cleanse: the compiler may not drop it.
void Wipe(unsigned char* data, size_t length);

}  // namespace Cardloft::Core::WscPrivate
