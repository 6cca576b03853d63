// The key's own legacy RSA / EC_KEY carries the pointer back to it (ex-data
// of the deprecated key structures, which alone take a custom method).
#include "Tolvane/IPrivateKey.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "internal/CardService.h"
#include "internal/SigningBridge.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// The value that SetKeySpec folds into Sign.
constexpr int kUnnamedSignBit = 0x04;
// Only these five low bits can make two specs overlap in IsKeySpecMatche; higher bits count only
// when both values are equal.
constexpr int kAllSpecBits = 0x1F;
// OpenSSL's RSA_PKCS1_PSS_PADDING, as hosts pass it.
constexpr int kPssPadding = 6;

// Being noreturn lets a method with a return type, such as ExportRequest, consist of this call
// alone.
[[noreturn]] void NotSupported() {
    TolvaneException::Throw(210, L"This function is not supported by this provider.", 0);
}

// The PEM boundary label of the private key's algorithm (RFC 7468 section
// 2 lists the labels; PKCS#1 and SEC 1 keys keep their own).
const char* PemLabel(IPrivateKey::KeyGenerateAlgorithms algorithm) {
    switch (algorithm) {
    case IPrivateKey::RSA:
        return "RSA PRIVATE KEY";
    case IPrivateKey::ECC:
        return "EC PRIVATE KEY";
    // GetPrivateKeyPEM takes the null as "no PEM form" and returns an empty string before it asks
    // for the private key.
    default:
        return nullptr;
    }
}

// The DER of a private key into a wiped buffer (i2d writes straight into it).
template <class Key, class Encoder>
QELCrypt2Lib::CryptArray EncodePrivate(const Key* key, Encoder encode) {
    QELCrypt2Lib::CryptArray der;
    // The first call, with a null output, only measures. A null key counts as length 0 and gives
    // the empty array that GetPrivateKey turns into error 101.
    const int length = key ? encode(key, nullptr) : 0;
    if (length <= 0)
        return der;
    der.resize(static_cast<size_t>(length));
    // The encoder moves this pointer past the bytes it writes, so it gets a copy and der keeps its
    // own start.
    unsigned char* out = der.data();
    if (encode(key, &out) != length)
        der.Cleanse();
    return der;
}

}  // namespace

// The algorithm stays Unknown until it is set elsewhere; until then IsRSA and IsECC are both
// false, unless GetAlg is overridden.
IPrivateKey::IPrivateKey() : m_keySpec(0), m_providerType(0), m_algorithm(Unknown), m_certState(-1) {}

IPrivateKey::~IPrivateKey() = default;

// The name is split from m_fullContainerName on each call, so it follows a change of that field;
// the reader part is dropped.
QELBasicString<wchar_t> IPrivateKey::GetName() {
    QELBasicString<wchar_t> reader, container;
    Utils::SplitFullContainerName(m_fullContainerName, reader, container);
    return container;
}

QELBasicString<wchar_t> IPrivateKey::GetKeyID() {
    return GetName();
}

KeyFlags IPrivateKey::GetKeySpec() {
    return static_cast<KeyFlags>(m_keySpec);
}

KeyFlags IPrivateKey::GetKeySpecExtended() {
    return GetKeySpec();
}

// Bit 0x04 is never stored: it is cleared and Sign is set in its place, so IsSignatureKey needs to
// test Sign alone. The other bits are kept as given.
void IPrivateKey::SetKeySpec(KeyFlags flags) {
    int value = flags;
    if (value & kUnnamedSignBit)
        value = (value & ~kUnnamedSignBit) | Sign;
    m_keySpec = value;
}

bool IPrivateKey::IsSignatureKey() {
    return (GetKeySpec() & Sign) != 0;
}

bool IPrivateKey::IsEncryptionKey() {
    return (GetKeySpec() & SignDecrypt) != 0;
}

IPrivateKey::KeyGenerateAlgorithms IPrivateKey::GetAlg() {
    return static_cast<KeyGenerateAlgorithms>(m_algorithm);
}

