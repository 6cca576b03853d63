// requires: TolvaneLib
// dictionary: tolvane_json
// The JSON method "CreateRequest" on fixed keys (an RSA-2048 and a P-256
// pair) of a SoftHSM2 token made at start-up in a folder under $TMPDIR
// (removed at exit). The input's bytes choose the request: the key,
// padding, signature algorithm, the "Subject" entries and the whole
// "Attributes" object (members present or not, of the right type or not,
// values from lists of meaningful ones or from the bytes); an input whose
// first byte is odd gives the rest of its bytes as the "Attributes" JSON
// text instead. The result is 0 only with a response whose "PKCS10PEM"
// decodes (d2i_X509_REQ), verifies (X509_REQ_verify) and carries the
// token's public key; a failure always leaves a last error of the
// interface's own forms.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"

// Builds CreateRequest calls from fuzzer bytes and judges the answers with OpenSSL rather than
// with the library under test. The first run constructs a static Rig, which prepares the token,
// the settings and the hooks that later runs share. A run wraps its bytes in an Input, and the
// builder functions draw from it in a fixed order, so adding or moving a draw changes what
// existing corpus files mean. The resulting JSON goes through Tolvane_ProcessJSON, and
// CheckRequest compares a success with the key bytes the Rig read at start-up. An expectation that
// does not hold ends in abort, which the fuzzer records as a crash.
extern char** environ;

namespace {

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
// Must stay equal to the L"fuzz" that the card hook compares token labels with.
constexpr const char* kLabel = "fuzz";
// Must stay equal to the L"1234" that the PIN hook returns.
constexpr const char* kPin = "1234";

// A function and not a macro like assert, so conditions with side effects, such as the Run calls,
// are evaluated in every build type.
void Check(bool condition, const char* what = nullptr) {
    if (!condition) {
        if (what)
            std::fprintf(stderr, "create request fuzz target: %s\n", what);
        std::abort();
    }
}

// Runs a program with its arguments, output discarded; true on exit 0.
bool Run(std::vector<std::string> args) {
    // Takes the arguments by value because argv needs writable char pointers; they point into
    // these strings, which outlive the spawn.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // posix_spawnp finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up on PATH and hands over the current environment, which is how the tools
    // receive the SOFTHSM2_CONF set by Rig.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The wait happens only after a successful spawn, when pid is valid; a child killed by a
    // signal counts as a failure.
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    Check(static_cast<bool>(out), "writing a file");
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The token, the provider manager's settings and the interface's hooks.
struct Rig {
    std::string dir;
    // Narrow form of the discovered provider's name, sent as "ProviderName" in the requests.
    std::string provider;
    std::string rsaKey, ecKey;  // DER SubjectPublicKeyInfo

    // The order matters: the SoftHSM2 configuration comes before any tool runs, the keys need an
    // initialised token, and the discovery settings must be in place before providers are
    // enumerated.
    Rig() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string
        // holds the real folder name afterwards.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-fuzz-request-XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;
        // The token folder named in the configuration has to exist before softhsm2-util writes a
        // token into it.
        std::filesystem::create_directory(dir + "/tokens");
        WriteFile(dir + "/softhsm2.conf",
                  "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Serves both the child tools, through environ, and the module when it is loaded into this
        // process.
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        Check(Run({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--pin", kPin, "--so-pin", "5678"}),
              "softhsm2-util --init-token");
        rsaKey = MakeKey("rsa:2048", "01", "rsa");
        ecKey = MakeKey("EC:prime256v1", "02", "ec");
        WriteFile(dir + "/org.tolvane.Cardloft.ini", std::string("[PKCS11]\npath = ") + kModule + "\n");
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", dir.c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", dir.c_str(), 1);
        Tolvane_UnInitializeLogging();
        Check(TolvaneLib::openssl_register_pkey_meths() == 1, "registering the key methods");
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                // Moves the matching card out of the caller's list. The cast is unchecked and
                // relies on the cards being PKCS#11 ones.
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"fuzz")
                        return std::move(card);
                // A null pointer means no card was chosen; its type is spelled out because both
                // returns of the lambda must deduce the same type.
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [](int, int) { return L"1234"; },
            {},
            {}});
        const auto providers = TolvaneLib::ProviderManager::GetInstance()->EnumerateProviders();
        Check(providers.size() == 1, "finding the SoftHSM2 provider");
        provider = TolvaneLib::Utils::WideChar2String(providers.front()->m_name.c_str(), false);
    }
    // Uninitializes the provider manager first, while the token's files still exist, and removes
    // the folder last.
    ~Rig() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // The label does three jobs: it finds the key again for reading, names the output file, and is
    // the "ContainerName" that Request sends. Two keys therefore need different labels.
    std::string MakeKey(const char* type, const char* id, const char* label) {
        Check(Run({"pkcs11-tool", "--module", kModule, "--login", "--pin", kPin, "--keypairgen", "--key-type", type,
                   "--id", id, "--label", label, "--usage-sign"}),
              "pkcs11-tool --keypairgen");
        const std::string file = dir + "/" + label + ".der";
        Check(Run({"pkcs11-tool", "--module", kModule, "--read-object", "--type", "pubkey", "--label", label,
                   "--output-file", file}),
              "pkcs11-tool --read-object");
        return ReadFile(file);
    }
};

