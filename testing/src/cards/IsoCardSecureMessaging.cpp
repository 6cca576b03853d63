// The software card's device authentication and secure messaging, written
// from the byte formats of ISO/IEC 7816-4 (section 10) and the card's AES
// key-transport scheme over OpenSSL EVP and EVP_MAC directly.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "cards/IsoCardPrivate.h"
#include "qel_openssl/qel_owners.hpp"

namespace tolvane_testing {
namespace {

constexpr size_t kBlock = 16;

// A short or failed draw throws, so a challenge or key half is not left at its initial zeros.
Bytes Random(size_t length) {
    Bytes bytes(length);
    if (RAND_bytes(bytes.data(), static_cast<int>(length)) != 1)
        throw std::runtime_error("IsoCard: no random bytes");
    return bytes;
}

void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// ISO/IEC 9797-1 method 2: 80, then zeros up to a whole block.
Bytes Padded(Bytes data) {
    // At least one byte is added: the 4 header bytes grow to 16, while 16 bytes grow to 32.
    data.push_back(0x80);
    while (data.size() % kBlock)
        data.push_back(0x00);
    return data;
}

// AES-128-CBC with the zero IV and no padding.
Bytes Aes(const Bytes& key, const Bytes& data, bool encrypt) {
    qelssl::Owner<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[kBlock] = {};
    // With padding off, data must be whole blocks or EVP_CipherFinal_ex fails and this throws. The
    // key must hold 16 bytes, since EVP reads that many without being told the length.
    Bytes out(data.size() + kBlock);
    int length = 0;
    int last = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out.data() + length, &last))
        throw std::runtime_error("IsoCard: AES failed");
    out.resize(static_cast<size_t>(length + last));
    return out;
}

// CMAC over AES-128 (NIST SP 800-38B).
Bytes Cmac(const Bytes& key, const Bytes& data) {
    qelssl::Owner<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    qelssl::Owner<EVP_MAC_CTX> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // An array and not a literal, because OSSL_PARAM_construct_utf8_string takes a non-const char
    // pointer. The size 0 makes it measure the string itself.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    Bytes out(kBlock);
    size_t length = 0;
    if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params) ||
        !EVP_MAC_update(ctx.get(), data.data(), data.size()) ||
        !EVP_MAC_final(ctx.get(), out.data(), &length, out.size()))
        throw std::runtime_error("IsoCard: CMAC failed");
    out.resize(length);
    return out;
}

// The first 16 of SHA-1's 20 bytes, the length of an AES-128 key.
Bytes Sha1Prefix(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr))
        throw std::runtime_error("IsoCard: SHA-1 failed");
    return Bytes(digest, digest + 16);
}

void PutObject(Bytes& out, unsigned char tag, const Bytes& value) {
    out.push_back(tag);
    // Each branch writes what precedes the low length byte, which is pushed below for all three
    // forms. 5 bytes give 05, 200 give 81 C8 and 300 give 82 01 2C. Two length bytes reach up to
    // 65535.
    if (value.size() >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
    } else if (value.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<unsigned char>(value.size()));
    Append(out, value);
}

// encoded keeps tag and length exactly as received, because the checksum covers those bytes and
// not a new encoding of them.
struct Object {
    unsigned char tag;
    Bytes value;
    Bytes encoded;
};

// One-byte tags with BER lengths of up to three bytes; false when they do
// not fill `data` exactly.
bool Objects(const Bytes& data, std::vector<Object>* objects) {
    size_t at = 0;
    while (at < data.size()) {
        const size_t start = at;
        if (at + 2 > data.size())
            return false;
        const unsigned char tag = data[at++];
        size_t length = data[at++];
        // The low bits say how many length bytes follow: 82 01 2C reads two of them and gives 300.
        if (length == 0x81 || length == 0x82) {
            const size_t bytes = length & 0x7F;
            if (at + bytes > data.size())
                return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = length << 8 | data[at++];
        } else if (length > 0x80) {
            return false;
        }
        if (at + length > data.size())
            return false;
        Object object{tag, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length)),
                      Bytes(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(at + length))};
        objects->push_back(std::move(object));
        at += length;
    }
    return true;
}

}  // namespace

