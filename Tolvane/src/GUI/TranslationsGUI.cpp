#include "Tolvane/TranslationsGUI.h"

#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <string>

#include "Tolvane/JsonApi.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "qel_common/qel_file.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// UTF-8 text for a log line; bytes that are no UTF-8 are shown one by one.
std::wstring Wide(const std::string& text) {
    std::wstring wide = Utils::MultiByte2WideChar(text, "UTF-8");
    if (wide.empty())
        wide.assign(text.begin(), text.end());
    return wide;
}

// Absent, null, or an empty array or object; an empty string is present.
bool IsMissing(const Json::Value& value) {
    return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

[[noreturn]] void Reject() {
    TolvaneException::Throw(102, L"LoadDict", 0);
}

// The type check of a member and, for a required one, the presence check;
// rejects the text after the failing check's line. The names are built into
// strings only for a failing check: the texts file has hundreds of members.
void Check(const Json::Value& value, const char* name, Json::ValueType type, const char* path, bool required) {
    const bool missing = required && IsMissing(value);
    if (value.isConvertibleTo(type) && !missing)
        return;
    if (!TranslationsGUI::CheckMemberType(value, name, type, path))
        Reject();
    auto line = Log::Error();
    line << "LoadDict: Missing member [" << name << "]";
    if (*path)
        line << " inside [" << path << "]";
    Reject();
}

// True when every member of the object `element` is one of `allowed`.
bool OnlyAllowedMembers(const Json::Value& element, const std::vector<std::string>& allowed) {
    for (auto member = element.begin(); member != element.end(); ++member) {
        const char* end = nullptr;
        const char* begin = member.memberName(&end);
        if (!begin || std::none_of(allowed.begin(), allowed.end(), [&](const std::string& name) {
                return name.compare(0, std::string::npos, begin, static_cast<size_t>(end - begin)) == 0;
            }))
            return false;
    }
    return true;
}

// An element of "Keys", "Profiles" or "Vals": an object with only the
// allowed members.
void CheckElement(const Json::Value& element, const std::vector<std::string>& allowed, const char* path) {
    if (element.isObject() && OnlyAllowedMembers(element, allowed))
        return;
    if (!TranslationsGUI::CheckMemberType(element, "", Json::objectValue, path) ||
        !TranslationsGUI::CheckMembers(element, allowed, path))
        Reject();
}

// The member `name` of the object `element`, or the null value.
const Json::Value& Member(const Json::Value& element, const char* name) {
    const Json::Value* found = element.find(name, name + std::char_traits<char>::length(name));
    return found ? *found : Json::Value::nullSingleton();
}

}  // namespace

TranslationsGUI::TranslationsGUI()
    : m_defaultLanguage("en_US"), m_language("en_US"), m_allowedLanguages{"cs_CZ", "sk_SK", "en_US"}, m_profile(0) {}

bool TranslationsGUI::LoadDictFromFile(const QELBasicString<char>& path) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    size_t length = 0;
    const qelssl::MallocBytes bytes(QEL_file_read_all(path.c_str(), &length));
    if (!bytes) {
        Log::Error() << "Can not open file '" << Wide(path) << "' with translations!";
        return false;
    }
    // The block ends with a zero byte: the text stops at the first one.
    LoadDict(QELBasicString<char>(reinterpret_cast<const char*>(bytes.get())));
    return true;
}

void TranslationsGUI::LoadDict(const QELBasicString<char>& text) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    const std::string json(text.c_str());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
    } catch (const Json::Exception& e) {  // nesting deeper than the reader's limit
        errors = e.what();
    }
    if (!parsed) {
        Log::Error() << "LoadDict: " << Wide(errors);
        TolvaneException::Throw(101, L"LoadDict", 0);
    }

    // The root is an object (a null root has no "Keys").
    if (!root.isNull() && !CheckMemberType(root, "", Json::objectValue, ""))
        Reject();
    if (!CheckMembers(root, {"Keys", "Language"}, ""))
        Reject();
    const Json::Value& keys = root["Keys"];
    const Json::Value& language = root["Language"];
    Check(keys, "Keys", Json::arrayValue, "", true);
    Check(language, "Language", Json::stringValue, "", false);

    // From here on a failure keeps what was loaded before it.
    m_dict.clear();
    if (!language.isNull())
        SetLanguage(language.asString());

    static const std::vector<std::string> kValMembers{"Lang", "Val"};
    static const std::vector<std::string> kKeyMembers{"Key", "Vals", "Profiles"};
    static const std::vector<std::string> kProfileMembers{"ProfileNum", "Vals"};
    const auto storeVals = [this](const Json::Value& vals, const std::string& key, int profile, const char* path) {
        for (const Json::Value& val : vals) {
            CheckElement(val, kValMembers, path);
            const Json::Value& lang = Member(val, "Lang");
            const Json::Value& text = Member(val, "Val");
            Check(lang, "Lang", Json::stringValue, path, true);
            Check(text, "Val", Json::stringValue, path, true);
            m_dict[lang.asString()][key][profile] = text.asString();
        }
    };
    for (const Json::Value& entry : keys) {
        CheckElement(entry, kKeyMembers, "Keys");
        const Json::Value& name = Member(entry, "Key");
        const Json::Value& vals = Member(entry, "Vals");
        const Json::Value& profiles = Member(entry, "Profiles");
        Check(name, "Key", Json::stringValue, "Keys", true);
        Check(vals, "Vals", Json::arrayValue, "Keys", true);
        Check(profiles, "Profiles", Json::arrayValue, "Keys", false);
        const std::string key = name.asString();
        storeVals(vals, key, 0, "Key:Vals");
        for (const Json::Value& profile : profiles) {
            CheckElement(profile, kProfileMembers, "Key:Profiles");
            const Json::Value& number = Member(profile, "ProfileNum");
            const Json::Value& profileVals = Member(profile, "Vals");
            Check(number, "ProfileNum", Json::intValue, "", true);
            Check(profileVals, "Vals", Json::arrayValue, "Profiles", true);
            storeVals(profileVals, key, number.asInt(), "Profiles:Vals");
        }
    }
}