// Construction waits for the first run and happens once; the static's destructor does the cleaning
// up at exit.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The input read front to back; past its end every read gives zeros.
class Input {
public:
    // Keeps a pointer and no copy, so the fuzzer's buffer must outlive this object.
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // Zeros past the end steer an exhausted input to choice 0: Maybe leaves its member out and
    // Pick yields an empty text.
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Spends one byte, so results above 255 cannot occur, and spends none when n is 0, where the
    // modulo would divide by zero.
    size_t Below(size_t n) { return n ? Byte() % n : 0; }
    // Big-endian: the bytes 00 00 01 02 give 258 and FF FF FF FF gives -1. The shifting is done
    // unsigned to avoid signed overflow.
    int32_t Int() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | Byte();
        return static_cast<int32_t>(value);
    }
    std::string Text(size_t max) {
        const size_t length = std::min(Below(max + 1), m_size - std::min(m_at, m_size));
        std::string text(reinterpret_cast<const char*>(m_data + m_at), length);
        m_at += length;
        return text;
    }
    // Leaves the position at the end, so later draws give zeros.
    std::string Rest() {
        const size_t at = std::min(m_at, m_size);
        m_at = m_size;
        return std::string(reinterpret_cast<const char*>(m_data + at), m_size - at);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A value for a member of the given kind: mostly one of the meaningful
// values, sometimes text of the input, a number, null or an array.
Json::Value Pick(Input& in, const std::vector<Json::Value>& values) {
    // Four of the ten outcomes are the odd values; the other six go to the list.
    switch (in.Below(10)) {
    case 0:
        return Json::Value(in.Text(24));
    case 1:
        return Json::Value(in.Int());
    case 2:
        return Json::Value();
    case 3:
        return Json::Value(Json::arrayValue);
    default:
        // The list must not be empty: Below(0) returns 0, and element 0 would not exist.
        return values[in.Below(values.size())];
    }
}

// Sets the member unless the input leaves it out.
void Maybe(Input& in, Json::Value& object, const char* name, const Json::Value& value) {
    // Leaves the member out for one byte value in eight. The caller has already built the value by
    // then, so its bytes are spent even when it is dropped.
    if (in.Below(8) != 0)
        object[name] = value;
}

const std::vector<Json::Value> kOids = {"2.5.4.3", "CN", "O", "C", "2.5.4.6", "serialNumber", "1.2.3.4", "no name"};
// Covers different readings of the same field: UTF-8 text, an empty string, IPv4 and IPv6
// literals, a mail address, an OID, and a lone FF byte that is not valid UTF-8.
const std::vector<Json::Value> kTexts = {"Jan Nov\xC3\xA1k",      "CZ",  "", "x", "192.0.2.1", "2001:db8::1", "a@b.c",
                                         "1.2.840.113549.1.1.11", "\xFF"};
const std::vector<Json::Value> kTypes = {4096, 4097, 4098, 4100, 12, 19, 22, 30, 0, -1};
// The integers 0 and 1 stand beside the real booleans to exercise a number where a boolean is
// expected.
const std::vector<Json::Value> kBools = {true, false, 0, 1};

Json::Value Parsed(const std::string& text) {
    static const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    try {
        // Failure can come as false or, for too deep nesting, as an exception; both end in a fresh
        // null value instead of a partly filled one.
        if (reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
            return value;
    } catch (const std::exception&) {
    }
    return Json::Value();
}

// A name-entry list of at least `least` entries (when the input lasts).
Json::Value NameList(Input& in, size_t least) {
    Json::Value names(Json::arrayValue);
    // Adds 0 to 3 entries to the minimum, so least = 1 gives 1 to 4.
    for (size_t n = least + in.Below(4); n > 0; --n) {
        Json::Value entry(Json::objectValue);
        Maybe(in, entry, "OID", Pick(in, kOids));
        Maybe(in, entry, "Data", Pick(in, kTexts));
        Maybe(in, entry, "DataType", Pick(in, kTypes));
        if (in.Below(16) == 0)
            entry["Extra"] = 1;
        // One time in sixteen a plain string replaces the object just built. An exhausted input
        // takes this branch, so its remaining entries are strings.
        names.append(in.Below(16) == 0 ? Json::Value("entry") : entry);
    }
    return names;
}

Json::Value DocumentHashes(Input& in) {
    static const std::vector<Json::Value> kAlgorithms = {"SHA256", "SHA1", "2.16.840.1.101.3.4.2.1",
                                                         "SHA512", "md5",  "x"};
    Json::Value hashes(Json::arrayValue);
    for (size_t n = in.Below(3); n > 0; --n) {
        Json::Value entry(Json::objectValue);
        Maybe(in, entry, "HashAlgorithm", Pick(in, kAlgorithms));
        const std::string bytes = in.Text(64);
        qelstd::QELBasicString<char> base64;
        // Empty bytes skip the encoder and leave base64 as the empty string.
        if (!bytes.empty())
            TolvaneLib::Utils::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), base64,
                                            TolvaneLib::Utils::lbtNone);
        // The list offers the encoded bytes, the same bytes unencoded, and a base64 text whose
        // length of three is no multiple of four.
        Maybe(in, entry, "HashValue", Pick(in, {base64, bytes, "QUJ"}));
        Maybe(in, entry, "DocInfo", Pick(in, kTexts));
        hashes.append(entry);
    }
    return hashes;
}

