#pragma once
// Layer runtime/ of the card core (QELCardloftCore/src/runtime/): settings, the core log, result
// codes, the exception, text conversion and utilities; it uses no other layer.
//
// The card core's settings: a system ini file and a user ini file, read key
// by key ("Section:Key"); a key of the user file overrides the same key of
// the system file, even when its value does not parse as a number (it then
// reads as 0). Missing files and values give the defaults; nothing here
// fails.
//
// Files:
//   system  <system settings folder>/org.tolvane.Cardloft.ini (/etc/tolvane,
//           or the folder that TOLVANE_SYSTEM_CONFIG_DIR names)
//   user    $HOME/.config/QEL/Cardloft.ini ($HOME, else the home of the real
//           user id in the password database); used only when the whole path
//           has at most 259 characters.
//
// Loading and the setters take no lock: the host loads before card
// operations start and serialises the setters with them.
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"

struct _dictionary_;

namespace Cardloft::Core {

// Fixed text fields hold up to 259 characters and their terminator.
constexpr int kConfigPathSize = 260;

class QELCARDLOFTCORE_EXPORT ConfigBase {
public:
    ConfigBase();
    virtual ~ConfigBase();
    ConfigBase(const ConfigBase&) = delete;
    ConfigBase& operator=(const ConfigBase&) = delete;

    // Builds both paths and reads both files afresh; the dictionaries of an
    // earlier Load are freed (texts returned by GetString die with them).
    virtual void Load();

    // The key's value by the override rule, else `defaultValue`. Integers are
    // read as C integers (decimal, 0x hexadecimal, leading 0 octal); text that
    // is no number reads as 0. The text belongs to the dictionary.
    int GetInt(const char* key, int defaultValue) const;
    const char* GetString(const char* key, const char* defaultValue) const;
    // The key's value from the system file alone (for values a user must
    // not be able to choose), else `defaultValue`.
    const char* GetSystemString(const char* key, const char* defaultValue) const;

    const char* GetUserFile() const { return m_userFile; }
    const char* GetSystemFile() const { return m_systemFile; }

private:
    const char* Find(const char* key) const;

    char m_userFile[kConfigPathSize];    // empty: no user file
    char m_systemFile[kConfigPathSize];  // empty: no system file
    _dictionary_* m_user;
    _dictionary_* m_system;
};

class QELCARDLOFTCORE_EXPORT ConfigGlobal : public ConfigBase {
public:
    ConfigGlobal();
    ~ConfigGlobal() override;

    // Language (Global:LangID, else from $LANG), log file (Global:LogFile),
    // version (Global:Version) and customer code (Global:CustomerCode).
    void Load() override;

    // A Windows language id: 1029 Czech, 1051 Slovak, 1033 English (any
    // primary language other than Czech, Slovak or English becomes 1033).
    uint16_t GetLangID() const { return m_langId; }
    // 0 English, 1 Czech, 2 Slovak.
    uint32_t GetLangIndex() const { return m_langIndex; }
    const char* GetLogFile() const { return m_logFile; }
    const char* GetVersion() const { return m_version; }
    // 0 or one of the known customer codes.
    int32_t GetCustomerCode() const { return m_customerCode; }

private:
    uint16_t m_langId;
    uint32_t m_langIndex;
    char m_logFile[kConfigPathSize];
    char m_version[kConfigPathSize];
    int32_t m_customerCode;
};

class QELCARDLOFTCORE_EXPORT ConfigCore : public ConfigBase {
public:
    // The defaults of every key, except that the operator reader name stays
    // empty until the first Load.
    ConfigCore();
    ~ConfigCore() override;

    // Every "Core:" key with its default.
    void Load() override;

    uint32_t GetConnectTimeout() const { return m_connectTimeout; }
    bool GetSpeEnable() const { return m_speEnable; }
    uint32_t GetCacheTimeout() const { return m_cacheTimeout; }
    const char* GetOperatorReader() const { return m_operatorReader; }
    bool GetIDBridgeCT710() const { return m_idBridgeCT710; }
    bool GetGEMALTO_USB_T0() const { return m_gemaltoUsbT0; }
    bool IsProprietaryAuthAPDUEnabled() const { return m_proprietaryAuthApdu; }
    uint32_t GetProprietaryApduTimeoutMs() const { return m_proprietaryApduTimeoutMs; }
    uint32_t GetProprietaryApduSleepTimeoutMs() const { return m_proprietaryApduSleepTimeoutMs; }
    uint32_t GetMinPinLen() const { return m_minPinLength; }
    // Mebibytes.
    uint32_t GetMaxLogFileSize() const { return m_maxLogFileSize; }
    // At least 1.
    uint32_t GetMaxLogBackups() const { return m_maxLogBackups; }
    bool IngenicoResetCardOnTransactionEnd() const { return m_ingenicoResetCard; }

    // Change the value in memory only (the second argument of SetSpeEnable
    // has no effect).
    void SetConnectTimeout(uint32_t milliseconds) { m_connectTimeout = milliseconds; }
    void SetSpeEnable(bool enable, bool) { m_speEnable = enable; }

private:
    uint32_t m_connectTimeout;
    bool m_speEnable;
    uint32_t m_cacheTimeout;
    char m_operatorReader[kConfigPathSize];
    bool m_idBridgeCT710;
    bool m_gemaltoUsbT0;
    bool m_proprietaryAuthApdu;
    uint32_t m_proprietaryApduTimeoutMs;
    uint32_t m_proprietaryApduSleepTimeoutMs;
    uint32_t m_minPinLength;
    uint32_t m_maxLogFileSize;
    uint32_t m_maxLogBackups;
    bool m_ingenicoResetCard;
};

// The process-wide settings, built when the library is loaded.
QELCARDLOFTCORE_EXPORT extern ConfigGlobal gCfgGlobal;
QELCARDLOFTCORE_EXPORT extern ConfigCore gCfgCore;

QELCARDLOFTCORE_EXPORT ConfigGlobal* GetConfigGlobal();
QELCARDLOFTCORE_EXPORT ConfigCore* GetConfigCore();

}  // namespace Cardloft::Core
