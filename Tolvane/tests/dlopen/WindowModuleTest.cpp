// The library without its windows: a host (tolvane-host, which loads
// libTolvane.so with dlopen) drives the JSON road on a SoftHSM2 token
// through a link to the library in a folder of the test's own, the PIN
// coming from the PIN-dialog framework (the stand-in of testing/). The
// folder holds no window module, or one that cannot be loaded (as where the
// toolkit's libraries are missing), or the real one while no display
// exists: "GetProviders", "CreateKey", "CreateRequest", "InstallCert" and
// "CreateSign" work in each, checked with openssl, and a request that needs
// a window (the sign confirmation) is declined as by a user's cancel, with
// the reason in the library's log.
//
// Also: libTolvane.so itself links no GUI toolkit (ldd), and the window
// module does; and with the module and a display (the test runs under a
// virtual X server) the first window loads the module and starts the
// toolkit, which Tolvane_Initialize did not.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::EnvOverride;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

const bool kNeeds = tolvane_testing::RequireBeforeTests([] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::Program, "ldd", "libc-bin"});
    needs.push_back({tolvane_testing::Needed::Program, "xwininfo", "x11-utils"});
    return needs;
}());

// The library's folder in the build, where the window module and the texts
// lie beside it.
std::string BuildFolder() {
    const std::string library = TOLVANE_LIBRARY;
    return library.substr(0, library.rfind('/') + 1);
}

// What the toolkit brings: none of these may be a dependency of the library.
const char* const kToolkitLibraries[] = {"wx", "gtk", "gdk", "pango", "cairo", "libX11"};

std::vector<std::string> ToolkitDependencies(const std::string& object) {
    const auto ldd = tolvane_testing::Run({"ldd", object});
    EXPECT_EQ(0, ldd.exitCode) << ldd.err;
    std::vector<std::string> found;
    std::istringstream lines(ldd.out);
    for (std::string line; std::getline(lines, line);)
        for (const char* name : kToolkitLibraries)
            if (line.find(name) != std::string::npos)
                found.push_back(line);
    return found;
}

TEST(WindowModule, TheLibraryLinksNoToolkitAndTheModuleDoes) {
    EXPECT_EQ(std::vector<std::string>(), ToolkitDependencies(TOLVANE_LIBRARY));
    EXPECT_FALSE(ToolkitDependencies(BuildFolder() + "libTolvaneWindows.so").empty());
}

// What lies beside the library in the test's folder.
enum class Module { None, Broken, Real };

// A folder like a deployment of the library: a link to it, the GUI texts, a
// "log.ini" that keeps the default logger (a file in /tmp) off, and the
// window module as the case wants it.
class LibraryFolder {
public:
    explicit LibraryFolder(Module module) {
        Link("libTolvane.so", TOLVANE_LIBRARY);
        for (const char* texts : {"GUI_texts.json", "GUI_deleteOld_texts.json"})
            Link(texts, BuildFolder() + texts);
        WriteFile(m_dir.File("log.ini"), "[DefaultLogger]\nState = off\n");
        if (module == Module::Real)
            Link("libTolvaneWindows.so", BuildFolder() + "libTolvaneWindows.so");
        if (module == Module::Broken)
            WriteFile(m_dir.File("libTolvaneWindows.so"), "no shared object\n");
    }
    std::string Library() const { return m_dir.File("libTolvane.so"); }
    std::string WindowModule() const { return m_dir.File("libTolvaneWindows.so"); }

private:
    void Link(const std::string& name, const std::string& target) {
        ASSERT_EQ(0, symlink(target.c_str(), m_dir.File(name).c_str())) << target;
    }
    TempDir m_dir;
};

// One run of the host: its answers, one per request ("OK" and the
// response, or "ERROR" and the last error), and the library's log.
struct HostRun {
    int exitCode = -1;
    std::vector<std::string> answers;
    std::string log;
    std::string err;

    // The response of answer `index` (an "OK" one), parsed.
    Json::Value Response(size_t index) const {
        Json::Value value;
        if (index >= answers.size() || answers[index].rfind("OK ", 0) != 0) {
            ADD_FAILURE() << "no response " << index << ": " << err << log;
            return value;
        }
        std::istringstream in(answers[index].substr(3));
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
        return value;
    }
};

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

