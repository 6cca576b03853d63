// tolvane-host: a small host application. It loads libTolvane.so at run time,
// resolves the exported surface it needs and drives the library.
//
//   tolvane-host [path/to/libTolvane.so]
//   tolvane-host path/to/libTolvane.so --request OUT.der --token LABEL --key LABEL --module MODULE.so
//   tolvane-host path/to/libTolvane.so --json FILE [--log LOG]
//   tolvane-host --help
//
// With --request it also builds a PKCS#10 request signed by the key LABEL on
// the PKCS#11 token LABEL through OpenSSL's PKCS#11 engine, reading the
// token's user PIN from its standard input, writes the request as DER to
// OUT.der and as PEM to standard output, and prints the authority's own
// request attributes with the library's printers (the openssl command does
// not know them and shows "unable to print attribute").
// Before that it prints the library's version text and the answer to one
// JSON request ("GetProperty" "CodePage"), which needs no start-up.
// With --json it sends every non-empty line of FILE as one request through
// Tolvane_ProcessJSON and prints, one line each, "OK " and the response or
// "ERROR " and Tolvane_GetError; the exit code is 1 when a request failed.
// The file starts the library itself where it needs to ("Initialize" with
// its "GuiOpts", "Uninitialize"). With --log the library's messages of every
// level go to LOG through a logger of the host (Tolvane_InitializeLogging),
// installed before the first request; "log.ini" beside the library decides
// whether "Initialize" replaces it with the library's default logger.
// --help (or -h) in place of an option shows the usage; a wrong argument
// gives a message and exit code 2.
#include <dlfcn.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "QELLogging/QEL_LogInterface.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace {

