#pragma once
#include <string>
#include <vector>

namespace tolvane_testing {

// A certificate made with the openssl command: the PEM file, the DER file
// and the DER bytes.
struct OpensslCert {
    std::string pemPath;
    std::string derPath;
    std::string der;
};

// Makes a self-signed certificate with a fresh P-256 key in `dir` (files
// <stem>.pem, <stem>.der, <stem>.key) through `openssl req -x509`, with the
// subject given in openssl's /type=value form. `extraArgs` go to the req
// command as they are (for example {"-utf8"}, {"-addext", "..."} or
// {"-config", path}). Throws std::runtime_error with openssl's message when
// the command fails.
OpensslCert MakeSelfSignedCert(const std::string& dir, const std::string& stem, const std::string& subject,
                               const std::vector<std::string>& extraArgs = {});

// Runs openssl with the arguments and returns its standard output; throws
// std::runtime_error with its standard error when it fails.
std::string OpensslOutput(const std::vector<std::string>& args, const std::string& input = std::string());

}  // namespace tolvane_testing