Json::Value GeneralNames(Input& in) {
    Json::Value names(Json::arrayValue);
    for (size_t n = in.Below(4); n > 0; --n) {
        Json::Value name(Json::objectValue);
        // Gives -1 to 10. X.509 numbers the GeneralName choices 0 to 8, so -1, 9 and 10 match none
        // of them.
        const int type = static_cast<int>(in.Below(12)) - 1;
        Maybe(in, name, "Type", type);
        Maybe(in, name, "OID", Pick(in, kOids));
        // Type 4 is a directory name, whose data is a list of name entries. Half the time it gets
        // such a list, or an empty object in one case of eight; otherwise it gets a text like the
        // other types. The extra byte is drawn only for type 4.
        if (type == 4 && in.Below(2))
            name["Data"] = in.Below(8) ? NameList(in, 0) : Json::Value(Json::objectValue);
        else
            Maybe(in, name, "Data", Pick(in, kTexts));
        Maybe(in, name, "DataType", Pick(in, kTypes));
        names.append(name);
    }
    return names;
}

Json::Value Extensions(Input& in) {
    // Mostly single-bit values; 3 has two bits set at once, and the last element is null.
    static const std::vector<Json::Value> kUsages = {128, 64, 32, 16, 8, 4, 2, 1, 32768, 3, Json::Value()};
    static const std::vector<Json::Value> kPurposes = {"1.3.6.1.5.5.7.3.2", "emailProtection", "clientAuth", "x"};
    Json::Value extensions(Json::objectValue);
    if (in.Below(2)) {
        // The assignment returns a reference to the stored member, so the Maybe calls below edit
        // it inside extensions.
        Json::Value& constraints = extensions["BasicConstraints"] = Json::Value(Json::objectValue);
        Maybe(in, constraints, "Critical", Pick(in, kBools));
        Maybe(in, constraints, "CA", Pick(in, kBools));
        // The two large values are the top of the unsigned 32-bit range and do not fit a signed
        // 32-bit integer.
        if (in.Below(2))
            constraints["PathLen"] = Pick(in, {0, 1, 4294967295u, 4294967294u});
    }
    if (in.Below(2)) {
        Json::Value& usage = extensions["KeyUsage"] = Json::Value(Json::objectValue);
        Maybe(in, usage, "Critical", Pick(in, kBools));
        Json::Value values(Json::arrayValue);
        // Up to three values, and the same one may come up more than once.
        for (size_t n = in.Below(4); n > 0; --n)
            values.append(Pick(in, kUsages));
        Maybe(in, usage, "KeyUseVals", values);
    }
    if (in.Below(2)) {
        Json::Value& usage = extensions["ExtendedKeyUsage"] = Json::Value(Json::objectValue);
        Maybe(in, usage, "Critical", Pick(in, kBools));
        Json::Value purposes(Json::arrayValue);
        for (size_t n = in.Below(4); n > 0; --n)
            purposes.append(Pick(in, kPurposes));
        Maybe(in, usage, "OID", purposes);
    }
    if (in.Below(2)) {
        Json::Value& names = extensions["SubjectAlternativeName"] = Json::Value(Json::objectValue);
        Maybe(in, names, "Critical", Pick(in, kBools));
        Maybe(in, names, "GeneralName", GeneralNames(in));
    }
    if (in.Below(32) == 0)
        extensions["QcStatements"] = Json::Value(Json::objectValue);
    return extensions;
}