// Attaches this key to the certificate, picks the hash, asks the user and then signs. The
// certificate still has the key attached on return, and also after an exception from the later
// steps, so this object must outlive any further use of that key.
QELArray<unsigned char> IPrivateKey::CmsSign(QELCrypt2Lib::X509Certificate& certificate,
                                             const QELArray<unsigned char>& data, int padding) {
    {
        const std::unique_ptr<QELCrypt2Lib::CryptKey> key = GetCryptKey();
        certificate.SetPrivateKey(key.get());
    }
    // The hash follows the algorithm with which the certificate itself was signed. The RSA-PSS
    // identifier names no hash, so for it the hash is read from the certificate's parameters. An
    // unknown algorithm ends in 0 and error 210 before the user sees a dialog.
    int nid = OBJ_txt2nid(certificate.GetSignatureAlgorithmOID().c_str());
    if (nid == NID_rsassaPss)
        nid = OBJ_txt2nid(GetRSA_PSS_HashAlg(certificate.GetX509()).c_str());
    const int hashNid = SigAlgNID2HashAlgNID(nid);
    if (hashNid == 0)
        TolvaneException::Throw(210, L"Unsupported sign algorithm", 0);
    const QELCrypt2Lib::CryptHash::cptHashAlgorithm hash = OBJ_nid2cptHashAlgorithm(hashNid);

    // The question comes after the checks that need no user and before the signing call. A refusal
    // raises 224, the number that GetPrivateKey also treats as a cancellation.
    if (!SignConfirmDialog())
        TolvaneException::ThrowAndLog(224, L"User canceled sign operation.", 0);

    // The signer shares the parsed certificate (with the attached key): a
    // deep copy would decode it once more for nothing, and under OpenSSL 3.0
    // each decode of a certificate builds a public-key decoder. Nothing
    // changes the certificate while the signature is made.
    QELCrypt2Lib::SignerCms signer;
    signer.m_certificate = QELCrypt2Lib::X509Certificate(certificate, false);
    signer.m_eHashAlgorithm = hash;
    signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
    // Both conditions are needed: padding 6 with an EC key leaves the flag false, and so does an
    // RSA key with -1, which JsonApi::CreateSign passes when the input has no "Padding".
    signer.m_bRsaPss = GetAlg() == RSA && padding == kPssPadding;
    try {
        // The call stays inside the try so that the handler sees its exceptions. The handler
        // returns no value, so RethrowNamingCardService has to leave by throwing.
        return TolvanePrivat::SignCms(signer, data);
    } catch (...) {
        // A card that went away with the smart-card service says so.
        TolvanePrivat::RethrowNamingCardService();
    }
}

// Exports the key as PKCS#1 or SEC 1 DER in a wiped buffer. The result is never empty: a missing
// key, another key type or a failed encoding raises 101.
QELCrypt2Lib::CryptArray IPrivateKey::GetPrivateKey() {
    qelssl::Owner<EVP_PKEY> key;
    try {
        key.reset(GetPrivateEVP_PKEY());
    } catch (const TolvaneException& e) {
        // A cancellation by the user is only noted in the log; it reaches the caller like every
        // other exception.
        if (e.GetErrorNumber() == 224)
            Log::Info() << e.GetErrorMessage();
        throw;
    }
    QELCrypt2Lib::CryptArray der;
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA)
        der = EncodePrivate(EVP_PKEY_get0_RSA(key.get()),
                            [](const ::RSA* k, unsigned char** out) { return i2d_RSAPrivateKey(k, out); });
    else if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC)
        der = EncodePrivate(EVP_PKEY_get0_EC_KEY(key.get()),
                            [](const EC_KEY* k, unsigned char** out) { return i2d_ECPrivateKey(k, out); });
    // The OpenSSL copy of the private key is released here, before the result is checked, so it
    // does not live on into the throw or the return.
    key.reset();
    if (der.empty())
        TolvaneException::Throw(101, L"Error while getting key from openssl EVP_PKEY!", 0);
    return der;
}