std::string Request(const char* method, const Json::Value& in = Json::Value(Json::objectValue)) {
    Json::Value request(Json::objectValue);
    request["Method"] = method;
    if (!in.empty())
        request["IN"] = in;
    return Compact(request);
}

class WindowlessHost : public ::testing::Test {
protected:
    void SetUp() override {
        token = std::make_unique<tolvane_testing::SoftHsmToken>("windowless");
        WriteFile(settings.File("org.tolvane.Cardloft.ini"),
                  "[PKCS11]\nCardloftPath = " + std::string(tolvane_testing::SoftHsmToken::ModulePath()) + "\n");
        Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work.File("ca.key"), "-subj",
             "/CN=Windowless CA", "-days", "1", "-out", work.File("ca.pem")});
    }

    // The requests after "Initialize" with the dialog flag bits and before
    // "Uninitialize", in one run of the host; the PIN-dialog framework's
    // stand-in answers with `framework` (its settings).
    HostRun Host(const LibraryFolder& folder, int guiOpts, const std::vector<std::string>& requests,
                 const std::string& framework) {
        Json::Value initialize(Json::objectValue);
        initialize["GuiOpts"] = guiOpts;
        std::string lines = Request("Initialize", initialize) + "\n";
        for (const std::string& request : requests)
            lines += request + "\n";
        lines += Request("Uninitialize") + "\n";
        const std::string file = work.File("requests.json");
        const std::string log = work.File("host.log");
        WriteFile(file, lines);
        std::remove(log.c_str());
        const EnvOverride settings("TOLVANE_FAKE_PIN_DIALOG_CONFIG", framework);
        const auto result = tolvane_testing::Run({TOLVANE_HOST, folder.Library(), "--json", file, "--log", log});
        HostRun host;
        host.exitCode = result.exitCode;
        host.err = result.err;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);)
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERROR ", 0) == 0)
                host.answers.push_back(line);
        host.log = access(log.c_str(), F_OK) == 0 ? ReadFile(log) : std::string();
        EXPECT_EQ(requests.size() + 2, host.answers.size()) << host.err << host.log;
        return host;
    }

    static void Run(const std::vector<std::string>& argv) {
        const auto result = tolvane_testing::Run(argv);
        ASSERT_EQ(0, result.exitCode) << argv[0] << " " << argv[1] << ": " << result.err;
    }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    TempDir settings;
    TempDir emptyFolder;
    TempDir home;
    TempDir work;
    // Module discovery finds SoftHSM2 through the settings folder's ini
    // file only; the library's user files go to a home of the test's own.
    const EnvOverride settingsEnv{"TOLVANE_SYSTEM_CONFIG_DIR", settings.Path()};
    const EnvOverride foldersEnv{"TOLVANE_PKCS11_MODULE_DIRS", emptyFolder.Path()};
    const EnvOverride homeEnv{"HOME", home.Path()};
    const EnvOverride frameworkEnv{"TOLVANE_PIN_DIALOG_FRAMEWORK", tolvane_testing::FakePinDialogFramework::Path()};
};