struct Library {
    void* handle = nullptr;
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle)
            dlclose(handle);
    }
    template <class Fn>
    Fn Resolve(const char* name) const {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

// Exported symbols the host checks; C++ entries by their mangled names.
struct Symbol {
    const char* name;
    const char* shown;
};
const Symbol kSymbols[] = {
    {"_ZN6qelstd5Utils18MultiByte2WideCharEPKcmS2_",
     "qelstd::Utils::MultiByte2WideChar(const char*, size_t, const char*)"},
    {"_ZTIN6qelstd12QELExceptionE", "typeinfo for qelstd::QELException"},
    {"_ZTIN6qelstd15StdLibExceptionE", "typeinfo for qelstd::StdLibException"},
    {"Tolvane_Initialize", "Tolvane_Initialize"},
    {"Tolvane_Uninitialize", "Tolvane_Uninitialize"},
    {"Tolvane_InitializeLogging", "Tolvane_InitializeLogging"},
    {"Tolvane_UnInitializeLogging", "Tolvane_UnInitializeLogging"},
    {"Tolvane_GetVersionString", "Tolvane_GetVersionString"},
    {"Tolvane_Free", "Tolvane_Free"},
    {"Tolvane_SetProfile", "Tolvane_SetProfile"},
    {"Tolvane_SetLanguage", "Tolvane_SetLanguage"},
    {"Tolvane_SetCodePage", "Tolvane_SetCodePage"},
    {"Tolvane_GetError", "Tolvane_GetError"},
    {"Tolvane_SetSilent", "Tolvane_SetSilent"},
    {"Tolvane_ProcessJSON", "Tolvane_ProcessJSON"},
};

using Bytes = qelstd::QELArray<unsigned char>;
using Text = qelstd::QELBasicString<char>;

const char kEnginePath[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

// The request builder's flat interface and the C layer, by their exported names.
struct RequestApi {
    int (*addSubject)(const char*, const char*, int);
    int (*addAltName)(int, const char*, bool);
    int (*addDirName)(const char*, const char*, int, bool);
    int (*addOtherName)(const char*, const char*, int, bool);
    int (*setKeyUsage)(int, bool);
    int (*addExtKeyUsage)(const char*, bool);
    int (*addAttribute)(const char*, const Bytes&);
    int (*addDocHash)(const Text&, const Bytes&, const Text&);
    int (*create)(EVP_PKEY*, const char*, Bytes&, Text&, int, int);
    void* (*scInfoCreate)(long, const char*, int, const unsigned char*, size_t, const unsigned char*, size_t);
    int (*scInfoI2d)(void*, unsigned char**);
    void (*scInfoFree)(void*);
    int (*der2pem)(const unsigned char*, long, char**, void**);
    const ASN1_ITEM* (*docHashesItem)();
    const ASN1_ITEM* (*scInfoItem)();

    bool Resolve(const Library& lib) {
        struct Entry {
            void* target;
            const char* name;
        } entries[] = {
            {&addSubject, "_Z25AddSubjectAttributePkcs10PKcS0_i"},
            {&addAltName, "_Z31AddSubjectAlternativeNamePkcs10iPKcb"},
            {&addDirName, "_Z45AddSubjectAlternativeName_DirectoryNamePkcs10PKcS0_ib"},
            {&addOtherName, "_Z41AddSubjectAlternativeName_OtherNamePkcs10PKcS0_ib"},
            {&setKeyUsage, "_Z17SetKeyUsagePkcs10ib"},
            {&addExtKeyUsage, "_Z25AddExtendedKeyUsagePkcs10PKcb"},
            {&addAttribute, "_Z12AddAttributePKcRKN6qelstd8QELArrayIhSaIhEEE"},
            {&addDocHash,
             "_Z18AddQELDocumentHashRKN6qelstd14QELBasicStringIcSt11char_traitsIcESaIcEEERKNS_8QELArrayIhSaIhEEES6_"},
            {&create,
             "_Z12CreatePkcs10P11evp_pkey_stPKcRN6qelstd8QELArrayIhSaIhEEERNS3_14QELBasicStringIcSt11char_"
             "traitsIcESaIcEEEii"},
            {&scInfoCreate, "QEL_Attr_QelSmartCardInfoQscd_CreateEx"},
            {&scInfoI2d, "i2d_QEL_SMART_CARD_INFO_QSCD"},
            {&scInfoFree, "QEL_SMART_CARD_INFO_QSCD_free"},
            {&der2pem, "QEL_X509Req_DER2PEM"},
            {&docHashesItem, "QEL_DOCUMENT_HASHES_it"},
            {&scInfoItem, "QEL_SMART_CARD_INFO_QSCD_it"},
        };
        bool ok = true;
        for (auto& e : entries) {
            void* p = dlsym(lib.handle, e.name);
            std::memcpy(e.target, &p, sizeof p);
            if (!p) {
                std::fprintf(stderr, "tolvane-host: missing %s\n", e.name);
                ok = false;
            }
        }
        return ok;
    }
};

// The token's key through libp11's engine, used by its handle only (never
// made a default engine). The PIN is read from standard input and wiped as
// soon as the engine has it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct TokenKey {
    qelssl::Owner<ENGINE> engine;
    bool initialised = false;
    qelssl::Owner<EVP_PKEY> key;

    TokenKey(const std::string& module, const std::string& token, const std::string& label) {
        engine.reset(ENGINE_by_id("dynamic"));
        initialised = engine && ENGINE_ctrl_cmd_string(engine.get(), "SO_PATH", kEnginePath, 0) &&
                      ENGINE_ctrl_cmd_string(engine.get(), "ID", "pkcs11", 0) &&
                      ENGINE_ctrl_cmd_string(engine.get(), "LIST_ADD", "1", 0) &&
                      ENGINE_ctrl_cmd_string(engine.get(), "LOAD", nullptr, 0) &&
                      ENGINE_ctrl_cmd_string(engine.get(), "MODULE_PATH", module.c_str(), 0) &&
                      ENGINE_init(engine.get());
        if (!initialised) {
            std::fprintf(stderr, "tolvane-host: the PKCS#11 engine cannot be loaded\n");
            return;
        }
        // Unbuffered, so that no copy of the PIN stays in stdin's buffer.
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        char pin[128] = {0};
        if (!std::fgets(pin, sizeof pin, stdin))
            pin[0] = '\0';
        pin[std::strcspn(pin, "\r\n")] = '\0';
        bool ok = ENGINE_ctrl_cmd_string(engine.get(), "PIN", pin, 0);
        OPENSSL_cleanse(pin, sizeof pin);
        std::string uri = "pkcs11:token=" + token + ";object=" + label + ";type=private";
        key.reset(ok ? ENGINE_load_private_key(engine.get(), uri.c_str(), nullptr, nullptr) : nullptr);
        if (!key)
            std::fprintf(stderr, "tolvane-host: no private key at %s\n", uri.c_str());
    }
    ~TokenKey() {
        // The key goes before the engine is finished; the engine owner frees
        // the engine last.
        key.reset();
        if (initialised)
            ENGINE_finish(engine.get());
    }
};
#pragma GCC diagnostic pop

// The authority's attributes of the request, each printed by the library
// through its ASN.1 item.
bool PrintAuthorityAttributes(const RequestApi& api, const Bytes& der) {
    const unsigned char* p = der.GetData();
    qelssl::Owner<X509_REQ> request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!request) {
        std::fprintf(stderr, "tolvane-host: the request does not decode\n");
        return false;
    }
    const struct {
        const char* oid;
        const char* title;
        const ASN1_ITEM* (*item)();
    } printed[] = {{"1.3.6.1.4.1.97531.4.12", "document hashes", api.docHashesItem},
                   {"1.3.6.1.4.1.97531.4.10", "smart-card information", api.scInfoItem}};
    qelssl::Owner<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
    // Texts as UTF-8 (the card name is a UTF8String), not as \U escapes.
    qelssl::Owner<ASN1_PCTX> context(ASN1_PCTX_new());
    if (context)
        ASN1_PCTX_set_str_flags(context.get(), ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
    bool ok = out != nullptr && context != nullptr;
    std::fflush(stdout);
    for (const auto& attr : printed) {
        qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj(attr.oid, 1));
        int index = oid ? X509_REQ_get_attr_by_OBJ(request.get(), oid.get(), -1) : -1;
        oid.reset();
        ASN1_TYPE* value = index >= 0 ? X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request.get(), index), 0) : nullptr;
        if (!value || value->type != V_ASN1_SEQUENCE) {
            std::fprintf(stderr, "tolvane-host: the request has no %s attribute\n", attr.title);
            ok = false;
            continue;
        }
        const unsigned char* data = value->value.sequence->data;
        qelssl::ItemValue decoded(ASN1_item_d2i(nullptr, &data, value->value.sequence->length, attr.item()),
                                  qelssl::ItemFree{attr.item()});
        BIO_printf(out.get(), "%s (%s), printed by the library:\n", attr.title, attr.oid);
        if (!decoded || !ASN1_item_print(out.get(), decoded.get(), 4, attr.item(), context.get()))
            ok = false;
    }
    return ok;
}

