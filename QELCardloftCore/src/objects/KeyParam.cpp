// RSA and ECC key material. Reading and writing PEM keys goes through the
// legacy RSA calls, deprecated in OpenSSL 3.0 and allowed in this file only
// (CMakeLists.txt): the key parts are taken out and put in as BIGNUMs.
#include "QELCardloftCore/KeyParam.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "QELCardloftCore/Utils.h"
#include "QELCardloftCore/sc_base64.h"
#include "runtime/WidePath.h"
#include "qel_openssl/qel_owners.hpp"

namespace Cardloft::Core {

static_assert(NID_secp384r1 == 715, "the curve table names secp384r1 by its NID");

// Both lookups scan these rows and hand out pointers to them, so callers borrow a row and must not
// free it.
const CurveInfo g_Curve_Info_Data[1] = {{CurveTypeSecp384r1, NID_secp384r1, 48}};

// A type without a row gives null, so callers must test the pointer before using it.
const CurveInfo* CurveInfo::GetByCurveType(CurveType type) {
    for (const CurveInfo& row : g_Curve_Info_Data)
        if (row.m_curveType == type)
            return &row;
    return nullptr;
}

const CurveInfo* CurveInfo::GetByNID(int nid) {
    for (const CurveInfo& row : g_Curve_Info_Data)
        if (row.m_nid == nid)
            return &row;
    return nullptr;
}

namespace {

// Shared by the RSA and ECC setters. Both checks come before the first write, so a refused value
// leaves the old bytes and length in place. After a shorter value only the first fieldLength bytes
// count, as the rest of the field is not cleared.
int SetBytes(unsigned char* field, uint32_t& fieldLength, uint32_t size, const unsigned char* bytes, uint32_t length) {
    if (!bytes)
        return ERR_INVALID_PARAMETER;
    if (length > size)
        return ERR_OPERATION_FAILED;
    // memmove keeps the copy defined even when the caller's bytes overlap the field.
    std::memmove(field, bytes, length);
    fieldLength = length;
    return OK;
}

// The pass phrase of the caller, or a failure: OpenSSL never falls back to
// asking on the terminal. A pass phrase longer than OpenSSL's buffer fails
// rather than being cut.
int PassPhraseCallback(char* buffer, int size, int, void* userData) {
    const char* passPhrase = static_cast<const char*>(userData);
    if (!passPhrase || size <= 0)
        return -1;
    const size_t length = std::strlen(passPhrase);
    if (length > static_cast<size_t>(size))
        return -1;
    std::memcpy(buffer, passPhrase, length);
    // The count tells OpenSSL where the phrase ends, as no terminator is copied; a phrase of
    // exactly size bytes still fits.
    return static_cast<int>(length);
}

// A file's bytes, wiped and freed when they go.
struct SecretFile {
    // The pointer ends in free(), so it must come from malloc or its kin.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ~SecretFile() {
        if (bytes) {
            OPENSSL_cleanse(bytes, length);
            free(bytes);
        }
    }
};

// Stores the number big-endian without leading zeros: 65537 becomes 01 00 01 with length 3, and
// zero gets length 0.
bool ToField(const BIGNUM* number, unsigned char* field, uint32_t& fieldLength, uint32_t size) {
    if (!number || BN_is_negative(number))
        return false;
    // BN_bn2bin takes no buffer size, so the fit must be settled before it writes.
    const int bytes = BN_num_bytes(number);
    if (bytes < 0 || static_cast<uint32_t>(bytes) > size)
        return false;
    fieldLength = static_cast<uint32_t>(BN_bn2bin(number, field));
    return true;
}

// Reverse of ToField; the caller owns the result. A zero length gives a BIGNUM of value zero, not
// null, so a null test does not reveal an empty field.
BIGNUM* FromField(const unsigned char* field, uint32_t length) {
    return BN_bin2bn(field, static_cast<int>(length), nullptr);
}

// Creates the file anew with mode 0600 (an existing file is removed first,
// and O_EXCL with O_NOFOLLOW refuses whatever appears at the path in
// between) and writes every byte; a failed write removes it again.
bool WritePrivateFile(const std::string& path, const char* data, size_t length) {
    if (path.empty())
        return false;
    // ENOENT is the normal case for a new path; another error stops before anything is written.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd;
    do
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write() may take fewer bytes than asked, so each round goes on from done: if 1000 of 3000
    // bytes were taken, the next call starts at offset 1000 and asks for 2000. An interrupted call
    // is repeated.
    while (done < length) {
        const ssize_t written = write(fd, data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    // close() stands first so that the descriptor is released even after a short write. Its own
    // error counts too, since a late write error may show up only there.
    const bool ok = close(fd) == 0 && done == length;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Both bounds are inclusive and apply to keys read from PEM; the setters check only field sizes.
constexpr int kMinimumBits = 1024;
constexpr int kMaximumBits = 4096;

}  // namespace

RsaParam::RsaParam() {
    // Clearing the raw object works only while the class holds plain data; a virtual function or a
    // member with its own constructor would be overwritten. A zero length marks a part as absent.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

RsaParam::RsaParam(const RsaParam& other) {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
}

RsaParam& RsaParam::operator=(const RsaParam& other) {
    if (this != &other)
        std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    return *this;
}

RsaParam::~RsaParam() {
    Wipe();
}

void RsaParam::Wipe() {
    // The zeros written here cannot be optimised away, and they leave the object as the default
    // constructor does, ready to be filled again.
    OPENSSL_cleanse(static_cast<void*>(this), sizeof *this);
}

int RsaParam::SetP(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_p, m_pLength, kPartSize, bytes, length);
}
int RsaParam::SetQ(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_q, m_qLength, kPartSize, bytes, length);
}
int RsaParam::SetInverseQ(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_inverseQ, m_inverseQLength, kPartSize, bytes, length);
}
// dP is d mod (p - 1) and so smaller than p, which is why a prime-sized field is enough; the same
// holds for dQ and q.
int RsaParam::SetDP(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_dP, m_dPLength, kPartSize, bytes, length);
}
int RsaParam::SetDQ(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_dQ, m_dQLength, kPartSize, bytes, length);
}
int RsaParam::SetExponent(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_exponent, m_exponentLength, kExponentSize, bytes, length);
}
int RsaParam::SetModulus(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_modulus, m_modulusLength, kModulusSize, bytes, length);
}
// d shares the size of the modulus because it can be about as long as n.
int RsaParam::SetD(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_d, m_dLength, kModulusSize, bytes, length);
}

