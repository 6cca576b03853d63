// The PKCS#11 provider: construction and destruction, identity, the lists
// of supported algorithms with their OID tables, and OidToDER.
#include "Tolvane/ProviderPkcs11.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <string>
#include <utility>

#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "QELLogging/Log.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

// Key pair generation (PKCS#11 v2.40 section 2.1.4, 2.2.4, 2.3.5).
const std::vector<AlgMapping> ProviderPkcs11::keyOidIdPairs = {
    {"1.2.840.113549.1.1.1", 0x0000},  // rsaEncryption: CKM_RSA_PKCS_KEY_PAIR_GEN
    {"1.3.14.3.2.12", 0x0010},         // DSA: CKM_DSA_KEY_PAIR_GEN
    {"1.2.840.10045.2.1", 0x1040},     // id-ecPublicKey: CKM_EC_KEY_PAIR_GEN
};

// A mechanism may stand in only one row of a table: GetSupportedAlgs stops at the first row that
// matches, so a second OID for the same mechanism would not be reported.
const std::vector<AlgMapping> ProviderPkcs11::hashOidIdPairs = {
    {"1.3.14.3.2.26", 0x0220},           // SHA-1: CKM_SHA_1
    {"2.16.840.1.101.3.4.2.1", 0x0250},  // SHA-256: CKM_SHA256
    {"2.16.840.1.101.3.4.2.2", 0x0260},  // SHA-384: CKM_SHA384
    {"2.16.840.1.101.3.4.2.3", 0x0270},  // SHA-512: CKM_SHA512
    {"2.16.840.1.101.3.4.2.4", 0x0255},  // SHA-224: CKM_SHA224
};

// The DSA row stands for DSA with SHA-224: the OID id-dsa-with-sha224 (RFC
// 5758 section 3.1) and its mechanism CKM_DSA_SHA224, so that both columns
// name the same algorithm.
const std::vector<AlgMapping> ProviderPkcs11::sigOidIdPairs = {
    {"2.16.840.1.101.3.4.3.1", 0x0013},  // id-dsa-with-sha224: CKM_DSA_SHA224
    {"1.2.840.113549.1.1.1", 0x0001},    // rsaEncryption: CKM_RSA_PKCS
    {"1.2.840.113549.1.1.5", 0x0006},    // sha1WithRSAEncryption: CKM_SHA1_RSA_PKCS
    {"1.2.840.113549.1.1.11", 0x0040},   // sha256WithRSAEncryption: CKM_SHA256_RSA_PKCS
    {"1.2.840.113549.1.1.12", 0x0041},   // sha384WithRSAEncryption: CKM_SHA384_RSA_PKCS
    {"1.2.840.113549.1.1.13", 0x0042},   // sha512WithRSAEncryption: CKM_SHA512_RSA_PKCS
    {"1.2.840.10045.4.1", 0x1042},       // ecdsa-with-SHA1: CKM_ECDSA_SHA1
};

// These rows are not matched against the mechanisms of a token; GetSupportedSignAlgorithms appends
// them as they stand. Minimum and maximum are equal because a curve has a single key size.
const std::vector<AlgInfo> ProviderPkcs11::knownEccCurveOids = {
    AlgInfo(QELBasicString<wchar_t>(), 256, 256, "1.2.840.10045.3.1.7"),  // P-256
    AlgInfo(QELBasicString<wchar_t>(), 384, 384, "1.3.132.0.34"),         // P-384
    AlgInfo(QELBasicString<wchar_t>(), 521, 521, "1.3.132.0.35"),         // P-521
};

// Appended to the signature algorithms without asking a token, hence the key sizes of 0.
const AlgInfo ProviderPkcs11::RSA_PSS_AlgInfo(QELBasicString<wchar_t>(L"rsassaPss"), "1.2.840.113549.1.1.10", 0, 0,
                                              AlgTypeSign);

namespace {

// Both names are compared with the whole description the module reports about itself, so a module
// that words it differently is not recognised.
const wchar_t kCardloftName[] = L"QEL Cardloft PKCS#11 Library";
const wchar_t kGemaltoName[] = L"Gemalto PKCS11";

// Loads the module; the manager appends it to its list.
QELCertMgrc::PKCS11Module* LoadModule(QELCertMgrc::PKCS11ModuleManager& manager, const QELBasicString<wchar_t>& path) {
    manager.LoadModule(path);
    // The manager's list keeps the ownership. The plain pointer is good only until the module is
    // unloaded.
    return manager.GetModules().Back().get();
}

}  // namespace

