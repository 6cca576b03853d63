// The private-key operations of the four Starcos classes: signing a Hash
// object or raw data, decryption (and ECDH on 3.7), and whether a key
// deciphers with OAEP. The card holds the keys; each operation selects the
// key, sets the security environment with MANAGE SECURITY ENVIRONMENT and
// sends the signature or decipher command under the pair's lock.
//
// Answers land in a buffer of our own and reach the caller's only on
// success, so a failed operation never leaves part of a signature or a
// plaintext behind.
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <openssl/crypto.h>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "QELCardloftCore/StarcosTlvSearch.h"
#include "QELCardloftCore/StarcosTypes.h"
#include "QELCardloftCore/Wsc.h"
#include "starcos/StarcosObjectFiles.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Bits of m_attr.m_flags. IsSignatureOnly needs 0x40 and 0x10 together to rule a key out for
// decryption; neither bit does so alone.
constexpr uint32_t kKeyFlagClient = 0x40;
constexpr uint32_t kKeyFlagUsage = 0x10;
// Read by SlotList on 3.7, where it sends an RSA eSign key to the 4096-bit slot list instead of
// the 2048-bit one.
constexpr uint32_t kKeyFlagRsa4096 = 0x400;

// MSE SET P2 of the hash template (ISO/IEC 7816-4 table 33).
constexpr auto kCrtHash = static_cast<Wsc::MseCrt>(0xAA);

// Algorithm bytes after tag 89.
constexpr unsigned char kAlgPkcs1 = 0x23;
// Like kAlgPkcs1 and kAlgEcdsa, this is the second byte of the two-byte value under tag 89; in the
// signature templates spelled out below the first is 13, so PKCS#1 reads 89 02 13 23.
constexpr unsigned char kAlgPss = 0x33;
constexpr unsigned char kAlgEcdsa = 0x35;

// The largest answer: an RSA-4096 signature or plaintext, with room.
constexpr unsigned int kAnswerBuffer = 1024;

// 84 03 80 01 00: key 01 of the application.
const unsigned char kKeyReference[] = {0x84, 0x03, 0x80, 0x01, 0x00};
constexpr unsigned int kKeyNumberAt = 3;

bool IsEsignKey(const CardPrivateKeyRecord& key) {
    return (key.m_attr.m_flags & kKeyFlagEsign) != 0;
}

// Compares against the full mask: flags 0x50 give true, 0x40 or 0x10 alone give false. Testing for
// a nonzero result instead would refuse decryption for keys that carry just one of the bits.
bool IsSignatureOnly(const CardPrivateKeyRecord& key) {
    return (key.m_attr.m_flags & (kKeyFlagClient | kKeyFlagUsage)) == (kKeyFlagClient | kKeyFlagUsage);
}

// A range test, so it depends on HashType keeping the hashes the card computes with contiguous
// from SHA-1 to SHA-512. A type outside the range is signed without a hash template, from its
// DigestInfo or, for ECC on 3.7, its bare value.
bool HashedByCard(HashType type) {
    return type >= HashTypeSha1 && type <= HashTypeSha512;
}

// Reads the four id bytes big-endian: 00 01 02 03 becomes 0x00010203. The casts come before the
// shifts because a byte promotes to int, and a high first byte shifted by 24 would run into the
// sign bit.
unsigned int ObjectId(const CardPrivateKeyRecord& key) {
    const unsigned char* id = key.m_attr.m_objectId;
    return static_cast<unsigned int>(id[0]) << 24 | static_cast<unsigned int>(id[1]) << 16 |
           static_cast<unsigned int>(id[2]) << 8 | id[3];
}

// One template of MANAGE SECURITY ENVIRONMENT SET.
struct Template {
    // Sixteen zeroed bytes, of which `length` go to the card. The fixed size keeps the later
    // writes to bytes 3 and 8 inside the array even when a table entry is shorter.
    unsigned char data[16] = {};
    unsigned int length = 0;

    Template() = default;
    // Copies all 16 bytes whatever entry.length says, so the data array of struct_CMD_SE must be
    // at least that large.
    explicit Template(const struct_CMD_SE& entry) : length(entry.length) { std::memcpy(data, entry.data, sizeof data); }
    // The list is copied without a bound check and must not exceed 16 bytes; the longest one used
    // here has 9.
    Template(std::initializer_list<unsigned char> bytes) : length(static_cast<unsigned int>(bytes.size())) {
        std::copy(bytes.begin(), bytes.end(), data);
    }
};

// The command layer's result of a command goes to the pair; a failure is
// logged under `what` and becomes 102.
template <class C>
int Checked(C& card, int wscResult, const char* what) {
    // Runs before the result is tested, so a success is passed on as well as a failure. Callers
    // get just 0 or 102; the detailed code is found through the pair and the log.
    StoreLastError(card.GetReaderCardPair(), wscResult);
    if (wscResult == 0)
        return OK;
    LogWscError(wscResult, what);
    return ERR_SCARD_FCE_FAILED;
}

// Sends one template with MANAGE SECURITY ENVIRONMENT SET. The security environment is built from
// separate calls, one for each template (hash, signature, authentication or confidentiality), and
// has to be in place before the signature or decipher command that relies on it.
template <class C>
int Mse(C& card, Wsc::MseCrt crt, const Template& data, const char* what) {
    return Checked(card, card.GetWsc()->Mse(Wsc::MseSetCompute, crt, data.data, data.length), what);
}

// The slot list an eSign key of the class lives in.
template <class C>
const EsignKeyList& SlotList(C& card, const CardPrivateKeyRecord& key) {
    // The order of the tests matters: an ECC key goes to the ECC list before its RSA-4096 flag is
    // looked at. On 3.5 eSign this block is compiled out and the 2048-bit list is the one used.
    if constexpr (Traits<C>::is37) {
        if (key.IsEcc())
            return card.GetEsignKeyList(CardKeyTypeEcc);
        if (key.m_attr.m_flags & kKeyFlagRsa4096)
            return card.GetEsignKeyList(CardKeyTypeRsa4096);
    }
    return card.GetEsignKeyList(CardKeyTypeRsa2048);
}

