// Shared by the CA-certificate store's targets: a settings folder and a home
// folder of their own (removed at exit), two RSA test keys made once per
// process (system signers 1 and 2 share one, the user-list signer has the
// other) written as the store's settings, and list files signed with them.
#pragma once
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/OpenSsl.h"
#include "qel_openssl/qel_owners.hpp"

namespace cacert_fuzz {

using Cardloft::Core::CACertStorage::Der;

// Both names are padded with spaces to 20 characters and both key ids have 40. SignedList writes
// them without separators, so their lengths fix where the later fields of a list file start.
const char kSystemName[] = "CA TVK              ";
const char kUserName[] = "CACertStorage       ";
const char kSystemKeyId[] = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
const char kUserKeyId[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// EVP_EncodeBlock writes four characters per started group of three bytes, then a NUL. For 4 bytes
// the buffer is 4 * 2 + 1 = 9 characters, and the resize to the returned 8 drops the NUL. The text
// has no line breaks, so it fits on one settings line.
inline std::string Base64Of(const unsigned char* bytes, int size) {
    std::string text(static_cast<size_t>(4 * ((size + 2) / 3) + 1), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, size);
    text.resize(static_cast<size_t>(length));
    return text;
}

// With a null `der`, i2d_PublicKey allocates the buffer itself, and it has to be released with
// OPENSSL_free.
inline std::string PublicBase64(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PublicKey(key, &der);
    std::string text = Base64Of(der, size);
    OPENSSL_free(der);
    return text;
}

inline std::string PrivateBase64(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(key, &der);
    std::string text = Base64Of(der, size);
    OPENSSL_clear_free(der, static_cast<size_t>(size));
    return text;
}

// Replaces the whole file; binary mode and the explicit size let NULs and newlines in fuzz input
// through unchanged.
inline void WriteText(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

struct Rig {
    std::string root;
    std::string systemDir;
    std::string listDir;
    qelssl::Owner<EVP_PKEY> systemKey;
    qelssl::Owner<EVP_PKEY> userKey;
    std::string systemPublic;
    std::string userPublic;

    std::string UserList() const { return listDir + "/User_CA_Certificates.qef"; }
    std::string MachineList() const { return systemDir + "/org.tolvane.CA_Certificates.qef"; }
};

// Declared early because TheRig registers it with atexit, while its body calls TheRig.
inline void RemoveRig();

// The static initialiser runs once per process. The Rig is never deleted, so RemoveRig can still
// read `root` at exit.
inline Rig& TheRig() {
    static Rig* rig = [] {
        Cardloft::Core::OpenSsl::Init();
        auto* made = new Rig;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cacert-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after
        // this call.
        if (!mkdtemp(&pattern[0]))
            std::abort();
        made->root = pattern;
        made->systemDir = made->root + "/etc";
        made->listDir = made->root + "/home/.config/QEL";
        std::filesystem::create_directories(made->systemDir);
        std::filesystem::create_directories(made->listDir);
        // The targets call TheRig before they construct their store, so these variables are
        // already set by then.
        setenv("HOME", (made->root + "/home").c_str(), 1);
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", made->systemDir.c_str(), 1);
        made->systemKey.reset(EVP_RSA_gen(2048));
        made->userKey.reset(EVP_RSA_gen(2048));
        if (!made->systemKey || !made->userKey)
            std::abort();
        made->systemPublic = PublicBase64(made->systemKey.get());
        made->userPublic = PublicBase64(made->userKey.get());
        std::string ini = "[CACertStorage]\n";
        ini += std::string("Signer1KeyId = ") + kSystemKeyId + "\nSigner1PublicKey = " + made->systemPublic + "\n";
        ini += std::string("Signer2KeyId = ") + kSystemKeyId + "\nSigner2PublicKey = " + made->systemPublic + "\n";
        ini += std::string("Signer3KeyId = ") + kUserKeyId + "\nSigner3PublicKey = " + made->userPublic + "\n";
        const std::string secret = PrivateBase64(made->userKey.get());
        // The private key's base64 text is split over two settings, the first taking 800
        // characters. substr(800) throws if the text is shorter, which a 2048-bit key's roughly
        // 1,590 characters rule out.
        ini += "Signer3PrivateKey = " + secret.substr(0, 800) + "\nSigner3PrivateKey2 = " + secret.substr(800) + "\n";
        WriteText(made->systemDir + "/org.tolvane.Cardloft.ini", ini);
        std::atexit(&RemoveRig);
        return made;
    }();
    return *rig;
}

// The error_code overload keeps a failed removal from throwing during exit.
inline void RemoveRig() {
    std::error_code ignored;
    std::filesystem::remove_all(TheRig().root, ignored);
}

// A list file of `body` signed with `key` under `name` and `keyId`.
inline std::string SignedList(EVP_PKEY* key, const char* name, const char* keyId, const std::string& body) {
    qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    // The first EVP_DigestSign call has no output buffer and only reports the largest signature
    // size; the second signs and sets the real one.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, data, body.size()) != 1)
        std::abort();
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size, data, body.size()) != 1)
        std::abort();
    signature.resize(size);
    // The fixed part is 7 + 20 + 40 + 4 = 71 bytes, followed by signature and body. The signature
    // covers the body alone.
    std::string file = std::string("QELSIG1") + name + keyId;
    // The signature length is stored low byte first: 256 becomes 00 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        file += static_cast<char>((size >> shift) & 0xFF);
    return file + signature + body;
}

// The store's invariants after a load. A certificate that does not parse
// ends the load with error 5 and stays appended until a Reload empties the
// store.
inline void CheckInvariants(const Cardloft::Core::CACertStorage::CACertStorage& store, bool reloaded) {
    if (store.GetSystemCount() > store.Size())
        std::abort();
    if (store.GetLastError() != 0 && store.GetLastError() != 5)
        std::abort();
    // Pass `reloaded` as true only straight after Reload, when error 5 must leave the store empty.
    // After LoadCertsFromJSON entries may remain, and the DER check below is skipped for them.
    if (store.GetLastError() == 5) {
        if (reloaded && store.Size() != 0)
            std::abort();
        return;
    }
    for (size_t index = 0; index < store.Size(); ++index)
        if (store.GetCACertAsDER(index).empty())
            std::abort();
}

}  // namespace cacert_fuzz
