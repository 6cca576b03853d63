// Which PKCS#11 modules of the machine become providers, and the
// card-management product's name and version, on Linux: the product's ini
// files in the system settings folder, and the fallback module names in the
// fallback module folders.
#include <iniparser.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "QELCertMgrc/Utils.h"
#include "QELLogging/Log.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "qel_common/qel_settings.h"

#ifndef TOLVANE_PKCS11_MODULE_DIRS
#error "TOLVANE_PKCS11_MODULE_DIRS must list the fallback module folders"
#endif

namespace TolvanePrivat {

namespace {

const char kModulesIni[] = "org.tolvane.Cardloft.ini";
const char kApplicationIni[] = "org.tolvane.CardloftApp.ini";
// The fallback module names, the card-management product's first.
const char* const kFallbackModules[] = {"libQELCardloftPkcs11.so", "libidprimepkcs11.so"};

struct DictionaryFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};
using DictionaryOwner = std::unique_ptr<dictionary, DictionaryFree>;

// The parsed file, or null when it is missing or does not parse.
DictionaryOwner LoadIni(const std::string& path) {
    // iniparser reports a missing file on stderr: look first.
    if (access(path.c_str(), R_OK) != 0)
        return nullptr;
    return DictionaryOwner(iniparser_load(path.c_str()));
}

// iniparser keeps section and key names in lower case and lowers the names
// it is asked for, so any letter case finds the key.
std::string Value(dictionary* ini, const char* key) {
    const char* value = iniparser_getstring(ini, key, nullptr);
    return value ? std::string(value) : std::string();
}

// A file of the system settings folder (the test override or the build's
// folder, the rule every component shares).
std::string SystemFile(const char* name) {
    const std::unique_ptr<char, decltype(&free)> path(QEL_settings_system_file(name), &free);
    return path.get();
}

// The fallback module folders, each ending with "/": the test override when
// it is set (read with secure_getenv), else the build's list; both separate
// folders with ":". Folders that are not absolute are left out: only
// absolute module paths are loaded.
std::vector<std::string> ModuleFolders() {
    const char* override = secure_getenv("TOLVANE_PKCS11_MODULE_DIRS");
    const std::string list = override ? override : TOLVANE_PKCS11_MODULE_DIRS;
    const char separator = ':';
    std::vector<std::string> folders;
    std::istringstream in(list);
    std::string folder;
    while (std::getline(in, folder, separator)) {
        if (folder.empty() || folder[0] != '/')
            continue;
        if (folder.back() != '/')
            folder += '/';
        folders.push_back(folder);
    }
    return folders;
}

qelstd::QELBasicString<wchar_t> Wide(const std::string& utf8) {
    return TolvaneLib::Utils::MultiByte2QELStringW(utf8.c_str(), 0, "UTF-8");
}

std::string ApplicationValue(const char* key) {
    const DictionaryOwner ini = LoadIni(SystemFile(kApplicationIni));
    // Keys outside any section are ":key" to iniparser.
    return ini ? Value(ini.get(), (std::string(":") + key).c_str()) : std::string();
}

// A literal of XPath 1.0 (section 3.7) that stands for the text: quoted with
// whichever quote it lacks, else a concat() of pieces, since XPath literals
// have no escapes.
std::string XPathLiteral(const std::string& text) {
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    if (text.find('"') == std::string::npos)
        return "\"" + text + "\"";
    std::string literal = "concat(";
    size_t start = 0;
    for (;;) {
        const size_t quote = text.find('\'', start);
        literal += "'" + text.substr(start, quote - start) + "'";
        if (quote == std::string::npos)
            break;
        literal += ", \"'\", ";
        start = quote + 1;
    }
    return literal + ")";
}

}  // namespace