// Starts from a new DeviceAuth, so an open session, a stored challenge and an armed spoil are all
// dropped.
void IsoCard::EnableDeviceAuthentication(const Bytes& macKey, const Bytes& encKey) {
    if (macKey.size() != 16 || encKey.size() != 16)
        throw std::logic_error("IsoCard: device authentication needs AES-128 keys");
    m_auth = std::make_unique<DeviceAuth>();
    m_auth->macKey = macKey;
    m_auth->encKey = encKey;
}

// One spoil can be armed at a time, and a second call replaces the first. It stays armed until the
// code it applies to takes it, which may be several commands later.
void IsoCard::SpoilNext(Spoil spoil) {
    if (!m_auth)
        throw std::logic_error("IsoCard: no device authentication");
    m_auth->spoil = spoil;
}

bool IsoCard::SessionOpen() const {
    return m_auth && m_auth->session;
}

// The counter is the one last used, already stepped for the latest answer. Without a session the
// result is a default Session.
IsoCard::Session IsoCard::SessionState() const {
    if (!SessionOpen())
        return Session();
    return Session{m_auth->sessionEnc, m_auth->sessionMac, m_auth->ssc};
}

std::vector<Bytes> IsoCard::PlainCommands() const {
    return m_plainCommands;
}

void IsoCard::ClearPlainCommands() {
    m_plainCommands.clear();
}

// Clears both the key selection and the challenge, so a new handshake has to repeat MSE SET and
// GET CHALLENGE. The long-term keys and an armed spoil remain.
void IsoCard::EndSession() {
    if (!m_auth)
        return;
    m_auth->session = false;
    m_auth->keySelected = false;
    m_auth->rndIcc.clear();
}

Bytes IsoCard::Process(const Apdu& apdu) {
    if (SessionOpen()) {
        // Both bits must be set. Outside a session such a class byte gets no special treatment
        // here and goes to Dispatch unchanged.
        if ((apdu.cla & 0x0C) == 0x0C)
            return Secured(apdu);
        // ISO/IEC 7816-4 10.2: a command without secure messaging ends it.
        EndSession();
    }
    return Dispatch(apdu);
}

Bytes IsoCard::GetChallenge(const Apdu& apdu) {
    if (!m_auth)
        return Sw(0x6D00);
    if (!apdu.hasLe || apdu.le != 16)
        return Sw(0x6700);
    // Kept for MutualAuthenticate to compare with; a second GET CHALLENGE replaces it.
    m_auth->rndIcc = Random(16);
    Bytes answer = m_auth->rndIcc;
    // Shortens the answer alone. The card still remembers all 16 bytes.
    if (m_auth->Take(Spoil::ChallengeLength))
        answer.resize(8);
    Append(answer, Sw(0x9000));
    return answer;
}

// MSE SET 81 A4 with 83 01 21 (the authentication key) and 89 02 32 12
// (the key-transport algorithm).
Bytes IsoCard::AuthenticationEnvironment(const Apdu& apdu) {
    const Bytes expected{0x83, 0x01, 0x21, 0x89, 0x02, 0x32, 0x12};
    // The objects must match byte for byte and in this order. On a mismatch an earlier selection
    // stays in force. m_auth must be set before this is called.
    if (apdu.data != expected)
        return Sw(0x6A80);
    m_auth->keySelected = true;
    return Sw(0x9000);
}

