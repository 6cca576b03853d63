// Signing with a key's private half on the token: the mechanism for the key
// type and padding (PKCS#11 v2.40: CKM_RSA_PKCS over a DigestInfo,
// CKM_RSA_PKCS_PSS with the hash's parameters, CKM_ECDSA over the hash), in
// a login of its own that is always closed again.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/Objects.h"
#include "QELCrypt2/DigestInfo.h"
#include "QELLogging/Log.h"
#include "qelstd/QELException.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "internal/LogoutGuard.h"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {

// OpenSSL's RSA padding numbers, as the signing bridge passes them.
constexpr int kPkcs1Padding = 1;
constexpr int kPssPadding = 6;

// The hash names this provider takes are lower-case; the DigestInfo table
// names them in capitals.
std::string Upper(const std::string& name) {
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// The lower-case names of the table rows: exactly these are accepted.
const QELCrypt2Lib::DigestInfoHash* Row(const std::string& name, bool forPss) {
    for (char c : name)
        if (std::isupper(static_cast<unsigned char>(c)))
            return nullptr;
    return QELCrypt2Lib::FindDigestInfoHash(Upper(name).c_str(), forPss);
}

QELBasicString<wchar_t> Unsupported(const std::string& name) {
    return QELBasicString<wchar_t>(L"Unsupported hash algorithm '") +
           Utils::MultiByte2QELStringW(name.c_str(), 0, "UTF-8") + L"'";
}

}  // namespace

void ProviderPkcs11::PrepareMechanismParametersRSAPSS(int padding, const std::string& hashName,
                                                      QELCertMgrc::MechanismParameterRsaPss* parameters) {
    if (padding != kPssPadding)
        TolvaneException::Throw(
            102,
            QELBasicString<wchar_t>(L"Wrong padding to prepare RSA-PSS Mechanism parameters! Padding should be 6, "
                                    L"but it is ") +
                std::to_wstring(padding).c_str(),
            0);
    if (!parameters)
        TolvaneException::Throw(102, L"Params parameter is NULL.", 0);
    const QELCrypt2Lib::DigestInfoHash* row = Row(hashName, true);
    if (!row)
        TolvaneException::Throw(102, Unsupported(hashName), 0);
    *parameters = QELCertMgrc::MechanismParameterRsaPss(row->pssHash, row->pssMgf, parameters->GetSaltLength());
}

void ProviderPkcs11::InsertDigestInfoToHashData(const std::string& hashName, QELArray<unsigned char>& data) {
    const QELCrypt2Lib::DigestInfoHash* row = Row(hashName, false);
    if (!row)
        TolvaneException::ThrowAndLog(210, Unsupported(hashName), 0);
    QELArray<unsigned char> prefixed(row->prefix, row->prefixLength);
    for (size_t i = 0; i < data.GetSize(); ++i)
        prefixed.Add(data[i]);
    data = std::move(prefixed);
}

std::unique_ptr<QELCertMgrc::PrivateKey> ProviderPkcs11::FindPrivateKeyForSigning(PrivateKeyPkcs11* key) {
    const QELCertMgrc::PublicKey* publicKey = key->GetPublicKeyObject();
    if (!publicKey || !publicKey->m_id.IsSet() || publicKey->m_id.GetValue().IsEmpty())
        return nullptr;
    const QELArray<unsigned char>& id = publicKey->m_id.GetValue();
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_BBOOL signsInTheLogin = CK_FALSE;
    const CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_ID, const_cast<unsigned char*>(id.GetData()), id.GetSize()},
        {CKA_ALWAYS_AUTHENTICATE, &signsInTheLogin, sizeof signsInTheLogin},
    };
    auto privateKey = std::make_unique<QELCertMgrc::PrivateKey>();
    // The usual key is found together with the proof that it needs no
    // context-specific login (PKCS#11 v2.40 section 4.9), so its flag is not
    // read: every read of a private object costs the module a decryption and
    // a look at its store. A key with the flag set, or a module that keeps no
    // such attribute or refuses it in a template, is found by class and
    // CKA_ID alone and its flag read.
    std::vector<CK_OBJECT_HANDLE> found;
    try {
        found = m_card.m_session.FindObjectHandles(search, 3);
    } catch (const qelstd::QELException& e) {
        Log::Debug() << L"Searching the private key with its login flag failed: " << e.ToString();
    }
    if (!found.empty()) {
        privateKey->AdoptForSigning(found.front(), m_card.m_session);
        return privateKey;
    }
    found = m_card.m_session.FindObjectHandles(search, 2);
    if (found.empty())
        return nullptr;
    privateKey->LoadForSigning(found.front(), m_card.m_session);
    return privateKey;
}

void ProviderPkcs11::SignData(PrivateKeyPkcs11* key, const QELBasicString<char>& hashName, int padding,
                              const QELArray<unsigned char>& digest, QELArray<unsigned char>& signature) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckObjectSession(key);
    m_card.Login(QELCertMgrc::UserType::User);
    LogoutGuard logout(m_card);
    // Found while logged in: a private object's handle is the login's.
    std::unique_ptr<QELCertMgrc::PrivateKey> privateKey = FindPrivateKeyForSigning(key);
    // Read before the private half is looked at: an unset type is the
    // access layer's own error.
    const QELCertMgrc::KeyType::Type keyType = key->GetPublicKeyObject()->m_keyType.GetValue();
    if (!privateKey)
        TolvaneException::ThrowAndLog(205, L"The private key of the key is not on the card", 0);

    QELArray<unsigned char> data = digest;
    switch (keyType) {
    case QELCertMgrc::KeyType::RSA: {
        std::string name = hashName.c_str();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (padding == kPssPadding) {
            QELCertMgrc::MechanismParameterRsaPss parameters(QELCertMgrc::MechanismType::Sha1, 0, data.GetSize());
            PrepareMechanismParametersRSAPSS(padding, name, &parameters);
            signature = m_card.Sign(QELCertMgrc::MechanismType::RsaPkcsPss, privateKey.get(), data, &parameters);
        } else if (padding == kPkcs1Padding) {
            InsertDigestInfoToHashData(name, data);
            signature = m_card.Sign(QELCertMgrc::MechanismType::RsaPkcs, privateKey.get(), data, nullptr);
        } else {
            TolvaneException::Throw(210, L"PKCS11 provider doesn't support this padding", 0);
        }
        break;
    }
    case QELCertMgrc::KeyType::EC:
        signature = m_card.Sign(QELCertMgrc::MechanismType::Ecdsa, privateKey.get(), data, nullptr);
        break;
    default:
        break;
    }
}

}  // namespace TolvaneLib
