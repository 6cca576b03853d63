// Wrapping commands into and unwrapping responses from the secure-messaging
// data objects of ISO/IEC 7816-4 section 10.
#include "QELCardloftCore/SecureMessaging.h"

#include <openssl/crypto.h>

#include <string>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Log.h"
#include "iso7816/TlvEncoding.h"

namespace Cardloft::Core {

namespace {

using Bytes = qelstd::QELArray<unsigned char>;

// The tag number decides what the response checksum covers: odd numbers go in, even ones stay out.
// Of the tags below, 0x8E (number 14), the checksum itself, is the even one.
constexpr unsigned char kTagPlain = 0x81;
constexpr unsigned char kTagPlainBer = 0xB3;
constexpr unsigned char kTagCryptogram = 0x85;
constexpr unsigned char kTagPaddedCryptogram = 0x87;
constexpr unsigned char kTagLe = 0x97;
constexpr unsigned char kTagStatus = 0x99;
constexpr unsigned char kTagChecksum = 0x8E;
constexpr unsigned char kPaddingIndicator = 0x01;
constexpr unsigned char kPaddingStart = 0x80;
// Or-ed into the class byte, so 0x00 becomes 0x0C and 0x80 becomes 0x8C.
constexpr unsigned char kSecureMessagingCla = 0x0C;
// Reserved room for one padding block (the cipher's block is at most 16
// bytes for the ciphers the provider serves).
constexpr size_t kBlockRoom = 16;
constexpr unsigned long kShortLcLimit = 255;
constexpr unsigned long kExtendedLcLimit = 65535;

const char kInsufficientObjects[] =
    "Insufficient number of data objects in secured response APDU. Secured Response must contain at least two "
    "data objects - one for response data or processing status and one for cryptographic checksum.";
const char kUnsupportedObjects[] =
    "Unsupported number of data objects in Response APDU. Only responses with 2 or 3 data objects are supported.";
const char kStatusDiffers[] =
    "Processing Status encapsulated in SM data object is different from response's status word.";
const char kChecksumWrong[] = "Cryptographic checksum contained in Secured Response APDU is incorrect.";
const char kNoPadding[] = "Data does not contain mandatory ISO padding.";

// Widens byte by byte, which is right for ASCII only. The texts built in this source are ASCII.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

[[noreturn]] void Fail(int number, const std::string& text) {
    CardloftCoreException::Throw(number, Wide(text).c_str());
}

// "0x" and every tag byte in lower-case hex without leading zeros.
std::string TagText(const TLVTag& tag) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (unsigned char byte : tag.GetValue()) {
        if (byte >= 0x10)
            text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// A structure failure of CheckResponseDataObjects: logged with its text.
[[noreturn]] void StructureFailure(const std::string& text) {
    GetCoreLog()->Error("SecureMessagingProvider::CheckResponseDataObjects() : %s", text.c_str());
    Fail(CardloftCoreException::SecureMessaging, text);
}

// The tags that may carry response data. ExtractResponseData() needs a branch for each tag
// accepted here.
bool IsDataObject(const TLVTag& tag) {
    return tag == kTagCryptogram || tag == kTagPaddedCryptogram || tag == kTagPlainBer || tag == kTagPlain;
}

void Append(Bytes& to, const Bytes& bytes) {
    to.GetVector().insert(to.end(), bytes.begin(), bytes.end());
}

void Append(Bytes& to, const unsigned char* bytes, size_t count) {
    to.GetVector().insert(to.end(), bytes, bytes + count);
}

// Encodes one object with a single-byte tag: three value bytes under 0x81 become 81 03 followed by
// the value.
Bytes Object(unsigned char tag, const unsigned char* value, size_t length) {
    Bytes object;
    object.Reserve(CardloftCorePrivat::EncodedSize(1, length));
    CardloftCorePrivat::AppendEncoded(object, tag, value, length);
    return object;
}

void Wipe(std::vector<unsigned char>& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(Bytes& bytes) {
    Wipe(bytes.GetVector());
}

// ISO/IEC 7816-4 padding removal: the last non-zero byte must be 80.
Bytes StripISOPadding(Bytes data) {
    // For 11 22 80 00 00, `end` falls from 5 to 3, the byte before it is 80, and 11 22 remains.
    // The loop stops at 1, so data of zeros only still leaves a byte to test and fails; empty data
    // fails on end == 0.
    size_t end = data.GetSize();
    while (end > 1 && data.GetVector()[end - 1] == 0)
        --end;
    if (end == 0 || data.GetVector()[end - 1] != kPaddingStart) {
        // The data has just been decrypted and must not stay in memory when the exception leaves.
        Wipe(data);
        GetCoreLog()->Error("SecureMessagingProvider::StripISOPadding() : %s", kNoPadding);
        Fail(CardloftCoreException::InvalidFormat, kNoPadding);
    }
    // resize() only lowers the size and leaves the old bytes in the buffer, so the tail is cleared
    // first.
    OPENSSL_cleanse(data.GetData() + end - 1, data.GetSize() - (end - 1));
    data.GetVector().resize(end - 1);
    return data;
}

}  // namespace

// Takes ownership of both objects, and neither may be null. `ssc` is the value before the first
// command: the counter is raised ahead of each use, so the first command is protected with ssc +
// 1.
SecureMessagingProvider::SecureMessagingProvider(std::unique_ptr<Cipher> cipher, std::unique_ptr<MAC> mac,
                                                 qelstd::QELArray<unsigned char> ssc)
    : m_ssc(std::move(ssc)), m_cipher(std::move(cipher)), m_mac(std::move(mac)) {
    if (!m_cipher)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"Encryption Key is not set");
    if (!m_mac)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"MAC key is not set");
    // Pad() adds the ISO padding itself. With the cipher's own padding left on, each cryptogram
    // would gain a further block, and decryption would look for the wrong kind of padding.
    m_cipher->m_padding = 1;
    const size_t block = static_cast<size_t>(m_cipher->GetBlockSize());
    // Zeros go in front because the counter is big-endian, which keeps its value: an 8-byte
    // counter with a 16-byte block gets eight leading zeros. IncrementSSC() relies on at least one
    // full block being there.
    if (m_ssc.GetSize() < block)
        m_ssc.GetVector().insert(m_ssc.begin(), block - m_ssc.GetSize(), 0);
}

SecureMessagingProvider::~SecureMessagingProvider() {
    Wipe(m_ssc);
}

// Adds one to a big-endian number, starting at the last byte of the block and moving left only
// while a byte wraps to zero: 00 FF becomes 01 00. A counter of all FF wraps to zero without an
// error.
void SecureMessagingProvider::IncrementSSC() {
    auto& counter = m_ssc.GetVector();
    for (size_t i = static_cast<size_t>(m_cipher->GetBlockSize()); i-- > 0;) {
        if (++counter[i] != 0)
            return;
    }
}

// Appends 80 and then zeros up to the next block boundary, so at least one byte is added. With
// 16-byte blocks, 3 bytes grow to 16 and 16 grow to 32. The outer modulo adds nothing when the 80
// itself completes a block.
void SecureMessagingProvider::Pad(qelstd::QELArray<unsigned char>& data) const {
    const size_t block = static_cast<size_t>(m_cipher->GetBlockSize());
    auto& bytes = data.GetVector();
    bytes.push_back(kPaddingStart);
    bytes.resize(bytes.size() + (block - bytes.size() % block) % block, 0);
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::ProtectCommand(const unsigned char* apdu, unsigned long len,
                                                                        Mode mode) {
    // The counter moves before the command is parsed and is not taken back if building it throws.
    IncrementSSC();
    CommandAPDU command(apdu, len);
    // The plain copy may carry a PIN.
    struct WipeOnExit {
        CommandAPDU& command;
        ~WipeOnExit() { Wipe(command.m_data); }
    } wipe{command};
    return BuildSecuredCommand(command, mode);
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::BuildFormattedEncryptedData(const CommandAPDU& command,
                                                                                     Mode mode) const {
    // An odd instruction byte marks data that is itself BER-TLV coded. It selects 0xB3 instead of
    // 0x81 for plain data and 0x85 instead of 0x87 for encrypted data.
    const bool oddIns = (command.m_header[1] & 1) != 0;
    if (mode != Encrypted)
        return Object(oddIns ? kTagPlainBer : kTagPlain, command.m_data.data(), command.m_data.size());
    // Room for the padding block up front: no regrowth.
    Bytes padded;
    // A regrowth inside Pad() would also leave a copy of the plain data in the released buffer,
    // where the Wipe() below cannot reach it.
    padded.GetVector().reserve(command.m_data.size() + kBlockRoom);
    padded.GetVector().assign(command.m_data.begin(), command.m_data.end());
    Pad(padded);
    Bytes crypt = m_cipher->Encrypt(padded);
    Wipe(padded);
    // 0x85 has no place for a padding indicator, so its value is the bare cryptogram.
    if (oddIns)
        return Object(kTagCryptogram, crypt.GetData(), crypt.GetSize());
    // 87 carries the padding-content indicator before the cryptogram.
    const size_t length = crypt.GetSize() + 1;
    // The encoded length counts the indicator too: a 16-byte cryptogram gives 87 11 01 and then
    // the 16 bytes.
    Bytes object;
    object.Reserve(CardloftCorePrivat::EncodedSize(1, length));
    object.Add(kTagPaddedCryptogram);
    CardloftCorePrivat::AppendBerLength(object, length);
    object.Add(kPaddingIndicator);
    Append(object, crypt);
    return object;
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::ComputeMac(
    const CommandAPDU& command, const qelstd::QELArray<unsigned char>& dataObject,
    const qelstd::QELArray<unsigned char>& leObject) const {
    // The input is the counter, the header padded to a block, then the data and Le objects padded
    // together. With a 16-byte counter and a 4-byte header, the first part is 32 bytes long. The
    // order must match what the card computes.
    Bytes input;
    input.GetVector().reserve(m_ssc.GetSize() + 2 * kBlockRoom + dataObject.GetSize() + leObject.GetSize());
    Append(input, m_ssc);
    Append(input, command.m_header.data(), command.m_header.size());
    Pad(input);
    // With neither object there must be no second Pad(): it would append a whole block of 80 and
    // zeros and change the checksum.
    if (!dataObject.IsEmpty() || !leObject.IsEmpty()) {
        Append(input, dataObject);
        Append(input, leObject);
        Pad(input);
    }
    return m_mac->Compute(input);
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::BuildSecuredCommand(CommandAPDU& command, Mode mode) const {
    // Done before ComputeMac(), because the checksum covers the header in the form in which it is
    // sent.
    command.m_header[0] |= kSecureMessagingCla;
    // Without Lc the object stays empty, so it adds nothing to the checksum or to the secured
    // command.
    const Bytes dataObject = command.m_lc ? BuildFormattedEncryptedData(command, mode) : Bytes();
    Bytes leObject;
    if (command.m_le) {
        leObject.Add(kTagLe);
        // The extended form gives 97 02 and two bytes, the short form 97 01 and one. The casts
        // keep the low bits, so a short Le of 256 is written as 00, the usual code for the
        // maximum.
        if (command.m_extended) {
            leObject.Add(2);
            leObject.Add(static_cast<unsigned char>(*command.m_le >> 8));
        } else {
            leObject.Add(1);
        }
        leObject.Add(static_cast<unsigned char>(*command.m_le));
    }
    const Bytes mac = ComputeMac(command, dataObject, leObject);
    Bytes checksum;
    checksum.Reserve(2 + mac.GetSize());
    checksum.Add(kTagChecksum);
    // One length byte is enough as long as the checksum is shorter than 128 bytes; an AES CMAC has
    // 16.
    checksum.Add(static_cast<unsigned char>(mac.GetSize()));
    Append(checksum, mac);

    const unsigned long lc = dataObject.GetSize() + leObject.GetSize() + checksum.GetSize();
    const unsigned long limit = command.m_extended ? kExtendedLcLimit : kShortLcLimit;
    // Wrapping makes the data longer, so a command that fits unprotected may fail here. With AES,
    // a 16-byte checksum and a short Le, 223 data bytes encrypt to 224 and give 228 + 3 + 18 =
    // 249, which fits; 224 bytes encrypt to 240 and give 265, which does not.
    if (lc > limit) {
        const char* form = command.m_extended ? "an extended" : "a short";
        GetCoreLog()->Error(
            "SecureMessagingProvider::BuildSecuredCommand() : Length of data in the secured command "
            "APDU (%d) exceeds the maximum value of %s Lc field (%d).",
            static_cast<int>(lc), form, static_cast<int>(limit));
        Fail(CardloftCoreException::SecureMessaging,
             std::string("Length of data in the secured command APDU exceeds the maximum value of ") + form +
                 " Lc field.");
    }
    Bytes secured;
    secured.GetVector().reserve(command.m_header.size() + 6 + lc);
    Append(secured, command.m_header.data(), command.m_header.size());
    // Extended Lc takes three bytes, a zero marker and then the length: 0x0123 is sent as 00 01
    // 23.
    if (command.m_extended) {
        secured.Add(0);
        secured.Add(static_cast<unsigned char>(lc >> 8));
    }
    secured.Add(static_cast<unsigned char>(lc));
    Append(secured, dataObject);
    Append(secured, leObject);
    Append(secured, checksum);
    // Le is sent even when the original command had none, because the protected response brings at
    // least two data objects back.
    secured.Add(0);
    if (command.m_extended)
        secured.Add(0);
    return secured;
}

// Raises the counter a second time, so a command and its response use two successive values. Call
// it once for each ProtectCommand(), in the same order; otherwise the counter differs from the
// card's and the checksum no longer matches. The result is the plain data followed by the status
// word.
qelstd::QELArray<unsigned char> SecureMessagingProvider::VerifyAndExtractResponse(unsigned char* response,
                                                                                  unsigned long len) {
    IncrementSSC();
    ResponseAPDU parsed(response, len);
    return ExtractResponse(parsed);
}

// Accepts three shapes: data, status, checksum; status, checksum; or data, checksum. It must run
// before ExtractResponse() picks objects by position, since that code indexes the list without
// further checks.
void SecureMessagingProvider::CheckResponseDataObjects(const std::vector<TLVDataObject>& objects) const {
    if (objects.size() < 2) {
        GetCoreLog()->Error("SecureMessagingProvider::CheckResponseDataObjects() : %s", kInsufficientObjects);
        Fail(CardloftCoreException::SecureMessaging, kInsufficientObjects);
    }
    if (objects.size() >= 4) {
        GetCoreLog()->Error(
            "SecureMessagingProvider::CheckResponseDataObjects() : %s Number of data objects found: %d.",
            kUnsupportedObjects, static_cast<int>(objects.size()));
        Fail(CardloftCoreException::SecureMessaging, kUnsupportedObjects);
    }
    if (objects.size() == 3) {
        if (!IsDataObject(objects[0].m_tag))
            StructureFailure(
                "Unexpected Secure Messaging data object in Response APDU. Expected SM data object "
                "containing encapsulated response data, found object with tag " +
                TagText(objects[0].m_tag) + ".");
        if (!(objects[1].m_tag == kTagStatus))
            StructureFailure(
                "Unexpected Secure Messaging data object in Response APDU. Expected Processing Status "
                "data object (tag 0x99), found data object with tag " +
                TagText(objects[1].m_tag) + ".");
    } else if (!(objects[0].m_tag == kTagStatus) && !IsDataObject(objects[0].m_tag)) {
        // Reached with exactly two objects, where the first may be either the status or the data.
        StructureFailure(
            "Unexpected Secure Messaging data object in Response APDU. Expected Processing Status data "
            "object or SM data object containing encapsulated response data. Found data object with tag " +
            TagText(objects[0].m_tag) + ".");
    }
    if (!(objects.back().m_tag == kTagChecksum))
        StructureFailure(
            "Unexpected Secure Message data object in Response APDU. Expected Cryptographic Checksum "
            "data object (tag 0x8E), found data object with tag " +
            TagText(objects.back().m_tag) + ".");
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::ComputeMac(ResponseAPDU& response) const {
    // Unlike the command, the header is absent and everything is padded once at the end. The
    // checksum object drops out through its even tag number, so the loop can run over all the
    // objects.
    Bytes input;
    input.GetVector().reserve(m_ssc.GetSize() + response.m_data.size() + kBlockRoom);
    Append(input, m_ssc);
    for (const TLVDataObject& object : response.GetDataObjects()) {
        if (object.m_tag.GetTagNumber() % 2 == 1)
            CardloftCorePrivat::AppendEncoded(input, object);
    }
    Pad(input);
    return m_mac->Compute(input);
}

// The order matters: structure, status word, checksum, and only then decryption. Nothing is
// deciphered from a response whose checksum does not match.
qelstd::QELArray<unsigned char> SecureMessagingProvider::ExtractResponse(ResponseAPDU& response) const {
    const std::vector<TLVDataObject>& objects = response.GetDataObjects();
    CheckResponseDataObjects(objects);
    // Both pointers refer into the list held by `response` and are valid only while it lives.
    const TLVDataObject* dataObject = IsDataObject(objects[0].m_tag) ? &objects[0] : nullptr;
    // With three objects the status is the second. With two it is the first, unless that one
    // carries data, and then there is no status object to compare.
    const TLVDataObject* status = objects.size() == 3 ? &objects[1] : (dataObject ? nullptr : &objects[0]);
    // The checksum covers the status inside the object, not the two bytes at the end of the
    // response, so the two must agree before the outer one is passed on.
    if (status && status->m_value.GetVector() != response.m_sw) {
        GetCoreLog()->Error("SecureMessagingProvider::ExtractResponse() : %s", kStatusDiffers);
        Fail(CardloftCoreException::SecureMessaging, kStatusDiffers);
    }
    const Bytes expected = ComputeMac(response);
    const Bytes& received = objects.back().m_value;
    // Compared in constant time: the time must not tell how much of a
    // forged checksum was right.
    if (expected.GetSize() != received.GetSize() ||
        CRYPTO_memcmp(expected.GetData(), received.GetData(), expected.GetSize()) != 0) {
        GetCoreLog()->Error("SecureMessagingProvider::ExtractResponse() : %s", kChecksumWrong);
        Fail(CardloftCoreException::SecureMessaging, kChecksumWrong);
    }
    Bytes plain = dataObject ? ExtractResponseData(dataObject) : Bytes();
    // Puts the result into the shape of an ordinary response: data, then the two status bytes.
    // Without a data object it is just those two bytes.
    Append(plain, response.m_sw.data(), response.m_sw.size());
    return plain;
}

qelstd::QELArray<unsigned char> SecureMessagingProvider::ExtractResponseData(const TLVDataObject* dataObject) const {
    const TLVTag& tag = dataObject->m_tag;
    const Bytes& value = dataObject->m_value;
    // Plain objects are returned as they are. They never went through Pad(), so removing padding
    // here could fail or cut real data.
    if (tag == kTagPlain || tag == kTagPlainBer)
        return value;
    if (tag == kTagPaddedCryptogram) {
        // An empty value fails here with the array's out-of-bounds error.
        if (value[0] != kPaddingIndicator) {
            GetCoreLog()->Error(
                "SecureMessagingProvider::ExtractResponseData() : Unsupported value of padding indicator byte "
                "(value = 0x%X).",
                static_cast<unsigned>(value[0]));
            Fail(CardloftCoreException::SecureMessaging, "Unsupported value of padding indicator byte.");
        }
        // Skips the indicator, so a 17-byte value leaves one 16-byte block to decrypt.
        return StripISOPadding(m_cipher->Decrypt(value.GetData() + 1, value.GetSize() - 1));
    }
    // No indicator byte here: the whole value is the cryptogram, as BuildFormattedEncryptedData()
    // writes it for odd instructions.
    if (tag == kTagCryptogram)
        return StripISOPadding(m_cipher->Decrypt(value));
    // ExtractResponse() passes only tags accepted by IsDataObject(), and those have their branches
    // above. A tag added there without a branch here ends in this error.
    const std::string text =
        "Data object with unsupported tag encountered while decrypting response data (tag " + TagText(tag) + ").";
    GetCoreLog()->Error("SecureMessagingProvider::ExtractResponseData() : %s", text.c_str());
    Fail(CardloftCoreException::SecureMessaging, text);
}

}  // namespace Cardloft::Core