Bytes IsoCard::MutualAuthenticate(const Apdu& apdu) {
    if (!m_auth)
        return Sw(0x6D00);
    // MSE SET and GET CHALLENGE must both have gone before, in either order.
    if (!m_auth->keySelected || m_auth->rndIcc.size() != 16)
        return Sw(0x6985);
    // 80 bytes of cryptogram and its 16-byte checksum.
    if (apdu.data.size() != 96)
        return Sw(0x6700);
    const Bytes eIfd(apdu.data.begin(), apdu.data.begin() + 80);
    const Bytes mIfd(apdu.data.begin() + 80, apdu.data.end());
    // The checksum is over the ciphertext, so it is tested before anything is deciphered.
    if (Cmac(m_auth->macKey, eIfd) != mIfd)
        return Sw(0x6300);
    // The plaintext holds RND.IFD at 0, SN.IFD at 16, RND.ICC at 24, SN.ICC at 40 and K.IFD at 48,
    // 80 bytes in all.
    const Bytes s = Aes(m_auth->encKey, eIfd, false);
    // SN.ICC: the last 8 bytes of the file of short identifier 2 in the MF.
    Bytes snIcc;
    // Looks at the direct children of the MF. Without a fitting file snIcc stays empty, and the
    // check below answers 6300.
    for (const auto& child : m_mf->children) {
        if (!child->df && child->sfi == 2 && child->content.size() >= 8)
            snIcc.assign(child->content.end() - 8, child->content.end());
    }
    const Bytes rndIfd(s.begin(), s.begin() + 16);
    const Bytes snIfd(s.begin() + 16, s.begin() + 24);
    // The size test comes before the second std::equal because an empty range would compare as
    // equal.
    if (!std::equal(m_auth->rndIcc.begin(), m_auth->rndIcc.end(), s.begin() + 24) || snIcc.size() != 8 ||
        !std::equal(snIcc.begin(), snIcc.end(), s.begin() + 40))
        return Sw(0x6300);
    const Bytes kIfd(s.begin() + 48, s.end());
    const Bytes kIcc = Random(32);

    // The answer's plaintext mirrors the terminal's with the two sides swapped: RND.ICC, SN.ICC,
    // RND.IFD, SN.IFD, K.ICC. Its 80 bytes are five whole blocks, so Aes needs no padding.
    Bytes r = m_auth->rndIcc;
    Append(r, snIcc);
    Append(r, rndIfd);
    Append(r, snIfd);
    Append(r, kIcc);
    // Where each field starts in r. One bit in the field's fourth byte is flipped before
    // enciphering, so the checksum still fits and a terminal can notice only by comparing the
    // echoed value.
    const std::map<Spoil, size_t> echoes{
        {Spoil::RndIcc, 0}, {Spoil::SnIcc, 16}, {Spoil::RndIfd, 24}, {Spoil::SnIfd, 40}};
    for (const auto& [spoil, offset] : echoes) {
        if (m_auth->Take(spoil))
            r[offset + 3] ^= 0x01;
    }
    const Bytes eIcc = Aes(m_auth->encKey, r, true);
    Bytes mIcc = Cmac(m_auth->macKey, eIcc);
    // Here the cryptogram stays right and the checksum alone is wrong.
    if (m_auth->Take(Spoil::AuthMac))
        mIcc.back() ^= 0x01;

    // K = K.IFD xor K.ICC; keys from SHA-1(K || counter); the counter from
    // the low halves of both challenges.
    Bytes k(32);
    for (size_t i = 0; i < 32; ++i)
        k[i] = static_cast<unsigned char>(kIfd[i] ^ kIcc[i]);
    // Counter 1 gives the cipher key and counter 2 the checksum key. Only the last of the 36 bytes
    // changes between the two hashes.
    Bytes input = k;
    Append(input, {0x00, 0x00, 0x00, 0x01});
    m_auth->sessionEnc = Sha1Prefix(input);
    input.back() = 0x02;
    m_auth->sessionMac = Sha1Prefix(input);
    // Bytes 8 to 15 of RND.ICC, then the same bytes of RND.IFD: a 16-byte counter, which is one
    // AES block.
    m_auth->ssc.assign(m_auth->rndIcc.begin() + 8, m_auth->rndIcc.end());
    m_auth->ssc.insert(m_auth->ssc.end(), rndIfd.begin() + 8, rndIfd.end());
    m_auth->session = true;
    // The challenge is used up, so another authentication first needs a new GET CHALLENGE.
    m_auth->rndIcc.clear();
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(input.data(), input.size());

    Bytes answer = eIcc;
    // The spoiled answer carries 80 bytes and not 96. The card's session is already open by then,
    // as with the other spoils above.
    if (!m_auth->Take(Spoil::AuthResponseLength))
        Append(answer, mIcc);
    Append(answer, Sw(0x9000));
    return answer;
}