// The text ends with the END line and has no line feed after it; a caller that joins several PEM
// blocks has to add one.
QELBasicString<char> IPrivateKey::GetPrivateKeyPEM() {
    const char* label = PemLabel(GetAlg());
    if (!label)
        return QELBasicString<char>();
    const QELCrypt2Lib::CryptArray der = GetPrivateKey();
    // Base64 (RFC 4648) in lines of 76 characters, 57 bytes each, written
    // straight into the result, whose room is reserved first so that no
    // copy of the key is left behind in a released buffer.
    constexpr size_t kBytesPerLine = 57;
    const std::string begin = std::string("-----BEGIN ") + label + "-----\n";
    const std::string end = std::string("\n-----END ") + label + "-----";
    // Rounds up to whole lines. For 1190 bytes, (1190 + 56) / 57 gives 21 lines: 20 full ones and
    // a last one of 50 bytes, which encodes to 68 characters. Reserving 77 per line covers 76
    // characters and a line feed, so the appends never outgrow the room.
    const size_t lines = (der.size() + kBytesPerLine - 1) / kBytesPerLine;
    QELBasicString<char> pem;
    pem.reserve(begin.size() + lines * 77 + end.size());
    pem += begin.c_str();
    unsigned char line[80];
    for (size_t offset = 0; offset < der.size(); offset += kBytesPerLine) {
        const size_t count = std::min(kBytesPerLine, der.size() - offset);
        // 57 is a multiple of 3, so only the last line can carry "=" padding. A full line takes 76
        // characters and the closing NUL that EVP_EncodeBlock adds, 77 of the 80 bytes; the NUL is
        // not counted in the result.
        const int written = EVP_EncodeBlock(line, der.data() + offset, static_cast<int>(count));
        if (offset != 0)
            pem += '\n';
        pem.append(reinterpret_cast<const char*>(line), static_cast<size_t>(written));
    }
    // The buffer still holds key text in Base64, which an ordinary return would leave on the
    // stack.
    OPENSSL_cleanse(line, sizeof line);
    pem += end.c_str();
    return pem;
}

QELArray<unsigned char> IPrivateKey::GetPublicKeyHash() {
    // GetPublicEVP_PKEY hands over ownership; the owner releases the key on return and also when
    // the hash call throws.
    const qelssl::Owner<EVP_PKEY> key(GetPublicEVP_PKEY());
    return GetPublicKeyHashFromEVP_KEY(key.get());
}

// Builds a key object from the public half and routes its private operation to this object: the
// callback is called with the OpenSSL key and finds this key again through the ex-data pointer.
// That pointer is not owning, so this object must live as long as the returned key, or a
// certificate it was attached to, can still sign.
std::unique_ptr<QELCrypt2Lib::CryptKey> IPrivateKey::GetCryptKey() {
    std::unique_ptr<QELCrypt2Lib::CryptKey> key;
    {
        const qelssl::Owner<EVP_PKEY> publicKey(GetPublicEVP_PKEY());
        key.reset(QELCrypt2Lib::CryptKey::CreateKey(publicKey.get()));
    }
    const int type = key ? key->GetKeyType() : 0;
    // The range tests rely on the RSA and the EC key types each being numbered in one unbroken
    // run. A failed CreateKey gives type 0, which must lie outside both runs to end in error 102.
    if (type >= QELCrypt2Lib::CryptKey::cptKeyTypeRSAPublic && type <= QELCrypt2Lib::CryptKey::cptKeyTypeRSAKeyPair) {
        auto& rsa = static_cast<QELCrypt2Lib::CryptKeyRSA&>(*key);
        rsa.SetPrivateEncryptCallback(TolvanePrivat::RSAPrivateEncryptCallback);
        RSA_set_ex_data(rsa.GetRSA(), TolvanePrivat::KeyExDataIndexRSA(), this);
    } else if (type >= QELCrypt2Lib::CryptKey::cptKeyTypeECPublic &&
               type <= QELCrypt2Lib::CryptKey::cptKeyTypeECKeyPair) {
        auto& ec = static_cast<QELCrypt2Lib::CryptKeyEC&>(*key);
        ec.SetECDSASignCallback(TolvanePrivat::ECDSASignCallback);
        EC_KEY_set_ex_data(ec.GetKeyEC(), TolvanePrivat::KeyExDataIndexEC(), this);
    } else {
        TolvaneException::Throw(102, L"Unknown key supplied.", 0);
    }
    return key;
}