ProviderPkcs11::ProviderPkcs11(QELCertMgrc::PKCS11ModuleManager& manager, const QELBasicString<wchar_t>& modulePath)
    : IProvider(Pkcs11), m_module(LoadModule(manager, modulePath)), m_manager(manager), m_moduleToUnload(m_module) {
    try {
        m_name = m_module->GetInfo().GetDescription();
        m_module->GetReaders(true, true);
        m_pinDialog = std::make_unique<Pkcs11Pin>();
        m_pinPadDialog = std::make_unique<Pkcs11PinPad>();
        if (auto* cardloft = m_module->GetExtension<QELCertMgrc::Extensions::Starcos::CardloftModule>())
            cardloft->SetCorePINPadDialog(m_pinPadDialog.get());
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the module loaded
        // in the initialiser list has to be unloaded here.
        ReleaseAll();
        throw;
    }
}

ProviderPkcs11::~ProviderPkcs11() {
    ReleaseAll();
}

// The order matters. The cards go first, because they hold plain pointers to both dialogs and
// sessions of the module; then the module is told to forget the PIN pad handler, the dialogs are
// destroyed, and the module is unloaded last. It must also cope with a constructor that stopped
// halfway, when the dialogs may still be null.
void ProviderPkcs11::ReleaseAll() noexcept {
    m_card = QELCertMgrc::Card();
    m_parked = QELCertMgrc::Card();
    m_tracker.InvalidateTrackedObjects();
    try {
        // The module must not keep a handler that is about to go.
        if (m_pinPadDialog)
            if (auto* cardloft = m_module->GetExtension<QELCertMgrc::Extensions::Starcos::CardloftModule>())
                cardloft->SetCorePINPadDialog(nullptr);
    } catch (...) {
        // The module goes next; nothing calls the handler in between.
    }
    m_pinPadDialog.reset();
    m_pinDialog.reset();
    UnloadModule();
}

void ProviderPkcs11::UnloadModule() noexcept {
    if (!m_moduleToUnload)
        return;
    // By the module object, not by its path: the same file may be loaded
    // twice by another user of the manager.
    const auto& modules = m_manager.GetModules();
    for (size_t i = 0; i < modules.size(); ++i) {
        // With the same path loaded at positions 0 and 2 and this provider owning the second, the
        // loop passes 0 and unloads 2.
        if (modules[i].get() != m_moduleToUnload)
            continue;
        try {
            m_manager.UnloadModule(i);
        } catch (const qelstd::QELException& e) {
            Log::Error() << e.ToString();
        }
        // The unloading may have changed the list, so neither the index nor the size is used
        // again.
        break;
    }
    // Cleared even when the unloading failed: a second call then does nothing.
    m_moduleToUnload = nullptr;
}

const QELBasicString<wchar_t>& ProviderPkcs11::GetModulePath() const {
    return m_module->GetPath();
}

QELBasicString<wchar_t> ProviderPkcs11::GetVersion() {
    const CK_VERSION version = m_module->GetInfo().GetLibraryVersion();
    // The version fields are bytes and are written as plain numbers: 2 and 40 give "2.40", 2 and 5
    // give "2.5".
    return std::to_wstring(version.major) + L"." + std::to_wstring(version.minor);
}

bool ProviderPkcs11::IsCardloft() {
    return m_name == kCardloftName;
}

bool ProviderPkcs11::IsGemalto() {
    return m_name == kGemaltoName;
}

bool ProviderPkcs11::IsEOPCardAndProvider() {
    return IProvider::IsEOPCardAndProvider();
}

void ProviderPkcs11::ReloadData() {
    m_module->GetReaders(true, true);
}

// Arms the PIN pad whatever its state was before the guard was made. With nested guards the inner
// one therefore arms it while the outer one still lives. The guard holds a plain pointer, so it
// must go before the provider does.
ProviderPkcs11::PinPadArmGuard::~PinPadArmGuard() {
    if (m_pinPad)
        m_pinPad->Arm(true);
}

// The caller has to hold the result for as long as the setting should last: a discarded guard arms
// the PIN pad again at once. Null means that there is no PIN pad dialog and nothing was changed.
std::unique_ptr<ProviderPkcs11::PinPadArmGuard> ProviderPkcs11::SetPinPadDlgArm(bool arm) {
    Pkcs11PinPad* pinPad = GetPinPadDlg();
    if (!pinPad)
        return nullptr;
    pinPad->Arm(arm);
    return std::make_unique<PinPadArmGuard>(pinPad);
}

