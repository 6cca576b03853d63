// The software card's key pairs held in files: key DFs and eSign key slots,
// MSE SET of their keys, the private-key operations under the keys' access
// rules, GENERATE ASYMMETRIC KEY PAIR from the key pool and TERMINATE.
// Written over OpenSSL alone, without any card-core code.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "cards/IsoCardPrivate.h"
#include "cards/CardKeyFiles.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/KeyPool.h"

namespace tolvane_testing {
namespace {

// These two ids are looked up with Child inside one key DF, so the same id can occur in several
// DFs without clashing. A key slot names its own EF ids instead.
constexpr uint16_t kKeyFile = 0x0F01;
constexpr uint16_t kPublicKeyFile = 0x0E01;
constexpr uint16_t kAccessRules = 0x0030;
// Record numbers count from 1, so the rule is read at index 1 of the record list.
constexpr unsigned char kKeyRuleRecord = 2;
constexpr unsigned char kFree = 0x0C;   // ISO/IEC 7816-4 7.4.10: terminated
constexpr unsigned char kTaken = 0x05;  // operational, activated
// The chip serial number the export data objects carry (83 in B6).
const Bytes kChipSerial{0x54, 0x4F, 0x4C, 0x56, 0x41, 0x4E, 0x45, 0x00, 0x00, 0x01};
// DER contents of the object identifier of secp384r1 (1.3.132.0.34).
const Bytes kP384Oid{0x2B, 0x81, 0x04, 0x00, 0x22};
// Bytes of one P-384 coordinate or scalar. An uncompressed point is therefore 1 + 2 * 48 = 97
// bytes and a plain signature 96.
constexpr size_t kP384Size = 48;

// One parsed object. The value is a copy, so changing a record in place goes through `end`, which
// is an offset into the buffer that was parsed.
struct Tlv {
    unsigned int tag = 0;
    Bytes value;
    size_t end = 0;  // offset after the object
};

// The BER-TLV objects that follow each other from `at` (tags of one or two
// bytes, definite lengths of up to two bytes); false on a malformed one.
bool ReadTlvs(const Bytes& data, std::vector<Tlv>* out, size_t at = 0) {
    // Objects read before a malformed one stay in `out` although the result is false. FirstTlv and
    // SetSlotState rely on this, because the padding behind their objects may fail to parse. Empty
    // input gives true and no objects.
    while (at < data.size()) {
        Tlv tlv;
        tlv.tag = data[at++];
        // Low five bits all set announce a second tag byte: 7F 49 becomes tag 0x7F49, while B6
        // stays a tag of one byte.
        if ((tlv.tag & 0x1F) == 0x1F) {
            if (at >= data.size())
                return false;
            tlv.tag = tlv.tag << 8 | data[at++];
        }
        if (at >= data.size())
            return false;
        size_t length = data[at++];
        // Accepted are the short form up to 7F and the long forms 81 and 82. 80 would be the
        // indefinite length, and 83 or more would need three or more length bytes.
        if (length > 0x82 || length == 0x80)
            return false;
        // 82 01 00 has two length bytes, which give (0x01 << 8) | 0x00 = 256.
        if (length > 0x80) {
            const size_t bytes = length - 0x80;
            if (at + bytes > data.size())
                return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = length << 8 | data[at++];
        }
        // Comparing with the rest of the data avoids an overflowing sum. `at` never exceeds the
        // size here, so the subtraction cannot wrap.
        if (length > data.size() - at)
            return false;
        tlv.value.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
        tlv.end = at;
        out->push_back(std::move(tlv));
    }
    return true;
}

// The first object of a record: the records of a private-key EF and of a
// key-description file are padded after it.
bool FirstTlv(const Bytes& record, Tlv* tlv) {
    // Only the first object counts: the padding after it may not parse.
    std::vector<Tlv> objects;
    // The result is ignored on purpose: false may only mean that the padding did not parse, and
    // whether an object was found is decided by the list.
    ReadTlvs(record, &objects);
    if (objects.empty())
        return false;
    *tlv = objects.front();
    return true;
}

// Big-endian bytes, filled with leading zeros up to `width`. A larger number keeps its own size,
// and zero without a width gives an empty result.
Bytes BnBytes(const BIGNUM* number, size_t width = 0) {
    const size_t size = static_cast<size_t>(BN_num_bytes(number));
    Bytes out(std::max(size, width));
    BN_bn2binpad(number, out.data(), static_cast<int>(out.size()));
    return out;
}

// Recognises unwritten placeholders: all 00 or all FF, but not a mixture of the two. Empty input
// counts as blank too.
bool Blank(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte == 0x00; }) ||
           std::all_of(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte == 0xFF; });
}