// The key number of the key reference: 01 for a key of the application,
// the slot's for an eSign key; 101 for an eSign key in no slot.
template <class C>
int KeyNumber(C& card, const CardPrivateKeyRecord& key, unsigned char& number) {
    // Set before the tests so that the early return already carries the application's key number.
    // Classes without inApplication take that return for any key, whatever its eSign flag says.
    number = 0x01;
    if (!Traits<C>::inApplication || !IsEsignKey(key))
        return OK;
    // The slot is matched by the key's object id read as a file id. A key missing from the slot
    // list ends here with 101, before a signature template with a wrong key number could be sent.
    const auto slot = SlotList(card, key).GetByPrivateKeyFileId(ObjectId(key));
    if (!slot)
        return ERR_INVALID_PARAMETER;
    // The slot's number replaces 01: for slot key 05 the reference sent becomes 84 03 80 05 00.
    number = slot->m_keyNumber;
    return OK;
}

// 3.0 and 3.5: 3F00, 3F20, the key-pair DF, 0F01. 3.5 eSign and 3.7: the
// DF that holds the private key, by getKeyPath; eSign keys are not
// selected.
template <class C>
int SelectKey(C& card, CardPrivateKeyRecord& key) {
    // Decided at compile time because getKeyPath and the fixed 3F00 path belong to different card
    // classes.
    if constexpr (Traits<C>::inApplication) {
        // An eSign key is addressed by its number in the security environment, so success here
        // means that no SELECT was sent and the card's current directory is unchanged.
        if (IsEsignKey(key))
            return OK;
        // `count` is the capacity on entry and the number of ids on return. The last id is that of
        // the key file itself, so count - 1 ids lead to the DF around it: of four ids the first
        // three are selected.
        unsigned int path[5] = {};
        unsigned int count = 5;
        const int result = card.getKeyPath(&key, path, &count);
        if (result != OK)
            return result;
        return card.selectDirectory(path, count - 1, Card::SelectPath);
    } else {
        // The key-pair DF is the third element of the record's stored path; the other three ids
        // are the same for all keys of these classes.
        const unsigned int path[] = {0x3F00, kDataDf, FileIdAt(key.m_path, 2), kPrivateKeyEf};
        return card.selectFile(path, 4, Card::SelectPath);
    }
}

// Copies an answer out when it fits; else the needed length and 102.
int Deliver(const unsigned char* answer, unsigned int length, unsigned char* out, unsigned int* outLength) {
    // With a 256-byte answer and *outLength at 128, *outLength becomes 256, `out` stays untouched
    // and the result is 102, so the caller can tell from the length how large a buffer to bring.
    if (length > *outLength) {
        *outLength = length;
        // No command failed at this point, so unlike the 102 of Checked this one has no matching
        // command-layer error in the log.
        return ERR_SCARD_FCE_FAILED;
    }
    // `answer` is the local buffer of the calling function, never the caller's, so the two areas
    // do not overlap and memcpy is enough.
    std::memcpy(out, answer, length);
    *outLength = length;
    return OK;
}

// PSO HASH then COMPUTE DIGITAL SIGNATURE of the digest, or the signature
// command with `data` in it.
template <class C>
int ComputeSignature(C& card, const unsigned char* data, unsigned int length, Wsc::HashPassingMode mode,
                     unsigned char* sig, unsigned int* sigLen) {
    // The card answers into this local array. `answerLength` goes in as its capacity and comes
    // back as the answer's length, which Deliver then compares with the caller's space.
    unsigned char answer[kAnswerBuffer];
    unsigned int answerLength = sizeof answer;
    const int result = Checked(card, card.GetWsc()->ComputeSignature(data, length, answer, answerLength, mode),
                               "Wsc::ComputeSignature()");
    return result == OK ? Deliver(answer, answerLength, sig, sigLen) : result;
}

// The way to a signature where the card does not hash: `data` goes out as it is, so the caller
// supplies a complete DigestInfo or its own raw input. It needs an authentication template set
// beforehand, not a signature template.
template <class C>
int InternalAuthenticate(C& card, const unsigned char* data, unsigned int length, unsigned char* sig,
                         unsigned int* sigLen) {
    unsigned char answer[kAnswerBuffer];
    unsigned int answerLength = sizeof answer;
    const int result = Checked(card, card.GetWsc()->InternalAuthenticate(data, length, answer, answerLength),
                               "Wsc::InternalAuthenticate()");
    return result == OK ? Deliver(answer, answerLength, sig, sigLen) : result;
}

// 3.7: the signature command goes without secure messaging when the reader
// cannot carry the wrapped command in extended lengths.
void CloseSessionForPlainReader(Starcos37Card& card, const char* what) {
    // Without a pair or a reader the capability cannot be asked, and the session is left as it is.
    const ReaderCardPair* pair = card.GetReaderCardPair();
    const Reader* reader = pair ? pair->GetReader() : nullptr;
    if (reader && !reader->SupportsExtendedAPDU()) {
        // The downcast holds as long as a Starcos37Card is given its own CommandLayer as Wsc;
        // GetWsc returns the base type, which has no session calls.
        auto* layer = static_cast<Starcos37Card::CommandLayer*>(card.GetWsc());
        // The test guards just the warning, so the log stays quiet when there was no session to
        // lose; the close below runs either way.
        if (layer->IsSecureMessagingSessionOpen())
            GetCoreLog()->Warning("%s: the reader cannot send extended APDUs, the secure-messaging session is closed",
                                  what);
        layer->CloseSecureMessagingSession();
    }
}