// A secured command: checksum over the counter, the padded header and the
// padded protected objects; data from 87 (or 85, 81, B3), Le from 97.
Bytes IsoCard::Secured(const Apdu& apdu) {
    DeviceAuth& auth = *m_auth;
    // The counter steps once for each command and once more in WrapAnswer, so the terminal has to
    // step in the same rhythm. It moves before any check, because the checksum is made over the
    // new value.
    auth.Increment();
    std::vector<Object> objects;
    if (!Objects(apdu.data, &objects) || objects.empty() || objects.back().tag != 0x8E) {
        EndSession();
        return Sw(0x6988);
    }
    Bytes macInput = auth.ssc;
    // The class byte goes in as sent, with its secure messaging bits. The padded header fills one
    // block of its own.
    Append(macInput, Padded({apdu.cla, apdu.ins, apdu.p1, apdu.p2}));
    Bytes protectedObjects;
    Apdu plain;
    // Dispatch gets the class without the secure messaging bits: 0C becomes 00.
    plain.cla = static_cast<unsigned char>(apdu.cla & ~0x0C);
    plain.ins = apdu.ins;
    plain.p1 = apdu.p1;
    plain.p2 = apdu.p2;
    bool extendedLe = false;
    // Stops before the last object, the 8E, which does not enter its own checksum.
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        const Object& object = objects[i];
        Append(protectedObjects, object.encoded);
        // The leading 01 says that the plaintext has ISO padding and is not part of the
        // ciphertext. An 87 with any other first byte falls through to the 6988 below.
        if (object.tag == 0x87 && !object.value.empty() && object.value[0] == 0x01) {
            plain.data = Aes(auth.sessionEnc, Bytes(object.value.begin() + 1, object.value.end()), false);
        } else if (object.tag == 0x85) {
            plain.data = Aes(auth.sessionEnc, object.value, false);
        } else if (object.tag == 0x81 || object.tag == 0xB3) {
            // These two travel in the clear and without padding, so the stripping below must be
            // skipped or data ending in 00 would be damaged.
            plain.data = object.value;
            continue;
        } else if (object.tag == 0x97 && (object.value.size() == 1 || object.value.size() == 2)) {
            plain.hasLe = true;
            extendedLe = object.value.size() == 2;
            // A zero field asks for the most its form allows: 00 means 256 and 00 00 means 65536.
            plain.le = extendedLe ? static_cast<size_t>(object.value[0]) << 8 | object.value[1] : object.value[0];
            if (plain.le == 0)
                plain.le = extendedLe ? 65536 : 256;
            continue;
        } else {
            EndSession();
            return Sw(0x6988);
        }
        // Strip the ISO padding of the deciphered data.
        while (!plain.data.empty() && plain.data.back() == 0x00)
            plain.data.pop_back();
        // 01 02 80 00 00 comes down to 01 02. Text of nothing but zeros, or with no 80 before
        // them, ends the session.
        if (plain.data.empty() || plain.data.back() != 0x80) {
            EndSession();
            return Sw(0x6988);
        }
        plain.data.pop_back();
    }
    // Padding an empty string would add a block of 80 and zeros, so a command with no objects but
    // 8E is checked over counter and header alone.
    if (!protectedObjects.empty())
        Append(macInput, Padded(protectedObjects));
    // All 16 checksum bytes must match; a shortened 8E value is refused. Nothing has been
    // dispatched up to this point.
    if (Cmac(auth.sessionMac, macInput) != objects.back().value) {
        EndSession();
        return Sw(0x6988);
    }

    Bytes logged{plain.cla, plain.ins, plain.p1, plain.p2};
    // Lc and Le must share one form, so long data or a two-byte Le makes both extended.
    const bool extended = plain.data.size() > 255 || extendedLe;
    if (!plain.data.empty()) {
        if (extended) {
            // 300 bytes are logged with Lc 00 01 2C: the marker and high byte here, the low byte
            // next.
            Append(logged, {0x00, static_cast<unsigned char>(plain.data.size() >> 8)});
        }
        logged.push_back(static_cast<unsigned char>(plain.data.size()));
        Append(logged, plain.data);
    }
    if (plain.hasLe) {
        if (extended) {
            // The 00 marks the extended form once. When data are present, Lc has already brought
            // it.
            if (plain.data.empty())
                logged.push_back(0x00);
            logged.push_back(static_cast<unsigned char>(plain.le >> 8));
        }
        // Only the low bits are kept, so 256 in the short form and 65536 in the extended form
        // return to zero fields.
        logged.push_back(static_cast<unsigned char>(plain.le));
    }
    m_plainCommands.push_back(logged);
    // Raised just for the Dispatch call, so that code reached from it can tell a secured command
    // from a plain one.
    m_securedCommand = true;
    Bytes answer = Dispatch(plain);
    m_securedCommand = false;
    return WrapAnswer(answer);
}

