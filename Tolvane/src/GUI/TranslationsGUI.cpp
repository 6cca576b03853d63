#include "Tolvane/TranslationsGUI.h"

#include <json/reader.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The texts file in its plain form, read in one pass straight into a new
// table: strict JSON without comments, BOM or anything after the root, every
// object with only its own members, each once and of its own JSON type
// (strings as strings, "ProfileNum" a 32-bit integer), no null, "Keys" and
// every "Vals" not empty. Such a file loads the same through the full reader
// below, which it spares building a value tree of the whole file at every
// start. Whatever else a file holds, valid or not, is left to the full
// reader (Read gives false and nothing is kept), which also writes the error
// lines: a malformed file fails the load with its error line.
class PlainTextsReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PlainTextsReader> {
public:
    using Table = std::map<std::string, std::map<std::string, std::map<int, std::string>>>;

    bool Read(const char* text) {
        rapidjson::Reader reader;
        rapidjson::StringStream in(text);
        return !reader.Parse<rapidjson::kParseNoFlags>(in, *this).IsError();
    }
    Table& Loaded() { return m_table; }
    const std::optional<std::string>& Language() const { return m_language; }

    // Every other kind of value (null, booleans, reals, wide integers).
    bool Default() { return false; }

    bool StartObject() {
        const Where element = m_depth == 0 ? Where::Root : ElementOf(Top());
        if (element == Where::None || m_pending != Member::None)
            return false;
        Push(element);
        return true;
    }
    bool Key(const char* name, rapidjson::SizeType length, bool) {
        const std::string_view text(name, length);
        for (const Allowed& allowed : kMembers) {
            if (allowed.where == Top() && text == allowed.name) {
                const unsigned bit = 1u << static_cast<unsigned>(allowed.member);
                if (m_seen[m_depth - 1] & bit)
                    return false;  // a repeated member: the full reader keeps the last
                m_seen[m_depth - 1] |= bit;
                m_pending = allowed.member;
                return true;
            }
        }
        return false;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        std::string value(text, length);
        switch (std::exchange(m_pending, Member::None)) {
        case Member::Language:
            m_language = std::move(value);
            return true;
        case Member::Key:
            m_entry.key = std::move(value);
            return true;
        case Member::Lang:
            m_text.first = std::move(value);
            return true;
        case Member::Val:
            m_text.second = std::move(value);
            return true;
        default:
            return false;
        }
    }
    bool Int(int number) {
        if (std::exchange(m_pending, Member::None) != Member::ProfileNum)
            return false;
        m_profile.number = number;
        return true;
    }
    bool Uint(unsigned number) { return number <= INT_MAX && Int(static_cast<int>(number)); }
    bool StartArray() {
        const Where array = ArrayOf(Top(), std::exchange(m_pending, Member::None));
        if (array == Where::None)
            return false;
        Push(array);
        return true;
    }
    bool EndArray(rapidjson::SizeType count) {
        const Where array = Pop();
        return array == Where::Profiles || count > 0;  // "Keys" and "Vals" are required
    }
    bool EndObject(rapidjson::SizeType) {
        const unsigned seen = m_seen[m_depth - 1];
        switch (Pop()) {
        case Where::Val:
            if (!Has(seen, Member::Lang) || !Has(seen, Member::Val))
                return false;
            (Top() == Where::ProfileVals ? m_profile.texts : m_entry.texts).push_back(std::move(m_text));
            m_text = {};
            return true;
        case Where::Profile:
            if (!Has(seen, Member::ProfileNum) || !Has(seen, Member::Vals))
                return false;
            m_entry.profiles.push_back(std::move(m_profile));
            m_profile = {};
            return true;
        case Where::Entry:
            if (!Has(seen, Member::Key) || !Has(seen, Member::Vals))
                return false;
            Store();
            return true;
        default:  // the root
            return Has(seen, Member::Keys);
        }
    }

private:
    enum class Where { None, Root, Keys, Entry, EntryVals, Profiles, Profile, ProfileVals, Val };
    enum class Member { None, Keys, Language, Key, Vals, Profiles, Lang, Val, ProfileNum };
    struct Allowed {
        Where where;
        Member member;
        std::string_view name;
    };
    static constexpr Allowed kMembers[] = {
        {Where::Root, Member::Keys, "Keys"},
        {Where::Root, Member::Language, "Language"},
        {Where::Entry, Member::Key, "Key"},
        {Where::Entry, Member::Vals, "Vals"},
        {Where::Entry, Member::Profiles, "Profiles"},
        {Where::Profile, Member::ProfileNum, "ProfileNum"},
        {Where::Profile, Member::Vals, "Vals"},
        {Where::Val, Member::Lang, "Lang"},
        {Where::Val, Member::Val, "Val"},
    };
    // The deepest object: root, "Keys", an entry, "Profiles", a profile, its
    // "Vals", a text.
    static constexpr int kMaxDepth = 7;