// Without a pair or reader this is false, which lets DecryptSteps choose the extended command on
// classes other than 3.0.
bool OnIngenico(Card& card) {
    const ReaderCardPair* pair = card.GetReaderCardPair();
    const Reader* reader = pair ? pair->GetReader() : nullptr;
    return reader && reader->IsIngenico();
}

// ---- Sign with a Hash object

// 3.0 and 3.5 (scheme 0 only).
template <class C>
int SignHashPlain(C& card, CardPrivateKeyRecord& key, Hash& hash, unsigned char* sig, unsigned int* sigLen) {
    // The key has to be selected first, because the templates below name it just by number 01,
    // which is resolved within the current directory.
    int result = SelectKey(card, key);
    if (result != OK)
        return result;
    const HashType type = hash.GetType();
    // On 3.0 SHA-1 alone goes through the card's hash command; a SHA-256 hash is signed there from
    // its DigestInfo, while 3.5 sends it as a digest with a hash template.
    const bool cardHashes = Traits<C>::is30 ? type == HashTypeSha1 : HashedByCard(type);
    if (!cardHashes) {
        // Entry 0 is the template without a hash algorithm: the card is handed a finished
        // DigestInfo and does not need to know which hash it holds.
        result = Mse(card, Wsc::CrtAuthentication, Template(g_SE_SIGN_KEY1_RSA_PKCS1[0]), "Wsc::Mse(AUTHENTICATION)");
        if (result != OK)
            return result;
        // Fetched in its own statement because C++ leaves the evaluation order of arguments open;
        // this way the DigestInfo is obtained before its size is asked for.
        const unsigned char* info = hash.GetDigestInfo();
        return InternalAuthenticate(card, info, hash.GetDigestInfoSize(), sig, sigLen);
    }
    // 3.5 is told the hash algorithm in a template of its own. 3.0 has just one hash on this path
    // and goes straight to the signature template.
    if constexpr (Traits<C>::is35) {
        result = Mse(card, kCrtHash, Template(g_SE_HASH[type]), "Wsc::Mse(HASH)");
        if (result != OK)
            return result;
    }
    result = Mse(card, Wsc::CrtSignature, Template(g_SE_SIGN_KEY1_RSA_PKCS1[type]), "Wsc::Mse(SIGNATURE)");
    if (result != OK)
        return result;
    const unsigned char* digest = hash.GetHash();
    // HashFirst passes the bare digest to the card ahead of the signature command; the DigestInfo
    // is not built on the host here.
    return ComputeSignature(card, digest, hash.GetSize(), Wsc::HashFirst, sig, sigLen);
}

// Chooses between two matching pairs of template and command: a signature template with COMPUTE
// DIGITAL SIGNATURE when the card knows the hash, an authentication template with INTERNAL
// AUTHENTICATE otherwise. Mixing the pairs would leave the command without the environment it
// uses.
int SignHash35eSign(Starcos35eSignCard& card, CardPrivateKeyRecord& key, Hash& hash, unsigned char* sig,
                    unsigned int* sigLen, SignatureScheme scheme) {
    int result = SelectKey(card, key);
    if (result != OK)
        return result;
    const HashType type = hash.GetType();
    const bool cardHashes = HashedByCard(type);
    // A failed hash template still lets the signature template go, but no
    // signature is asked for.
    int hashResult = OK;
    if (cardHashes)
        hashResult = Mse(card, kCrtHash, Template(g_SE_HASH[type]), "Wsc::Mse(HASH)");
    Template sign;
    if (scheme == SignatureSchemePkcs1) {
        sign = Template(g_SE_SIGN_KEY1_RSA_PKCS1[type]);
    } else if (scheme == SignatureSchemePss) {
        // Looked up with find so that a hash type without a PSS entry ends in 101. By then the key
        // is selected and the hash template may have been sent, but no signature has been asked
        // for.
        const auto entry = g_SE_SIGN_KEY1_RSA_PSS.find(type);
        if (entry == g_SE_SIGN_KEY1_RSA_PSS.end()) {
            GetCoreLog()->Error("Unsupported hash algorithm with PSS");
            return ERR_INVALID_PARAMETER;
        }
        sign = Template(entry->second);
    } else {
        GetCoreLog()->Error("Unsupported signature scheme");
        return ERR_INVALID_PARAMETER;
    }
    // The table entries are shared by all keys, so the key number is patched into the local copy.
    // For a key of the application KeyNumber gives 01.
    unsigned char number = 0;
    result = KeyNumber(card, key, number);
    if (result != OK)
        return result;
    sign.data[kKeyNumberAt] = number;
    // A table entry of length 0 means there is nothing to set; the MSE is left out instead of
    // being sent empty.
    if (sign.length != 0) {
        result = Mse(card, cardHashes ? Wsc::CrtSignature : Wsc::CrtAuthentication, sign, "Wsc::Mse(SIGNATURE)");
        if (result != OK)
            return result;
    }
    if (hashResult != OK)
        return hashResult;
    // The same `cardHashes` value that picked the template above picks the command here, which
    // keeps the two in step.
    if (cardHashes)
        return ComputeSignature(card, hash.GetHash(), hash.GetSize(), Wsc::HashFirst, sig, sigLen);
    const unsigned char* info = hash.GetDigestInfo();
    return InternalAuthenticate(card, info, hash.GetDigestInfoSize(), sig, sigLen);
}