qelssl::Owner<BIGNUM> Bn(const Bytes& bytes) {
    return qelssl::Owner<BIGNUM>(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// An OSSL_PARAM array of big numbers, their bytes kept here in the native
// order OSSL_PARAM_construct_BN takes.
class BnParams {
public:
    // On false the caller has to give up the whole set, since a buffer may already have been added
    // without its name.
    bool Add(const char* name, const BIGNUM* number) {
        if (!number)
            return false;
        // The extra byte leaves room above the magnitude and keeps the buffer from being empty
        // when the number is zero. BN_bn2nativepad fills the unused high end with zeros.
        m_buffers.emplace_back(static_cast<size_t>(BN_num_bytes(number)) + 1);
        if (BN_bn2nativepad(number, m_buffers.back().data(), static_cast<int>(m_buffers.back().size())) < 0)
            return false;
        m_names.push_back(name);
        return true;
    }
    void AddText(const char* name, const char* text) { m_texts.emplace_back(name, text); }
    void AddOctets(const char* name, Bytes octets) { m_octets.emplace_back(name, std::move(octets)); }
    // The array points into the members of this object, so it is valid only while the object lives
    // and nothing more is added. Call it after the last Add.
    std::vector<OSSL_PARAM> Params() {
        std::vector<OSSL_PARAM> params;
        // A size of 0 makes OpenSSL take the length of the text with strlen.
        for (auto& text : m_texts)
            params.push_back(OSSL_PARAM_construct_utf8_string(text.first, const_cast<char*>(text.second), 0));
        for (auto& octets : m_octets)
            params.push_back(
                OSSL_PARAM_construct_octet_string(octets.first, octets.second.data(), octets.second.size()));
        for (size_t i = 0; i < m_names.size(); ++i)
            params.push_back(OSSL_PARAM_construct_BN(m_names[i], m_buffers[i].data(), m_buffers[i].size()));
        params.push_back(OSSL_PARAM_construct_end());
        return params;
    }
    // The number buffers can hold private exponents, primes or the EC scalar, so they are wiped
    // before their memory is released.
    ~BnParams() {
        for (Bytes& buffer : m_buffers)
            OPENSSL_cleanse(buffer.data(), buffer.size());
    }

private:
    std::vector<const char*> m_names;
    std::vector<Bytes> m_buffers;
    std::vector<std::pair<const char*, const char*>> m_texts;
    std::vector<std::pair<const char*, Bytes>> m_octets;
};

// `values` must outlive the import because the parameter array points into it. The key made from
// it holds its own copies. Null means that OpenSSL refused the type or the values.
qelssl::Owner<EVP_PKEY> FromParams(const char* type, BnParams& values, int selection) {
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    std::vector<OSSL_PARAM> params = values.Params();
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.data()) <= 0)
        return nullptr;
    return qelssl::Owner<EVP_PKEY>(key);
}

// The RSA key of the records an import appends (92 p, 93 q, 94 q^-1 mod p,
// 95 dP, 96 dQ, 97 e), or the P-384 key of the record 99 (the private
// scalar); null while they hold placeholders.
qelssl::Owner<EVP_PKEY> FromRecords(const std::vector<Bytes>& records) {
    // Keyed by tag, so the order of the records does not matter. If a tag occurs twice, the later
    // record wins, and records without a readable object are skipped.
    std::map<unsigned int, Bytes> parts;
    for (const Bytes& record : records) {
        Tlv tlv;
        if (FirstTlv(record, &tlv))
            parts[tlv.tag] = tlv.value;
    }
    BnParams values;
    // A record 99 decides for EC even when RSA records are present. If its scalar is blank the
    // result is null, without trying the RSA parts.
    if (parts.count(0x99)) {
        if (parts[0x99].empty() || Blank(parts[0x99]))
            return nullptr;
        qelssl::Owner<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_secp384r1));
        qelssl::Owner<BIGNUM> scalar = Bn(parts[0x99]);
        if (!group || !scalar)
            return nullptr;
        // The record holds only the private scalar, so the public point is computed as scalar
        // times the generator. The import as a key pair is given both halves.
        qelssl::Owner<EC_POINT> point(EC_POINT_new(group.get()));
        if (!point || !EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr))
            return nullptr;
        Bytes encoded(1 + 2 * kP384Size);
        if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                               nullptr) != encoded.size())
            return nullptr;
        values.AddText(OSSL_PKEY_PARAM_GROUP_NAME, "secp384r1");
        values.AddOctets(OSSL_PKEY_PARAM_PUB_KEY, encoded);
        if (!values.Add(OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()))
            return nullptr;
        return FromParams("EC", values, EVP_PKEY_KEYPAIR);
    }
    // An RSA import counts only when all six parts are there and filled, so a half-finished import
    // gives no key.
    for (unsigned int tag : {0x92u, 0x93u, 0x94u, 0x95u, 0x96u, 0x97u}) {
        if (!parts.count(tag) || parts[tag].empty() || Blank(parts[tag]))
            return nullptr;
    }
    qelssl::Owner<BIGNUM> p = Bn(parts[0x92]), q = Bn(parts[0x93]), qInv = Bn(parts[0x94]);
    qelssl::Owner<BIGNUM> dP = Bn(parts[0x95]), dQ = Bn(parts[0x96]), e = Bn(parts[0x97]);
    // d = e^-1 mod lcm(p - 1, q - 1), as openssl genpkey makes it (FIPS
    // 186-4 B.3.1), so that an imported key is the same key to the byte.
    qelssl::Owner<BIGNUM> n(BN_new()), d(BN_new()), phi(BN_new()), gcd(BN_new()), lcm(BN_new());
    qelssl::Owner<BIGNUM> p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    qelssl::Owner<BN_CTX> bnCtx(BN_CTX_new());
    if (!n || !d || !phi || !gcd || !lcm || !p1 || !q1 || !bnCtx || !BN_mul(n.get(), p.get(), q.get(), bnCtx.get()) ||
        !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) || !BN_mul(phi.get(), p1.get(), q1.get(), bnCtx.get()) ||
        !BN_gcd(gcd.get(), p1.get(), q1.get(), bnCtx.get()) ||
        !BN_div(lcm.get(), nullptr, phi.get(), gcd.get(), bnCtx.get()) ||
        !BN_mod_inverse(d.get(), e.get(), lcm.get(), bnCtx.get()))
        return nullptr;
    // Add refuses a null number, which is how a failed conversion of dP, dQ or qInv ends up as a
    // null key.
    if (!values.Add(OSSL_PKEY_PARAM_RSA_N, n.get()) || !values.Add(OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !values.Add(OSSL_PKEY_PARAM_RSA_D, d.get()) || !values.Add(OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !values.Add(OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) || !values.Add(OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get()) ||
        !values.Add(OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get()) ||
        !values.Add(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()))
        return nullptr;
    return FromParams("RSA", values, EVP_PKEY_KEYPAIR);
}

// The key a private-key EF holds: its content as DER PKCS #8, else its
// import records; null when neither holds a key.
qelssl::Owner<EVP_PKEY> KeyOfFile(const Bytes& content, const std::vector<Bytes>& records) {
    // The content goes first, so a key generated after an import takes the place of the imported
    // one even though GenerateInFiles leaves the records as they are. Content that is blank or
    // does not parse falls through to the records.
    if (!content.empty() && !Blank(content)) {
        const unsigned char* at = content.data();
        qelssl::Owner<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(content.size())));
        if (key)
            return key;
    }
    return FromRecords(records);
}

