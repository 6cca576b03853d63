#pragma once
// TolvaneLib::TranslationsGUI: the texts of the library's windows by
// language, key and profile, loaded from a JSON text file beside the library
// ("GUI_texts.json", "GUI_deleteOld_texts.json"):
//
//   { "Language": "cs_CZ",                       optional, made current when allowed
//     "Keys": [ { "Key": "BtnCancel",
//                 "Vals": [ { "Lang": "cs_CZ", "Val": "Zrušit" }, ... ],   profile 0
//                 "Profiles": [ { "ProfileNum": 1, "Vals": [ ... ] } ] } ] }   optional
//
// Objects may carry only these members; every failed check writes one error
// line ("LoadDict: ...") and throws TolvaneException 102 "LoadDict". Texts
// are UTF-8. Languages: "cs_CZ", "sk_SK", "en_US" (codes 0, 1, 2), compared
// exactly.
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

class TOLVANE_EXPORT TranslationsGUI {
public:
    // Empty, language "en_US", profile 0.
    TranslationsGUI();

    // False, with the error line "Can not open file '<path>' with
    // translations!", when the file cannot be opened or read (the dictionary
    // is unchanged); else LoadDict of its text up to the first zero byte,
    // whose exceptions pass.
    bool LoadDictFromFile(const qelstd::QELBasicString<char>& path);
    // Replaces the dictionary by the JSON text's texts (up to its first zero
    // character). Syntax errors: 101 "LoadDict"; failed checks: 102
    // "LoadDict", with the texts loaded before the failure kept.
    void LoadDict(const qelstd::QELBasicString<char>& text);

    // The member and type checks, each writing its error line when it fails.
    static bool CheckMembers(const Json::Value& obj, const std::vector<std::string>& allowed, const std::string& path);
    static bool CheckMemberType(const Json::Value& value, const std::string& name, Json::ValueType type,
                                const std::string& path);

    bool IsAllowedLang(const qelstd::QELBasicString<char>& name) const;
    // The name becomes current when allowed (true); else nothing changes.
    bool SetLanguage(const qelstd::QELBasicString<char>& name);
    // 0 "cs_CZ", 1 "sk_SK", 2 "en_US"; other codes change nothing (false).
    bool SetLanguageCode(int code);
    // Code of the name (empty: the current language); 2, the default
    // language's, for a name that is not allowed.
    int GetLanguageCode(const qelstd::QELBasicString<char>& name) const;

    // The text of the key in the current language and m_profile, else of
    // profile 0, else empty. 101 when the language has no texts or the key
    // none in that language.
    void GetVal4LangKey(const qelstd::QELBasicString<char>& key, qelstd::QELBasicString<char>& out) const;
    void GetVal4LangKey(const qelstd::QELBasicString<char>& key, qelstd::QELBasicString<wchar_t>& out) const;
    qelstd::QELBasicString<char> GetVal4LangKey(const qelstd::QELBasicString<char>& key) const;
    qelstd::QELBasicString<wchar_t> GetValW4LangKey(const qelstd::QELBasicString<char>& key) const;

    // language -> key -> profile -> text
    std::map<std::string, std::map<std::string, std::map<int, std::string>>> m_dict;
    std::string m_defaultLanguage;  // "en_US"
    std::string m_language;         // current
    std::vector<std::string> m_allowedLanguages;
    int m_profile;  // profile of lookups (the deletion's user profile)
};

}  // namespace TolvaneLib
