// requires: QELCertificateRequest
// The request builder's readers of caller data over arbitrary bytes: the
// first byte picks the reader, the rest is its input. IP address, hexadecimal
// and Base64 texts of the utilities; a DER other-name, a raw attribute and an
// IP alternative name built into a request; a pre-sign callback that hands
// the bytes back as the replacement request info.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "QELCertificateRequest/QELCertificateRequestException.h"
#include "QELCertificateRequest/Utils.h"
#include "fuzz_check.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using Bytes = qelstd::QELArray<unsigned char>;
using qelCertReqPKCS10::Pkcs10;
using qelCertReqPKCS10::Utils;

EVP_PKEY* Key() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

bool Replace(const Bytes&, Bytes& replacement, bool& modified, void* user) {
    replacement = *static_cast<const Bytes*>(user);
    modified = true;
    return true;
}

// An address that was taken is the text's own: an IPv4 text's four decimal
// numbers are its octets (none cut to its low bits), and the printed form of
// either kind reads back to the same octets.
void CheckAddress(const char* text, int octets, const ASN1_OCTET_STRING* ip) {
    fuzz_check::Check(octets == 0 || octets == 4 || octets == 16);
    if (octets == 0)
        return;
    fuzz_check::Check(ip && ASN1_STRING_length(ip) == octets);
    const unsigned char* bytes = ASN1_STRING_get0_data(ip);
    if (octets == 4) {
        const char* part = text;
        for (int i = 0; i < 4; ++i) {
            char* end = nullptr;
            fuzz_check::Check(std::strtoul(part, &end, 10) == bytes[i]);
            part = end + 1;
        }
    }
    char printed[INET6_ADDRSTRLEN];
    fuzz_check::Check(inet_ntop(octets == 4 ? AF_INET : AF_INET6, bytes, printed, sizeof printed) != nullptr);
    ASN1_OCTET_STRING* again = nullptr;
    fuzz_check::Check(Utils::IP2OctetString(printed, again) == octets);
    qelssl::Owner<ASN1_OCTET_STRING> owned(again);
    fuzz_check::Check(ASN1_OCTET_STRING_cmp(ip, again) == 0);
}

void Build(Pkcs10& b) {
    Bytes der;
    qelstd::QELBasicString<char> keyId;
    b.CreatePkcs10(Key(), "sha256", der, keyId, 1, -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Bytes bytes(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: {
        ASN1_OCTET_STRING* ip = nullptr;
        const int octets = Utils::IP2OctetString(text.c_str(), ip);
        qelssl::Owner<ASN1_OCTET_STRING> owned(ip);
        CheckAddress(text.c_str(), octets, owned.get());
        break;
    }
    case 1: {
        std::vector<unsigned char> out;
        Utils::HexStr2Bin(text.c_str(), out);
        (void)Utils::htoi(text.c_str());
        break;
    }
    case 2: {
        Bytes out;
        try {
            Utils::Base64Decode(text.c_str(), out);
        } catch (const qelCertReqPKCS10::QELCertificateRequestException&) {
        }
        break;
    }
    case 3: {
        Pkcs10 b;
        b.AddSubjectAlternativeName_OtherName("1.3.6.1.4.1.11801.2.1", bytes, false);
        Build(b);
        break;
    }
    case 4: {
        Pkcs10 b;
        b.AddAttribute("1.3.6.1.4.1.97531.4.10", bytes);
        b.AddSubjectAlternativeName(GEN_IPADD, text.c_str(), false);
        Build(b);
        break;
    }
    default: {
        Pkcs10 b;
        b.AddSubjectAttribute("CN", "fuzz", MBSTRING_UTF8);
        b.SetOnBeforeReguestSignCallback(Replace, const_cast<Bytes*>(&bytes));
        Build(b);
        break;
    }
    }
    return 0;
}
