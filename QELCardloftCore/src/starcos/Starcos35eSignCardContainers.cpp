// Starcos35eSignCard: containers and certificates on the card (the steps in
// StarcosContainers.h).
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "starcos/StarcosContainers.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Handed to the shared steps as the class name, because they are free functions that serve other
// card classes too.
constexpr const char* kClass = "Starcos35eSignCard";

}  // namespace

int Starcos35eSignCard::CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out,
                                        bool rename) {
    return CreateContainerSteps(*this, kClass, label, flags, type, out, rename);
}

int Starcos35eSignCard::UpdateContainer(CardContainerRecord* record, int flags) {
    return UpdateContainerSteps(*this, kClass, record, flags);
}

// The two bools are passed on in the order they arrive. A swapped pair would still compile, so
// check this order against the steps' signature when changing either.
int Starcos35eSignCard::DeleteContainer(CardContainerRecord* record, bool withContent, bool keepBuiltInRoots) {
    return DeleteContainerSteps(*this, kClass, record, withContent, keepBuiltInRoots);
}

int Starcos35eSignCard::CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key,
                                                CardCertificateRecord** out) {
    return CreateCertificateClientSteps(*this, kClass, cert, key, out);
}

// Shares its steps with CreateCertificatePartner; the operation name and the last argument, true
// here and false there, tell the two apart.
int Starcos35eSignCard::CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) {
    return CreateCertificateOwnContainerSteps(*this, kClass, "CreateCertificateRoot", cert, out, true);
}

int Starcos35eSignCard::CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) {
    return CreateCertificateOwnContainerSteps(*this, kClass, "CreateCertificatePartner", cert, out, false);
}

int Starcos35eSignCard::UpdateCertificateAttr(CardCertificateRecord* record) {
    return UpdateCertificateAttrSteps(*this, kClass, record);
}

// Deletes with keepContainer false, through the two-argument overload, so both forms end in the
// same steps.
int Starcos35eSignCard::DeleteCertificate(CardCertificateRecord* record) {
    return DeleteCertificate(record, false);
}

int Starcos35eSignCard::DeleteCertificate(CardCertificateRecord* record, bool keepContainer) {
    return DeleteCertificateSteps(*this, kClass, record, keepContainer);
}

int Starcos35eSignCard::ExportCardCertificate(CardCertificateRecord* record, SelectMode mode) {
    return ExportCardCertificateSteps(*this, kClass, record, mode);
}

// The container and set numbers are arguments, so the caller must have settled both before it
// comes here.
int Starcos35eSignCard::createCertificate(CardCertificate* cert, int flags, unsigned int containerId,
                                          unsigned int setId, CardCertificateRecord** out) {
    return CreateCertificateSteps(*this, kClass, cert, flags, containerId, setId, out);
}

// The answer goes to builtIn, while the return value is a result code. Check the code first, since
// builtIn has no meaning after a failure.
int Starcos35eSignCard::isBuiltInRootCert(bool& builtIn, CardCertificateRecord* record) {
    return IsBuiltInRootSteps(*this, kClass, builtIn, record);
}

}  // namespace Cardloft::Core