// All hash signatures on 3.7 end in COMPUTE DIGITAL SIGNATURE; what varies is the input. A hash
// known to the card goes ahead as a digest, another one travels inside the command, bare for ECC
// and as DigestInfo for RSA.
int SignHash37(Starcos37Card& card, CardPrivateKeyRecord& key, Hash& hash, unsigned char* sig, unsigned int* sigLen,
               SignatureScheme scheme) {
    int result = SelectKey(card, key);
    if (result != OK)
        return result;
    const HashType type = hash.GetType();
    const bool cardHashes = HashedByCard(type);
    // Unlike on 3.5 eSign, a refused hash template ends the operation at once.
    if (cardHashes) {
        result = Mse(card, kCrtHash, Template(g_SE_HASH[type]), "Wsc::Mse(HASH)");
        if (result != OK)
            return result;
    }
    // SignSchemeSupported admits three schemes for the class without looking at the key, so the
    // match with the key type is made here: ECDSA for an ECC key, PKCS#1 or PSS for an RSA key.
    const bool schemeFits =
        key.IsEcc() ? scheme == SignatureSchemeEcdsa : (scheme == SignatureSchemePkcs1 || scheme == SignatureSchemePss);
    if (!schemeFits) {
        GetCoreLog()->Error("Unsupported signature scheme");
        return ERR_INVALID_PARAMETER;
    }
    // Without a card hash an RSA signature is made from a DigestInfo, which is a PKCS#1 v1.5
    // structure and has no place in PSS.
    if (scheme == SignatureSchemePss && !cardHashes) {
        GetCoreLog()->Error("Unsupported hash algorithm");
        return ERR_INVALID_PARAMETER;
    }
    // The table entry is a base with two bytes filled in per call: byte 3 is the key number and
    // byte 8 the last byte of the algorithm. Written out for PSS with key 01, those positions read
    // 84 03 80 01 00 89 02 13 33.
    Template sign(g_SE_SIGN[type]);
    unsigned char number = 0;
    result = KeyNumber(card, key, number);
    if (result != OK)
        return result;
    sign.data[kKeyNumberAt] = number;
    // The final alternative can stand for ECDSA because schemeFits has already turned away
    // anything beyond the three schemes.
    sign.data[8] = scheme == SignatureSchemePkcs1 ? kAlgPkcs1 : scheme == SignatureSchemePss ? kAlgPss : kAlgEcdsa;
    result = Mse(card, Wsc::CrtSignature, sign, "Wsc::Mse(SIGNATURE)");
    if (result != OK)
        return result;
    // Placed after the last MSE, so the templates still travel through an open session and just
    // the signature command and its answer go without it.
    CloseSessionForPlainReader(card, "Starcos37Card::Sign");
    if (cardHashes)
        return ComputeSignature(card, hash.GetHash(), hash.GetSize(), Wsc::HashFirst, sig, sigLen);
    // ECDSA signs the hash value itself, so no DigestInfo is wrapped around it.
    if (key.IsEcc())
        return ComputeSignature(card, hash.GetHash(), hash.GetSize(), Wsc::DataInCommand, sig, sigLen);
    const unsigned char* info = hash.GetDigestInfo();
    return ComputeSignature(card, info, hash.GetDigestInfoSize(), Wsc::DataInCommand, sig, sigLen);
}

// The checks every signing form makes first, in this order.
template <class C>
int SignChecks(C& card, const CardPrivateKeyRecord* key, const void* input, const unsigned char* sig,
               const unsigned int* sigLen, bool schemeSupported) {
    // `input` is a Hash object or raw data and is tested for null alone. The order of the checks
    // fixes which code is returned when several things are wrong: a short buffer on a closed card
    // reports the buffer.
    if (!key || !input || !sig || !sigLen || !schemeSupported)
        return ERR_INVALID_PARAMETER;
    // Stops before a command is sent, with *sigLen unchanged: at a key length of 256 and *sigLen
    // of 128 the caller gets ERR_BUFFER_TOO_SMALL. Deliver still compares the real answer length
    // afterwards.
    if (*sigLen < key->m_keyLength)
        return ERR_BUFFER_TOO_SMALL;
    if (!card.IsOpened())
        return ERR_CARD_NOT_OPEN;
    return OK;
}

// What the class can do, before the key is considered. On 3.7 the result is narrower in practice,
// because SignHash37 also matches the scheme to the key type.
template <class C>
bool SignSchemeSupported(SignatureScheme scheme) {
    if constexpr (Traits<C>::is30 || Traits<C>::is35)
        return scheme == SignatureSchemePkcs1;
    else if constexpr (Traits<C>::is35eSign)
        return scheme == SignatureSchemePkcs1 || scheme == SignatureSchemePss;
    else
        return scheme == SignatureSchemePkcs1 || scheme == SignatureSchemePss || scheme == SignatureSchemeEcdsa;
}

// Common start of the Hash form for all four classes. It runs the checks, clears the pair's last
// error and then branches at compile time, since each branch calls a function written for
// particular card types.
template <class C>
int SignHashSteps(C& card, CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                  SignatureScheme scheme) {
    int result = SignChecks(card, key, hash, sig, sigLen, SignSchemeSupported<C>(scheme));
    if (result != OK)
        return result;
    // Cleared after the checks, so a call refused for its parameters leaves the previous command's
    // error in place, while one that gets further does not report a stale error.
    if (card.GetReaderCardPair())
        card.GetReaderCardPair()->SetLastSCardError(0);
    // The scheme is not passed on here: the checks have let nothing but PKCS#1 through for these
    // two classes.
    if constexpr (Traits<C>::is30 || Traits<C>::is35)
        return SignHashPlain(card, *key, *hash, sig, sigLen);
    else if constexpr (Traits<C>::is35eSign)
        return SignHash35eSign(card, *key, *hash, sig, sigLen, scheme);
    else
        return SignHash37(card, *key, *hash, sig, sigLen, scheme);
}

