#pragma once
// Shared by the fuzz targets of the JSON interface: one request through
// Tolvane_ProcessJSON with the checks every request must pass, and a world
// with one real provider (the test module over a SoftHSM2 token of its own,
// found through the discovery ini file in a temporary settings folder) whose
// token must hold as many objects at the end as at the start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "Tolvane/DialogHooks.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace json_fuzz {

inline bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

inline bool Parse(const std::string& text, Json::Value& root) {
    static const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

// The request through Tolvane_ProcessJSON. Aborts unless the result is 0 or
// 1, a result of 0 comes with a response that parses as an object, and the
// last error (emptied before) is empty or begins with "ProcessJSON" or
// "JsonApi::". `out` gets the response when one was written.
inline long CheckedCall(const std::string& request, Json::Value* out = nullptr) {
    TolvaneLib::JsonApi::m_LastError.clear();
    char* response = reinterpret_cast<char*>(1);
    const long result = Tolvane_ProcessJSON(request.c_str(), &response);
    if (result != 0 && result != 1)
        std::abort();
    // Tolvane_ProcessJSON empties the pointer first; a response is written
    // only when a method ran to its end.
    const bool written = response != reinterpret_cast<char*>(1) && response != nullptr;
    Json::Value parsed;
    if (written && (!Parse(response, parsed) || !parsed.isObject()))
        std::abort();
    if (result == 0 && !written)
        std::abort();
    const std::string& error = TolvaneLib::JsonApi::m_LastError;
    if (!error.empty() && !StartsWith(error, "ProcessJSON") && !StartsWith(error, "JsonApi::"))
        std::abort();
    if (written)
        Tolvane_Free(response);
    if (out)
        *out = written ? parsed : Json::Value();
    return result;
}

// The method that the first byte chooses among `methods`, with the rest of
// the input as the text of "IN" (up to its first zero byte, as the library
// reads it), through CheckedCall; nothing for an empty input.
template <size_t N>
void CallChosenMethod(const char* const (&methods)[N], const uint8_t* data, size_t size) {
    if (size < 1)
        return;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    CheckedCall(std::string(R"({"Method":")") + methods[data[0] % N] + R"(","IN":)" + in.c_str() + "}");
}

// The token, the module and the folders. `settings` are the module's (its
// description names the provider); `counted` is the call whose number the
// end report gives; a call starting with one of `forbidden` aborts.
class TokenWorld {
public:
    TokenWorld(std::string settings, std::string counted, std::vector<std::string> forbidden,
               const std::function<void(TokenWorld&)>& prepare)
        : token("fuzz"),
          m_settings(std::move(settings)),
          m_counted(std::move(counted)),
          m_forbidden(std::move(forbidden)) {
        token.GenerateKeyPair("EC:prime256v1", "01", "fuzz key");
        if (prepare)
            prepare(*this);
        module = std::make_unique<tolvane_testing::TestPkcs11Module>(tolvane_testing::TestPkcs11Module::Path(
            tolvane_testing::TestPkcs11Module::Variant::WithoutVendorFunctions));
        module->Configure(m_settings);
        tolvane_testing::WriteFile(folder.File("org.tolvane.Cardloft.ini"),
                                   "[PKCS11]\npath = " + module->GetPath() + "\n");
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", folder.Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", folder.Path().c_str(), 1);
        Tolvane_UnInitializeLogging();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            {},
            [this](int, int) { return TolvaneLib::Utils::MultiByte2QELStringW(token.UserPin().c_str(), 0, "UTF-8"); },
            {},
            {}});
        objects = CountObjects();
        // Made here so that it goes after this object at exit.
        TolvaneLib::ProviderManager::GetInstance();
    }
    ~TokenWorld() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        const long after = CountObjects();
        std::fprintf(stderr, "%s calls: %lu; objects %ld before, %ld after\n", m_counted.c_str(), counted, objects,
                     after);
        if (after != objects)
            std::abort();
        setenv("TOLVANE_PKCS11_MODULE_DIRS", "", 1);
    }
    TokenWorld(const TokenWorld&) = delete;
    TokenWorld& operator=(const TokenWorld&) = delete;

    long CountObjects() {
        const tolvane_testing::ProcessResult r = token.Tool({"--login", "--pin", token.UserPin(), "--list-objects"});
        Check(r);
        long count = 0;
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            count += !line.empty() && line[0] != ' ';
        return count;
    }

    // The module's record of the last input; forgotten afterwards.
    void CheckCalls() {
        for (const std::string& call : module->Calls()) {
            for (const std::string& forbidden : m_forbidden)
                if (StartsWith(call, forbidden.c_str()))
                    std::abort();
            counted += StartsWith(call, m_counted.c_str());
        }
        module->Reset();
        module->Configure(m_settings);
    }

    static void Check(const tolvane_testing::ProcessResult& r) {
        if (r.exitCode != 0) {
            std::fprintf(stderr, "%s%s\n", r.err.c_str(), r.out.c_str());
            std::abort();
        }
    }

    tolvane_testing::SoftHsmToken token;
    tolvane_testing::TempDir folder;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> module;
    long objects = 0;
    unsigned long counted = 0;

private:
    std::string m_settings;
    std::string m_counted;
    std::vector<std::string> m_forbidden;
};

}  // namespace json_fuzz
