#pragma once
// The edit behind the core configuration editor (CardloftCoreConfig): one
// key's value in one section of an ini file's text, every other line kept
// byte for byte.
//
// Lines end with LF; a CR before it belongs to the line end and stays. The
// section is the first line that starts with "[" SECTION "]" and runs to the
// next line that starts with "[", or to the end of the text. The key's line
// is the first line of the section that starts with exactly KEY "=" (no
// blanks around the name: "Key = v" does not match, nor does a comment
// ";Key=v" or a longer name "XKey=v"). Its value, from after the "=" to the
// line end, becomes VALUE. A section without the key gets the line
// KEY "=" VALUE at its end.
#include <string>

#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"

namespace QELCertMgrcExtensions {

enum class IniEditResult {
    Replaced,   // the key's value was replaced
    Appended,   // the key was missing; its line was added at the section's end
    NoSection,  // no such section: the text is unchanged
    BadInput,   // an empty key, or a line break or NUL in the section, key or
                // value (it would make lines of its own): the text is unchanged
};

QELCERTMGRCEXTENSIONS_EXPORT IniEditResult SetIniValue(std::string& text, const std::string& section,
                                                       const std::string& key, const std::string& value);

}  // namespace QELCertMgrcExtensions