bool IsEc(const EVP_PKEY* key) {
    return EVP_PKEY_is_a(key, "EC");
}

// The hash of an algorithm reference's hash byte (SHA-1 10, SHA-224 60,
// SHA-256 30, SHA-384 40, SHA-512 50).
const EVP_MD* HashOf(unsigned char hash) {
    switch (hash) {
    case 0x10:
        return EVP_sha1();
    case 0x60:
        return EVP_sha224();
    case 0x30:
        return EVP_sha256();
    case 0x40:
        return EVP_sha384();
    case 0x50:
        return EVP_sha512();
    // Null doubles as the validity test: KeyEnvironment and KeyOperation answer 6A80 for a hash
    // byte that is not in this list.
    default:
        return nullptr;
    }
}

// The modulus and the public exponent of an RSA key; false for another key.
bool RsaParts(const EVP_PKEY* key, Bytes* modulus, Bytes* exponent) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool got =
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // OpenSSL allocates the numbers because the pointers start as null. The owners take them
    // before the result is checked, so a modulus already fetched is freed when the exponent fails.
    qelssl::Owner<BIGNUM> ownedN(n), ownedE(e);
    if (!got)
        return false;
    *modulus = BnBytes(n);
    *exponent = BnBytes(e);
    return true;
}

// Signs `data` with PKCS #1 v1.5 over its SHA-256 hash (the export data
// object's signature).
Bytes SignSha256(EVP_PKEY* key, const Bytes& data) {
    qelssl::Owner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSign only asks for the largest signature size, the second signs and sets
    // the real length. An empty result reports failure.
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) <= 0)
        return {};
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) <= 0)
        return {};
    signature.resize(length);
    return signature;
}

// An ECDSA signature as the card answers it: r and s of the curve's size.
Bytes PlainEcdsa(const Bytes& der) {
    const unsigned char* at = der.data();
    qelssl::Owner<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
    if (!sig)
        return {};
    // DER integers drop leading zeros, so both halves are padded back to 48 bytes. An r of 47
    // bytes gets one 00 in front, and the answer is 96 bytes with s starting at offset 48.
    Bytes out = BnBytes(ECDSA_SIG_get0_r(sig.get()), kP384Size);
    const Bytes s = BnBytes(ECDSA_SIG_get0_s(sig.get()), kP384Size);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace

// Failure is thrown, not returned as null, so GenerateInFiles can use the key without a check. The
// exception passes through the command handling instead of becoming a status word.
qelssl::Owner<EVP_PKEY> LoadPrivateKeyPem(const std::string& path) {
    qelssl::Owner<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        throw std::runtime_error("cannot open the key file " + path);
    qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw std::runtime_error("no private key in " + path);
    return key;
}

// The result is what KeyOfFile reads back from the content of a private-key EF. It is the
// unencrypted key.
Bytes Pkcs8PrivateKeyFile(const EVP_PKEY* key) {
    qelssl::Owner<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0)
        throw std::runtime_error("no PKCS #8 form of the private key");
    Bytes out(der, der + length);
    // i2d allocated this buffer itself because `der` was null. It holds the private key, so it is
    // wiped as it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return out;
}

// An empty result means that the key has no supported public form, which GenerateInFiles turns
// into 6F00.
Bytes PlainPublicKeyFile(const EVP_PKEY* key) {
    Bytes out;
    if (IsEc(key)) {
        // Sized for an uncompressed P-384 point. A larger point does not fit and fails the call,
        // and the check for 04 turns away compressed points.
        unsigned char point[1 + 2 * kP384Size];
        size_t length = 0;
        if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) ||
            length < 1 || point[0] != 0x04)
            return {};
        // The leading 04 is left out, so 86 holds X and Y only, 96 bytes for P-384. KeyOperation
        // accepts a peer's point in the same bare form.
        PutTlv(out, 0x86, Bytes(point + 1, point + length));
        PutTlv(out, 0xC1, kP384Oid);
        return out;
    }
    Bytes modulus;
    Bytes exponent;
    if (!RsaParts(key, &modulus, &exponent))
        return {};
    // The length is written in the two-byte form whatever its value: the exponent 01 00 01 becomes
    // 82 82 00 03 01 00 01. A 2048-bit modulus starts with 81 82 01 00.
    for (const auto& part : {std::make_pair(0x81, modulus), std::make_pair(0x82, exponent)}) {
        out.push_back(static_cast<unsigned char>(part.first));
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(part.second.size() >> 8));
        out.push_back(static_cast<unsigned char>(part.second.size()));
        out.insert(out.end(), part.second.begin(), part.second.end());
    }
    return out;
}

// Works for RSA keys only and gives an empty result for others or when `sign` returns nothing. The
// signature is made by the callback, so the signing key stays with the caller.
Bytes ExportDataObjectFile(const EVP_PKEY* key, const Bytes& chipSerial,
                           const std::function<Bytes(const Bytes& signedPart)>& sign) {
    Bytes modulus;
    Bytes exponent;
    if (!RsaParts(key, &modulus, &exponent))
        return {};
    Bytes components;
    PutTlv(components, 0x81, modulus);
    PutTlv(components, 0x82, exponent);
    Bytes serial;
    PutTlv(serial, 0x83, chipSerial);
    // The signature covers these three objects with their tags and lengths, in this order: B6 with
    // the serial number, 7F49 with the key, then C0. Changing the order or an encoding changes
    // what is signed.
    Bytes signedPart;
    PutTlv(signedPart, 0xB6, serial);
    PutTlv(signedPart, 0x7F49, components);
    PutTlv(signedPart, 0xC0, {0x01});
    const Bytes signature = sign(signedPart);
    if (signature.empty())
        return {};
    // 9E follows the signed objects inside A8, so neither the A8 header nor 9E itself is part of
    // the signed bytes.
    Bytes whole = signedPart;
    PutTlv(whole, 0x9E, signature);
    Bytes out;
    PutTlv(out, 0xA8, whole);
    return out;
}