// An eSign key signs raw data only as a DER DigestInfo, through the Hash
// form.
template <class C>
int SignDigestInfo(C& card, CardPrivateKeyRecord& key, const unsigned char* data, unsigned int len, unsigned char* sig,
                   unsigned int* sigLen, SignatureScheme scheme) {
    // The unique_ptr owns the parsed Hash until the signature is done. Input that does not parse
    // yields null and ends in 101 before a command is sent.
    std::unique_ptr<Hash> hash(Hash::FromDigestInfo(data, len));
    if (!hash) {
        GetCoreLog()->Error("Data to be signed is not a DigestInfo structure.");
        return ERR_INVALID_PARAMETER;
    }
    // The parsed hash type now decides the templates, so raw input and a Hash object with the same
    // content take the same path from here on.
    if constexpr (Traits<C>::is35eSign)
        return SignHash35eSign(card, key, *hash, sig, sigLen, scheme);
    else
        return SignHash37(card, key, *hash, sig, sigLen, scheme);
}

// Select, MSE SET A4 with key 01, INTERNAL AUTHENTICATE of the data.
template <class C>
int SignRawByAuthentication(C& card, CardPrivateKeyRecord& key, const unsigned char* data, unsigned int len,
                            unsigned char* sig, unsigned int* sigLen) {
    // Each step runs only if the one before succeeded; the first failing code is returned as it
    // is.
    int result = SelectKey(card, key);
    if (result == OK)
        result = Mse(card, Wsc::CrtAuthentication, Template(g_SE_SIGN_KEY1_RSA_PKCS1[0]), "Wsc::Mse(AUTHENTICATION)");
    return result == OK ? InternalAuthenticate(card, data, len, sig, sigLen) : result;
}

// Raw signing for 3.0, 3.5 and 3.5 eSign; 3.7 has separate functions for RSA and ECC. Apart from
// DigestInfo input for eSign keys, the data is neither parsed nor hashed on the host.
template <class C>
int SignRawSteps(C& card, CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                 unsigned int* sigLen, SignatureScheme scheme) {
    // An empty input is turned into a null pointer so that the null test in SignChecks rejects it
    // with 101, even if `data` itself is valid.
    int result = SignChecks(card, key, len ? data : nullptr, sig, sigLen, SignSchemeSupported<C>(scheme));
    if (result != OK)
        return result;
    if (card.GetReaderCardPair())
        card.GetReaderCardPair()->SetLastSCardError(0);
    if constexpr (Traits<C>::is35eSign) {
        // Comes before the PSS refusal on purpose of order: an eSign key may use PSS here because
        // its input is a DigestInfo that names the hash, while for other keys the hash behind raw
        // data is unknown.
        if (IsEsignKey(*key))
            return SignDigestInfo(card, *key, data, len, sig, sigLen, scheme);
        if (scheme == SignatureSchemePss) {
            GetCoreLog()->Error("Signing raw data is not supported with PSS");
            return ERR_INVALID_PARAMETER;
        }
    }
    return SignRawByAuthentication(card, *key, data, len, sig, sigLen);
}

int SignRsa37(Starcos37Card& card, CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len,
              unsigned char* sig, unsigned int* sigLen, SignatureScheme scheme) {
    // Worked out before SignChecks runs, hence the null test on `key` ahead of IsEcc. A null key,
    // an ECC key and a scheme other than PKCS#1 all end in 101.
    const bool supported = scheme == SignatureSchemePkcs1 && key && !key->IsEcc();
    int result = SignChecks(card, key, len ? data : nullptr, sig, sigLen, supported);
    if (result != OK)
        return result;
    if (card.GetReaderCardPair())
        card.GetReaderCardPair()->SetLastSCardError(0);
    // Has to come before the fixed template below, which names key 01; the number of an eSign key
    // is found by KeyNumber inside SignHash37.
    if (IsEsignKey(*key))
        return SignDigestInfo(card, *key, data, len, sig, sigLen, scheme);
    result = SelectKey(card, *key);
    if (result != OK)
        return result;
    // Key reference 01 followed by algorithm 13 23. No hash template is set, because the data goes
    // into the signature command unhashed.
    result = Mse(card, Wsc::CrtSignature, Template{0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x02, 0x13, kAlgPkcs1},
                 "Wsc::Mse(SIGNATURE)");
    if (result != OK)
        return result;
    CloseSessionForPlainReader(card, "Starcos37Card::SignRSA");
    return ComputeSignature(card, data, len, Wsc::DataInCommand, sig, sigLen);
}

// Takes no scheme, since ECDSA is the one used. An eSign key is accepted here without a
// DigestInfo: the input is the hash value itself and goes to the card unchanged.
int SignEcc37(Starcos37Card& card, CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len,
              unsigned char* sig, unsigned int* sigLen) {
    // Tests `key` before IsEcc because the argument is evaluated before SignChecks can look for
    // null.
    int result = SignChecks(card, key, len ? data : nullptr, sig, sigLen, key && key->IsEcc());
    if (result != OK)
        return result;
    if (card.GetReaderCardPair())
        card.GetReaderCardPair()->SetLastSCardError(0);
    result = SelectKey(card, *key);
    if (result != OK)
        return result;
    // For an eSign key SelectKey has sent nothing, so this number is what points the card to the
    // key; it is found in the ECC slot list.
    unsigned char number = 0;
    result = KeyNumber(card, *key, number);
    if (result != OK)
        return result;
    result = Mse(card, Wsc::CrtSignature, Template{0x84, 0x03, 0x80, number, 0x00, 0x89, 0x02, 0x13, kAlgEcdsa},
                 "Wsc::Mse(SIGNATURE)");
    // The session stays: the hash value fits a wrapped short command.
    return result == OK ? ComputeSignature(card, data, len, Wsc::DataInCommand, sig, sigLen) : result;
}

// ---- Decrypt