// An input that has run out still gives an object here: an empty "QELDocumentHashes" array and
// both card members as empty strings, but no "RequestedExtensions", whose test is the reverse of
// the others.
Json::Value Attributes(Input& in) {
    Json::Value attributes(Json::objectValue);
    if (in.Below(4) == 0)
        attributes["QELDocumentHashes"] = DocumentHashes(in);
    if (in.Below(4) != 0)
        attributes["RequestedExtensions"] = Extensions(in);
    if (in.Below(16) == 0)
        attributes["CardloftCardInfo"] = Pick(in, kBools);
    if (in.Below(16) == 0)
        attributes["eOPCardInfo"] = Pick(in, kBools);
    return attributes;
}

// The first byte chooses the mode (bit 0: "Attributes" as JSON text), the
// key (bit 1), the signature algorithm (bits 2 to 4) and the padding (bits
// 5 and 6); the raw mode keeps a valid subject.
Json::Value Request(Input& in, const Rig& rig, bool& rsa) {
    static const std::vector<Json::Value> kAlgorithms = {"1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1",
                                                         "1.2.840.10045.4.3.2",   "SHA384",
                                                         "1.2.840.113549.1.1.10", "sha1",
                                                         "1.2.840.10045.4.3.3",   "no digest"};
    static const Json::Value kSubject = Parsed(R"([{"OID": "CN", "Data": "Fuzz", "DataType": 4096},
                                                   {"OID": "C", "Data": "CZ", "DataType": 19}])");
    const uint8_t mode = in.Byte();
    const bool raw = mode & 1;
    // Also passed back to the caller, which needs it to choose the expected public key.
    rsa = mode & 2;
    Json::Value request(Json::objectValue);
    request["Method"] = "CreateRequest";
    Json::Value& input = request["IN"] = Json::Value(Json::objectValue);
    input["ProviderName"] = rig.provider;
    // These are the labels the keys were generated under in Rig.
    input["ContainerName"] = rsa ? "rsa" : "ec";
    input["KeySpec"] = 2;
    // Three bits cover exactly the eight list entries. For example, mode 0x4A builds the
    // attributes, picks the RSA key, takes entry 2 and sets padding 6; algorithm and key type are
    // chosen independently and may disagree.
    input["SignatureAlgorithmOID"] = kAlgorithms[(mode >> 2) & 7];
    switch ((mode >> 5) & 3) {
    case 1:
        input["Padding"] = 1;
        break;
    case 2:
        input["Padding"] = 6;
        break;
    case 3:
        // Raw mode uses a constant here so that no bytes are taken from the JSON text that
        // follows.
        input["Padding"] = raw ? -1 : in.Int();
        break;
    // Choice 0 sends no "Padding" member.
    default:
        break;
    }
    input["Subject"] = raw ? kSubject : NameList(in, 1);
    // Drawn after the subject, so it gets the bytes the subject left. Raw text that does not parse
    // becomes a null "Attributes".
    input["Attributes"] = raw ? Parsed(in.Rest()) : Attributes(in);
    return request;
}

