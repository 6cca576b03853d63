/*
 * Gives a key record its label: the word in the configured language, alone or followed by the
 * record number, set straight on the caller's attributes.
 */
#include <algorithm>
#include <cstdio>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Config.h"
#include "starcos/StarcosKeyLayout.h"

#include "starcos/StarcosContainers.h"

namespace Cardloft::Core::starcos {

namespace {

// The word for a key pair in English, Czech and Slovak (the configured
// language index).
const wchar_t* const KeyPairLabel[] = {L"Key pair", L"Kl\u00ED\u010Dov\u00FD p\u00E1r",
                                       L"K\u013E\u00FA\u010Dov\u00FD p\u00E1r"};

}  // namespace

void SetKeyPairLabel(CardCommonAttribute& attr, bool withNumber, unsigned int recordNumber) {
    unsigned int index = GetConfigGlobal() ? GetConfigGlobal()->GetLangIndex() : 0;
    // Without a configuration, or with an index past the three-word table, the English word is
    // used.
    if (index > 2)
        index = 0;
    const LabelBytes word = ConvertLabel(qelstd::QELBasicString<wchar_t>(KeyPairLabel[index]), !withNumber, 80);
    if (!withNumber) {
        (void)attr.SetLabelDirect(word.bytes, word.length);
        return;
    }
    char label[96];
    const int written = std::snprintf(label, sizeof label, "%s #%u", word.bytes, recordNumber);
    // snprintf's count leaves out the terminator: "Key pair" with number 7 gives 11. An error
    // becomes 0, and longer text is cut at 80.
    const unsigned int length = written < 0 ? 0u : std::min(static_cast<unsigned int>(written), 80u);
    (void)attr.SetLabelDirect(label, length);
}

}  // namespace Cardloft::Core::starcos