template <class C>
int DecryptSteps(C& card, CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                 unsigned int* outLen, EncryptionScheme scheme) {
    // Decryption makes its own checks instead of using SignChecks: the caller's buffer size is not
    // compared in advance, because the plaintext length is not known until the card answers.
    // Deliver reports a buffer that is too small.
    if (!in || inLen == 0 || !key || !out || !outLen)
        return ERR_INVALID_PARAMETER;
    // Refused before length, scheme or card state are looked at. With eSign keys out of the way,
    // the key number in the templates below can stay 01.
    if (IsSignatureOnly(*key) || (Traits<C>::inApplication && IsEsignKey(*key)))
        return ERR_OPERATION_NOT_ALLOWED;
    // 512 bytes is one RSA-4096 block, 256 bytes one RSA-2048 block. A 512-byte cryptogram
    // therefore passes on 3.7 and gives ERR_WRONG_INPUT_DATA_LENGTH on the other classes.
    const unsigned int limit = Traits<C>::is37 ? 512 : 256;
    if (inLen > limit)
        return ERR_WRONG_INPUT_DATA_LENGTH;
    if (!card.IsOpened())
        return ERR_CARD_NOT_OPEN;
    bool supported = scheme == EncryptionSchemePkcs1;
    if constexpr (Traits<C>::is35eSign)
        supported = supported || scheme == EncryptionSchemeOaep;
    // Replaces the value computed above instead of adding to it: an ECC key accepts ECDH and
    // nothing else, so PKCS#1 has to become false again for it.
    if constexpr (Traits<C>::is37) {
        supported = key->IsEcc() ? scheme == EncryptionSchemeEcdh
                                 : (scheme == EncryptionSchemePkcs1 || scheme == EncryptionSchemeOaep);
        if (!supported)
            GetCoreLog()->Error("Unsupported encryption scheme");
    }
    if (!supported)
        return ERR_INVALID_PARAMETER;
    if (card.GetReaderCardPair())
        card.GetReaderCardPair()->SetLastSCardError(0);
    int result = SelectKey(card, *key);
    if (result != OK)
        return result;
    // Five bytes, the key reference alone, are the whole template on 3.0 and 3.5, where PKCS#1 is
    // the one scheme that gets this far.
    Template confidentiality{0x84, 0x03, 0x80, 0x01, 0x00};
    if constexpr (Traits<C>::inApplication) {
        // Indexed with the integer value of the scheme, so the rows must keep the order of
        // EncryptionScheme. The support test above keeps the index to schemes that have a row. The
        // OAEP row is 11 32, the pair SupportsOaep35eSign looks for on the card.
        const unsigned char algorithm[][2] = {{0x11, 0x31}, {0x11, 0x32}, {0x32, 0x31}};
        confidentiality = Template{0x84,
                                   0x03,
                                   0x80,
                                   0x01,
                                   0x00,
                                   0x89,
                                   0x02,
                                   algorithm[static_cast<int>(scheme)][0],
                                   algorithm[static_cast<int>(scheme)][1]};
    }
    result = Mse(card, Wsc::CrtConfidentiality, confidentiality, "Wsc::Mse(CONFIDENTIALITY)");
    if (result != OK)
        return result;
    // 3.5 eSign takes the cryptogram behind the PKCS#1 indicator whatever
    // its padding; the template above names the padding.
    const Wsc::EncryptionScheme sent =
        Traits<C>::is37 ? static_cast<Wsc::EncryptionScheme>(scheme) : Wsc::SchemeRsaPkcs1;
    // 3.0 always uses the chained form; the other classes use it on an Ingenico reader and one
    // extended command elsewhere.
    bool chained = Traits<C>::is30 || OnIngenico(card);
    if constexpr (Traits<C>::is37) {
        // Follows the MSE, so the confidentiality template has already been sent when the session
        // is closed; the chained decipher commands then go without secure messaging.
        if (chained) {
            auto* layer = static_cast<Starcos37Card::CommandLayer*>(card.GetWsc());
            if (layer->IsSecureMessagingSessionOpen())
                GetCoreLog()->Warning(
                    "Starcos37Card::Decrypt: chained decipher on this reader, the secure-messaging session is closed");
            layer->CloseSecureMessagingSession();
        }
    }
    // Holds the decrypted data for a short time, which is why each path from here on passes the
    // cleanse below.
    unsigned char answer[kAnswerBuffer];
    unsigned int answerLength = sizeof answer;
    Wsc& wsc = *card.GetWsc();
    const int wscResult = chained ? wsc.DecipherCmdChained(in, inLen, answer, answerLength, sent)
                                  : wsc.DecipherCmdExtendedLcLe(in, inLen, answer, answerLength, sent);
    result = Checked(card, wscResult, "Wsc::Decipher()");
    // Kept in a variable instead of being returned at once, so that the buffer is wiped after a
    // success, a failed command and a too small output buffer alike.
    const int delivered = result == OK ? Deliver(answer, answerLength, out, outLen) : result;
    // OPENSSL_cleanse instead of memset: a compiler may drop a memset on an array that is not read
    // again.
    OPENSSL_cleanse(answer, sizeof answer);
    return delivered;
}

// ---- OAEP