Pkcs11PinPad* ProviderPkcs11::GetPinPadDlg() const {
    return dynamic_cast<Pkcs11PinPad*>(m_pinPadDialog.get());
}

// --- Supported algorithms

std::vector<AlgInfo> ProviderPkcs11::GetSupportedAlgs(const std::vector<AlgMapping>& table, AlgTypes kind) {
    // Asks every reader with a card for its mechanisms and reports those that have a row in the
    // table. The order follows the tokens, not the table, and an algorithm that two cards support
    // is listed twice, each time with the key sizes of its own card.
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    Log::Debug() << L"AlgType: " << static_cast<int>(kind);
    std::vector<AlgInfo> found;
    const QELCertMgrc::ReaderList readers = m_module->GetReaders(false, false);
    for (const auto& reader : readers) {
        try {
            if (!reader->GetInfo().IsCardPresent())
                continue;
            for (QELCertMgrc::MechanismType::Type mechanism : reader->GetMechanisms()) {
                for (const AlgMapping& row : table) {
                    if (row.mechanism != static_cast<unsigned long>(mechanism))
                        continue;
                    // For the hash table, mechanism 0x0250 meets the row of SHA-256 and is
                    // reported under 2.16.840.1.101.3.4.2.1 with the limits this token states.
                    const QELCertMgrc::MechanismInfo info = reader->GetMechanismInfo(mechanism);
                    found.emplace_back(QELBasicString<char>(), QELBasicString<char>(row.oid),
                                       static_cast<uint32_t>(info.GetMinKeySize()),
                                       static_cast<uint32_t>(info.GetMaxKeySize()), kind);
                    break;
                }
            }
        } catch (const qelstd::QELException& e) {
            // Only the rest of this card is skipped: what it reported before the failure stays in
            // the list, and the next reader is still asked.
            Log::Debug() << L"Found unsupported card for this module. Skipping this card." << e.ToString();
        }
    }
    return found;
}

std::vector<AlgInfo> ProviderPkcs11::GetSupportedKeys() {
    return GetSupportedAlgs(keyOidIdPairs, AlgTypeKey);
}

std::vector<AlgInfo> ProviderPkcs11::GetSupportedHashAlgorithms() {
    return GetSupportedAlgs(hashOidIdPairs, AlgTypeHash);
}

std::vector<AlgInfo> ProviderPkcs11::GetSupportedSignAlgorithms() {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    Log::Debug() << L"Provider: " << m_name;
    std::vector<AlgInfo> found = GetSupportedAlgs(sigOidIdPairs, AlgTypeSign);
    // The three curves and RSA-PSS are added in any case: a single card with two matching
    // mechanisms gives 2 + 3 + 1 = 6 entries, and no card at all gives 4.
    found.insert(found.end(), knownEccCurveOids.begin(), knownEccCurveOids.end());
    found.push_back(RSA_PSS_AlgInfo);
    return found;
}

// --- OidToDER

namespace {

[[noreturn]] void ThrowEncoderFailure() {
    const std::wstring message = L"i2d_ASN1_OBJECT failed. CRYPTO error: " + std::to_wstring(ERR_get_error());
    TolvaneException::ThrowAndLog(101, message, 0);
}

}  // namespace

// Returns the complete DER encoding, tag and length included. A null pointer or text that is not a
// numeric OID gives an empty vector; only a failing encoder throws.
std::vector<unsigned char> OidToDER(const char* oid) {
    std::vector<unsigned char> der;
    if (!oid)
        return der;
    // Numeric form only: a name such as "sha256" is not an OID here.
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(oid, 1));
    if (!object) {
        // The failed parse leaves entries in the thread's OpenSSL error queue, and a later
        // ThrowEncoderFailure would report them as its own cause.
        ERR_clear_error();
        return der;
    }
    // The first call, without a buffer, only measures. For 1.2.840.113549.1.1.1 it gives 11: one
    // tag byte, one length byte and nine bytes of content.
    const int length = i2d_ASN1_OBJECT(object.get(), nullptr);
    if (length < 0)
        ThrowEncoderFailure();
    der.resize(static_cast<size_t>(length));
    // i2d_ASN1_OBJECT moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* out = der.data();
    if (i2d_ASN1_OBJECT(object.get(), &out) != length)
        ThrowEncoderFailure();
    return der;
}

}  // namespace TolvaneLib
