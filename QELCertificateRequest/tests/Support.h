#pragma once
// Shared by the request-builder tests: keys, the openssl command as oracle,
// and a software key whose signing fails with a chosen error.
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"
#include "tolvane_testing/common/TempDir.h"

namespace certreqtest {

using Bytes = qelstd::QELArray<unsigned char>;
using KeyPtr = qelssl::Owner<EVP_PKEY>;

KeyPtr NewRsa2048();
KeyPtr NewP256();

std::string ToString(const Bytes& b);
Bytes ToBytes(const std::string& s);
Bytes Hex2Bytes(const std::string& hex);

// `openssl req -inform DER -verify -noout -text -nameopt utf8` of the
// request: its output, or the text "FAILED: ..." when the command fails.
std::string VerifiedText(const tolvane_testing::TempDir& dir, const Bytes& der);
// `openssl asn1parse -inform DER` of the bytes.
std::string Asn1Parse(const tolvane_testing::TempDir& dir, const Bytes& der);
// Upper-case SHA-1 of the subjectPublicKey BIT STRING contents, found with
// asn1parse and hashed with `openssl dgst`.
std::string OpensslKeyId(const tolvane_testing::TempDir& dir, const Bytes& requestDer);
// How often `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle);

// An RSA key (the public half of `pattern`) whose private operation pushes
// ERR_raise(lib, reason) and fails. lib 0 takes a library registered at run
// time, as a PKCS#11 engine's are. A non-zero `earlierLib` pushes an error
// of that library first.
KeyPtr FailingRsaKey(EVP_PKEY* pattern, int lib, int reason, int earlierLib = 0);

}  // namespace certreqtest
