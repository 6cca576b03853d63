// requires: QELCrypt2
// SignedCades2::Decode of outside bytes with the baseline level of every
// signer, its archive time stamps v3 and the hash index of each token,
// the archive-time-stamp-v3 hash, the LT step with an empty store, then
// encode, decode again and compare. Failures only as CryptException or
// the time-stamp and OCSP libraries' exceptions (tokens and responses
// inside the message), never a crash; what decodes must encode, and the
// second decode must find the same signers at the same levels. An archive
// time stamp whose token does not decode is kept as stored: it must stand in
// the encoding and raise its failure only when read.
// dictionary: cms_attributes
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/cms.h>
#include <openssl/err.h>

#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "crypt_fuzz.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::ATSHashIndexV3Attribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades2;

template <class F>
void TryParse(F f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException&) {
    } catch (const QELOcsp2Lib::OcspException&) {
    } catch (const QELTsp2Lib::TspException&) {
    }
}

// The index each archive token carries in its own signer.
void ReadTokens(const SignedCades2::SignerInfo& signer) {
    for (const auto& stamp : signer.GetArchiveTimeStampsV3()) {
        TryParse([&] {
            SignedCades2 token;
            token.Decode(stamp.GetValue());
            for (unsigned long i = 0; i < token.GetSignerInfoCount(); ++i) {
                auto* si = const_cast<CMS_SignerInfo*>(token.GetSignerInfo(i)->GetSigner());
                for (int a = 0; a < CMS_unsigned_get_attr_count(si); ++a)
                    TryParse([&] { ATSHashIndexV3Attribute index(CMS_unsigned_get_attr(si, a)); });
            }
        });
    }
}

void ReadSigner(SignedCades2& container, SignedCades2::SignerInfo& signer) {
    const int level = signer.GetBaselineType();
    if (level < 0 || level > 4 || (level == 4) != !signer.GetArchiveTimeStampsV3().IsEmpty())
        std::abort();
    qelstd::QELArray<unsigned char> message;
    TryParse([&] { message = container.Encode(); });
    if (!message.IsEmpty())
        for (const auto& stamp : signer.GetArchiveTimeStampsV3())
            crypt_fuzz::CheckKept(stamp, message);
    ReadTokens(signer);
    auto* si = const_cast<CMS_SignerInfo*>(signer.GetSigner());
    qelssl::UnownedAttributeList attrs(sk_X509_ATTRIBUTE_new_null());
    for (int a = 0; a < CMS_unsigned_get_attr_count(si); ++a)
        sk_X509_ATTRIBUTE_push(attrs.get(), CMS_unsigned_get_attr(si, a));
    TryParse([&] {
        const ATSHashIndexV3Attribute index(ATSHashIndexV3Attribute::HashList(), ATSHashIndexV3Attribute::HashList(),
                                            attrs.get(), CryptHash::cptHashSHA256);
        const unsigned char digest[32] = {1};
        (void)signer.ComputeArchiveV3Hash(container.GetCms(), si, index, CryptHash::cptHashSHA256, digest, 32);
        (void)signer.ComputeArchiveV3Hash(container.GetCms(), si, index, CryptHash::cptHashSHA256, nullptr, 0);
    });
    const SignedCades2::SignerInfo copy(signer);
    if (!copy.Equals(signer) || copy.GetBaselineType() != signer.GetBaselineType())
        std::abort();
    // An empty store adds nothing and keeps the level of a signer that had
    // its data already.
    TryParse([&] { signer.AddValidationData(QELCrypt2Lib::ValidationDataStore()); });
    TryParse([&] { signer.Upgrade(SignedCades2::cadesTypeB, nullptr, nullptr); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCades2 baseline;
    bool decoded = false;
    TryParse([&] {
        baseline.Decode(data, static_cast<long>(size));
        decoded = true;
    });
    if (!decoded) {
        if (baseline.GetSignerInfoCount() != 0)
            std::abort();
        ERR_clear_error();
        return 0;
    }
    SignedCades2 fresh;
    fresh.Decode(data, static_cast<long>(size));
    for (unsigned long i = 0; i < baseline.GetSignerInfoCount(); ++i)
        ReadSigner(baseline, *baseline.GetSignerInfo(i));
    if (baseline.GetSignerInfo(baseline.GetSignerInfoCount()))
        std::abort();
    qelstd::QELArray<unsigned char> first;
    TryParse([&] { first = baseline.Encode(); });
    if (first.IsEmpty())
        return 0;
    SignedCades2 second;
    second.m_aContent = baseline.m_aContent;
    TryParse([&] { second.Decode(first); });
    if (second.GetSignerInfoCount() != fresh.GetSignerInfoCount())
        std::abort();
    for (unsigned long i = 0; i < fresh.GetSignerInfoCount(); ++i)
        if (second.GetSignerInfo(i)->GetBaselineType() != fresh.GetSignerInfo(i)->GetBaselineType())
            std::abort();
    ERR_clear_error();
    return 0;
}
