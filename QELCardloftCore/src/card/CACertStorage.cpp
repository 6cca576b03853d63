#include "QELCardloftCore/CACertStorage.h"

#include <fcntl.h>
#include <iniparser.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/Log.h"
#include "platforms/Linux/Platform.h"
#include "qel_common/qel_codec.h"
#include "qel_openssl/qel_owners.hpp"

#ifndef TOLVANE_CACERT_SIGNER1_KEY_ID
#define TOLVANE_CACERT_SIGNER1_KEY_ID ""
#endif
#ifndef TOLVANE_CACERT_SIGNER1_PUBLIC_KEY
#define TOLVANE_CACERT_SIGNER1_PUBLIC_KEY ""
#endif
#ifndef TOLVANE_CACERT_SIGNER2_KEY_ID
#define TOLVANE_CACERT_SIGNER2_KEY_ID ""
#endif
#ifndef TOLVANE_CACERT_SIGNER2_PUBLIC_KEY
#define TOLVANE_CACERT_SIGNER2_PUBLIC_KEY ""
#endif
#ifndef TOLVANE_CACERT_SIGNER3_KEY_ID
#define TOLVANE_CACERT_SIGNER3_KEY_ID ""
#endif
#ifndef TOLVANE_CACERT_SIGNER3_PUBLIC_KEY
#define TOLVANE_CACERT_SIGNER3_PUBLIC_KEY ""
#endif
#ifndef TOLVANE_CACERT_SIGNER3_PRIVATE_KEY
#define TOLVANE_CACERT_SIGNER3_PRIVATE_KEY ""
#endif

namespace Cardloft::Core {

namespace CACertStorage {

namespace {

const char kMagic[] = "QELSIG1";
constexpr size_t kMagicSize = 7;
constexpr size_t kNameSize = 20;
constexpr size_t kKeyIdSize = 40;
constexpr size_t kLengthSize = 4;
constexpr size_t kHeaderSize = kMagicSize + kNameSize + kKeyIdSize + kLengthSize;

// The signers' names, space padded to 20 bytes: 1 and 2 sign system lists,
// 3 the user list.
const char* const kSignerNames[3] = {"CA QEL 2019         ", "CA TVK              ", "CACertStorage       "};
enum SignerIndex { kSigner1 = 0, kSigner2 = 1, kSigner3 = 2 };

struct SettingKeys {
    const char* keyId;
    const char* publicKey;
    const char* defaultKeyId;
    const char* defaultPublicKey;
};
const SettingKeys kSignerSettings[3] = {
    {"CACertStorage:Signer1KeyId", "CACertStorage:Signer1PublicKey", TOLVANE_CACERT_SIGNER1_KEY_ID,
     TOLVANE_CACERT_SIGNER1_PUBLIC_KEY},
    {"CACertStorage:Signer2KeyId", "CACertStorage:Signer2PublicKey", TOLVANE_CACERT_SIGNER2_KEY_ID,
     TOLVANE_CACERT_SIGNER2_PUBLIC_KEY},
    {"CACertStorage:Signer3KeyId", "CACertStorage:Signer3PublicKey", TOLVANE_CACERT_SIGNER3_KEY_ID,
     TOLVANE_CACERT_SIGNER3_PUBLIC_KEY},
};
const char kPrivateKeySetting[] = "CACertStorage:Signer3PrivateKey";

const char kSystemListHome[] = "/.config/QEL/CA_Certificates.qef";
const char kSystemListMachine[] = "org.tolvane.CA_Certificates.qef";
const char kUserList[] = "/.config/QEL/User_CA_Certificates.qef";

int Quiet(const char*, ...) {
    return 0;
}

// A secret text wiped when it goes.
struct SecretText {
    ~SecretText() {
        if (!text.empty())
            OPENSSL_cleanse(&text[0], text.size());
    }
    std::string text;
};

// The card core's system settings file alone: the user's file is not asked,
// so that it cannot name the keys that make a list a system list.
struct SystemSettings {
    SystemSettings() {
        char path[PATH_MAX] = {};
        if (!CardloftCorePrivat::SystemConfigFile(path, sizeof path) || !path[0])
            return;
        iniparser_set_error_callback(&Quiet);
        ini = iniparser_load(path);
        iniparser_set_error_callback(nullptr);
    }
    ~SystemSettings() {
        if (ini)
            iniparser_freedict(ini);
    }
    SystemSettings(const SystemSettings&) = delete;
    SystemSettings& operator=(const SystemSettings&) = delete;