namespace {

// The card-information record (CKA_CARD_INFO): format 0x2A01 is exactly
// 58 bytes (format, card number 16, encrypted data 40); formats 0x2A02 and
// 0x2A03 are 44 bytes or more (format, card name 24, card application 1,
// card number 16, cryptogram the rest).
constexpr size_t kInfoLength = 58;
// One more than kQscdHeader, so the cryptogram has at least one byte.
constexpr size_t kQscdMinimum = 44;
constexpr size_t kNumberLength = 16;
constexpr size_t kNameLength = 24;
// 2 format bytes + 24 name + 1 application + 16 number = 43, the offset at which the cryptogram
// starts.
constexpr size_t kQscdHeader = 43;

[[noreturn]] void WrongVersion() {
    TolvaneException::ThrowAndLog(212, L"GetAttributeSmartCardInfo::Wrong card version!", 0);
}

// DER of the value by the i2d convention (measure, then write).
template <class Value, class Encoder>
QELArray<unsigned char> Encode(const Value* value, Encoder encode, const wchar_t* failure) {
    // Unlike EncodePrivate, which leaves the error to its caller, this throws 212 when measuring
    // fails or when the second pass writes another length than the first announced.
    const int length = encode(value, nullptr);
    if (length < 1)
        TolvaneException::ThrowAndLog(212, failure, 0);
    QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* out = der.GetData();
    if (encode(value, &out) != length)
        TolvaneException::ThrowAndLog(212, failure, 0);
    return der;
}

}  // namespace

// Turns a raw card record into an attribute: oid receives its identifier and value the DER. The
// length is tested before the bytes are read, so an empty or short record raises 212 without being
// touched.
void IPrivateKey::GetAttributeSmartCardInfo(const QELArray<unsigned char>& record, QELBasicString<char>& oid,
                                            QELArray<unsigned char>& value) {
    const unsigned char* bytes = record.GetData();
    const size_t length = record.GetSize();
    if (length == kInfoLength) {
        if (bytes[0] != 0x2A || bytes[1] != 0x01)
            WrongVersion();
        oid = "1.3.6.1.4.1.97531.4.1";
        // The number lies at offsets 2 to 17 and the encrypted data at 18 to 57, which uses up all
        // 58 bytes.
        const qelssl::Owner<QEL_SMART_CARD_INFO> info(
            QEL_Attr_QelSmartCardInfo_Create(bytes + 2, kNumberLength, bytes + 2 + kNumberLength, 40));
        if (!info)
            TolvaneException::ThrowAndLog(212, L"QEL_Attr_QelSmartCardInfo_Create can not create QEL_SMART_CARD_INFO!",
                                          0);
        value = Encode(
            info.get(),
            [](const QEL_SMART_CARD_INFO* v, unsigned char** out) { return i2d_QEL_SMART_CARD_INFO(v, out); },
            L"i2d_QEL_SMART_CARD_INFO failed!");
    } else {
        if (length < kQscdMinimum || bytes[0] != 0x2A || (bytes[1] != 0x02 && bytes[1] != 0x03))
            WrongVersion();
        oid = bytes[1] == 0x02 ? "1.3.6.1.4.1.97531.4.8" : "1.3.6.1.4.1.97531.4.10";
        const char* nameField = reinterpret_cast<const char*>(bytes + 2);
        // The name ends at the first NUL or after 24 bytes, so a field filled completely, without
        // a terminator, does not run on into the application byte.
        const std::string name(nameField, std::find(nameField, nameField + kNameLength, '\0'));
        // The two format bytes are joined to one number, 0x2A and 0x02 to 0x2A02. The application
        // byte is at offset 26 and the number at 27 to 42; a record of 100 bytes leaves 57 for the
        // cryptogram.
        const qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> info(QEL_Attr_QelSmartCardInfoQscd_CreateEx(
            (bytes[0] << 8) | bytes[1], name.c_str(), bytes[2 + kNameLength], bytes + 3 + kNameLength, kNumberLength,
            bytes + kQscdHeader, length - kQscdHeader));
        if (!info)
            TolvaneException::ThrowAndLog(
                212, L"QEL_Attr_QelSmartCardInfoQscd_CreateEx can not create QEL_SMART_CARD_INFO_QSCD!", 0);
        value = Encode(
            info.get(),
            [](const QEL_SMART_CARD_INFO_QSCD* v, unsigned char** out) { return i2d_QEL_SMART_CARD_INFO_QSCD(v, out); },
            L"i2d_QEL_SMART_CARD_INFO_QSCD failed!");
    }
    Log::Debug() << L"Key proof have size: " << value.GetSize();
}

