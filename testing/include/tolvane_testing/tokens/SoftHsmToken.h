#pragma once
#include <string>
#include <vector>

#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

// A fresh SoftHSM2 token in a temporary folder. The constructor points
// SOFTHSM2_CONF at the folder's configuration (the previous value comes back
// when the object goes away) and initialises one token with the given label
// and PINs through softhsm2-util. Keys are made with pkcs11-tool.
// SoftHSM2 reads SOFTHSM2_CONF when a process initialises the module, so a
// module loaded in-process must be finalised before the next token is made.
class SoftHsmToken {
public:
    static const char* ModulePath() { return "/usr/lib/softhsm/libsofthsm2.so"; }
    // True when the module, softhsm2-util and pkcs11-tool are installed.
    static bool Available();

    explicit SoftHsmToken(const std::string& label = "tolvane", const std::string& userPin = "1234",
                          const std::string& soPin = "5678");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    const std::string& Label() const { return m_label; }
    const std::string& UserPin() const { return m_userPin; }
    const std::string& ConfPath() const { return m_conf; }

    // pkcs11-tool --keypairgen with a key type such as "rsa:2048" or
    // "EC:prime256v1". With alwaysAuthenticate every use of the private key
    // needs its own login. Throws std::runtime_error when the tool fails.
    void GenerateKeyPair(const std::string& keyType, const std::string& id, const std::string& label,
                         bool alwaysAuthenticate = false);
    // Deletes the object of the type ("privkey", "pubkey", "cert") and label.
    void DeleteObject(const std::string& type, const std::string& label);
    // DER SubjectPublicKeyInfo of the public key with the label.
    std::string PublicKeyDer(const std::string& label);
    // RFC 7512 URI of the private key with the label on this token.
    std::string PrivateKeyUri(const std::string& label) const;

    // pkcs11-tool on this token with the given further arguments.
    ProcessResult Tool(const std::vector<std::string>& args);

private:
    TempDir m_dir;
    std::string m_label;
    std::string m_userPin;
    std::string m_conf;
    bool m_hadConf = false;
    std::string m_oldConf;
};

}  // namespace tolvane_testing