// 87 with the enciphered padded data (when there are data), 99 with the
// status word, 8E over the counter and both; the status word as trailer.
Bytes IsoCard::WrapAnswer(const Bytes& answer) {
    DeviceAuth& auth = *m_auth;
    // The second step of the exchange; the answer's checksum uses this value. The answer must hold
    // at least its status word, as the last two bytes are split off next.
    auth.Increment();
    const Bytes data(answer.begin(), answer.end() - 2);
    const Bytes sw(answer.end() - 2, answer.end());
    Bytes dataObject;
    if (!data.empty()) {
        Bytes padded = data;
        // Zeros without the 80, so 20 bytes still become 32, but data of whole blocks get nothing
        // added. The spoil is taken only when there are data and otherwise waits for a later
        // answer.
        if (auth.Take(Spoil::Padding)) {
            while (padded.size() % kBlock)
                padded.push_back(0x00);
        } else {
            padded = Padded(padded);
        }
        Bytes value{static_cast<unsigned char>(auth.Take(Spoil::PaddingIndicator) ? 0x02 : 0x01)};
        Append(value, Aes(auth.sessionEnc, padded, true));
        PutObject(dataObject, 0x87, value);
    }
    Bytes statusObject;
    PutObject(statusObject, 0x99, sw);
    Bytes body;
    // Order matters only with two objects, so an answer without data leaves this spoil armed.
    if (!dataObject.empty() && auth.Take(Spoil::ObjectOrder)) {
        body = statusObject;
        Append(body, dataObject);
    } else {
        body = dataObject;
        Append(body, statusObject);
    }
    // The checksum covers the body as it stands here, so a swapped order still verifies.
    Bytes macInput = auth.ssc;
    Append(macInput, Padded(body));
    Bytes mac = Cmac(auth.sessionMac, macInput);
    if (auth.Take(Spoil::ResponseMac))
        mac.back() ^= 0x01;
    Bytes secured;
    // Spoiled, the answer has 8E alone, with a checksum made over the objects left out.
    if (!auth.Take(Spoil::ObjectCount))
        secured = body;
    PutObject(secured, 0x8E, mac);
    // The trailer then says 6283 while the 99 object keeps the card's own status word.
    if (auth.Take(Spoil::ProcessingStatus))
        Append(secured, {0x62, 0x83});
    else
        Append(secured, sw);
    return secured;
}

}  // namespace tolvane_testing