int SupportsOaep35eSign(Starcos35eSignCard& card, CardPrivateKeyRecord* key) {
    // Finds the answer on the card: OK means the key deciphers with OAEP,
    // ERR_OPERATION_NOT_ALLOWED means it does not, and other codes mean that the question could
    // not be settled.
    if (!key) {
        GetCoreLog()->Error("NULL key, invalid parameter");
        return ERR_INVALID_PARAMETER;
    }
    if (!card.IsOpened()) {
        GetCoreLog()->Error("Card is not opened");
        return ERR_CARD_NOT_OPEN;
    }
    // Same use of getKeyPath as in SelectKey, but here the last id is replaced and all `count` ids
    // are selected, which leads to a neighbour of the key file in the same DF.
    unsigned int path[5] = {};
    unsigned int count = 5;
    int result = card.getKeyPath(key, path, &count);
    if (result != OK) {
        GetCoreLog()->Info("getKeyPath failed with error %d", result);
        return result;
    }
    // EF 0013 beside the key: its record 2 describes the key's security
    // environments.
    path[count - 1] = 0x0013;
    result = card.selectFile(path, count, Card::SelectPath);
    if (result != OK) {
        GetCoreLog()->Info("error while selecting EF_KEYD: %d", result);
        return result;
    }
    // `length` is the capacity on entry and the record's size on return, so the search below sees
    // the bytes read and not the rest of the array.
    unsigned char record[256];
    unsigned int length = sizeof record;
    const int read = card.GetWsc()->ReadRecord(2, 0, record, length);
    result = Checked(card, read, "ReadRecord");
    if (result != OK)
        return result;
    try {
        // The path goes from 7B through the B8 templates to tag 89. B8 is the confidentiality
        // template of ISO/IEC 7816-4, so algorithms listed for signing or authentication are not
        // taken for a decipher algorithm.
        const std::vector<TLVPathComp> search{
            {0x7B, TLVPathComp::First}, {0xB8, TLVPathComp::Every}, {0x89, TLVPathComp::Single}};
        for (const auto& algorithm : FindTLVObject(search, qelstd::QELArray<unsigned char>(record, length), 0)) {
            const std::vector<unsigned char>& bytes = algorithm.GetVector();
            // Looks for 89 02 11 32, the algorithm DecryptSteps sends for OAEP. A key that lists
            // just 11 31 falls through to the refusal at the end.
            if (bytes.size() == 2 && bytes[0] == 0x11 && bytes[1] == 0x32) {
                GetCoreLog()->Info("Key supports OAEP");
                return OK;
            }
        }
    } catch (const std::runtime_error& error) {
        // A record that cannot be parsed is reported as bad card data and not as a key without
        // OAEP, so callers can tell the two apart.
        GetCoreLog()->Error("Error parsing TLV: %s", error.what());
        return ERR_CARD_DATA_INVALID;
    }
    GetCoreLog()->Info("Key doesn't support OAEP");
    return ERR_OPERATION_NOT_ALLOWED;
}

// Answers from the record's flags without a command, so the card need not be open. The refusals
// are the same two that DecryptSteps makes for 3.7.
int SupportsOaep37(CardPrivateKeyRecord* key) {
    if (!key) {
        GetCoreLog()->Error("privateKeyRecord = NULL");
        return ERR_INVALID_PARAMETER;
    }
    if (IsEsignKey(*key) || IsSignatureOnly(*key)) {
        GetCoreLog()->Info("Key doesn't support OAEP");
        return ERR_OPERATION_NOT_ALLOWED;
    }
    GetCoreLog()->Info("Key supports OAEP");
    return OK;
}

// ---- entry and exit lines

int SignExit(const char* cls, const char* op, int result, const unsigned int* sigLen) {
    // Runs for refused calls too, so sigLen may be null and is then logged as 0. Otherwise the
    // value is the one left by the operation, which after a too small buffer is the length needed.
    GetCoreLog()->Info("%s::%s() => %d, *signatureLength=%d", cls, op, result, sigLen ? static_cast<int>(*sigLen) : 0);
    return result;
}

// Logged before the parameters are checked, so the pointers may be null. Just the addresses are
// written, not what they point to.
void SignHashEntry(const char* cls, const void* key, const void* hash, const void* sig, const void* sigLen,
                   int scheme) {
    GetCoreLog()->Info("%s::Sign(0x%X, 0x%X, 0x%X, 0x%X, %d)", cls, Ptr(key), Ptr(hash), Ptr(sig), Ptr(sigLen), scheme);
}

// Of the data to be signed the log gets the address and length; `op` separates Sign from SignRSA.
void SignRawEntry(const char* cls, const char* op, const void* key, const void* data, unsigned int len, const void* sig,
                  const void* sigLen, int scheme) {
    GetCoreLog()->Info("%s::%s(0x%X, 0x%X, %lu, 0x%X, 0x%X, %d)", cls, op, Ptr(key), Ptr(data),
                       static_cast<unsigned long>(len), Ptr(sig), Ptr(sigLen), scheme);
}

// Neither the cryptogram nor the plaintext reaches the log, just the addresses and the input
// length.
void DecryptEntry(const char* cls, const void* key, const void* in, unsigned int inLen, const void* out,
                  const void* outLen, int scheme) {
    GetCoreLog()->Info("%s::Decrypt(0x%X, 0x%X, %d, 0x%X, 0x%X, %d)", cls, Ptr(key), Ptr(in), static_cast<int>(inLen),
                       Ptr(out), Ptr(outLen), scheme);
}

}  // namespace

// ---- Starcos 3.0

int Starcos30Card::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                        SignatureScheme scheme) {
    SignHashEntry("Starcos30Card", key, hash, sig, sigLen, scheme);
    // SignHashSteps is an argument and so finishes before SignExit starts; since sigLen is passed
    // as a pointer, the exit line shows the length after the operation.
    return SignExit("Starcos30Card", "Sign", SignHashSteps(*this, key, hash, sig, sigLen, scheme), sigLen);
}

int Starcos30Card::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                        unsigned int* sigLen, SignatureScheme scheme) {
    SignRawEntry("Starcos30Card", "Sign", key, data, len, sig, sigLen, scheme);
    // The raw form logs the same operation name as the Hash form; the entry lines differ by the
    // data length.
    return SignExit("Starcos30Card", "Sign", SignRawSteps(*this, key, data, len, sig, sigLen, scheme), sigLen);
}

int Starcos30Card::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                           unsigned int* outLen, EncryptionScheme scheme) {
    DecryptEntry("Starcos30Card", key, in, inLen, out, outLen, scheme);
    return LogExit("Starcos30Card", "Decrypt", DecryptSteps(*this, key, in, inLen, out, outLen, scheme));
}

