/*
 * Holds the common parts of the card extensions: a list of factory functions for each extension
 * interface, and the constructors that tie an extension to its reader or card. Card products add
 * their functions through RegisterSubtypeSubstitutionFunc, and lookups read them back in the order
 * of registration.
 */
#include "QELCertMgrc/Extensions.h"

#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/ExtensionInterfaces.h"

namespace QELCertMgrc {

PINDialog::~PINDialog() = default;
PINPadDialog::~PINPadDialog() = default;

namespace Extensions {

ExtensionBase::~ExtensionBase() = default;

namespace {

// One registry per interface: filled by the card-product extensions at
// start-up, read by every lookup, destroyed at process exit.
template <class I>
std::vector<typename I::SubstitutionFunc>& Factories() {
    // Built on first use, so a registration from another file's static initializer already finds a
    // finished list.
    static std::vector<typename I::SubstitutionFunc> factories;
    return factories;
}

}  // namespace

// The getter returns the list itself, not a copy. Registering may move its elements, so it must
// not happen while a lookup walks the list.
#define QELCERTMGRC_EXTENSION_REGISTRY(Interface)                                                     \
    void Interface::RegisterSubtypeSubstitutionFunc(SubstitutionFunc function) {                      \
        Factories<Interface>().push_back(std::move(function));                                        \
    }                                                                                                 \
    const std::vector<Interface::SubstitutionFunc>& Interface::RegisteredSubtypeSubstitutionFuncs() { \
        return Factories<Interface>();                                                                \
    }

QELCERTMGRC_EXTENSION_REGISTRY(PINUtils)
QELCERTMGRC_EXTENSION_REGISTRY(ReaderInfo)
QELCERTMGRC_EXTENSION_REGISTRY(ContainerUtils)
QELCERTMGRC_EXTENSION_REGISTRY(CertReqStorage)
QELCERTMGRC_EXTENSION_REGISTRY(Starcos::CardloftModule)

PINUtils::PINUtils(Reader* reader) : Extension<Reader>(reader) {}
PINUtils::~PINUtils() = default;

ReaderInfo::ReaderInfo(Reader* reader) : Extension<Reader>(reader) {}
ReaderInfo::~ReaderInfo() = default;

ContainerUtils::ContainerUtils(Card* card) : Extension<Card>(card) {}
ContainerUtils::~ContainerUtils() = default;

// Has no list of its own above; CertReqStorage, which derives from it, does.
FileStorage::FileStorage(Card* card) : Extension<Card>(card) {}
FileStorage::~FileStorage() = default;

CertReqStorage::CertReqStorage(Card* card) : FileStorage(card) {}
CertReqStorage::~CertReqStorage() = default;

}  // namespace Extensions
}  // namespace QELCertMgrc