// Walks the tree from the MF and compares addresses without ever dereferencing `file`. That allows
// the question for a pointer kept since an earlier command, whose file may be gone by now.
bool IsoCard::Alive(const File* file) const {
    std::vector<File*> queue{m_mf.get()};
    while (!queue.empty()) {
        File* at = queue.back();
        queue.pop_back();
        if (at == file)
            return true;
        for (const auto& child : at->children)
            queue.push_back(child.get());
    }
    return false;
}

// Looks at direct children only. A null `df` gives null, so calls such as Child(Find(...), id)
// need no check in between.
IsoCard::File* IsoCard::Child(const File* df, uint16_t id) const {
    if (!df)
        return nullptr;
    for (const auto& child : df->children) {
        if (child->id == id)
            return child.get();
    }
    return nullptr;
}

// The path starts below the MF and leaves out the MF's own id. An empty path gives the MF itself.
IsoCard::File* IsoCard::FindAt(const std::vector<uint16_t>& path) const {
    File* at = m_mf.get();
    for (uint16_t id : path) {
        at = Child(at, id);
        if (!at)
            return nullptr;
    }
    return at;
}

// The card's convention: private-key EFs are 0Fxx below the MF.
bool IsoCard::PrivateKeyFile(const File& file) const {
    // 0F01 inside a DF counts, the same id directly under the MF does not, and neither does a DF
    // with such an id.
    return !file.df && (file.id & 0xFF00) == 0x0F00 && file.parent && file.parent != m_mf.get();
}

void IsoCard::ClearKeyEnvironment() {
    m_keyEnvironment.clear();
    m_hashAlgorithm.clear();
}

void IsoCard::AddKeySlot(const KeySlot& slot) {
    // The checks come before any change, so a refused slot leaves the tree and the slot table as
    // they were. The DF must exist, both EF ids must be free in it and the key number must be new.
    File* df = Find(slot.df);
    if (!df || !df->df || Child(df, slot.privateEf) || Child(df, slot.publicEf) || m_slots.count(slot.keyNumber))
        throw std::logic_error("IsoCard: bad key slot");
    auto privateEf = std::make_unique<File>();
    privateEf->id = slot.privateEf;
    // A record file, because an import stores the key parts as records, while a generated key goes
    // into the content of the same EF.
    privateEf->records = true;
    privateEf->maxRecords = 8;
    privateEf->parent = df;
    auto publicEf = std::make_unique<File>();
    publicEf->id = slot.publicEf;
    publicEf->parent = df;
    df->children.push_back(std::move(privateEf));
    df->children.push_back(std::move(publicEf));
    // The slot has to be in the table before SetSlotState, which looks it up with at() and would
    // throw otherwise.
    m_slots[slot.keyNumber] = slot;
    SetSlotState(slot.keyNumber, kFree);
}

// The state shows in the slot's key description too: the value of its
// third object, 8A 01.
void IsoCard::SetSlotState(unsigned char keyNumber, unsigned char state) {
    // The state kept here is the one KeyOperation checks. The byte in the description record is a
    // copy for readers of that file and is left out when the record is missing.
    m_slotStates[keyNumber] = state;
    const KeySlot& slot = m_slots.at(keyNumber);
    File* descriptions = Child(Find(slot.df), 0x0013);
    // descriptionRecord counts from 1, and 0 means that the slot has no description. The size
    // check keeps the index below inside the list.
    if (!slot.descriptionRecord || !descriptions || descriptions->recordList.size() < slot.descriptionRecord)
        return;
    Bytes& record = descriptions->recordList[slot.descriptionRecord - 1];
    std::vector<Tlv> objects;
    ReadTlvs(record, &objects);
    // The value is one byte long, so it sits just before `end`. In 83 01 01 85 01 02 8A 01 0C the
    // third object ends at 9, and the byte at index 8 changes from 0C to 05.
    if (objects.size() >= 3 && objects[2].tag == 0x8A && objects[2].value.size() == 1)
        record[objects[2].end - 1] = state;
}

void IsoCard::SetSlotLifeCycle(unsigned char keyNumber, unsigned char lifeCycle) {
    if (!m_slots.count(keyNumber))
        throw std::logic_error("IsoCard: no such key slot");
    SetSlotState(keyNumber, lifeCycle);
}

unsigned char IsoCard::SlotLifeCycle(unsigned char keyNumber) const {
    // Throws std::out_of_range for an unknown number. For a known slot there is always a state,
    // since AddKeySlot sets one.
    return m_slotStates.at(keyNumber);
}

void IsoCard::AddExportKey(unsigned char reference) {
    m_exportKeys.insert(reference);
}

bool IsoCard::ExistsAt(const std::vector<uint16_t>& path) const {
    return FindAt(path) != nullptr;
}

Bytes IsoCard::ContentAt(const std::vector<uint16_t>& path) const {
    const File* file = FindAt(path);
    // A missing file looks the same as an empty one here and in RecordsAt. ExistsAt tells them
    // apart.
    return file ? file->content : Bytes();
}

std::vector<Bytes> IsoCard::RecordsAt(const std::vector<uint16_t>& path) const {
    const File* file = FindAt(path);
    return file ? file->recordList : std::vector<Bytes>();
}

void IsoCard::SetRecordsAt(const std::vector<uint16_t>& path, const std::vector<Bytes>& records) {
    File* file = FindAt(path);
    if (!file || !file->records)
        throw std::logic_error("IsoCard: no record file to fill");
    // Replaces the whole list, so records that are not passed again are gone.
    file->recordList = records;
}