// The request of "PKCS10PEM" decodes, verifies with its own key and
// carries one of the token's keys.
void CheckRequest(const std::string& pem, const Rig& rig, bool rsa) {
    // The memory BIO reads pem in place without copying, so the string must outlive it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                        &BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    Check(bio && PEM_read_bio(bio.get(), &name, &header, &der, &length) == 1, "PEM_read_bio");
    const bool labelled = std::strcmp(name, "CERTIFICATE REQUEST") == 0;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // d2i_X509_REQ advances the pointer it is given; der keeps the start of the buffer for
    // freeing.
    const unsigned char* cursor = der;
    X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, length);
    // Rejects extra bytes after the request's DER, and has to be worked out before der is freed.
    const bool whole = cursor == der + length;
    OPENSSL_free(der);
    Check(labelled && request && whole, "d2i_X509_REQ");
    // A borrowed pointer owned by the request: it is not freed here and may not be used after
    // X509_REQ_free.
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    unsigned char* spki = nullptr;
    // With spki null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
    const int spkiLength = key ? i2d_PUBKEY(key, &spki) : 0;
    const std::string publicKey(reinterpret_cast<char*>(spki), spkiLength > 0 ? static_cast<size_t>(spkiLength) : 0);
    OPENSSL_free(spki);
    const int verified = key ? X509_REQ_verify(request, key) : 0;
    X509_REQ_free(request);
    Check(verified == 1, "X509_REQ_verify");
    // Verification alone proves only that the request matches the key inside it; comparing the DER
    // shows that this key is the one of the requested container.
    Check(publicKey == (rsa ? rig.rsaKey : rig.ecKey), "the token's public key");
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = TheRig();
    Input in(data, size);
    bool rsa = false;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, Request(in, rig, rsa));

    // The last error is static and outlasts a call, so a message from an earlier run must not be
    // taken for this one's.
    TolvaneLib::JsonApi::m_LastError.clear();
    // An invalid non-null start value: if the call left response untouched, reading it below would
    // crash instead of passing as no response.
    char* response = reinterpret_cast<char*>(1);
    const long result = Tolvane_ProcessJSON(text.c_str(), &response);
    // Copied before the library's buffer is released; an absent response becomes an empty string.
    const std::string answer = response ? response : "";
    Tolvane_Free(response);
    const std::string& error = TolvaneLib::JsonApi::m_LastError;
    if (result == 0) {
        const Json::Value out = Parsed(answer);
        // Success means exactly one member, so an additional one fails as well.
        Check(out.isObject() && out.size() == 1 && out["PKCS10PEM"].isString(), "the response");
        CheckRequest(out["PKCS10PEM"].asString(), rig, rsa);
        Check(error.empty(), "a last error after success");
        return 0;
    }
    Check(result == 1, "the result");
    // An empty error matches none of the prefixes, so a failure without a message aborts too.
    Check(StartsWith(error, "ProcessJSON: ") || StartsWith(error, "ProcessJSON::CreateRequest: ") ||
              StartsWith(error, "JsonApi::CreateRequest: "),
          "the last error");
    return 0;
}
