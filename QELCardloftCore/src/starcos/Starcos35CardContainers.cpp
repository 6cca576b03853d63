// Starcos35Card: containers and certificates on the card (the steps in
// StarcosContainers.h).
#include "QELCardloftCore/Starcos35Card.h"
#include "starcos/StarcosContainers.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35Card";

}  // namespace

// The container and certificate methods here hold no logic of their own: each passes the card and
// the class name to a shared step function, so a change in those steps is not limited to this
// class.
int Starcos35Card::CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out,
                                   bool rename) {
    return CreateContainerSteps(*this, kClass, label, flags, type, out, rename);
}

int Starcos35Card::UpdateContainer(CardContainerRecord* record, int flags) {
    return UpdateContainerSteps(*this, kClass, record, flags);
}

int Starcos35Card::DeleteContainer(CardContainerRecord* record, bool withContent, bool keepBuiltInRoots) {
    return DeleteContainerSteps(*this, kClass, record, withContent, keepBuiltInRoots);
}

// A client certificate is created against an existing public key record, which the root and
// partner variants below do not take.
int Starcos35Card::CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key,
                                           CardCertificateRecord** out) {
    return CreateCertificateClientSteps(*this, kClass, cert, key, out);
}

// Root and partner certificates share one step function; the last argument, true here and false
// for partners, tells them apart.
int Starcos35Card::CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) {
    return CreateCertificateOwnContainerSteps(*this, kClass, "CreateCertificateRoot", cert, out, true);
}

int Starcos35Card::CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) {
    return CreateCertificateOwnContainerSteps(*this, kClass, "CreateCertificatePartner", cert, out, false);
}

int Starcos35Card::UpdateCertificateAttr(CardCertificateRecord* record) {
    return UpdateCertificateAttrSteps(*this, kClass, record);
}

// The short form does not ask to keep the container. Callers that still need it must use the
// overload with keepContainer set to true.
int Starcos35Card::DeleteCertificate(CardCertificateRecord* record) {
    return DeleteCertificate(record, false);
}

int Starcos35Card::DeleteCertificate(CardCertificateRecord* record, bool keepContainer) {
    return DeleteCertificateSteps(*this, kClass, record, keepContainer);
}

int Starcos35Card::ExportCardCertificate(CardCertificateRecord* record, SelectMode mode) {
    return ExportCardCertificateSteps(*this, kClass, record, mode);
}

int Starcos35Card::createCertificate(CardCertificate* cert, int flags, unsigned int containerId, unsigned int setId,
                                     CardCertificateRecord** out) {
    return CreateCertificateSteps(*this, kClass, cert, flags, containerId, setId, out);
}

// The answer comes back through builtIn, while the return value is a result code. Check the code
// first, as a failure is not the same as false.
int Starcos35Card::isBuiltInRootCert(bool& builtIn, CardCertificateRecord* record) {
    return IsBuiltInRootSteps(*this, kClass, builtIn, record);
}

}  // namespace Cardloft::Core
