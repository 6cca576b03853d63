// Starcos37Card: RSA and EC key pairs generated or imported in the
// application, generation into the eSign key slots and the free-slot test
// over the cached key lists (the steps in StarcosKeyGeneration.h).
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosKeyGeneration.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Used both in this class's log lines and in the braces handed to the shared steps, so one name
// identifies the class in either place.
constexpr const char* kClass = "Starcos37Card";

// Scans the list from the start and stops at the first match. A record counts only when its record
// number is not 0, its flags contain kKeyFlagEsign and its object id equals objectId. An empty
// list gives false.
template <class T>
bool HasEsignObject(List<T>& list, uint32_t objectId) {
    // The iteration position lives in handle: GetFirst sets it and GetNext continues from it, so
    // both calls must use the same variable.
    unsigned int handle = 0;
    for (T* entry = list.GetFirst(handle); entry; entry = list.GetNext(handle))
        if (entry->m_recordNumber != 0 && (entry->m_attr.m_flags & kKeyFlagEsign) &&
            entry->m_attr.GetObjectId() == objectId)
            return true;
    return false;
}

}  // namespace

int Starcos37Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                   CardPublicKeyRecord** pub) {
    if (flags & kRequestEc) {
        // Without a parameter from the caller, an EC request gets a P-384 key. The RSA branch
        // below has no such default here and passes null on instead.
        const EccParam generateOnCard(CurveTypeSecp384r1);
        return GenerateKeyPair(container, flags, priv, pub, generateOnCard);
    }
    // The typed null selects the RsaParam* overload explicitly, so param can be null all the way
    // down to the RSA steps.
    return GenerateKeyPair(container, flags, priv, pub, static_cast<RsaParam*>(nullptr));
}

int Starcos37Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                   CardPublicKeyRecord** pub, RsaParam* param) {
    // Only the kRequestEsign bit decides the route. The flags are passed on whole, so the steps
    // still see the other bits.
    if (flags & kRequestEsign)
        return GenerateKeyPairEsign(container, flags, priv, pub, param);
    return GenerateKeyPairQelApp(container, flags, priv, pub, param);
}

int Starcos37Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                   CardPublicKeyRecord** pub, const EccParam& param) {
    if (flags & kRequestEsign)
        return GenerateKeyPairEsign(container, flags, priv, pub, param);
    return GenerateKeyPairQelApp(container, flags, priv, pub, param);
}

int Starcos37Card::GenerateKeyPairQelApp(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                         CardPublicKeyRecord** pub, RsaParam* param) {
    // The bool in the braces is false for RSA and true for EC, and it has to agree with the last
    // two arguments: the parameter of the other algorithm is null.
    return GenerateKeyPairSteps(*this, {kClass, "GenerateKeyPairQelApp", false}, container, flags, priv, pub, param,
                                nullptr);
}

int Starcos37Card::GenerateKeyPairQelApp(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                         CardPublicKeyRecord** pub, const EccParam& param) {
    return GenerateKeyPairSteps(*this, {kClass, "GenerateKeyPairQelApp", true}, container, flags, priv, pub, nullptr,
                                &param);
}

int Starcos37Card::GenerateKeyPairEsign(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                        CardPublicKeyRecord** pub, RsaParam* param) {
    // The eSign steps take the same arguments as the application steps plus a session object,
    // which starts default-constructed on each call.
    return GenerateEsignSteps(*this, {kClass, "GenerateKeyPairEsign", false}, container, flags, priv, pub, param,
                              nullptr, EsignSession{});
}

int Starcos37Card::GenerateKeyPairEsign(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                        CardPublicKeyRecord** pub, const EccParam& param) {
    return GenerateEsignSteps(*this, {kClass, "GenerateKeyPairEsign", true}, container, flags, priv, pub, nullptr,
                              &param, EsignSession{});
}

// A slot is taken while a cached key record with the eSign flag names one
// of its files; no card command is sent.
int Starcos37Card::GetFreeEsignKeyPairList(const EsignKeyList& all, EsignKeyList& freeSlots, unsigned int max) {
    GetCoreLog()->Info("%s::GetFreeEsignKeyPairList()", kClass);
    // Emptied before anything can fail, so a caller that gets an error never sees slots from an
    // earlier call.
    freeSlots.RemoveAll();
    List<CardPrivateKeyRecord>* privateList = GetCardPrivateKeyList(false);
    List<CardPublicKeyRecord>* publicList = GetCardPublicKeyList(false);
    if (!privateList || !publicList)
        return LogExit(kClass, "GetFreeEsignKeyPairList", ERR_OPERATION_FAILED);
    for (const EsignKeyListItem& item : all) {
        // Checked before a slot is tested: with max 2, the loop ends once two free slots are
        // found, and max 0 leaves the list empty.
        if (freeSlots.GetSize() >= max)
            break;
        // Both halves must be unused. A record that names only the private or only the public key
        // file is enough to keep the slot out of the result.
        if (!HasEsignObject(*privateList, item.m_privateKeyFileId) &&
            !HasEsignObject(*publicList, item.m_publicKeyFileId))
            freeSlots.Add(item);
    }
    // Finding no free slot is still OK, so callers must look at the size of freeSlots and not only
    // at the result.
    return LogExit(kClass, "GetFreeEsignKeyPairList", OK);
}

int Starcos37Card::getFreeEsignKeyPair(CardKeyType type, unsigned char& keyNumber, unsigned int& privateKeyFileId,
                                       unsigned int& publicKeyFileId, CardAuthId& authId) {
    (void)ReadPublicKeyList(SelectPath);
    (void)ReadPrivateKeyList(SelectPath);
    // Both key lists are read from the card before this lookup, so it works on the records as they
    // are now. The key type only chooses which slot list is searched.
    return GetFreeEsignKeyPair(GetEsignKeyList(type), keyNumber, privateKeyFileId, publicKeyFileId, authId);
}

}  // namespace Cardloft::Core