std::string IsoCard::PrivateKeyPemAt(const std::vector<uint16_t>& path) const {
    const File* file = FindAt(path);
    // An empty string stands for a missing file as well as for a file without a readable key. An
    // exception is left for a key that cannot be written as PEM.
    if (!file)
        return std::string();
    qelssl::Owner<EVP_PKEY> key = KeyOfFile(file->content, file->recordList);
    if (!key)
        return std::string();
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("IsoCard: cannot write the private key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into memory owned by the BIO, so it is copied into the string before the BIO
    // is freed on return.
    return std::string(data, static_cast<size_t>(length));
}

std::string IsoCard::LastGeneratedKeyFile() const {
    return m_lastGenerated;
}

// Commands of the file-held keys; false leaves the command to the rest of
// the card (the keys by reference of AddRsaKey among them).
bool IsoCard::KeyCommand(const Apdu& apdu, Bytes* answer) {
    // Each case first decides whether the command concerns a key held in files. Once true is
    // returned, `answer` is final, even if it is an error status.
    switch (apdu.ins) {
    case 0x22: {
        // Returns false after clearing, so that the rest of the card still gets the command and
        // can restore its own environment.
        if (apdu.p1 == 0xF3) {
            ClearKeyEnvironment();
            return false;
        }
        if (apdu.p1 != 0x41)
            return false;
        std::vector<Tlv> objects;
        // A key held in files is named by three bytes, as in 84 03 80 07 00. Shorter or longer
        // references are left to the keys by reference. KeyEnvironment depends on this check when
        // it reads the second byte.
        const bool keyReference =
            ReadTlvs(apdu.data, &objects) && !objects.empty() && objects[0].tag == 0x84 && objects[0].value.size() == 3;
        if (apdu.p2 != 0xAA && !keyReference)
            return false;
        *answer = KeyEnvironment(apdu);
        return true;
    }
    case 0x2A: {
        const unsigned int operation = static_cast<unsigned int>(apdu.p1) << 8 | apdu.p2;
        // PSO picks its template from P1 and P2: 9E 9A signs with the key set for B6, while 80 86
        // deciphers and 80 A6 agrees a key with the one set for B8.
        const unsigned char crt = operation == 0x9E9A ? 0xB6 : (operation == 0x8086 || operation == 0x80A6) ? 0xB8 : 0;
        if (apdu.cla != 0x00 || crt == 0 || !m_keyEnvironment.count(crt))
            return false;
        // Data gathered from earlier commands of a chain goes in front of the data of this one.
        // The buffer is emptied before the operation runs, so a refused operation leaves nothing
        // behind for the next.
        Bytes whole = m_chained;
        m_chained.clear();
        whole.insert(whole.end(), apdu.data.begin(), apdu.data.end());
        *answer = KeyOperation(apdu, whole);
        return true;
    }
    case 0x88:
        if (!m_keyEnvironment.count(0xA4))
            return false;
        *answer = KeyOperation(apdu, apdu.data);
        return true;
    case 0x46:
        if (!m_keyEnvironment.count(0xB6))
            return false;
        *answer = GenerateInFiles(apdu);
        return true;
    // TerminateSlot reports through `handled` whether the reference was one of its own. Without it
    // the answer is empty and the command moves on.
    case 0xE6: {
        bool handled = false;
        *answer = TerminateSlot(apdu, &handled);
        return handled;
    }
    default:
        return false;
    }
}

Bytes IsoCard::KeyEnvironment(const Apdu& apdu) {
    std::vector<Tlv> objects;
    if (!ReadTlvs(apdu.data, &objects))
        return Sw(0x6A80);
    if (apdu.p2 == 0xAA) {
        // The hash template: 89 02 14 hh.
        if (objects.size() != 1 || objects[0].tag != 0x89 || objects[0].value.size() != 2 ||
            objects[0].value[0] != 0x14 || !HashOf(objects[0].value[1]))
            return Sw(0x6A80);
        // Keeps the value 14 hh, not just the hash byte.
        m_hashAlgorithm = objects[0].value;
        return Sw(0x9000);
    }
    if (apdu.p2 != 0xB6 && apdu.p2 != 0xA4 && apdu.p2 != 0xB8)
        return Sw(0x6A86);
    // The choice is built apart and stored only at the end, so a refused MSE SET leaves the
    // previous key of the template in force.
    auto choice = std::make_unique<KeyChoice>();
    // Behind the key reference only algorithm objects 89 are allowed. With several of them the
    // last one counts, and with none the algorithm stays empty and the operation falls back to its
    // default.
    for (size_t i = 1; i < objects.size(); ++i) {
        if (objects[i].tag != 0x89 || objects[i].value.empty())
            return Sw(0x6A80);
        choice->algorithm = objects[i].value;
    }
    // In 84 03 80 07 00 the number is 07. KeyCommand has already made sure that the first object
    // exists and has three bytes.
    const unsigned char number = objects[0].value[1];
    // The order matters when numbers overlap. Export keys are considered for A4 only and come
    // first, then the slots, and 01 means the key of the current DF only if no slot has that
    // number.
    if (apdu.p2 == 0xA4 && m_exportKeys.count(number)) {
        choice->exportKey = number;
    } else if (m_slots.count(number)) {
        choice->slot = number;
    } else if (number == 0x01 && Child(m_currentDf, kKeyFile)) {
        // The DF is remembered as a pointer, so selecting another DF later does not change the
        // key. Its users have to ask Alive before they touch it.
        choice->df = m_currentDf;
    } else {
        return Sw(0x6A88);
    }
    // A template has one key at a time: the entry in the other environment is dropped when a key
    // held in files is chosen.
    m_environment.erase(apdu.p2);
    m_keyEnvironment[apdu.p2] = std::move(choice);
    return Sw(0x9000);
}

// ISO/IEC 7816-4 9.3 expanded security attributes: an access-mode object
// (87 INS P1 P2, 86 INS P1) followed by its condition (90 00 always; A4 with
// 83 naming a PIN that must be verified; B4 secure messaging; AF all of the
// objects inside). No rule for the command refuses it (6982).
Bytes IsoCard::KeyRule(const KeyChoice& choice, const Apdu& apdu) const {
    // An empty result allows the command, anything else is the status word to answer. For a key DF
    // the caller must have checked Alive first, as the pointer is dereferenced below.
    if (choice.slot) {
        const KeySlot& slot = m_slots.at(choice.slot);
        // A slot has no rule record: its PIN must be among the verified ones, unless it is set up
        // without a PIN.
        if (slot.pin != kNoPin && !m_verified.count(slot.pin))
            return Sw(0x6982);
        return {};
    }
    const File* rules = Child(choice.df, kAccessRules);
    if (!rules || rules->recordList.size() < kKeyRuleRecord)
        return Sw(0x6982);
    // The whole record has to parse here. Unlike a key record, a rule record with malformed bytes
    // at its end refuses the command.
    std::vector<Tlv> objects;
    if (!ReadTlvs(rules->recordList[kKeyRuleRecord - 1], &objects))
        return Sw(0x6982);
    const auto matches = [&apdu](const Tlv& mode) {
        // GENERATE is one command whatever its P1; PSO and INTERNAL
        // AUTHENTICATE by their parameters.
        if (mode.value.empty() || mode.value[0] != apdu.ins)
            return false;
        if (apdu.ins == 0x46)
            return true;
        // Bytes missing from the mode object match anything: 86 02 2A 9E fits PSO with P1 9E and
        // any P2, while 87 03 2A 9E 9A fits only 9E 9A.
        if (mode.value.size() >= 2 && mode.value[1] != apdu.p1)
            return false;
        return mode.value.size() < 3 || mode.value[2] == apdu.p2;
    };
    // A std::function, not a plain lambda, because the AF case calls it again for the conditions
    // inside.
    std::function<bool(const Tlv&)> met = [&](const Tlv& condition) {
        switch (condition.tag) {
        case 0x90:
            return true;
        case 0xA4: {
            std::vector<Tlv> inner;
            if (!ReadTlvs(condition.value, &inner))
                return false;
            // The first 83 with a value decides, and its last byte is the PIN reference: 83 01 03
            // asks for PIN 03. Without such an object the condition is not met.
            for (const Tlv& object : inner) {
                if (object.tag == 0x83 && !object.value.empty())
                    return m_verified.count(object.value.back()) > 0;
            }
            return false;
        }
        case 0xB4:
            return m_securedCommand;
        case 0xAF: {
            std::vector<Tlv> inner;
            // The empty case is refused explicitly, because all_of is true for an empty list. AF
            // 07 A4 03 83 01 03 B4 00 needs both PIN 03 and secure messaging.
            if (!ReadTlvs(condition.value, &inner) || inner.empty())
                return false;
            return std::all_of(inner.begin(), inner.end(), met);
        }
        default:
            return false;
        }
    };
    // Stops one short of the end so that an access-mode object always has a condition behind it.
    // The first matching mode decides, and a later rule for the same command is not consulted.
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        if ((objects[i].tag != 0x87 && objects[i].tag != 0x86) || !matches(objects[i]))
            continue;
        return met(objects[i + 1]) ? Bytes() : Sw(0x6982);
    }
    return Sw(0x6982);
}

