/*
 * Swaps the parameters of a certificate's outer signature algorithm at byte level and pairs sample
 * encodings with how openssl reads them. WithOuterSignatureParameters() walks the DER with
 * ReadTlv() and rebuilds the enclosing lengths with Encode(); the signed part and the signature
 * keep their bytes. ReadByOpenssl() sends a certificate through the openssl program and compares
 * what comes back.
 */
#include "tolvane_testing/pki/CertificateBytes.h"

#include <stdexcept>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"

namespace tolvane_testing {
namespace {

// One TLV of `der` at `at`: where its value starts and how long it is.
struct Tlv {
    // Offsets count from the start of the whole `der`, not from the enclosing value, so they can
    // be passed straight to substr() or the next ReadTlv().
    size_t start = 0;
    size_t valueStart = 0;
    size_t valueLength = 0;
    // The offset just past the value, where the next sibling starts.
    size_t End() const { return valueStart + valueLength; }
};

Tlv ReadTlv(const std::string& der, size_t at, unsigned char tag) {
    if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != tag)
        throw std::runtime_error("not a signed object: tag expected at " + std::to_string(at));
    Tlv tlv;
    tlv.start = at;
    size_t length = static_cast<unsigned char>(der[at + 1]);
    size_t next = at + 2;
    // Long form: the low seven bits count the length bytes that follow, so 82 01 0A means 266. A
    // count of 0 (indefinite length) or above 4 is refused.
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || next + count > der.size())
            throw std::runtime_error("not a signed object: length at " + std::to_string(at));
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | static_cast<unsigned char>(der[next + i]);
        next += count;
    }
    tlv.valueStart = next;
    tlv.valueLength = length;
    if (tlv.End() > der.size())
        throw std::runtime_error("not a signed object: value past the end at " + std::to_string(at));
    return tlv;
}

// A TLV with a definite length in its shortest form.
std::string Encode(unsigned char tag, const std::string& value) {
    std::string out(1, static_cast<char>(tag));
    const size_t length = value.size();
    if (length < 0x80) {
        out += static_cast<char>(length);
    } else {
        std::string bytes;
        // Takes the low byte first and inserts each at the front: 300 becomes 01 2C, and the
        // length field 82 01 2C.
        for (size_t rest = length; rest != 0; rest >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + value;
}

}  // namespace

std::string WithOuterSignatureParameters(const std::string& der, const std::string& parameters) {
    constexpr unsigned char kSequence = 0x30;
    constexpr unsigned char kOid = 0x06;
    const Tlv whole = ReadTlv(der, 0, kSequence);
    const Tlv tbs = ReadTlv(der, whole.valueStart, kSequence);
    const Tlv algorithm = ReadTlv(der, tbs.End(), kSequence);
    const Tlv oid = ReadTlv(der, algorithm.valueStart, kOid);
    // The OID is copied with its header and the old parameters are dropped. `parameters` goes in
    // unchecked as raw bytes, so it may be malformed on purpose, or empty to leave the field out.
    const std::string newAlgorithm = Encode(kSequence, der.substr(oid.start, oid.End() - oid.start) + parameters);
    // All that follows the algorithm inside the outer SEQUENCE, header included; bytes after that
    // SEQUENCE are not carried over.
    const std::string signature = der.substr(algorithm.End(), whole.End() - algorithm.End());
    return Encode(kSequence, der.substr(tbs.start, tbs.End() - tbs.start) + newAlgorithm + signature);
}

OpensslReading ReadByOpenssl(const std::string& der) {
    const ProcessResult read = Run({"openssl", "x509", "-inform", "DER", "-outform", "DER"}, der);
    if (read.exitCode != 0)
        return OpensslReading::Refused;
    // openssl parses and writes the certificate again, so equal bytes mean that it kept the
    // encoding as given.
    return read.out == der ? OpensslReading::Same : OpensslReading::ReEncoded;
}

const std::vector<ParameterEncoding>& SignatureParameterEncodings() {
    using R = OpensslReading;
    // Each entry holds a label, the raw parameter bytes and the expected reading. The list is
    // built on the first call and lives until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ParameterEncoding> kEncodings = {
        {"NULL", FromHex("0500"), R::Same},
        {"absent", "", R::Same},
        {"empty SEQUENCE", FromHex("3000"), R::Same},
        {"SEQUENCE of indefinite length", FromHex("30800000"), R::Same},
        {"BIT STRING with clear padding bits", FromHex("03020780"), R::Same},
        {"context-specific [31] of length 0", FromHex("9F1F00"), R::Same},
        {"zero-length constructed [UNIVERSAL 0]", FromHex("2000"), R::ReEncoded},
        {"empty constructed OCTET STRING", FromHex("2400"), R::ReEncoded},
        {"constructed OCTET STRING of indefinite length", FromHex("24800000"), R::ReEncoded},
        {"constructed OCTET STRING of one segment", FromHex("24040402ABCD"), R::ReEncoded},
        {"NULL with a long-form length", FromHex("058100"), R::ReEncoded},
        {"OCTET STRING with a long-form length", FromHex("048101AB"), R::ReEncoded},
        {"BIT STRING with set padding bits", FromHex("030207FF"), R::ReEncoded},
        {"end-of-contents", FromHex("0000"), R::Refused},
        {"INTEGER with a leading zero byte", FromHex("02020001"), R::Refused},
        {"NULL with content", FromHex("050100"), R::Refused},
        {"empty OBJECT IDENTIFIER", FromHex("0600"), R::Refused},
    };
    return kEncodings;
}

}  // namespace tolvane_testing
