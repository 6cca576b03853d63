// requires: TolvaneLib
// A supplied root-certificate file as the host passes it: the first byte
// picks the text (0: the rest as it is; 1, 2, 3: the rest Base64-encoded in
// CMF, QEF or CERTIFICATE armour). ConvertRootCertificate gives a record
// whose DER is the certificate of the file kept beside it, or fails with
// TolvaneException 102, 106 or 219 or the crypto library's exception.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QELCrypt2/CryptException.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"

namespace {

using TolvaneLib::CertificatesTools;
using TolvaneLib::RootCertificate;
using TolvaneLib::TolvaneException;

using fuzz_check::Check;

std::string Armoured(const char* label, const uint8_t* data, size_t size) {
    std::vector<unsigned char> base64(4 * ((size + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(base64.data(), data, static_cast<int>(size));
    return std::string("-----BEGIN ") + label + "-----\n" +
           std::string(reinterpret_cast<const char*>(base64.data()), static_cast<size_t>(length)) + "\n-----END " +
           label + "-----\n";
}

bool EndsWith(const qelstd::QELArray<unsigned char>& file, const qelstd::QELArray<unsigned char>& tail) {
    return tail.GetSize() <= file.GetSize() &&
           (tail.IsEmpty() ||
            std::memcmp(file.GetData() + file.GetSize() - tail.GetSize(), tail.GetData(), tail.GetSize()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const char* const kLabels[] = {"CMF", "QEF", "CERTIFICATE"};
    const int mode = data[0] % 4;
    const std::string text = mode == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                       : Armoured(kLabels[mode - 1], data + 1, size - 1);
    try {
        const RootCertificate root = CertificatesTools::ConvertRootCertificate(qelstd::QELBasicString<char>(text));
        Check(!root.m_der.IsEmpty() && !root.m_pem.empty());
        Check(root.m_cmf.IsEmpty() || root.m_qef.IsEmpty());
        Check(EndsWith(root.m_cmf.IsEmpty() ? root.m_qef : root.m_cmf, root.m_der) ||
              (root.m_cmf.IsEmpty() && root.m_qef.IsEmpty()));
    } catch (const TolvaneException& e) {
        const int number = e.GetErrorNumber();
        Check(number == 102 || number == 106 || number == 219);
    } catch (const QELCrypt2Lib::CryptException&) {
    }
    return 0;
}