Bytes IsoCard::KeyOperation(const Apdu& apdu, const Bytes& whole) {
    // Repeats the choice KeyCommand made, which has already checked that the template holds a key.
    // INTERNAL AUTHENTICATE uses A4, P1 9E uses B6 and the other PSO operations use B8.
    const unsigned char crt = apdu.ins == 0x88 ? 0xA4 : apdu.p1 == 0x9E ? 0xB6 : 0xB8;
    const KeyChoice& choice = *m_keyEnvironment.at(crt);
    if (choice.exportKey)
        return Sw(0x6982);  // the card's own key signs its exports only
    File* keyFile = nullptr;
    if (choice.slot) {
        // A slot works only after its key has been generated or its state has been set to
        // operational. A free or terminated one gives 6985 before the PIN is looked at.
        if (m_slotStates.at(choice.slot) != kTaken)
            return Sw(0x6985);
        const KeySlot& slot = m_slots.at(choice.slot);
        keyFile = Child(Find(slot.df), slot.privateEf);
    } else {
        // Must come before the `active` test, which would otherwise read through a pointer to a
        // file that may no longer exist.
        if (!Alive(choice.df))
            return Sw(0x6A88);
        // A key DF is in use only once activated (ISO/IEC 7816-9 ACTIVATE FILE).
        if (!choice.df->active)
            return Sw(0x6985);
        keyFile = Child(choice.df, kKeyFile);
    }
    if (!keyFile)
        return Sw(0x6A88);
    // The access rule is applied before the key is loaded, so an unauthorised caller gets 6982
    // whether or not the file holds a key.
    const Bytes refused = KeyRule(choice, apdu);
    if (!refused.empty())
        return refused;
    qelssl::Owner<EVP_PKEY> key = KeyOfFile(keyFile->content, keyFile->recordList);
    if (!key)
        return Sw(0x6A88);
    const Bytes& algorithm = choice.algorithm;
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx)
        return Sw(0x6F00);
    size_t length = 0;
    Bytes out;
    if (crt == 0xB8) {
        if (IsEc(key.get())) {
            // ECDH (32 31): the peer's point in 9C, answered with X.
            std::vector<Tlv> objects;
            if (!ReadTlvs(whole, &objects) || objects.size() != 1 || objects[0].tag != 0x9C ||
                (!algorithm.empty() && algorithm != Bytes{0x32, 0x31}))
                return Sw(0x6A80);
            Bytes point = objects[0].value;
            // 96 bytes are X and Y without a prefix, so 04 is added to make the 97-byte form
            // OpenSSL reads. Other sizes go on unchanged, and the import below decides about them.
            if (point.size() == 2 * kP384Size)
                point.insert(point.begin(), 0x04);
            qelssl::Owner<EVP_PKEY> peer(EVP_PKEY_new());
            qelssl::Owner<EVP_PKEY_CTX> peerCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp384r1"), 0),
                OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                OSSL_PARAM_construct_end()};
            EVP_PKEY* made = nullptr;
            if (!peerCtx || EVP_PKEY_fromdata_init(peerCtx.get()) <= 0 ||
                EVP_PKEY_fromdata(peerCtx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) <= 0)
                return Sw(0x6A80);
            peer.reset(made);
            // The first derive call asks only for the length, the second makes the secret. For
            // P-384 that is the 48-byte X coordinate.
            if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
                EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0)
                return Sw(0x6A80);
            out.resize(length);
            if (EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0)
                return Sw(0x6A80);
            out.resize(length);
            return WithSw(out, 0x9000);
        }
        // RSA: the padding indicator 81 or 85, then the cryptogram; the
        // algorithm reference decides the padding (11 31 PKCS #1 v1.5,
        // 11 32 OAEP with SHA-1), without one the indicator does.
        if (whole.size() < 2 || (whole[0] != 0x81 && whole[0] != 0x85))
            return Sw(0x6A80);
        // The algorithm reference outranks the indicator byte: 81 with 11 32 is still deciphered
        // as OAEP. With no reference, 85 means OAEP and 81 PKCS #1 v1.5.
        bool oaep = whole[0] == 0x85;
        if (algorithm == Bytes{0x11, 0x32})
            oaep = true;
        else if (algorithm == Bytes{0x11, 0x31})
            oaep = false;
        else if (!algorithm.empty())
            return Sw(0x6A80);
        // The data passed on starts one byte in, as the indicator is not part of the cryptogram.
        if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0 ||
            (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
                      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)) ||
            EVP_PKEY_decrypt(ctx.get(), nullptr, &length, whole.data() + 1, whole.size() - 1) <= 0)
            return Sw(0x6A80);
        // The queried length is an upper bound. The second call sets the real length of the
        // plaintext, and the buffer is cut down to it afterwards.
        out.resize(length);
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, whole.data() + 1, whole.size() - 1) <= 0)
            return Sw(0x6A80);
        out.resize(length);
        return WithSw(out, 0x9000);
    }
    // Signatures. Without data the hash of PSO HASH is signed.
    const Bytes input = crt == 0xB6 && whole.empty() ? m_hash : whole;
    // The stored hash is used up even when the command brought its own data or fails further down,
    // so it cannot slip into a later signature.
    if (crt == 0xB6)
        m_hash.clear();
    if (input.empty())
        return Sw(0x6985);
    // 13 23 hh PKCS #1 v1.5 of a hash, 13 33 hh PSS, 13 35 (hh) ECDSA; 13 23
    // alone, no reference and INTERNAL AUTHENTICATE: type-1 padding of the
    // bytes given.
    const EVP_MD* md = nullptr;
    int padding = RSA_PKCS1_PADDING;
    // Only the signature template looks at the algorithm. For INTERNAL AUTHENTICATE a reference
    // set with A4 has no effect and the padding stays type 1.
    if (crt == 0xB6 && !algorithm.empty()) {
        if (algorithm.size() < 2 || algorithm[0] != 0x13 ||
            (algorithm[1] != 0x23 && algorithm[1] != 0x33 && algorithm[1] != 0x35))
            return Sw(0x6A80);
        // The input must be exactly as long as the named hash: 13 23 30 wants 32 bytes, 13 23 50
        // wants 64.
        if (algorithm.size() == 3) {
            md = HashOf(algorithm[2]);
            if (!md || input.size() != static_cast<size_t>(EVP_MD_get_size(md)))
                return Sw(0x6A80);
        }
        if (algorithm[1] == 0x33) {
            // PSS needs the hash for its mask function and salt length, so 13 33 without a hash
            // byte is refused.
            if (!md)
                return Sw(0x6A80);
            padding = RSA_PKCS1_PSS_PADDING;
        }
        // Catches both mismatches: 13 35 with an RSA key, and 13 23 or 13 33 with an EC key.
        if ((algorithm[1] == 0x35) != IsEc(key.get()))
            return Sw(0x6A80);
    }
    if (EVP_PKEY_sign_init(ctx.get()) <= 0)
        return Sw(0x6A80);
    // With a hash set, OpenSSL wraps the input in a DigestInfo for PKCS #1 v1.5. Without one it
    // pads the bytes as they are. PSS uses a salt as long as the hash, 32 bytes for SHA-256. An EC
    // key takes none of these settings.
    if (!IsEc(key.get())) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
            (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) ||
            (padding == RSA_PKCS1_PSS_PADDING &&
             (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0)))
            return Sw(0x6A80);
    }
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) <= 0)
        return Sw(0x6A80);
    out.resize(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, input.data(), input.size()) <= 0)
        return Sw(0x6A80);
    out.resize(length);
    // OpenSSL answers ECDSA in DER, so it is rewritten as r and s. If that fails, `out` is empty
    // and the answer becomes 6F00.
    if (IsEc(key.get()))
        out = PlainEcdsa(out);
    return out.empty() ? Sw(0x6F00) : WithSw(out, 0x9000);
}

