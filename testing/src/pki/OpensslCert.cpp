/*
 * Runs the openssl command line tool and turns a failed run into an exception that carries the
 * command and its error output; on top of that it makes a self-signed P-256 certificate as PEM and
 * DER files.
 */
#include "tolvane_testing/pki/OpensslCert.h"

#include <stdexcept>

#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

std::string OpensslOutput(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = Run(argv, input);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv)
            cmd += a + " ";
        throw std::runtime_error(cmd + "failed: " + r.err);
    }
    return r.out;
}

OpensslCert MakeSelfSignedCert(const std::string& dir, const std::string& stem, const std::string& subject,
                               const std::vector<std::string>& extraArgs) {
    OpensslCert cert;
    cert.pemPath = dir + "/" + stem + ".pem";
    cert.derPath = dir + "/" + stem + ".der";
    // -nodes leaves the key unencrypted, so later openssl calls can read it without a passphrase.
    // The key stays at dir/stem.key and is not named in the result.
    std::vector<std::string> args{"req",    "-x509",      "-newkey",
                                  "ec",     "-pkeyopt",   "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout",    dir + "/" + stem + ".key",
                                  "-out",   cert.pemPath, "-days",
                                  "1",      "-subj",      subject};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    OpensslOutput(args);
    OpensslOutput({"x509", "-in", cert.pemPath, "-outform", "DER", "-out", cert.derPath});
    cert.der = ReadFile(cert.derPath);
    return cert;
}

}  // namespace tolvane_testing
