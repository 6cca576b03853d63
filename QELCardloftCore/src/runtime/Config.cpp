#include "QELCardloftCore/Config.h"

#include <iniparser.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platforms/Linux/Platform.h"

namespace Cardloft::Core {

namespace {

// iniparser reports missing files and malformed lines on stderr through
// this callback; the settings files are optional, so they stay quiet.
int Quiet(const char*, ...) {
    return 0;
}

dictionary* LoadIni(const char* path) {
    if (!path[0])
        return nullptr;
    iniparser_set_error_callback(&Quiet);
    dictionary* ini = iniparser_load(path);
    iniparser_set_error_callback(nullptr);
    return ini;
}

// A text setting into its fixed field. A value that does not fit is
// refused and the default applies: a cut log path would name another file.
void CopySetting(char (&field)[kConfigPathSize], const char* value, const char* defaultValue) {
    if (!value || std::strlen(value) >= kConfigPathSize)
        value = defaultValue;
    std::strncpy(field, value, kConfigPathSize - 1);
    field[kConfigPathSize - 1] = '\0';
}

bool IsTrue(int value) {
    return value == 1;
}

// Windows primary language ids (the low 10 bits of a language id).
constexpr uint16_t kPrimaryMask = 0x3FF;
constexpr uint16_t kLangCzech = 0x05;
constexpr uint16_t kLangSlovak = 0x1B;
constexpr uint16_t kLangEnglish = 0x09;
// Full language ids chosen from $LANG.
constexpr uint16_t kCzechCzechia = 1029;
constexpr uint16_t kSlovakSlovakia = 1051;
constexpr uint16_t kEnglishUS = 1033;

uint16_t LangIdFromEnvironment() {
    const char* lang = getenv("LANG");
    if (!lang || std::strlen(lang) < 2)
        return 0;
    if (std::strncmp(lang, "cs", 2) == 0)
        return kCzechCzechia;
    if (std::strncmp(lang, "sk", 2) == 0)
        return kSlovakSlovakia;
    if (std::strncmp(lang, "en", 2) == 0)
        return kEnglishUS;
    return 0;
}

// The customer codes that the card-management product knows; any other
// value counts as none.
constexpr int32_t kCustomerCodes[] = {0, 14913, 28497, 36251, 42675};

bool KnownCustomer(int32_t code) {
    for (int32_t known : kCustomerCodes)
        if (code == known)
            return true;
    return false;
}

}  // namespace

ConfigBase::ConfigBase() : m_userFile{}, m_systemFile{}, m_user(nullptr), m_system(nullptr) {}

ConfigBase::~ConfigBase() {
    if (m_user)
        iniparser_freedict(m_user);
    if (m_system)
        iniparser_freedict(m_system);
}

void ConfigBase::Load() {
    CardloftCorePrivat::UserConfigFile(m_userFile, sizeof m_userFile);
    CardloftCorePrivat::SystemConfigFile(m_systemFile, sizeof m_systemFile);
    dictionary* user = LoadIni(m_userFile);
    dictionary* system = LoadIni(m_systemFile);
    if (m_user)
        iniparser_freedict(m_user);
    if (m_system)
        iniparser_freedict(m_system);
    m_user = user;
    m_system = system;
}

// The value of the key by the override rule, or null. An entry without a
// value (a section whose name looks like the key) counts as absent.
const char* ConfigBase::Find(const char* key) const {
    if (!key)
        return nullptr;
    for (dictionary* ini : {m_user, m_system}) {
        const char* value = ini ? iniparser_getstring(ini, key, nullptr) : nullptr;
        if (value)
            return value;
    }
    return nullptr;
}

// As iniparser_getint reads: strtol with base 0, so "0x10" is 16 and text
// that is no number is 0; the long is cut to int.
int ConfigBase::GetInt(const char* key, int defaultValue) const {
    const char* value = Find(key);
    return value ? static_cast<int>(std::strtol(value, nullptr, 0)) : defaultValue;
}

const char* ConfigBase::GetString(const char* key, const char* defaultValue) const {
    const char* value = Find(key);
    return value ? value : defaultValue;
}

const char* ConfigBase::GetSystemString(const char* key, const char* defaultValue) const {
    const char* value = key && m_system ? iniparser_getstring(m_system, key, nullptr) : nullptr;
    return value ? value : defaultValue;
}

ConfigGlobal::ConfigGlobal() : m_langId(0), m_langIndex(0), m_logFile{}, m_version{}, m_customerCode(0) {}

ConfigGlobal::~ConfigGlobal() = default;

void ConfigGlobal::Load() {
    ConfigBase::Load();
    m_langId = static_cast<uint16_t>(GetInt("Global:LangID", 0));
    if (m_langId == 0)
        m_langId = LangIdFromEnvironment();
    switch (m_langId & kPrimaryMask) {
    case kLangCzech:
        m_langIndex = 1;
        break;
    case kLangSlovak:
        m_langIndex = 2;
        break;
    case kLangEnglish:
        m_langIndex = 0;
        break;
    default:
        m_langId = kEnglishUS;
        m_langIndex = 0;
        break;
    }
    CopySetting(m_logFile, GetString("Global:LogFile", nullptr), "/tmp/Cardloft.log");
    CopySetting(m_version, GetString("Global:Version", nullptr), "-");
    m_customerCode = GetInt("Global:CustomerCode", 0);
    if (!KnownCustomer(m_customerCode))
        m_customerCode = 0;
}

namespace {

constexpr uint32_t kDefaultConnectTimeout = 15000;
constexpr uint32_t kDefaultCacheTimeout = 60000;
constexpr uint32_t kDefaultProprietaryApduTimeout = 60000;
constexpr uint32_t kDefaultProprietaryApduSleep = 1000;
constexpr uint32_t kDefaultMinPinLength = 4;
constexpr uint32_t kDefaultMaxLogFileSize = 10;
constexpr uint32_t kDefaultMaxLogBackups = 1;
const char kDefaultOperatorReader[] = "ORGA - MCT";

}  // namespace

ConfigCore::ConfigCore()
    : m_connectTimeout(kDefaultConnectTimeout),
      m_speEnable(true),
      m_cacheTimeout(kDefaultCacheTimeout),
      m_operatorReader{},
      m_idBridgeCT710(true),
      m_gemaltoUsbT0(true),
      m_proprietaryAuthApdu(true),
      m_proprietaryApduTimeoutMs(kDefaultProprietaryApduTimeout),
      m_proprietaryApduSleepTimeoutMs(kDefaultProprietaryApduSleep),
      m_minPinLength(kDefaultMinPinLength),
      m_maxLogFileSize(kDefaultMaxLogFileSize),
      m_maxLogBackups(kDefaultMaxLogBackups),
      m_ingenicoResetCard(false) {}

ConfigCore::~ConfigCore() = default;

void ConfigCore::Load() {
    ConfigBase::Load();
    m_connectTimeout = static_cast<uint32_t>(GetInt("Core:ConnectTimeout", kDefaultConnectTimeout));
    m_speEnable = IsTrue(GetInt("Core:SpeEnable", 1));
    m_cacheTimeout = static_cast<uint32_t>(GetInt("Core:CacheTimeout", kDefaultCacheTimeout));
    CopySetting(m_operatorReader, GetString("Core:OperatorReader", nullptr), kDefaultOperatorReader);
    m_idBridgeCT710 = IsTrue(GetInt("Core:IDBridgeCT710", 1));
    m_gemaltoUsbT0 = IsTrue(GetInt("Core:GEMALTO_USB_T0", 1));
    m_proprietaryAuthApdu = IsTrue(GetInt("Core:ProprietaryAuthAPDUEnabled", 1));
    m_proprietaryApduTimeoutMs =
        static_cast<uint32_t>(GetInt("Core:ProprietaryApduTimeoutMs", kDefaultProprietaryApduTimeout));
    m_proprietaryApduSleepTimeoutMs =
        static_cast<uint32_t>(GetInt("Core:ProprietaryApduSleepTimeoutMs", kDefaultProprietaryApduSleep));
    m_minPinLength = static_cast<uint32_t>(GetInt("Core:MinPinLength", kDefaultMinPinLength));
    m_maxLogFileSize = static_cast<uint32_t>(GetInt("Core:MaxLogFileSize", kDefaultMaxLogFileSize));
    // Read as a signed number: 0 and negative counts mean at least one backup.
    const int backups = GetInt("Core:MaxLogBackups", kDefaultMaxLogBackups);
    m_maxLogBackups = backups < 1 ? 1u : static_cast<uint32_t>(backups);
    m_ingenicoResetCard = IsTrue(GetInt("Core:IngenicoResetCardOnTransactionEnd", 0));
}

ConfigGlobal* GetConfigGlobal() {
    return &gCfgGlobal;
}

ConfigCore* GetConfigCore() {
    return &gCfgCore;
}

}  // namespace Cardloft::Core