int BuildRequest(const Library& lib, const std::string& out, const std::string& module, const std::string& token,
                 const std::string& key) {
    RequestApi api;
    if (!api.Resolve(lib))
        return 1;
    TokenKey tokenKey(module, token, key);
    EVP_PKEY* pkey = tokenKey.key.get();
    if (!pkey)
        return 1;

    // Subject in UTF-8, one RDN per attribute in this order.
    api.addSubject("C", "CZ", V_ASN1_PRINTABLESTRING);
    api.addSubject("O", "Tolvane s.r.o.", MBSTRING_UTF8);
    api.addSubject("CN", "Ji\xC5\x99\xC3\xAD \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", MBSTRING_UTF8);
    api.addAltName(GEN_EMAIL, "jiri@example.cz", false);
    api.addAltName(GEN_DNS, "podpis.example.cz", false);
    api.addAltName(GEN_IPADD, "192.0.2.10", false);
    api.addOtherName("1.3.6.1.4.1.311.20.2.3", "jiri@upn.example.cz", V_ASN1_UTF8STRING, false);
    api.addDirName("O", "Odd\xC4\x9Blen\xC3\xAD PKI", MBSTRING_UTF8, false);
    api.setKeyUsage(0x80, true);  // digitalSignature
    api.setKeyUsage(0x40, true);  // nonRepudiation
    api.addExtKeyUsage("emailProtection", false);
    api.addExtKeyUsage("clientAuth", false);

    // Document hashes: SHA-256 of two documents.
    const char* documents[2][2] = {{"Smlouva o d\xC3\xADlo", "smlouva.pdf"}, {"Faktura 2024/17", "faktura.pdf"}};
    for (auto& d : documents) {
        unsigned char digest[32];
        EVP_Digest(d[0], std::strlen(d[0]), digest, nullptr, EVP_sha256(), nullptr);
        api.addDocHash("sha256", Bytes(digest, sizeof digest), d[1]);
    }

    // Smart-card information (format 10755) as a raw attribute.
    const unsigned char cardNumber[] = {0x01, 0x23, 0x45, 0x67, 0x89};
    const unsigned char cryptogram[] = {0xA8, 0x00};
    // The host does not link the library: the value is freed through the
    // free function resolved from it, not through qel_owners.hpp.
    std::unique_ptr<void, void (*)(void*)> info(
        api.scInfoCreate(10755, "Karta \xC4\x8CR 1", 3, cardNumber, sizeof cardNumber, cryptogram, sizeof cryptogram),
        api.scInfoFree);
    unsigned char* infoDer = nullptr;
    int infoLen = info ? api.scInfoI2d(info.get(), &infoDer) : 0;
    qelssl::OpensslBytes infoDerOwner(infoDer);
    if (infoLen > 0)
        api.addAttribute("1.3.6.1.4.1.97531.4.10", Bytes(infoDer, static_cast<size_t>(infoLen)));
    infoDerOwner.reset();
    info.reset();

    Bytes der;
    Text keyId;
    int rc = api.create(pkey, "sha256", der, keyId, 1, -1);
    if (rc != 0) {
        std::fprintf(stderr, "tolvane-host: CreatePkcs10 gave %d\n", rc);
        return 1;
    }
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || std::fwrite(der.GetData(), 1, der.GetSize(), f) != der.GetSize() || std::fclose(f) != 0) {
        std::fprintf(stderr, "tolvane-host: cannot write %s\n", out.c_str());
        return 1;
    }
    char* pem = nullptr;
    if (api.der2pem(der.GetData(), static_cast<long>(der.GetSize()), &pem, nullptr) == 0) {
        qelssl::MallocString pemOwner(pem);
        std::printf("request signed on token %s (key identifier %s):\n%s", token.c_str(), keyId.c_str(), pem);
    }
    return PrintAuthorityAttributes(api, der) ? 0 : 1;
}