TEST_F(WindowlessHost, EveryRequestWorksAndAWindowIsDeclined) {
    const struct {
        const char* name;
        Module module;
        bool display;  // the test's display (if it has one) stays
        const char* reason;
    } cases[] = {
        {"no window module", Module::None, true, "No window can be shown: "},
        {"a module that cannot be loaded", Module::Broken, true, "No window can be shown: "},
        {"the module without a display", Module::Real, false, "Can not initialize wxWidgets library!"},
    };
    const std::string pin = "pin " + token->UserPin();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const LibraryFolder folder(c.module);
        std::unique_ptr<EnvOverride> display, wayland;
        if (!c.display) {
            display = std::make_unique<EnvOverride>("DISPLAY", std::nullopt);
            wayland = std::make_unique<EnvOverride>("WAYLAND_DISPLAY", std::nullopt);
        }

        // The road of a host that shows no window: the first card without
        // asking (flag bit 3), no sign confirmation.
        const HostRun found = Host(folder, 8, {Request("GetProviders"), Request("GetPresentCardProviders")}, pin);
        ASSERT_EQ(0, found.exitCode) << found.err << found.log;
        const Json::Value card = found.Response(2)["Provider"][0];
        const std::string provider = card["ProviderName"].asString();
        EXPECT_EQ(provider, found.Response(1)["Provider"][0]["ProviderName"].asString());
        ASSERT_FALSE(card["ReaderName"].asString().empty()) << found.answers[2];

        Json::Value key(Json::objectValue);
        key["ProviderName"] = provider;
        key["ReaderName"] = card["ReaderName"];
        key["ContainerName"] = "windowless-" + std::to_string(round);
        key["KeyGenAlgorithm"] = "RSA";
        key["RSAKeyLength"] = 2048;
        key["KeyGenFlag"] = 2;
        Json::Value request(Json::objectValue);
        request["ProviderName"] = provider;
        request["ContainerName"] = key["ContainerName"];
        request["KeySpec"] = 2;
        request["SignatureAlgorithmOID"] = "1.2.840.113549.1.1.11";
        Json::Value cn(Json::objectValue);
        cn["OID"] = "2.5.4.3";
        cn["Data"] = "Windowless";
        cn["DataType"] = 4096;
        request["Subject"].append(cn);
        const HostRun made = Host(folder, 8, {Request("CreateKey", key), Request("CreateRequest", request)}, pin);
        ASSERT_EQ(0, made.exitCode) << made.err << made.log;
        WriteFile(work.File("request.pem"), made.Response(2)["PKCS10PEM"].asString());
        Run({"openssl", "req", "-in", work.File("request.pem"), "-verify", "-noout"});
        Run({"openssl", "x509", "-req", "-in", work.File("request.pem"), "-CA", work.File("ca.pem"), "-CAkey",
             work.File("ca.key"), "-set_serial", std::to_string(40 + round), "-days", "1", "-out",
             work.File("cert.pem")});

        Json::Value install(Json::objectValue);
        install["ProviderName"] = provider;
        install["X509PEM"] = ReadFile(work.File("cert.pem"));
        Json::Value sign = install;
        sign["Data"] = "windowless";
        sign["Base64"] = false;
        const HostRun signedRun = Host(folder, 8, {Request("InstallCert", install), Request("CreateSign", sign)}, pin);
        ASSERT_EQ(0, signedRun.exitCode) << signedRun.err << signedRun.log;
        WriteFile(work.File("signature.b64"), signedRun.Response(2)["CmsSignature"].asString());
        WriteFile(work.File("data.txt"), "windowless");
        Run({"openssl", "base64", "-d", "-in", work.File("signature.b64"), "-out", work.File("signature.p7s")});
        Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", work.File("signature.p7s"), "-CAfile",
             work.File("ca.pem"), "-content", work.File("data.txt"), "-out", work.File("content.txt")});
        // No window was needed on the way, so none was tried.
        for (const HostRun* run : {&found, &made, &signedRun}) {
            EXPECT_EQ(std::string::npos, run->log.find("No window can be shown")) << run->log;
            EXPECT_EQ(std::string::npos, run->log.find("wxWidgets")) << run->log;
        }

        // The sign confirmation (flag bit 0) needs a window: declined as by
        // the user's cancel (224).
        const HostRun confirm = Host(folder, 1, {Request("CreateSign", sign)}, pin);
        EXPECT_EQ(1, confirm.exitCode);
        ASSERT_EQ(3u, confirm.answers.size());
        EXPECT_EQ(0u, confirm.answers[1].find("ERROR JsonApi::CreateSign: ")) << confirm.answers[1];
        EXPECT_NE(std::string::npos, confirm.answers[1].find("224")) << confirm.answers[1];
        EXPECT_NE(std::string::npos, confirm.log.find(c.reason)) << confirm.log;
    }
}

// The PIN of the road comes from the framework: when it cancels, no key is
// made.
TEST_F(WindowlessHost, TheFrameworkCancelsTheLogin) {
    const LibraryFolder folder(Module::None);
    const HostRun found = Host(folder, 8, {Request("GetPresentCardProviders")}, "result 1");
    ASSERT_EQ(0, found.exitCode) << found.err << found.log;
    const Json::Value card = found.Response(1)["Provider"][0];
    Json::Value key(Json::objectValue);
    key["ProviderName"] = card["ProviderName"];
    key["ReaderName"] = card["ReaderName"];
    key["ContainerName"] = "cancelled";
    key["KeyGenAlgorithm"] = "RSA";
    key["RSAKeyLength"] = 2048;
    key["KeyGenFlag"] = 2;
    const HostRun made = Host(folder, 8, {Request("CreateKey", key)}, "result 1");
    EXPECT_EQ(1, made.exitCode);
    ASSERT_EQ(3u, made.answers.size());
    EXPECT_EQ(0u, made.answers[1].find("ERROR JsonApi::CreateKey: ")) << made.answers[1];
    EXPECT_EQ(std::string::npos, made.log.find("No window can be shown")) << made.log;
}