void RsaParam::SetFromBase64(const char* p, const char* q, const char* inverseQ, const char* dP, const char* dQ,
                             const char* exponent, const char* modulus, const char* d) {
    const struct {
        const char* text;
        unsigned char* field;
        uint32_t* length;
        uint32_t size;
    } parts[] = {
        {p, m_p, &m_pLength, kPartSize},
        {q, m_q, &m_qLength, kPartSize},
        {inverseQ, m_inverseQ, &m_inverseQLength, kPartSize},
        {dP, m_dP, &m_dPLength, kPartSize},
        {dQ, m_dQ, &m_dQLength, kPartSize},
        {exponent, m_exponent, &m_exponentLength, kExponentSize},
        {modulus, m_modulus, &m_modulusLength, kModulusSize},
        {d, m_d, &m_dLength, kModulusSize},
    };
    // A null text or a failed decode sets that part's length to 0 and the loop goes on. Nothing is
    // returned, so a zero length is the caller's only sign of a bad part.
    for (const auto& part : parts) {
        const int decoded = part.text ? sc_base64_decode(part.text, part.field, part.size) : 0;
        *part.length = decoded > 0 ? static_cast<uint32_t>(decoded) : 0;
    }
}

// Both failure paths wipe the whole object, including parts set before the call, so no mix of old
// and new parts remains.
int RsaParam::FromPemPrivateKey(const wchar_t* path, const char* passPhrase) {
    // Declared before the BIO so that it is destroyed after it, because the BIO points into these
    // bytes.
    SecretFile file;
    const std::string utf8 = CardloftCorePrivat::Utf8Path(path);
    if (utf8.empty() || !UtilFile::LoadFromFile(utf8.c_str(), &file.bytes, file.length) ||
        file.length > static_cast<uint32_t>(INT_MAX)) {
        Wipe();
        return ERR_OPERATION_FAILED;
    }
    // The BIO reads the file's bytes in place: no second copy of the key.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(file.bytes, static_cast<int>(file.length)));
    qelssl::Owner<RSA> rsa(
        bio ? PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, &PassPhraseCallback, const_cast<char*>(passPhrase))
            : nullptr);
    // A wrong pass phrase or malformed PEM leaves entries in the thread's error queue, which could
    // mislead a later OpenSSL caller.
    ERR_clear_error();
    bool ok = rsa && RSA_bits(rsa.get()) >= kMinimumBits && RSA_bits(rsa.get()) <= kMaximumBits;
    if (ok) {
        // The get0 calls lend pointers that belong to rsa, so the numbers are copied out and not
        // freed here. A part the key lacks stays null, and ToField turns it down.
        const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
        const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
        RSA_get0_key(rsa.get(), &n, &e, &d);
        RSA_get0_factors(rsa.get(), &p, &q);
        RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
        ok = ToField(n, m_modulus, m_modulusLength, kModulusSize) &&
             ToField(e, m_exponent, m_exponentLength, kExponentSize) && ToField(d, m_d, m_dLength, kModulusSize) &&
             ToField(p, m_p, m_pLength, kPartSize) && ToField(q, m_q, m_qLength, kPartSize) &&
             ToField(dmp1, m_dP, m_dPLength, kPartSize) && ToField(dmq1, m_dQ, m_dQLength, kPartSize) &&
             ToField(iqmp, m_inverseQ, m_inverseQLength, kPartSize);
    }
    if (!ok) {
        Wipe();
        return ERR_OPERATION_FAILED;
    }
    return OK;
}

