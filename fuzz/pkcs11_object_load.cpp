// requires: QELCertMgrc
// The object loader, the token objects' loads (the two-pass length
// protocol) and the sessions' searches on attribute values and object
// handles that a module gives: a module of its own (fuzz/p11/) answers
// C_GetAttributeValue and C_FindObjects from the input. The first byte
// chooses the operation and the object, the rest is the module's script.
// Every failure must be an exception of the layer (or std::bad_alloc);
// every attribute an object hands on must be set and encode or refuse to
// encode cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "QELCertMgrc/AttributeTemplate.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrc/Utils.h"
#include "fuzz_check.h"

extern "C" void FuzzP11_SetScript(const uint8_t* script, size_t size);

using namespace QELCertMgrc;

namespace {

using fuzz_check::Check;

struct Fixture {
    Fixture() {
        module = std::make_unique<PKCS11Module>(Utils::MultiByte2WideChar(FUZZ_P11_MODULE_PATH, "UTF-8"));
        module->Initialize();
        Reopen();
    }
    void Reopen() { session = module->GetReaders(true, false)[0]->OpenSession(false); }

    std::unique_ptr<PKCS11Module> module;
    Session session;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Exercise(const Object& object) {
    qelstd::QELVector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    for (const AttributeBase* attribute : attributes) {
        Check(attribute->IsSet());
        try {
            qelstd::QELVector<const AttributeBase*> one{attribute};
            AttributeTemplate encoded(one);
            Check(encoded.GetCount() == 1 && encoded.GetAttributes()[0].type == attribute->GetType());
        } catch (const qelstd::QELException&) {
            // An empty byte array has no form; nothing else may fail here.
        }
    }
    BoolAttribute flag(0x80000013);
    ByteArrayAttribute bytes(0x80000012);
    if (object.GetCustomAttribute(&flag))
        (void)flag.IsSet();
    if (object.GetCustomAttribute(&bytes) && bytes.IsSet())
        Check(!bytes.GetValue().IsEmpty());
    std::unique_ptr<Object> clone(object.Clone());
    Check(clone->GetHandle() == object.GetHandle());
}

std::unique_ptr<Object> DirectLoad(uint8_t which, CK_OBJECT_HANDLE handle, const Session& session) {
    std::unique_ptr<Object> object;
    switch (which % 11) {
    case 0:
        object = std::make_unique<Object>();
        break;
    case 1:
        object = std::make_unique<Certificate>();
        break;
    case 2:
        object = std::make_unique<X509Certificate>();
        break;
    case 3:
        object = std::make_unique<DataObject>();
        break;
    case 4:
        object = std::make_unique<PublicKey>();
        break;
    case 5:
        object = std::make_unique<RSAPublicKey>();
        break;
    case 6:
        object = std::make_unique<ECPublicKey>();
        break;
    case 7:
        object = std::make_unique<PrivateKey>();
        break;
    case 8:
        object = std::make_unique<RSAPrivateKey>();
        break;
    case 9:
        object = std::make_unique<ECPrivateKey>();
        break;
    default:
        object = std::make_unique<KeyObject>();
        break;
    }
    object->Load(handle, session);
    return object;
}

void Run(uint8_t mode, Session& session) {
    const CK_OBJECT_HANDLE handle = 1 + (mode >> 2);
    switch (mode & 3) {
    case 0:
        Exercise(*ObjectLoader::Load(handle, session));
        break;
    case 1:
        for (const auto& object : session.FindObjects(Session::AllObjects))
            Exercise(*object);
        break;
    case 2:
        for (const auto& object : session.FindObjects(static_cast<Session::ObjectType>((mode >> 2) & 0x1F)))
            Exercise(*object);
        break;
    default:
        Exercise(*DirectLoad(mode >> 2, handle, session));
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    Fixture& fixture = TheFixture();
    // A search answered with CKR_SESSION_HANDLE_INVALID closed the session.
    if (!fixture.session.IsOpen())
        fixture.Reopen();
    FuzzP11_SetScript(data + 1, size - 1);
    try {
        Run(data[0], fixture.session);
    } catch (const qelstd::QELException&) {
    } catch (const std::bad_alloc&) {
    }
    FuzzP11_SetScript(nullptr, 0);
    return 0;
}