ModuleSettings ReadModuleSettings(const std::string& iniPath) {
    ModuleSettings settings;
    const DictionaryOwner ini = LoadIni(iniPath);
    if (!ini)
        return settings;
    settings.loaded = true;
    settings.cardloftPath = Value(ini.get(), "PKCS11:CardloftPath");
    settings.furtherPath = Value(ini.get(), "PKCS11:path");
    if (settings.furtherPath.empty())
        settings.furtherPath = Value(ini.get(), "PKCS11:GemaltoPath");
    return settings;
}

}  // namespace TolvanePrivat

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// True when AddPkcs11Provider(path) is bound to fail because no file is
// there: the first multiplatform part (the one that would load it) has no
// provider of that path and the path, as the module loader converts it,
// names nothing. Trying the load would cost the failing dlopen and two
// exceptions for each fallback name missing from each folder, at every start.
bool MissingModule(const std::vector<std::unique_ptr<IProviderManagerImpl>>& implementations,
                   const QELBasicString<wchar_t>& path) {
    for (const auto& implementation : implementations) {
        auto* multiplatform = dynamic_cast<ProviderManagerImplMultiplatform*>(implementation.get());
        if (!multiplatform)
            continue;
        for (IProvider* provider : multiplatform->GetProviders()) {
            const auto* pkcs11 = dynamic_cast<const ProviderPkcs11*>(provider);
            if (pkcs11 && pkcs11->GetModulePath() == path)
                return false;
        }
        const std::string file = QELCertMgrc::Utils::WideChar2MultiByte(path, "UTF-8");
        return !file.empty() && file[0] == '/' && access(file.c_str(), F_OK) != 0 && errno == ENOENT;
    }
    return false;
}

}  // namespace

void ProviderManager::AddKnownPkcs11Providers() {
    auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    const std::string iniPath = TolvanePrivat::SystemFile(TolvanePrivat::kModulesIni);
    const TolvanePrivat::ModuleSettings settings = TolvanePrivat::ReadModuleSettings(iniPath);
    if (settings.loaded) {
        Log::Debug() << L"Parsing ini file " << iniPath;
        if (!settings.cardloftPath.empty()) {
            Log::Debug() << L"Found Cardloftpath: " << TolvanePrivat::Wide(settings.cardloftPath)
                         << L" and adding module.";
            AddPkcs11Provider(TolvanePrivat::Wide(settings.cardloftPath));
        }
        if (!settings.furtherPath.empty()) {
            Log::Debug() << L"Found GemaltoPath: " << TolvanePrivat::Wide(settings.furtherPath)
                         << L" and adding module.";
            AddPkcs11Provider(TolvanePrivat::Wide(settings.furtherPath));
        }
    } else {
        Log::Debug() << L"Ini file was not found, trying load modules from possible paths.";
        const std::vector<std::string> folders = TolvanePrivat::ModuleFolders();
        for (const char* name : TolvanePrivat::kFallbackModules) {
            for (const std::string& folder : folders) {
                const QELBasicString<wchar_t> path = TolvanePrivat::Wide(folder + name);
                Log::Debug() << L"Trying load module " << path;
                if (MissingModule(m_implementations, path)) {
                    Log::Debug() << L"Module " << path << L" can not be loaded";
                    continue;
                }
                try {
                    AddPkcs11Provider(path);
                    Log::Debug() << L"Module " << path << L" was loaded successfuly";
                } catch (...) {
                    Log::Debug() << L"Module " << path << L" can not be loaded";
                }
            }
        }
    }
    Log::Debug() << L"Adding known modules:";
}

QELBasicString<wchar_t> ProviderManager::GetCardloftVersion() {
    return TolvanePrivat::Wide(TolvanePrivat::ApplicationValue("CFBundleShortVersionString"));
}

QELBasicString<wchar_t> ProviderManager::GetCardloftName() {
    return TolvanePrivat::Wide(TolvanePrivat::ApplicationValue("CFBundleName"));
}

QELBasicString<wchar_t> GetValueFromPlist(const QELBasicString<char>& plistPath, const QELBasicString<wchar_t>& key) {
    pugi::xml_document document;
    if (!document.load_file(plistPath.c_str()))
        return QELBasicString<wchar_t>();
    const pugi::xml_node dict = document.child("plist").child("dict");
    if (!dict)
        return QELBasicString<wchar_t>();
    const std::string keyText = pugi::as_utf8(static_cast<const std::wstring&>(key));
    // A key with a zero character cannot be put into the query's text.
    if (keyText.find('\0') != std::string::npos)
        return QELBasicString<wchar_t>();
    const std::string query = "./key[text() = " + TolvanePrivat::XPathLiteral(keyText) + "]/following-sibling::string";
    try {
        const pugi::xpath_node found = dict.select_node(query.c_str());
        if (!found)
            return QELBasicString<wchar_t>();
        return pugi::as_wide(found.node().child_value());
    } catch (const std::exception&) {
        return QELBasicString<wchar_t>();
    }
}

}  // namespace TolvaneLib
