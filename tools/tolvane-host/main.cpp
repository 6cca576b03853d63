// tolvane-host: a small host application. It loads libTolvane.so at run time,
// resolves the exported surface it needs and drives the library.
//
//   tolvane-host [path/to/libTolvane.so]
//   tolvane-host path/to/libTolvane.so --request OUT.der --token LABEL --key LABEL --module MODULE.so
//
// With --request it also builds a PKCS#10 request signed by the key LABEL on
// the PKCS#11 token LABEL through OpenSSL's PKCS#11 engine, reading the
// token's user PIN from its standard input, and writes the request as DER
// to OUT.der and as PEM to standard output.
#include <dlfcn.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace {

struct Library {
    void* handle = nullptr;
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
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
    {"_ZN6qelstd5Utils18MultiByte2WideCharEPKcmS2_", "qelstd::Utils::MultiByte2WideChar(const char*, size_t, const char*)"},
    {"_ZTIN6qelstd12QELExceptionE", "typeinfo for qelstd::QELException"},
    {"_ZTIN6qelstd15StdLibExceptionE", "typeinfo for qelstd::StdLibException"},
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
    ENGINE* engine = nullptr;
    bool initialised = false;
    EVP_PKEY* key = nullptr;

    TokenKey(const std::string& module, const std::string& token, const std::string& label) {
        engine = ENGINE_by_id("dynamic");
        initialised = engine && ENGINE_ctrl_cmd_string(engine, "SO_PATH", kEnginePath, 0) &&
                      ENGINE_ctrl_cmd_string(engine, "ID", "pkcs11", 0) &&
                      ENGINE_ctrl_cmd_string(engine, "LIST_ADD", "1", 0) &&
                      ENGINE_ctrl_cmd_string(engine, "LOAD", nullptr, 0) &&
                      ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", module.c_str(), 0) && ENGINE_init(engine);
        if (!initialised) {
            std::fprintf(stderr, "tolvane-host: the PKCS#11 engine cannot be loaded\n");
            return;
        }
        // Unbuffered, so that no copy of the PIN stays in stdin's buffer.
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        char pin[128] = {0};
        if (!std::fgets(pin, sizeof pin, stdin)) pin[0] = '\0';
        pin[std::strcspn(pin, "\r\n")] = '\0';
        bool ok = ENGINE_ctrl_cmd_string(engine, "PIN", pin, 0);
        OPENSSL_cleanse(pin, sizeof pin);
        std::string uri = "pkcs11:token=" + token + ";object=" + label + ";type=private";
        key = ok ? ENGINE_load_private_key(engine, uri.c_str(), nullptr, nullptr) : nullptr;
        if (!key) std::fprintf(stderr, "tolvane-host: no private key at %s\n", uri.c_str());
    }
    ~TokenKey() {
        EVP_PKEY_free(key);
        if (initialised) ENGINE_finish(engine);
        ENGINE_free(engine);
    }
};
#pragma GCC diagnostic pop

int BuildRequest(const Library& lib, const std::string& out, const std::string& module, const std::string& token,
                 const std::string& key) {
    RequestApi api;
    if (!api.Resolve(lib)) return 1;
    TokenKey tokenKey(module, token, key);
    EVP_PKEY* pkey = tokenKey.key;
    if (!pkey) return 1;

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
    void* info = api.scInfoCreate(10755, "Karta \xC4\x8CR 1", 3, cardNumber, sizeof cardNumber, cryptogram,
                                  sizeof cryptogram);
    unsigned char* infoDer = nullptr;
    int infoLen = info ? api.scInfoI2d(info, &infoDer) : 0;
    if (infoLen > 0) api.addAttribute("1.3.6.1.4.1.97531.4.10", Bytes(infoDer, static_cast<size_t>(infoLen)));
    OPENSSL_free(infoDer);
    api.scInfoFree(info);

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
        std::printf("request signed on token %s (key identifier %s):\n%s", token.c_str(), keyId.c_str(), pem);
        std::free(pem);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    const char* path = argc > 1 ? argv[1] : "libTolvane.so";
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
        if (!p) ++missing;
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

    // --request OUT --token LABEL --key LABEL --module PATH
    std::string out, token, key, module;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--request") out = argv[i + 1];
        else if (opt == "--token") token = argv[i + 1];
        else if (opt == "--key") key = argv[i + 1];
        else if (opt == "--module") module = argv[i + 1];
        else {
            std::fprintf(stderr, "tolvane-host: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (out.empty()) return 0;
    if (token.empty() || key.empty() || module.empty()) {
        std::fprintf(stderr, "tolvane-host: --request needs --token, --key and --module\n");
        return 2;
    }
    return BuildRequest(lib, out, module, token, key);
}