// Answered without looking at the key or the card: DecryptSteps accepts PKCS#1 alone for this
// class.
int Starcos30Card::KeySupportsOAEPDecryption(CardPrivateKeyRecord*) {
    return ERR_OPERATION_NOT_ALLOWED;
}

// ---- Starcos 3.5

int Starcos35Card::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                        SignatureScheme scheme) {
    SignHashEntry("Starcos35Card", key, hash, sig, sigLen, scheme);
    // Shares SignHashPlain with 3.0, but there takes the 3.5 branches, with a hash template and
    // the range from SHA-1 to SHA-512.
    return SignExit("Starcos35Card", "Sign", SignHashSteps(*this, key, hash, sig, sigLen, scheme), sigLen);
}

int Starcos35Card::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                        unsigned int* sigLen, SignatureScheme scheme) {
    SignRawEntry("Starcos35Card", "Sign", key, data, len, sig, sigLen, scheme);
    return SignExit("Starcos35Card", "Sign", SignRawSteps(*this, key, data, len, sig, sigLen, scheme), sigLen);
}

int Starcos35Card::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                           unsigned int* outLen, EncryptionScheme scheme) {
    DecryptEntry("Starcos35Card", key, in, inLen, out, outLen, scheme);
    return LogExit("Starcos35Card", "Decrypt", DecryptSteps(*this, key, in, inLen, out, outLen, scheme));
}

// The same fixed refusal as on 3.0, for the same reason: OAEP does not pass the scheme test in
// DecryptSteps.
int Starcos35Card::KeySupportsOAEPDecryption(CardPrivateKeyRecord*) {
    return ERR_OPERATION_NOT_ALLOWED;
}

// ---- Starcos 3.5 eSign

int Starcos35eSignCard::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                             SignatureScheme scheme) {
    SignHashEntry("Starcos35eSignCard", key, hash, sig, sigLen, scheme);
    return SignExit("Starcos35eSignCard", "Sign", SignHashSteps(*this, key, hash, sig, sigLen, scheme), sigLen);
}

int Starcos35eSignCard::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                             unsigned int* sigLen, SignatureScheme scheme) {
    SignRawEntry("Starcos35eSignCard", "Sign", key, data, len, sig, sigLen, scheme);
    // Splits by key inside SignRawSteps: an eSign key needs a DigestInfo as input, another key
    // signs the bytes as given with PKCS#1.
    return SignExit("Starcos35eSignCard", "Sign", SignRawSteps(*this, key, data, len, sig, sigLen, scheme), sigLen);
}

int Starcos35eSignCard::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                                unsigned int* outLen, EncryptionScheme scheme) {
    DecryptEntry("Starcos35eSignCard", key, in, inLen, out, outLen, scheme);
    return LogExit("Starcos35eSignCard", "Decrypt", DecryptSteps(*this, key, in, inLen, out, outLen, scheme));
}

// The one class that reads the answer from the card; the key's DF is selected and a record read,
// so the card has to be open and its current file changes.
int Starcos35eSignCard::KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) {
    return SupportsOaep35eSign(*this, key);
}

// ---- Starcos 3.7

int Starcos37Card::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                        SignatureScheme scheme) {
    GetCoreLog()->Info("Starcos37Card::Sign(%p, %p, %p, %p, %d)", static_cast<void*>(key), static_cast<void*>(hash),
                       static_cast<void*>(sig), static_cast<void*>(sigLen), static_cast<int>(scheme));
    return SignExit("Starcos37Card", "Sign", SignHashSteps(*this, key, hash, sig, sigLen, scheme), sigLen);
}

int Starcos37Card::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                        unsigned int* sigLen, SignatureScheme scheme) {
    // The key is needed to choose the function, so null is caught here; this return writes no log
    // line. The remaining checks are left to SignRSA and SignECC.
    if (!key)
        return ERR_INVALID_PARAMETER;
    // The scheme is not passed on for an ECC key, so a caller's value is ignored there; for an RSA
    // key anything but PKCS#1 is refused in SignRsa37.
    return key->IsEcc() ? SignECC(key, data, len, sig, sigLen) : SignRSA(key, data, len, sig, sigLen, scheme);
}

int Starcos37Card::SignRSA(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                           unsigned int* sigLen, SignatureScheme scheme) {
    SignRawEntry("Starcos37Card", "SignRSA", key, data, len, sig, sigLen, scheme);
    // Also callable directly, without going through Sign; SignRsa37 therefore checks the key for
    // null and for its type again.
    return SignExit("Starcos37Card", "SignRSA", SignRsa37(*this, key, data, len, sig, sigLen, scheme), sigLen);
}

int Starcos37Card::SignECC(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                           unsigned int* sigLen) {
    GetCoreLog()->Info("Starcos37Card::SignECC(0x%X, 0x%X, %lu, 0x%X, 0x%X)", Ptr(key), Ptr(data),
                       static_cast<unsigned long>(len), Ptr(sig), Ptr(sigLen));
    // As with SignRSA, a direct call is covered: SignEcc37 turns a null or RSA key into 101.
    return SignExit("Starcos37Card", "SignECC", SignEcc37(*this, key, data, len, sig, sigLen), sigLen);
}

int Starcos37Card::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                           unsigned int* outLen, EncryptionScheme scheme) {
    DecryptEntry("Starcos37Card", key, in, inLen, out, outLen, scheme);
    // For an ECC key this is the ECDH operation: `in` carries the input of the key agreement, and
    // the card's answer is delivered through `out` like a plaintext.
    return LogExit("Starcos37Card", "Decrypt", DecryptSteps(*this, key, in, inLen, out, outLen, scheme));
}

int Starcos37Card::KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) {
    return SupportsOaep37(key);
}

}  // namespace Cardloft::Core