Bytes IsoCard::GenerateInFiles(const Apdu& apdu) {
    // P1 00 and C4: the public key in the plain layout; 02: in the export
    // data object signed with the key of MSE SET A4. Nothing is answered.
    if (apdu.p1 != 0x00 && apdu.p1 != 0x02 && apdu.p1 != 0xC4)
        return Sw(0x6A86);
    if (apdu.hasLe || !apdu.data.empty())
        return Sw(0x6700);
    const KeyChoice& choice = *m_keyEnvironment.at(0xB6);
    if (choice.exportKey)
        return Sw(0x6A88);
    File* privateEf = nullptr;
    File* publicEf = nullptr;
    int bits = 0;
    // 43 10 asks for a P-384 key, an empty algorithm means RSA, and anything else is refused.
    bool ec = choice.algorithm == Bytes{0x43, 0x10};
    if (!choice.algorithm.empty() && !ec)
        return Sw(0x6A80);
    if (choice.slot) {
        const KeySlot& slot = m_slots.at(choice.slot);
        File* df = Find(slot.df);
        privateEf = Child(df, slot.privateEf);
        publicEf = Child(df, slot.publicEf);
        bits = slot.bits;
        // The slot's size and the requested type have to agree: 384 goes only with EC, and the RSA
        // sizes only without it.
        if ((bits == 384) != ec)
            return Sw(0x6A80);
    } else {
        if (!Alive(choice.df))
            return Sw(0x6A88);
        privateEf = Child(choice.df, kKeyFile);
        publicEf = Child(choice.df, kPublicKeyFile);
        const Bytes refused = KeyRule(choice, apdu);
        if (!refused.empty())
            return refused;
        // EC needs no size. A missing EF is skipped here and answered with 6A82 below, so that its
        // FCP is not read through null.
        if (!ec && privateEf) {
            // The RSA size from the private-key EF's FCP: 82 05 xx 41 RSZ
            // (two bytes) records of a CRT component of n/2 bytes plus 5.
            std::vector<Tlv> fcp;
            if (!ReadTlvs(privateEf->fcp, &fcp))
                return Sw(0x6A80);
            for (const Tlv& object : fcp) {
                // For RSA 2048 a component has 128 bytes, so the record size is 133 = 0x0085 and
                // (133 - 5) * 16 = 2048. If no such object is found, `bits` stays 0 and the
                // command ends in 6A80.
                if (object.tag == 0x82 && object.value.size() == 5)
                    bits = ((object.value[2] << 8 | object.value[3]) - 5) * 16;
            }
        }
    }
    if (!privateEf || !publicEf)
        return Sw(0x6A82);
    PoolKey kind;
    if (ec) {
        kind = PoolKey::P384;
    } else if (bits == 1024) {
        kind = PoolKey::Rsa1024;
    } else if (bits == 2048) {
        kind = PoolKey::Rsa2048;
    } else if (bits == 3072) {
        kind = PoolKey::Rsa3072;
    } else if (bits == 4096) {
        kind = PoolKey::Rsa4096;
    } else {
        return Sw(0x6A80);
    }
    const std::string file = NextPoolKey(kind);
    qelssl::Owner<EVP_PKEY> key = LoadPrivateKeyPem(file);
    Bytes publicContent;
    if (apdu.p1 == 0x02) {
        auto signer = m_keyEnvironment.find(0xA4);
        // An export needs two MSE SET commands beforehand: B6 for the new key and A4 naming an
        // export key. The export object has an RSA layout, so EC is refused.
        if (ec || signer == m_keyEnvironment.end() || !signer->second->exportKey)
            return Sw(0x6A88);
        qelssl::Owner<EVP_PKEY> cardKey = LoadPrivateKeyPem(CardTestKeyFile());
        publicContent = ExportDataObjectFile(key.get(), kChipSerial,
                                             [&cardKey](const Bytes& part) { return SignSha256(cardKey.get(), part); });
    } else {
        publicContent = PlainPublicKeyFile(key.get());
    }
    // Up to here neither EF has been changed, so a failure leaves the previous key pair in place.
    if (publicContent.empty())
        return Sw(0x6F00);
    privateEf->content = Pkcs8PrivateKeyFile(key.get());
    // The public-key EF keeps its size when the key fits in it.
    if (publicEf->content.size() < publicContent.size())
        publicEf->content.resize(publicContent.size());
    // Overwrites from the start and leaves later bytes alone. A 2048-bit key with a three-byte
    // exponent takes 260 + 7 = 267 bytes, so in an EF of 300 the last 33 stay, and a reader has to
    // go by the object lengths.
    std::copy(publicContent.begin(), publicContent.end(), publicEf->content.begin());
    // Set only after both EFs are written, since this state is what opens the slot to
    // KeyOperation.
    if (choice.slot)
        SetSlotState(choice.slot, kTaken);
    m_lastGenerated = file;
    return Sw(0x9000);
}

