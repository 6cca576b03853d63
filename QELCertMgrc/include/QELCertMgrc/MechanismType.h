#pragma once
// PKCS#11 mechanism types in the layer's form.

namespace QELCertMgrc {

namespace MechanismType {
// PKCS#11 mechanism types (CKM_ values); any value a token lists can occur.
// The ones the layer handles itself:
enum Type : unsigned int {
    RsaPkcsKeyPairGen = 0x0000,
    RsaPkcs = 0x0001,
    RsaX509 = 0x0003,
    Md5RsaPkcs = 0x0005,
    Sha1RsaPkcs = 0x0006,
    RsaPkcsPss = 0x000D,
    Sha1RsaPkcsPss = 0x000E,
    Sha256RsaPkcs = 0x0040,
    Sha384RsaPkcs = 0x0041,
    Sha512RsaPkcs = 0x0042,
    Sha256RsaPkcsPss = 0x0043,
    Sha384RsaPkcsPss = 0x0044,
    Sha512RsaPkcsPss = 0x0045,
    Md2 = 0x0200,
    Md5 = 0x0210,
    Sha1 = 0x0220,
    Sha256 = 0x0250,
    Sha224 = 0x0255,
    Sha384 = 0x0260,
    Sha512 = 0x0270,
    EcKeyPairGen = 0x1040,
    Ecdsa = 0x1041,
    EcdsaSha1 = 0x1042,
};
}  // namespace MechanismType

}  // namespace QELCertMgrc