    std::string Get(const char* key, const char* defaultValue) const {
        const char* value = ini ? iniparser_getstring(ini, key, nullptr) : nullptr;
        return value ? value : defaultValue;
    }
    // A value longer than iniparser's lines (1023 characters: a longer line
    // makes it refuse the whole file) in parts: `key`, then `key`2, `key`3
    // ... up to the first that is missing, joined. Each part is wiped inside
    // the dictionary, which would free it unwiped.
    std::string GetLong(const char* key, const char* defaultValue) {
        std::string value;
        value.reserve(4096);  // no reallocation leaves a copy of a key behind
        for (int part = 1;; ++part) {
            const std::string name = part == 1 ? std::string(key) : key + std::to_string(part);
            const char* text = ini ? iniparser_getstring(ini, name.c_str(), nullptr) : nullptr;
            if (!text)
                break;
            value += text;
            OPENSSL_cleanse(const_cast<char*>(text), std::strlen(text));
        }
        return value.empty() ? std::string(defaultValue) : value;
    }
    void Wipe(const char* key) {
        SecretText ignored;
        ignored.text = GetLong(key, "");
    }

    dictionary* ini = nullptr;
};

// Bytes from QEL_base64_decode, wiped and freed when they go.
struct DecodedBytes {
    explicit DecodedBytes(const std::string& base64) { bytes = QEL_base64_decode(base64.c_str(), &size); }
    ~DecodedBytes() {
        if (bytes)
            OPENSSL_cleanse(bytes, size);
        free(bytes);
    }
    DecodedBytes(const DecodedBytes&) = delete;
    DecodedBytes& operator=(const DecodedBytes&) = delete;