    using LanguageTexts = std::vector<std::pair<std::string, std::string>>;  // language, text
    struct Profile {
        int number = 0;
        LanguageTexts texts;
    };
    struct Entry {
        std::string key;
        LanguageTexts texts;
        std::vector<Profile> profiles;
    };

    static bool Has(unsigned seen, Member member) { return seen & (1u << static_cast<unsigned>(member)); }
    // The objects an array holds.
    static Where ElementOf(Where array) {
        switch (array) {
        case Where::Keys:
            return Where::Entry;
        case Where::Profiles:
            return Where::Profile;
        case Where::EntryVals:
        case Where::ProfileVals:
            return Where::Val;
        default:
            return Where::None;
        }
    }
    static Where ArrayOf(Where object, Member member) {
        if (object == Where::Root && member == Member::Keys)
            return Where::Keys;
        if (object == Where::Entry && member == Member::Vals)
            return Where::EntryVals;
        if (object == Where::Entry && member == Member::Profiles)
            return Where::Profiles;
        if (object == Where::Profile && member == Member::Vals)
            return Where::ProfileVals;
        return Where::None;
    }
    Where Top() const { return m_depth == 0 ? Where::None : m_stack[m_depth - 1]; }
    void Push(Where where) {
        m_stack[m_depth] = where;
        m_seen[m_depth] = 0;
        ++m_depth;
    }
    Where Pop() { return m_stack[--m_depth]; }

    // As the full reader stores an entry: its "Vals" as profile 0, then its
    // profiles in order; a later text for the same language, key and profile
    // replaces an earlier one.
    // The entry's buffers are kept for the next one.
    void Store() {
        for (auto& [language, text] : m_entry.texts)
            Texts(language, m_entry.key)[0] = std::move(text);
        for (Profile& profile : m_entry.profiles)
            for (auto& [language, text] : profile.texts)
                Texts(language, m_entry.key)[profile.number] = std::move(text);
        m_entry.texts.clear();
        m_entry.profiles.clear();
    }
    // The profiles' texts of `key` in `language`. The file keeps its entries
    // in the order of their keys, so a new key usually goes at the end.
    std::map<int, std::string>& Texts(const std::string& language, const std::string& key) {
        auto& keys = m_table[language];
        if (keys.empty() || keys.rbegin()->first < key)
            return keys.emplace_hint(keys.end(), key, std::map<int, std::string>())->second;
        return keys[key];
    }

    Table m_table;
    std::optional<std::string> m_language;
    Where m_stack[kMaxDepth] = {};
    unsigned m_seen[kMaxDepth] = {};
    int m_depth = 0;
    Member m_pending = Member::None;
    Entry m_entry;
    Profile m_profile;
    std::pair<std::string, std::string> m_text;
};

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
    PlainTextsReader plain;
    if (plain.Read(text.c_str())) {
        m_dict = std::move(plain.Loaded());
        if (plain.Language())
            SetLanguage(*plain.Language());
        return;
    }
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