// Whether the process has mapped a file whose path contains `name`.
bool Mapped(const std::string& name) {
    return ReadFile("/proc/self/maps").find(name) != std::string::npos;
}

// The names of the X server's windows (xwininfo, a client we did not write).
std::string WindowTree() {
    const auto tree = tolvane_testing::Run({"xwininfo", "-root", "-tree"});
    EXPECT_EQ(0, tree.exitCode) << tree.err;
    return tree.out;
}

bool Logged(const tolvane_testing::RecordingLogger& logger, const std::wstring& text) {
    for (const tolvane_testing::LogRecord& record : logger.Records())
        if (record.text.find(text) != std::wstring::npos)
            return true;
    return false;
}

// In this process, which links neither the library nor the toolkit: the
// library from a folder with its module, no PIN-dialog framework, the
// test's X display.
TEST(FirstWindow, LoadsTheModuleAndStartsTheToolkit) {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "runs under a virtual X server (xvfb-run)";
    ASSERT_FALSE(Mapped("libTolvane")) << "the test must not link the library";
    const LibraryFolder folder(Module::Real);
    const TempDir settings, modules, home;
    const EnvOverride settingsEnv("TOLVANE_SYSTEM_CONFIG_DIR", settings.Path());
    const EnvOverride foldersEnv("TOLVANE_PKCS11_MODULE_DIRS", modules.Path());
    const EnvOverride homeEnv("HOME", home.Path());
    const EnvOverride framework("TOLVANE_PIN_DIALOG_FRAMEWORK", settings.File("none.so"));
    void* library = dlopen(folder.Library().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    const auto resolve = [library](const char* name) {
        void* symbol = dlsym(library, name);
        EXPECT_NE(nullptr, symbol) << name;
        return symbol;
    };
    const auto logging = reinterpret_cast<long (*)(const QEL_LogInterface*, int)>(resolve("Tolvane_InitializeLogging"));
    const auto noLogging = reinterpret_cast<long (*)()>(resolve("Tolvane_UnInitializeLogging"));
    const auto initialize = reinterpret_cast<long (*)(int, int)>(resolve("Tolvane_Initialize"));
    // TolvaneLib::ShowPinPadDialog(int, int) and ClosePinPadDialog(int, int).
    const auto show = reinterpret_cast<void (*)(int, int)>(resolve("_ZN10TolvaneLib16ShowPinPadDialogEii"));
    const auto close = reinterpret_cast<void (*)(int, int)>(resolve("_ZN10TolvaneLib17ClosePinPadDialogEii"));
    ASSERT_TRUE(logging && noLogging && initialize && show && close);

    const tolvane_testing::RecordingLogger logger;
    ASSERT_EQ(0, logging(&logger.Table(), 0));
    ASSERT_EQ(0, initialize(0, 0));
    EXPECT_TRUE(Logged(logger, L"GUI is NOT initialized."));
    EXPECT_FALSE(Mapped("libTolvaneWindows.so"));
    EXPECT_FALSE(Mapped("libgtk-3"));
    EXPECT_FALSE(Mapped("libwx_"));
    EXPECT_EQ(std::string::npos, WindowTree().find("\"Enter PIN\""));

    // The PIN-pad notice ("Enter %s" of GUI_texts.json) shows and returns once
    // it is on screen.
    show(1, 1);
    EXPECT_TRUE(Mapped("libTolvaneWindows.so"));
    EXPECT_TRUE(Mapped("libgtk-3"));
    EXPECT_NE(std::string::npos, WindowTree().find("\"Enter PIN\"")) << WindowTree();
    void* module = dlopen(folder.WindowModule().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, module);
    // TolvaneLib::GuiWrapper(): the library's application object runs.
    const auto gui = reinterpret_cast<void* (*)()>(dlsym(module, "_ZN10TolvaneLib10GuiWrapperEv"));
    ASSERT_NE(nullptr, gui);
    EXPECT_NE(nullptr, gui());
    EXPECT_FALSE(Logged(logger, L"No window can be shown"));
    close(1, 1);
    // The library keeps running, without this test's logger.
    noLogging();
}

}  // namespace