    unsigned char* bytes = nullptr;
    size_t size = 0;
};

// The PKCS#1 RSA key in base64 (RSAPublicKey or RSAPrivateKey DER); null
// when it does not decode or has bytes after the key.
qelssl::Owner<EVP_PKEY> RsaKeyFromBase64(const std::string& base64, bool privateKey) {
    DecodedBytes der(base64);
    if (!der.bytes || der.size == 0 || der.size > LONG_MAX)
        return nullptr;
    const unsigned char* cursor = der.bytes;
    const long length = static_cast<long>(der.size);
    qelssl::Owner<EVP_PKEY> key(privateKey ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                                           : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
    if (key && cursor != der.bytes + der.size)
        key.reset();
    return key;
}

bool VerifyBody(const std::string& publicKey, const unsigned char* signature, size_t signatureSize,
                const std::string& body) {
    qelssl::Owner<EVP_PKEY> key = RsaKeyFromBase64(publicKey, false);
    qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    EVP_PKEY_CTX* keyContext = nullptr;
    const bool verified = EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
                          EVP_DigestVerify(context.get(), signature, signatureSize,
                                           reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
    ERR_clear_error();
    return verified;
}

// The PKCS#1 v1.5 signature over SHA-256 of the body; empty on failure.
Der SignBody(const std::string& privateKey, const std::string& body) {
    qelssl::Owner<EVP_PKEY> key = RsaKeyFromBase64(privateKey, true);
    qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!key || !context)
        return Der();
    EVP_PKEY_CTX* keyContext = nullptr;
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    Der signature;
    if (EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestSign(context.get(), nullptr, &size, data, body.size()) == 1) {
        signature.resize(size);
        if (EVP_DigestSign(context.get(), &signature[0], &size, data, body.size()) == 1)
            signature.resize(size);
        else
            signature.clear();
    }
    ERR_clear_error();
    return signature;
}

// The whole content of a regular file after its first `header` bytes were
// read into `head`. False when the file cannot be opened, is not a regular
// file or is shorter than the header.
struct ListFile {
    explicit ListFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
    ~ListFile() {
        if (fd >= 0)
            close(fd);
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;

    // Exactly `count` bytes into `out`; false on a short read or an error.
    bool Read(void* out, size_t count) {
        auto* cursor = static_cast<unsigned char*>(out);
        while (count > 0) {
            const ssize_t got = read(fd, cursor, count);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            cursor += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd;
};

// Replaces `path` with `image`: written to a new file in the same folder,
// flushed and renamed over the old one, so that a failed write leaves the
// former list whole. False when any step fails (the new file is removed).
bool ReplaceFile(const std::string& path, const Der& image) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const unsigned char* cursor = image.data();
    size_t left = image.size();
    bool written = true;
    while (left > 0) {
        const ssize_t put = write(fd, cursor, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            written = false;
            break;
        }
        cursor += put;
        left -= static_cast<size_t>(put);
    }
    written = written && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// OpenSSL's PEM reader asks this for the password of an encrypted block: a
// certificate has none, and the default callback would read the terminal.
int NoPassword(char*, int, int, void*) {
    return 0;
}

}  // namespace

CACertStorage::CACertStorage() : m_systemCount(0), m_lastError(kErrorNone), m_lastWarning(kWarningNone) {
    for (int signer = 0; signer < 3; ++signer)
        m_signers[signer].name = kSignerNames[signer];
    const std::string home = CardloftCorePrivat::HomeFolder();
    if (!home.empty()) {
        m_systemPathHome = home + kSystemListHome;
        m_userPath = home + kUserList;
    }
    m_systemPathMachine = CardloftCorePrivat::SystemSettingsFile(kSystemListMachine);
    Reload();
}

CACertStorage::~CACertStorage() = default;

void CACertStorage::ReadSignerKeys() {
    SystemSettings settings;
    for (int signer = 0; signer < 3; ++signer) {
        const SettingKeys& keys = kSignerSettings[signer];
        m_signers[signer].keyId = settings.Get(keys.keyId, keys.defaultKeyId);
        m_signers[signer].publicKey = settings.Get(keys.publicKey, keys.defaultPublicKey);
    }
    settings.Wipe(kPrivateKeySetting);
}

void CACertStorage::Clear() {
    m_certificates.clear();
    m_systemCount = 0;
}

void CACertStorage::Reload() {
    m_lastError = kErrorNone;
    m_lastWarning = kWarningNone;
    Clear();
    ReadSignerKeys();
    LoadCertsFromJSON(GetVerifiedCACertsJSON(SystemStore));
    if (m_lastError != kErrorNone) {
        Clear();
        return;
    }
    m_systemCount = static_cast<uint32_t>(Size());
    LoadCertsFromJSON(GetVerifiedCACertsJSON(UserStore));
    if (m_lastError != kErrorNone) {
        Clear();
        return;
    }
    if (m_lastWarning == kWarningDropped)
        CommitUserCACerts();
}

std::string CACertStorage::GetVerifiedCACertsJSON(CertStoreType type) {
    if (type == UserStore) {
        const Signer& signer = m_signers[kSigner3];
        return GetVerifiedCACertsJSON(m_userPath, signer.name, signer.keyId, signer.publicKey);
    }
    for (const std::string* path : {&m_systemPathHome, &m_systemPathMachine}) {
        for (int index : {kSigner1, kSigner2}) {
            const Signer& signer = m_signers[index];
            std::string body = GetVerifiedCACertsJSON(*path, signer.name, signer.keyId, signer.publicKey);
            if (!body.empty())
                return body;
        }
    }
    return std::string();
}

std::string CACertStorage::GetVerifiedCACertsJSON(const std::string& path, const std::string& signerName,
                                                  const std::string& keyId, const std::string& publicKey) {
    ListFile file(path);
    struct stat status {};
    unsigned char header[kHeaderSize];
    if (path.empty() || file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) < kHeaderSize || !file.Read(header, kHeaderSize)) {
        m_lastWarning = kWarningFile;
        return std::string();
    }
    const unsigned char* length = header + kMagicSize + kNameSize + kKeyIdSize;
    const uint64_t signatureSize = static_cast<uint64_t>(length[0]) | static_cast<uint64_t>(length[1]) << 8 |
                                   static_cast<uint64_t>(length[2]) << 16 | static_cast<uint64_t>(length[3]) << 24;
    // The length is checked against what the file holds before anything is
    // allocated for the signature.
    const uint64_t remaining = static_cast<uint64_t>(status.st_size) - kHeaderSize;
    if (signatureSize > remaining) {
        m_lastWarning = kWarningFile;
        return std::string();
    }
    Der signature(static_cast<size_t>(signatureSize), 0);
    std::string body(static_cast<size_t>(remaining - signatureSize), '\0');
    if (!file.Read(&signature[0], signature.size()) || !file.Read(&body[0], body.size()) ||
        signerName.size() != kNameSize || keyId.size() != kKeyIdSize || std::memcmp(header, kMagic, kMagicSize) != 0 ||
        std::memcmp(header + kMagicSize, signerName.data(), kNameSize) != 0 ||
        std::memcmp(header + kMagicSize + kNameSize, keyId.data(), kKeyIdSize) != 0) {
        m_lastWarning = kWarningFile;
        return std::string();
    }
    if (!VerifyBody(publicKey, signature.data(), signature.size(), body)) {
        m_lastWarning = kWarningSignature;
        return std::string();
    }
    return body;
}

void CACertStorage::LoadCertsFromJSON(const std::string& body) {
    // Iterative parsing: the recursive parser's depth follows the nesting of
    // the body, and a deeply nested one would overflow the stack. The pool
    // allocator frees the values without recursing either.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (document.HasParseError()) {
        if (document.GetParseError() != rapidjson::kParseErrorDocumentEmpty)
            m_lastWarning = kWarningJson;
        return;
    }
    // The bodies come from the signers; a root or an element of another
    // shape is refused like text that is no JSON, the rest of the list
    // still loads. RapidJSON's accessors assert on a wrong type, so every
    // type is checked first.
    if (!document.IsArray()) {
        m_lastWarning = kWarningJson;
        return;
    }
    for (const rapidjson::Value& element : document.GetArray()) {
        if (!element.IsObject()) {
            m_lastWarning = kWarningJson;
            continue;
        }
        const auto member = element.FindMember("pem");
        if (member == element.MemberEnd() || !member->value.IsString()) {
            m_lastWarning = kWarningJson;
            continue;
        }
        std::unique_ptr<Certificate> certificate =
            CertificateOfPem(std::string(member->value.GetString(), member->value.GetStringLength()));
        if (!certificate) {
            m_lastError = kErrorCertificate;
            return;
        }
        if (GetindexOfDER(Der(certificate->GetCertificateData(), certificate->GetCertificateDataSize())) <
            m_systemCount) {
            m_lastWarning = kWarningDropped;
            continue;
        }
        m_certificates.push_back(std::move(certificate));
    }
}

void CACertStorage::CommitUserCACerts() {
    rapidjson::Document document(rapidjson::kArrayType);
    rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
    for (size_t index = m_systemCount; index < Size(); ++index) {
        const std::string pem = GetCACertAsPEM(index);
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("pem", rapidjson::Value(pem.data(), static_cast<rapidjson::SizeType>(pem.size()), allocator),
                        allocator);
        document.PushBack(entry, allocator);
    }
    rapidjson::StringBuffer text;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    const Der image = Sign(std::string(text.GetString(), text.GetSize()));
    if (image.empty() || m_userPath.empty())
        return;
    if (!ReplaceFile(m_userPath, image))
        gLog.Warning("CACertStorage: the user CA list %s could not be written", m_userPath.c_str());
}

Der CACertStorage::Sign(const std::string& body) {
    const Signer& signer = m_signers[kSigner3];
    SecretText privateKey;
    {
        SystemSettings settings;
        privateKey.text = settings.GetLong(kPrivateKeySetting, TOLVANE_CACERT_SIGNER3_PRIVATE_KEY);
    }
    Der signature;
    if (!privateKey.text.empty() && signer.name.size() == kNameSize && signer.keyId.size() == kKeyIdSize)
        signature = SignBody(privateKey.text, body);
    if (signature.empty() || signature.size() > UINT32_MAX) {
        m_lastError = kErrorSign;
        gLog.Error("CACertStorage: signing of the user CA list failed");
        return Der();
    }
    Der image;
    image.reserve(kHeaderSize + signature.size() + body.size());
    image.append(reinterpret_cast<const unsigned char*>(kMagic), kMagicSize);
    image.append(reinterpret_cast<const unsigned char*>(signer.name.data()), kNameSize);
    image.append(reinterpret_cast<const unsigned char*>(signer.keyId.data()), kKeyIdSize);
    const auto length = static_cast<uint32_t>(signature.size());
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<unsigned char>(length >> shift));
    image += signature;
    image.append(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    return image;
}

Certificate& CACertStorage::At(size_t index) const {
    if (index >= m_certificates.size())
        throw std::out_of_range("CA certificate index out of range");
    return *m_certificates[index];
}

Certificate* CACertStorage::Back() const {
    if (m_certificates.empty())
        throw std::out_of_range("the CA certificate store is empty");
    return m_certificates.back().get();
}

Certificate* CACertStorage::GetCACert(size_t index) const {
    return &At(index);
}

std::unique_ptr<CardCertificate> CACertStorage::GetCACertAsCardCertificate(size_t index) const {
    const Certificate& certificate = At(index);
    return std::make_unique<CardCertificate>(certificate.GetCertificateData(), certificate.GetCertificateDataSize());
}

std::string CACertStorage::GetCACertAsPEM(size_t index) const {
    return Der2pem(GetCACertAsDER(index));
}

Der CACertStorage::GetCACertAsDER(size_t index) const {
    const Certificate& certificate = At(index);
    return Der(certificate.GetCertificateData(), certificate.GetCertificateDataSize());
}

std::string CACertStorage::Der2pem(const Der& der) {
    if (der.empty() || der.size() > LONG_MAX)
        return std::string();
    const unsigned char* cursor = der.data();
    qelssl::Owner<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    std::string pem;
    if (certificate && out && PEM_write_bio_X509(out.get(), certificate.get()) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out.get(), &data);
        if (size > 0)
            pem.assign(data, static_cast<size_t>(size));
    }
    ERR_clear_error();
    return pem;
}

Der CACertStorage::Pem2der(const std::string& pem) {
    if (pem.empty() || pem.size() > INT_MAX)
        return Der();
    qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    qelssl::Owner<X509> certificate(in ? PEM_read_bio_X509(in.get(), nullptr, &NoPassword, nullptr) : nullptr);
    Der der;
    const int size = certificate ? i2d_X509(certificate.get(), nullptr) : 0;
    if (size > 0) {
        der.resize(static_cast<size_t>(size));
        unsigned char* cursor = &der[0];
        if (i2d_X509(certificate.get(), &cursor) != size)
            der.clear();
    }
    ERR_clear_error();
    return der;
}

// The same certificate as Pem2der followed by SetCertificate, with one
// decoding instead of two: the bytes of the first certificate block, cut to
// its outer SEQUENCE, go to the certificate object as they stand. Only when
// they are not what the object's DER encoding gives (a non-minimal length,
// say) is the block decoded and encoded the long way. Null when the text
// holds no readable certificate.
std::unique_ptr<Certificate> CACertStorage::CertificateOfPem(const std::string& pem) {
    auto certificate = std::make_unique<Certificate>();
    if (pem.empty() || pem.size() > INT_MAX)
        return nullptr;
    qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    const bool read =
        in && PEM_bytes_read_bio(&data, &size, &name, PEM_STRING_X509, in.get(), &NoPassword, nullptr) == 1;
    ERR_clear_error();
    OPENSSL_free(name);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        data, [](unsigned char* bytes) { OPENSSL_free(bytes); });
    if (!read)
        return nullptr;
    const unsigned char* cursor = data;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int shape = ASN1_get_object(&cursor, &length, &tag, &xclass, size);
    ERR_clear_error();
    if (shape == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE && xclass == V_ASN1_UNIVERSAL) {
        const long whole = static_cast<long>(cursor - data) + length;
        if (whole <= size && static_cast<unsigned long>(whole) <= UINT_MAX &&
            certificate->SetCertificate(data, static_cast<unsigned int>(whole)) == 0) {
            const int encoded = i2d_X509(certificate->GetX509(), nullptr);
            unsigned char* again = nullptr;
            const bool same = encoded == whole && i2d_X509(certificate->GetX509(), &again) == encoded &&
                              std::memcmp(again, data, static_cast<size_t>(whole)) == 0;
            OPENSSL_free(again);
            if (same)
                return certificate;
        }
    }
    const Der der = Pem2der(pem);
    if (der.empty() || der.size() > UINT_MAX ||
        certificate->SetCertificate(der.data(), static_cast<unsigned int>(der.size())) != 0)
        return nullptr;
    return certificate;
}

void CACertStorage::AddCACert(const Der& der) {
    auto certificate = std::make_unique<Certificate>();
    if (der.size() > UINT_MAX || certificate->SetCertificate(der.data(), static_cast<unsigned int>(der.size())) != 0) {
        m_lastError = kErrorCertificate;
        return;
    }
    m_certificates.push_back(std::move(certificate));
    CommitUserCACerts();
    Reload();
}

void CACertStorage::DeleteCACertificate(CardCertificateRecord* record) {
    const CardCertificate* value = record ? record->m_certificate.get() : nullptr;
    if (!value) {
        m_lastError = kErrorNotFound;
        return;
    }
    const size_t index = GetindexOfDER(Der(value->GetCertificateData(), value->GetCertificateDataSize()));
    if (index == Size()) {
        m_lastError = kErrorNotFound;
        return;
    }
    if (index < m_systemCount) {
        m_lastError = kErrorSystemCertificate;
        return;
    }
    m_certificates.erase(m_certificates.begin() + static_cast<std::ptrdiff_t>(index));
    CommitUserCACerts();
    Reload();
}

size_t CACertStorage::GetindexOfDER(const Der& der) const {
    for (size_t index = Size(); index-- > 0;) {
        const Certificate& certificate = *m_certificates[index];
        if (certificate.GetCertificateDataSize() == der.size() &&
            (der.empty() || std::memcmp(certificate.GetCertificateData(), der.data(), der.size()) == 0))
            return index;
    }
    return Size();
}

bool CACertStorage::isDeletable(const Der& der) const {
    return GetindexOfDER(der) >= m_systemCount;
}

}  // namespace CACertStorage

CACertStorage::CACertStorage* GetCACertStorage() {
    // Built at the first call rather than at library load: loading the store
    // reads files under HOME, verifies signatures and may rewrite the user
    // list, none of which belongs inside dlopen.
    static CACertStorage::CACertStorage store;
    return &store;
}

}  // namespace Cardloft::Core
