// requires: TolvaneLib
// The GUI text dictionary loaded from arbitrary text. A load either succeeds
// or throws TolvaneException 101 (syntax) or 102 (content); nothing else
// leaves it. Whatever it stored, also before a failure, is found again by its
// language, key and profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tolvane/TolvaneException.h"
#include "Tolvane/TranslationsGUI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using TolvaneLib::TolvaneException;
    TolvaneLib::TranslationsGUI dict;
    try {
        dict.LoadDict(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() != 101 && e.GetErrorNumber() != 102)
            std::abort();
    }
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
    return 0;
}