// The host's logger for --log: one line per message, "LEVEL text", in the
// file; every level is on.
FILE* g_logFile = nullptr;

// The interface's handle type stays incomplete: the host hands out the
// address of a byte of its own, which the library only passes back.
char g_logger;

bool LogCreate(const wchar_t*, HLOGGER__** handle) {
    *handle = reinterpret_cast<HLOGGER__*>(&g_logger);
    return true;
}
void LogDestroy(HLOGGER__*) {}
bool LogOn(HLOGGER__*) {
    return g_logFile != nullptr;
}
template <const char* Level>
void LogWrite(HLOGGER__*, const wchar_t* text) {
    if (g_logFile) {
        std::fprintf(g_logFile, "%s %ls\n", Level, text ? text : L"");
        std::fflush(g_logFile);
    }
}
constexpr char kFatal[] = "FATAL";
constexpr char kError[] = "ERROR";
constexpr char kWarning[] = "WARNING";
constexpr char kInfo[] = "INFO";
constexpr char kDebug[] = "DEBUG";

const QEL_LogInterface kHostLogger = {
    LogCreate,        LogDestroy,         LogOn,           LogOn,           LogOn, LogOn, LogOn, LogWrite<kFatal>,
    LogWrite<kError>, LogWrite<kWarning>, LogWrite<kInfo>, LogWrite<kDebug>};

// One request per line of the file; blank lines are skipped.
int RunJsonFile(const Library& lib, const std::string& file, const std::string& log) {
    using TextFn = long (*)(char**);
    using JsonFn = long (*)(const char*, char**);
    using FreeFn = long (*)(const char*);
    using VoidFn = long (*)();
    using LoggingFn = long (*)(const QEL_LogInterface*, int);
    const auto process = lib.Resolve<JsonFn>("Tolvane_ProcessJSON");
    const auto lastError = lib.Resolve<TextFn>("Tolvane_GetError");
    const auto freeText = lib.Resolve<FreeFn>("Tolvane_Free");
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "tolvane-host: cannot read %s\n", file.c_str());
        return 1;
    }
    if (!log.empty()) {
        g_logFile = std::fopen(log.c_str(), "w");
        if (!g_logFile) {
            std::fprintf(stderr, "tolvane-host: cannot write %s\n", log.c_str());
            return 1;
        }
        lib.Resolve<LoggingFn>("Tolvane_InitializeLogging")(&kHostLogger, 1);
    }
    struct LogFile {
        const Library& lib;
        ~LogFile() {
            if (!g_logFile)
                return;
            lib.Resolve<VoidFn>("Tolvane_UnInitializeLogging")();
            std::fclose(g_logFile);
            g_logFile = nullptr;
        }
    } logFile{lib};
    int failed = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        char* response = nullptr;
        const long result = process(line.c_str(), &response);
        if (result == 0) {
            std::printf("OK %s\n", response ? response : "");
        } else {
            char* error = nullptr;
            lastError(&error);
            std::printf("ERROR %s\n", error ? error : "");
            freeText(error);
            ++failed;
        }
        freeText(response);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