// Rebuilds an RSA object from the fields, encrypts it to PEM in memory and touches the file only
// once the whole text exists, so an earlier failure leaves an existing file alone. A pass phrase
// is required.
int RsaParam::ToPemPrivateKey(const wchar_t* path, const char* passPhrase, bool pkcs8) const {
    const std::string utf8 = CardloftCorePrivat::Utf8Path(path);
    qelssl::Owner<RSA> rsa(RSA_new());
    qelssl::Owner<EVP_PKEY> pkey(EVP_PKEY_new());
    // Without a modulus, exponent and private exponent there is no key to
    // write (OpenSSL would write zeros).
    if (utf8.empty() || !rsa || !pkey || !passPhrase || m_modulusLength == 0 || m_exponentLength == 0 || m_dLength == 0)
        return ERR_OPERATION_FAILED;
    qelssl::Owner<BIGNUM> n(FromField(m_modulus, m_modulusLength));
    qelssl::Owner<BIGNUM> e(FromField(m_exponent, m_exponentLength));
    qelssl::SecretBignum d(FromField(m_d, m_dLength));
    qelssl::SecretBignum p(FromField(m_p, m_pLength));
    qelssl::SecretBignum q(FromField(m_q, m_qLength));
    qelssl::SecretBignum dmp1(FromField(m_dP, m_dPLength));
    qelssl::SecretBignum dmq1(FromField(m_dQ, m_dQLength));
    qelssl::SecretBignum iqmp(FromField(m_inverseQ, m_inverseQLength));
    if (!n || !e || !d || !p || !q || !dmp1 || !dmq1 || !iqmp)
        return ERR_OPERATION_FAILED;
    // The set0 calls take the numbers over when they succeed.
    if (!RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()))
        return ERR_OPERATION_FAILED;
    // Released only after success: sooner would leak the numbers on failure, and not at all would
    // free them twice.
    n.release(), e.release(), d.release();
    if (!RSA_set0_factors(rsa.get(), p.get(), q.get()))
        return ERR_OPERATION_FAILED;
    p.release(), q.release();
    if (!RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()))
        return ERR_OPERATION_FAILED;
    dmp1.release(), dmq1.release(), iqmp.release();
    // set1 adds a reference, so rsa and pkey each drop their own hold at the end.
    if (!EVP_PKEY_set1_RSA(pkey.get(), rsa.get()))
        return ERR_OPERATION_FAILED;

    // A secure-memory BIO clears its buffer whenever it grows and when it
    // is freed: the PEM text leaves no copy behind.
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio)
        return ERR_OPERATION_FAILED;
    // pkcs8 picks PKCS#8 or the traditional RSA layout; both are encrypted with triple DES under
    // the same pass phrase.
    const int written = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_des_ede3_cbc(), nullptr, 0,
                                                              &PassPhraseCallback, const_cast<char*>(passPhrase))
                              : PEM_write_bio_RSAPrivateKey(bio.get(), rsa.get(), EVP_des_ede3_cbc(), nullptr, 0,
                                                            &PassPhraseCallback, const_cast<char*>(passPhrase));
    ERR_clear_error();
    if (written != 1)
        return ERR_OPERATION_FAILED;
    char* text = nullptr;
    // text points into the BIO's own buffer, so bio must live until the file is written.
    const long length = BIO_get_mem_data(bio.get(), &text);
    if (length <= 0 || !text)
        return ERR_OPERATION_FAILED;
    return WritePrivateFile(utf8, text, static_cast<size_t>(length)) ? OK : ERR_OPERATION_FAILED;
}

// Switches byte order: 01 02 03 becomes 03 02 01. The buffers must not overlap; reversing that
// example in place would give 03 02 03, because the first step overwrites a byte still needed.
unsigned int RsaParam::CopyAndReverseBytes(unsigned char* target, const unsigned char* source, unsigned int length) {
    if (!target || !source)
        return 0;
    for (unsigned int i = 0; i < length; ++i)
        target[i] = source[length - 1 - i];
    return length;
}

EccParam::EccParam() : EccParam(CurveTypeNone) {}

EccParam::EccParam(CurveType curveType) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    // Must follow the memset, which clears this member too.
    m_curveType = curveType;
}

EccParam::EccParam(const EccParam& other) {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
}

EccParam& EccParam::operator=(const EccParam& other) {
    if (this != &other)
        std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    return *this;
}

EccParam::~EccParam() {
    OPENSSL_cleanse(static_cast<void*>(this), sizeof *this);
}

int EccParam::SetPublicKey(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_publicKey, m_publicKeyLength, kPublicKeySize, bytes, length);
}

int EccParam::SetPrivateKey(const unsigned char* bytes, uint32_t length) {
    return SetBytes(m_privateKey, m_privateKeyLength, kPrivateKeySize, bytes, length);
}

}  // namespace Cardloft::Core
