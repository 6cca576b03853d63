#pragma once
// Wide file paths as the UTF-8 paths that the system takes.
#include <string>

namespace CardloftCorePrivat {

// The path as UTF-8; empty for a null or empty path and one that does not
// convert. Every UTF-32 character takes at most 4 UTF-8 bytes, so every
// valid path fits.
std::string Utf8Path(const wchar_t* path);

}  // namespace CardloftCorePrivat