const char kUsage[] =
    "usage: tolvane-host [LIBRARY] [--request OUT.der --token LABEL --key LABEL --module MODULE.so]\n"
    "       tolvane-host [LIBRARY] --json FILE [--log LOG]\n"
    "       tolvane-host --help\n"
    "  LIBRARY  the library to load (default libTolvane.so, found through the\n"
    "           dynamic loader's search path; give a path, e.g. build/release/libTolvane.so)\n"
    "  --request OUT.der  also build a PKCS#10 request, signed by the key labelled\n"
    "           --key on the token labelled --token of the PKCS#11 module --module,\n"
    "           and write it to OUT.der; the token's user PIN is read from standard input\n"
    "  --json FILE  send each non-empty line of FILE through Tolvane_ProcessJSON and print\n"
    "           \"OK <response>\" or \"ERROR <last error>\" per line (exit code 1 if any failed)\n"
    "  --log LOG  with --json: write the library's messages to LOG\n";

struct Options {
    std::string library = "libTolvane.so";
    std::string out, token, key, module, json, log;
    bool help = false;
};

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Every misuse gets a message and exit code 2 before anything is loaded.
bool ParseOptions(int argc, char** argv, Options& options) {
    int i = 1;
    if (i < argc && argv[i][0] != '-')
        options.library = argv[i++];
    struct Named {
        const char* name;
        std::string* value;
    } const named[] = {{"--request", &options.out},   {"--token", &options.token}, {"--key", &options.key},
                       {"--module", &options.module}, {"--json", &options.json},   {"--log", &options.log}};
    for (; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            options.help = true;
            return true;
        }
        const std::string opt = argv[i];
        const Named* match = nullptr;
        for (const auto& n : named)
            if (opt == n.name)
                match = &n;
        if (!match) {
            std::fprintf(stderr, "tolvane-host: unknown argument %s\n", opt.c_str());
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0' || std::strncmp(argv[i + 1], "--", 2) == 0) {
            std::fprintf(stderr, "tolvane-host: %s needs a value\n", opt.c_str());
            return false;
        }
        if (!match->value->empty()) {
            std::fprintf(stderr, "tolvane-host: %s is given twice\n", opt.c_str());
            return false;
        }
        *match->value = argv[++i];
    }
    if (!options.json.empty() && !options.out.empty()) {
        std::fprintf(stderr, "tolvane-host: --json and --request go apart\n");
        return false;
    }
    if (!options.log.empty() && options.json.empty()) {
        std::fprintf(stderr, "tolvane-host: --log goes with --json\n");
        return false;
    }
    const bool anyTokenOption = !options.token.empty() || !options.key.empty() || !options.module.empty();
    if (options.out.empty() && anyTokenOption) {
        std::fprintf(stderr, "tolvane-host: --token, --key and --module go with --request\n");
        return false;
    }
    if (!options.out.empty() && (options.token.empty() || options.key.empty() || options.module.empty())) {
        std::fprintf(stderr, "tolvane-host: --request needs --token, --key and --module\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const char* path = options.library.c_str();
    Library lib(path);
    if (!lib.handle) {
        std::fprintf(stderr, "tolvane-host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    std::printf("loaded %s\n", path);

    int missing = 0;
    for (const auto& s : kSymbols) {
        void* p = dlsym(lib.handle, s.name);
        std::printf("  %-8s %s\n", p ? "found" : "MISSING", s.shown);
        if (!p)
            ++missing;
    }
    if (missing) {
        std::fprintf(stderr, "tolvane-host: %d exported symbols missing\n", missing);
        return 1;
    }

    using Convert = qelstd::QELBasicString<wchar_t> (*)(const char*, size_t, const char*);
    auto convert = lib.Resolve<Convert>(kSymbols[0].name);
    const char* text = "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";  // Czech sample text in UTF-8
    qelstd::QELBasicString<wchar_t> wide = convert(text, 0, "UTF-8");
    std::printf("MultiByte2WideChar(UTF-8) gave %zu wide characters: %ls\n", wide.size(), wide.c_str());

    // The JSON interface answers before the library is started.
    using TextFn = long (*)(char**);
    using JsonFn = long (*)(const char*, char**);
    using FreeFn = long (*)(const char*);
    const auto freeText = lib.Resolve<FreeFn>("Tolvane_Free");
    char* version = nullptr;
    if (lib.Resolve<TextFn>("Tolvane_GetVersionString")(&version) == 0)
        std::printf("library version: %s\n", version);
    freeText(version);
    char* response = nullptr;
    const long result = lib.Resolve<JsonFn>("Tolvane_ProcessJSON")(
        R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})", &response);
    std::printf("GetProperty CodePage: %ld %s\n", result, response ? response : "(no response)");
    freeText(response);

    if (!options.json.empty())
        return RunJsonFile(lib, options.json, options.log);
    if (options.out.empty())
        return 0;
    return BuildRequest(lib, options.out, options.module, options.token, options.key);
}