// Leaves both arguments as the caller passed them, so empty ones stay empty.
void IPrivateKey::GetAttribute_eOPCardKOVData(QELBasicString<char>&, QELArray<unsigned char>&) {}

bool IPrivateKey::HasCert() {
    try {
        // A TolvaneException during the lookup counts as "no certificate"; exceptions of other
        // types pass through.
        return !GetCorrespondingCert().empty();
    } catch (const TolvaneException&) {
        return false;
    }
}

// Imports the certificate and, on error 229 alone, lets the deletion hook remove objects and tries
// once more. Other errors go straight to the caller.
void IPrivateKey::ImportCertificate(const QELArray<unsigned char>& der) {
    try {
        ImportCertificateImpl(der);
        return;
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() != 229)
            throw;
        GlobalOpts& options = Singleton<GlobalOpts>::GetInstance();
        const AutomaticDeletionRequest request{options.m_profile,
                                               GetProviderName(),
                                               m_readerName,
                                               AutomaticDeletionRequest::BeforeImport,
                                               options.m_translations.GetLanguageCode(QELBasicString<char>()),
                                               nullptr,
                                               false};
        const int deleted = RunAutomaticDeletion(request);
        Log::Debug() << L"Deleted " << deleted << L" objects from card";
        // Without a hook the result is -1, and 0 means nothing was removed; in both cases a retry
        // would meet the same card, so the first exception goes on to the caller.
        if (deleted <= 0)
            throw;
    }
    Log::Debug() << L"Calling certificate import again.";
    // This call stands outside the try, so a second 229 is not caught and cannot start another
    // deletion.
    ImportCertificateImpl(der);
}

QELBasicString<char> IPrivateKey::ExportRequest() {
    NotSupported();
}

void IPrivateKey::DeleteRequest() {
    NotSupported();
}

QELBasicString<wchar_t> IPrivateKey::GetProviderName() const {
    return m_providerName;
}

int16_t IPrivateKey::GetProviderType() const {
    return m_providerType;
}

void IPrivateKey::SetAsDefaultContainer() {
    NotSupported();
}

// False tells the caller that no blob was written; the argument is unchanged.
bool IPrivateKey::GetPublicKeyBlobStruc(QELArray<unsigned char>&) {
    return false;
}

// Either name will do, but the key spec must match as well. In this class GetKeyID returns
// GetName, so the second comparison matters only where the two differ.
bool IPrivateKey::Equals(const QELBasicString<wchar_t>& name, KeyFlags flags) {
    if (name != GetName() && name != GetKeyID())
        return false;
    return IsKeySpecMatche(flags);
}

bool IPrivateKey::IsKeySpecMatche(KeyFlags flags) {
    return IsKeySpecMatche(flags, GetKeySpec()) || IsKeySpecMatche(flags, GetKeySpecExtended());
}

// One shared bit within 0x1F is enough: 0x03 matches 0x01. 0x20 and 0x60 share only a bit outside
// the mask and do not match, while 0x20 matches 0x20 by equality. Equality also lets 0 match 0,
// which has no bit to share.
bool IPrivateKey::IsKeySpecMatche(KeyFlags a, KeyFlags b) {
    return (a & b & kAllSpecBits) != 0 || a == b;
}

bool IPrivateKey::IsRSA() {
    return GetAlg() == RSA;
}

bool IPrivateKey::IsECC() {
    return GetAlg() == ECC;
}

}  // namespace TolvaneLib