// TERMINATE (ISO/IEC 7816-9) of an eSign slot's key or of the current key
// DF's key: 21 with B6 { 84 03 80 kk 00 }. Other references stay with the
// keys by reference.
Bytes IsoCard::TerminateSlot(const Apdu& apdu, bool* handled) {
    std::vector<Tlv> outer;
    std::vector<Tlv> inner;
    // Returning with `handled` still false hands the command on, so a shape that does not fit is
    // no error here.
    if (apdu.p1 != 0x21 || !ReadTlvs(apdu.data, &outer) || outer.size() != 1 || outer[0].tag != 0xB6 ||
        !ReadTlvs(outer[0].value, &inner) || inner.size() != 1 || inner[0].tag != 0x84 || inner[0].value.size() != 3)
        return {};
    // The same reading of the reference as in KeyEnvironment, and the same order: slots first,
    // then 01 for the current DF.
    const unsigned char number = inner[0].value[1];
    File* privateEf = nullptr;
    if (m_slots.count(number)) {
        const KeySlot& slot = m_slots.at(number);
        privateEf = Child(Find(slot.df), slot.privateEf);
        SetSlotState(number, kFree);
    } else if (number == 0x01 && Child(m_currentDf, kKeyFile)) {
        privateEf = Child(m_currentDf, kKeyFile);
    } else {
        return {};
    }
    *handled = true;
    if (privateEf) {
        // The key bytes are overwritten before clear(), which on its own would leave them in the
        // buffer.
        OPENSSL_cleanse(privateEf->content.data(), privateEf->content.size());
        privateEf->content.clear();
        // The records have to go as well, or KeyOfFile would fall back to an imported key after
        // the content is gone. The public-key EF is not touched.
        privateEf->recordList.clear();
    }
    // Drops the choices that name this key, so that later commands need a new MSE SET. erase()
    // returns the next entry, which is why the loop advances only when nothing was removed.
    for (auto it = m_keyEnvironment.begin(); it != m_keyEnvironment.end();) {
        if (it->second->slot == number || (number == 0x01 && it->second->df == m_currentDf))
            it = m_keyEnvironment.erase(it);
        else
            ++it;
    }
    return Sw(0x9000);
}

}  // namespace tolvane_testing
