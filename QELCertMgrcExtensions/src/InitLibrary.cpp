#include "QELCertMgrcExtensions/InitLibrary.h"

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Startup.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/PINUtils.h"
#include "QELCertMgrcExtensions/Substitution.h"

namespace {

namespace Ext = QELCertMgrc::Extensions;
namespace Starcos = QELCertMgrc::Extensions::Starcos;

// The PKCS#11 side of the card core's settings: the core log's level.
class ConfigPkcs11 : public Cardloft::Core::ConfigBase {
public:
    ~ConfigPkcs11() override = default;

    void Load() override {
        ConfigBase::Load();
        m_logLevelCore = GetInt("Pkcs11:LogLevelCore", 0);
    }
    int32_t GetLogLevelCore() const { return m_logLevelCore; }

private:
    int32_t m_logLevelCore = 0;
};

ConfigPkcs11 gCfgPkcs11;

// The core log knows the levels 0 to 4; a level below writes nothing as 0
// does, one above writes what 4 writes (Debug is never written).
Cardloft::Core::LogLevel CoreLogLevel(int32_t configured) {
    if (configured <= Cardloft::Core::LogOff)
        return Cardloft::Core::LogOff;
    if (configured >= Cardloft::Core::LogDebug)
        return Cardloft::Core::LogDebug;
    return static_cast<Cardloft::Core::LogLevel>(configured);
}

// The substitution functions: stateless, one per concrete class. Each is
// registered as a function object of its own type rather than a function
// pointer, so that std::function's invoker runs the body directly instead of
// jumping through the stored pointer: every lookup of an interface calls its
// functions.
template <class C>
struct Substitution {
    template <class T>
    auto operator()(T* target) const {
        return Starcos::CachedOrConstructed<C>(target);
    }
};

}  // namespace

extern "C" void QELCertMgrcExt_InitLibrary() {
    CardloftCore_Initialize();

    gCfgPkcs11.Load();
    Cardloft::Core::Log* log = Cardloft::Core::GetCoreLog();
    log->SetApplication("MgrcExt-core");
    log->SetFileName(Cardloft::Core::GetConfigGlobal()->GetLogFile());
    log->SetLevel(CoreLogLevel(gCfgPkcs11.GetLogLevelCore()));

    // Registration order is lookup order: the Ingenico terminal's PIN
    // utilities before the general ones.
    Ext::PINUtils::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::IngenicoReader>());
    Ext::PINUtils::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::PINUtils>());
    Ext::ContainerUtils::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::ContainerUtils>());
    Ext::CertReqStorage::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::CertReqStorageAdapter>());
    Ext::ReaderInfo::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::ReaderInfo>());
    Starcos::CardloftModule::RegisterSubtypeSubstitutionFunc(Substitution<Starcos::CardloftModuleCore>());
}
