// requires: TolvaneLib
// The GUI text dictionary loaded from arbitrary text. A load either succeeds
// or throws TolvaneException 101 (syntax) or 102 (content); nothing else
// leaves it. Whatever it stored, also before a failure, is found again by its
// language, key and profile. The same text after a comment, which only the
// full JSON reader takes, loads alike: same outcome, same texts, same
// language (a text that starts with a byte order mark is skipped there: the
// mark counts only at the very start).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tolvane/TolvaneException.h"
#include "Tolvane/TranslationsGUI.h"

namespace {

// 0 when the load succeeded, else the exception's number.
int Load(TolvaneLib::TranslationsGUI& dict, const std::string& text) {
    try {
        dict.LoadDict(text);
    } catch (const TolvaneLib::TolvaneException& e) {
        if (e.GetErrorNumber() != 101 && e.GetErrorNumber() != 102)
            std::abort();
        return e.GetErrorNumber();
    }
    return 0;
}

void CheckLookups(TolvaneLib::TranslationsGUI& dict) {
    for (const auto& language : dict.m_dict) {
        if (!dict.SetLanguage(language.first))
            continue;
        for (const auto& key : language.second) {
            for (const auto& text : key.second) {
                dict.m_profile = text.first;
                if (dict.GetVal4LangKey(key.first) != text.second)
                    std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TolvaneLib::TranslationsGUI dict;
    const int outcome = Load(dict, text);
    if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        TolvaneLib::TranslationsGUI full;
        if (Load(full, "//\n" + text) != outcome || full.m_dict != dict.m_dict || full.m_language != dict.m_language)
            std::abort();
    }
    CheckLookups(dict);
    return 0;
}
