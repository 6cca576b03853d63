// The SignedCades container: encoding with the unsigned attributes in their
// held order (the signed attributes as stored, as SignedCms writes them),
// the CAdES signer list and the loops over it. Signing lives in
// SignedCadesSign.cpp, the signer view in CadesSignerInfo.cpp.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

// Puts a list of CAdES signer views on top of the message that SignedCms decodes and holds.
// ParseCms lets the base parse first and builds the views from the base's own; FreeCms and the
// destructor drop them. Lookup, replacement and upgrade work on this list, so it has entries only
// after a message with signers was parsed. Encode starts from the base encoding and rewrites the
// signers in it.
SignerCades::SignerCades() : m_pSignaturePolicy(nullptr) {}

SignerCades::SignerCades(const X509Certificate& certificate) : SignerCms(certificate), m_pSignaturePolicy(nullptr) {}

SignerCades::~SignerCades() = default;

void SignerCades::Reset() {
    SignerCms::Reset();
    m_pSignaturePolicy = nullptr;
    m_wsMimeType.clear();
}

SignedCades::SignedCades() : m_pvSigners(nullptr) {
    // One logger per object, named after the most derived container.
    delete m_pLogger;
    m_pLogger = new CryptLogger(L"SignedCades");
}

SignedCades::SignedCades(const Bytes& content) : SignedCades() {
    m_aContent = content;
}

SignedCades::~SignedCades() {
    ReleaseCadesSigners();
}

void SignedCades::ReleaseCadesSigners() {
    delete m_pvSigners;
    // Cleared so that a further call, such as the destructor's after FreeCms, deletes nothing
    // twice.
    m_pvSigners = nullptr;
}

void SignedCades::FreeCms(bool clearContent) {
    SignedCms::FreeCms(clearContent);
    // The views were made from the signers of the message just freed, so they must not outlast it.
    ReleaseCadesSigners();
}

// ---- decoding and encoding --------------------------------------------------------------

void SignedCades::Decode(const unsigned char* message, long size) {
    SignedCms::Decode(message, size);
}

void SignedCades::Decode(const Bytes& message) {
    // Checked before anything else, so a message already held survives an empty argument.
    if (message.IsEmpty()) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Decoding...");
        Fail(102, L"SignedCades - Crypto message is empty.", "Decode: Bad parameter - msg is empty.");
    }
    try {
        SignedCms::Decode(message);
    } catch (...) {
        // A message whose signers cannot be read is not kept half parsed.
        FreeCms(false);
        throw;
    }
}

Bytes SignedCades::Encode() const {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Encoding...");
    // Having no message is not an error and gives empty bytes, whereas a rewrite that yields
    // nothing is thrown as 108.
    if (!m_pCms)
        return {};
    // The stored signed attributes are passed along because the signature covers their exact
    // bytes; encoding them differently would break it.
    Bytes out = QELCrypt2Privat::RewriteCadesSigners(EncodeBytes(), m_pCms, GetStoredSignedAttrs());
    if (out.IsEmpty())
        Fail(108, L"", "Encode: i2d_CADES_ContentInfo() failed.");
    return out;
}

// ---- the signer list --------------------------------------------------------------------

void SignedCades::ParseCms(CMS_ContentInfo* cms) {
    SignedCms::ParseCms(cms);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (!signers)
        return;
    // The CMS part of each signer (its time-stamp tokens above all) was read
    // by the base parse a moment ago: the views start from those.
    qelstd::QELVector<SignerInfo>* list =
        QELCrypt2Privat::ViewsFromBelow<SignerInfo>(this, cms, signers, SignedCms::m_pvSigners);
    // The old list goes only after the new one is complete, so an exception while building leaves
    // the earlier views in place.
    ReleaseCadesSigners();
    m_pvSigners = list;
}

qelstd::QELVector<SignedCades::SignerInfo>* SignedCades::CreateSignerInfos(const SignedCades* owner,
                                                                           const stack_st_CMS_SignerInfo* signers,
                                                                           const stack_st_X509* certificates) {
    if (!owner)
        CryptException::Throw(102, L"SignedCades - pSignedCades=NULL");
    if (!signers)
        CryptException::Throw(102, L"SignedCades - pSigners=NULL");
    auto list = std::make_unique<qelstd::QELVector<SignerInfo>>();
    // std::max keeps a negative count from turning into a huge size in the cast.
    list->Reserve(static_cast<size_t>(std::max(sk_CMS_SignerInfo_num(signers), 0)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        if (!si)
            CryptException::Throw(101, L"");
        list->GetVector().emplace_back(owner, si, QELCrypt2Privat::SignerCertificateOf(si, certificates));
    }
    // Ownership passes to the caller. Until here the unique_ptr frees a partly filled list if a
    // signer throws.
    return list.release();
}

unsigned long SignedCades::GetSignerInfoCount() const {
    return m_pvSigners ? static_cast<unsigned long>(m_pvSigners->GetSize()) : 0;
}

SignedCades::SignerInfo* SignedCades::GetSignerInfo(unsigned long index) {
    // The index starts at 0, and one past the end or a missing list gives null. The pointer leads
    // into the list, so it is invalid after the next ParseCms or FreeCms.
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

const SignedCades::SignerInfo* SignedCades::GetSignerInfo(unsigned long index) const {
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

void SignedCades::UpdateSignerCades(const SignerInfo& signer) {
    if (!m_pvSigners || m_pvSigners->IsEmpty())
        Fail(101, L"SignedCades - m_pvSigners=NULL", "UpdateSignerCades: Signer is not present.");
    for (SignerInfo& entry : *m_pvSigners) {
        if (entry.Equals(signer)) {
            // `signer` may be the entry itself, obtained through GetSignerInfo and changed in
            // place; then there is nothing to copy.
            if (&entry != &signer)
                entry = signer;
            return;
        }
    }
    Fail(102, L"SignedCades - signer not found", "UpdateSignerCades: Bad parameter - signer not found");
}

void SignedCades::Upgrade(cptCadesType type, const QELTsp2Lib::TspClient* client, const X509ChainPolicy* chainPolicy) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Type:%ld)", static_cast<long>(type));
    if (!m_pCms)
        Fail(115, L"", "Upgrade: CMS not present - m_pCms is null");
    if (GetSignerInfoCount() == 0)
        Fail(138, L"", "Upgrade: Signer is not present.");
    // Signers are raised in list order, and nothing here takes back the earlier ones if a later
    // one throws.
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].Upgrade(type, client, chainPolicy);
}

}  // namespace QELCrypt2Lib
