#pragma once
// What the signed-data tests share: the signing PKI (root -> issuing CA ->
// RSA and P-256 signers, made once per build), its certificates with their
// keys, and the verifiers we did not write (`openssl cms -verify`, PKI.js)
// with the python3 tools beside the tests.
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/X509Certificate.h"
#include "qelstd/QELVector.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/pki/TestPki.h"

namespace cmstest {

using Bytes = qelstd::QELArray<unsigned char>;

// The PKI folder: root, inter (issuing CA), rsa, ec, other (P-256) and
// expired signers as <stem>.pem/.der/.key.
const std::string& Pki();
std::string PkiFile(const std::string& name);
// The certificate with its private key attached (RSA or EC, as the key
// file holds); `keyStem` names another key file.
QELCrypt2Lib::X509Certificate Signer(const std::string& stem, const std::string& keyStem = "");
// The same for a certificate of another test PKI, with its key file.
QELCrypt2Lib::X509Certificate SignerOf(const tolvane_testing::IssuedCert& issued);
QELCrypt2Lib::X509Certificate PlainCert(const std::string& stem);
// The DER certificate file with the PEM key file's key (RSA or EC) attached.
QELCrypt2Lib::X509Certificate CertWithKey(const std::string& derPath, const std::string& keyPath);

// A message of `openssl cms -sign` (DER, detached unless `extra` says
// -nodetach) over `content` by the PKI's signer `signerStem`.
Bytes OpensslSign(const std::string& signerStem, const std::string& content,
                  const std::vector<std::string>& extra = {});

// `openssl cms -verify` of the DER message against the PKI (root and
// issuing CA trusted), or against the PEM certificates of `trusted` when
// given; detached content from `detachedContent`; `extra` further arguments
// (such as -cades). out holds the content on success.
tolvane_testing::ProcessResult OpensslVerify(const Bytes& der, const std::string& detachedContent = "",
                                             const std::vector<std::string>& extra = {},
                                             const std::string& trusted = "");

// Node and PKI.js (scripts/install-deps.sh puts PKI.js into build/node).
std::vector<tolvane_testing::Needed> PkijsNeeds();
// PKI.js: "verified" when every signer of the message verifies, "failed:
// ..." otherwise (also when PKI.js is missing, with the line naming what to
// install).
std::string PkijsVerify(const Bytes& der, const std::string& detachedContent = "");
// The same for a whole table of messages (message, detached content or
// empty) in one start of Node: one verdict a message, in order.
std::vector<std::string> PkijsVerifyEach(const std::vector<std::pair<Bytes, std::string>>& messages);

// The bytes of a text; lower-case hex of bytes; the non-empty lines of a
// tool's output.
Bytes BytesOf(const std::string& text);
std::string HexOf(const Bytes& bytes);
std::vector<std::string> SplitLines(const std::string& text);

// The path of a tool beside the tests (cms_tool.py, cades_tool.py).
std::string TestToolPath(const std::string& name);

}  // namespace cmstest
