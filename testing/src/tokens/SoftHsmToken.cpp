/*
 * Creates a SoftHSM token in a directory of its own and works on it by running softhsm2-util and
 * pkcs11-tool. The constructor writes a configuration and points SOFTHSM2_CONF at it, which is how
 * the tools find the token; the destructor puts the variable back. As the variable is
 * process-wide, a second object redirects the tools of the first.
 */
#include "tolvane_testing/tokens/SoftHsmToken.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tolvane_testing {

bool SoftHsmToken::Available() {
    return access(ModulePath(), R_OK) == 0 && HaveProgram("softhsm2-util") && HaveProgram("pkcs11-tool");
}

SoftHsmToken::SoftHsmToken(const std::string& label, const std::string& userPin, const std::string& soPin)
    : m_label(label), m_userPin(userPin) {
    std::string tokens = m_dir.File("tokens");
    if (mkdir(tokens.c_str(), 0700) != 0)
        throw std::runtime_error("cannot create " + tokens);
    m_conf = m_dir.File("softhsm2.conf");
    WriteFile(m_conf, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Copied before setenv, which may invalidate the pointer. The flag tells an unset variable
    // from an empty one.
    if (const char* old = std::getenv("SOFTHSM2_CONF")) {
        m_hadConf = true;
        m_oldConf = old;
    }
    setenv("SOFTHSM2_CONF", m_conf.c_str(), 1);
    // Must follow setenv, or the token would land in whatever configuration was in force. The
    // option --free takes the first uninitialised slot.
    ProcessResult r =
        Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", userPin, "--so-pin", soPin});
    if (r.exitCode != 0)
        throw std::runtime_error("softhsm2-util --init-token failed: " + r.err + r.out);
}

SoftHsmToken::~SoftHsmToken() {
    if (m_hadConf)
        setenv("SOFTHSM2_CONF", m_oldConf.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

// Leaves the exit code to the caller.
ProcessResult SoftHsmToken::Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", ModulePath(), "--token-label", m_label};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

void SoftHsmToken::GenerateKeyPair(const std::string& keyType, const std::string& id, const std::string& label,
                                   bool alwaysAuthenticate) {
    std::vector<std::string> args = {"--login", "--pin", m_userPin, "--keypairgen", "--key-type",  keyType,
                                     "--id",    id,      "--label", label,          "--usage-sign"};
    // Makes the private key ask for the PIN again at each use.
    if (alwaysAuthenticate)
        args.push_back("--always-auth");
    ProcessResult r = Tool(args);
    if (r.exitCode != 0)
        throw std::runtime_error("pkcs11-tool --keypairgen failed: " + r.err + r.out);
}

// Removes one kind of object, so a key pair takes two calls, with "privkey" and "pubkey".
void SoftHsmToken::DeleteObject(const std::string& type, const std::string& label) {
    ProcessResult r = Tool({"--login", "--pin", m_userPin, "--delete-object", "--type", type, "--label", label});
    if (r.exitCode != 0)
        throw std::runtime_error("pkcs11-tool --delete-object failed: " + r.err + r.out);
}

// Needs no login, as the public key is readable without one. The label becomes part of a file name
// and must not contain a slash.
std::string SoftHsmToken::PublicKeyDer(const std::string& label) {
    std::string file = m_dir.File("pub-" + label + ".der");
    ProcessResult r = Tool({"--read-object", "--type", "pubkey", "--label", label, "--output-file", file});
    if (r.exitCode != 0)
        throw std::runtime_error("pkcs11-tool --read-object failed: " + r.err + r.out);
    return ReadFile(file);
}

// Labels go in unescaped, so they must not hold characters reserved in a URI, such as a semicolon.
std::string SoftHsmToken::PrivateKeyUri(const std::string& label) const {
    return "pkcs11:token=" + m_label + ";object=" + label + ";type=private";
}

}  // namespace tolvane_testing