bool TranslationsGUI::CheckMembers(const Json::Value& obj, const std::vector<std::string>& allowed,
                                   const std::string& path) {
    if (!obj.isObject())
        return true;  // nothing but an object has members
    for (const std::string& member : obj.getMemberNames()) {
        if (std::find(allowed.begin(), allowed.end(), member) != allowed.end())
            continue;
        auto line = Log::Error();
        line << "LoadDict: Unsupported member [" << Wide(member) << "]";
        if (!path.empty())
            line << " inside [" << path << "]";
        return false;
    }
    return true;
}

bool TranslationsGUI::CheckMemberType(const Json::Value& value, const std::string& name, Json::ValueType type,
                                      const std::string& path) {
    // The JSON library's conversion rules: null passes every test; a string
    // also takes numbers and booleans, an integer 32-bit integers, reals in
    // that range and booleans.
    if (value.isConvertibleTo(type))
        return true;
    auto line = Log::Error();
    line << "LoadDict: Unexpected type [" << JsonApi::ValueType2String(value.type()) << "] of member";
    if (!name.empty())
        line << " [" << Wide(name) << "]";
    if (!path.empty())
        line << " inside [" << path << "]";
    line << ", expected type [" << JsonApi::ValueType2String(type) << "]";
    return false;
}

bool TranslationsGUI::IsAllowedLang(const QELBasicString<char>& name) const {
    return std::find(m_allowedLanguages.begin(), m_allowedLanguages.end(), std::string(name.c_str())) !=
           m_allowedLanguages.end();
}

bool TranslationsGUI::SetLanguage(const QELBasicString<char>& name) {
    if (!IsAllowedLang(name))
        return false;
    m_language = name.c_str();
    return true;
}

bool TranslationsGUI::SetLanguageCode(int code) {
    if (code < 0 || static_cast<size_t>(code) >= m_allowedLanguages.size())
        return false;
    m_language = m_allowedLanguages[static_cast<size_t>(code)];
    return true;
}

int TranslationsGUI::GetLanguageCode(const QELBasicString<char>& name) const {
    const std::string wanted = name.empty() ? m_language : std::string(name.c_str());
    auto at = std::find(m_allowedLanguages.begin(), m_allowedLanguages.end(), wanted);
    if (at == m_allowedLanguages.end())
        at = std::find(m_allowedLanguages.begin(), m_allowedLanguages.end(), m_defaultLanguage);
    return static_cast<int>(at - m_allowedLanguages.begin());
}

void TranslationsGUI::GetVal4LangKey(const QELBasicString<char>& key, QELBasicString<char>& out) const {
    out.clear();
    const auto language = m_dict.find(m_language);
    if (language == m_dict.end()) {
        const std::wstring text =
            L"Tolvane_GUI::GetVal4LangKey can't find dictionary for language [" + Wide(m_language) + L"]";
        Log::Error() << text;
        TolvaneException::Throw(101, text, 0);
    }
    const auto texts = language->second.find(key);
    if (texts == language->second.end()) {
        const std::wstring text = L"Tolvane_GUI::GetVal4LangKey can't find value for language [" + Wide(m_language) +
                                  L"] and key [" + Wide(key) + L"]";
        Log::Error() << text;
        TolvaneException::Throw(101, text, 0);
    }
    const auto own = texts->second.find(m_profile);
    if (own != texts->second.end()) {
        out = own->second;
        return;
    }
    Log::Debug() << "Translation for key '" << Wide(key) << "' and profile " << m_profile
                 << " not found, loading default profile translation.";
    const auto fallback = texts->second.find(0);
    if (fallback != texts->second.end())
        out = fallback->second;
}

void TranslationsGUI::GetVal4LangKey(const QELBasicString<char>& key, QELBasicString<wchar_t>& out) const {
    out = Utils::MultiByte2QELStringW(GetVal4LangKey(key), "UTF-8");
}

QELBasicString<char> TranslationsGUI::GetVal4LangKey(const QELBasicString<char>& key) const {
    QELBasicString<char> text;
    GetVal4LangKey(key, text);
    return text;
}

QELBasicString<wchar_t> TranslationsGUI::GetValW4LangKey(const QELBasicString<char>& key) const {
    QELBasicString<wchar_t> text;
    GetVal4LangKey(key, text);
    return text;
}

}  // namespace TolvaneLib
