/*
 * Links hash names, DigestInfo prefixes and RSA-PSS parameters through one constant table.
 * FindDigestInfoHash looks a row up by name when a signature is to be made;
 * Pkcs11KeyRSA::PrivateEncrypt then puts the row's prefix before the digest, or takes its PSS
 * values. SplitDigestInfo goes the other way and recovers the hash and the digest from a finished
 * DigestInfo.
 */
#include "QELCrypt2/DigestInfo.h"

#include <openssl/obj_mac.h>

#include <cstring>

namespace QELCrypt2Lib {
namespace {

namespace Mechanism = QELCertMgrc::MechanismType;

// DER of the DigestInfo header of each hash (RFC 8017 section 9.2 note 1;
// RFC 2313 section 10.1.2 for MD4): the algorithm identifier with NULL
// parameters and the OCTET STRING header of the digest.
const unsigned char kHashInfoSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kHashInfoSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const unsigned char kHashInfoSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kHashInfoSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kHashInfoSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const unsigned char kHashInfoMd4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                      0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const unsigned char kHashInfoMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                      0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// The prefix lengths come from sizeof, which works because the prefixes are arrays and not
// pointers. The MD4 and MD5 rows have the PSS flag off, so a PSS lookup for them finds nothing.
const DigestInfoHash kHashes[] = {
    {"SHA1", kHashInfoSha1, sizeof kHashInfoSha1, 20, true, Mechanism::Sha1, 1, NID_sha1},
    {"SHA224", kHashInfoSha224, sizeof kHashInfoSha224, 28, true, Mechanism::Sha224, 5, NID_sha224},
    {"SHA256", kHashInfoSha256, sizeof kHashInfoSha256, 32, true, Mechanism::Sha256, 2, NID_sha256},
    {"SHA384", kHashInfoSha384, sizeof kHashInfoSha384, 48, true, Mechanism::Sha384, 3, NID_sha384},
    {"SHA512", kHashInfoSha512, sizeof kHashInfoSha512, 64, true, Mechanism::Sha512, 4, NID_sha512},
    {"MD4", kHashInfoMd4, sizeof kHashInfoMd4, 16, false, Mechanism::Md5, 0, NID_md4},
    {"MD5", kHashInfoMd5, sizeof kHashInfoMd5, 16, false, Mechanism::Md5, 0, NID_md5},
};

}  // namespace

const DigestInfoHash* FindDigestInfoHash(const qelstd::QELBasicString<char>& name, bool forPss) {
    // The name must match as spelled in the table: "SHA256" is found, "SHA-256" is not. The result
    // points into the constant table, so callers must not free it.
    for (const DigestInfoHash& row : kHashes)
        if (name == row.name && (row.pss || !forPss))
            return &row;
    return nullptr;
}

const DigestInfoHash* SplitDigestInfo(const unsigned char* data, size_t length,
                                      qelstd::QELArray<unsigned char>& digest) {
    if (!data)
        return nullptr;
    for (const DigestInfoHash& row : kHashes) {
        // The total length must match exactly, and testing it first keeps memcmp inside the input.
        // SHA256 needs 19 + 32 = 51 bytes. MD4 and MD5 both need 18 + 16 = 34, so only the prefix
        // tells them apart.
        if (length != row.prefixLength + row.digestLength || std::memcmp(data, row.prefix, row.prefixLength) != 0)
            continue;
        digest = qelstd::QELArray<unsigned char>(data + row.prefixLength, row.digestLength);
        return &row;
    }
    // Without a match `digest` keeps its former content, so callers must test the result before
    // using it.
    return nullptr;
}

}  // namespace QELCrypt2Lib
