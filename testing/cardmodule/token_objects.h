#pragma once
// The token objects of the stand-in module: the core objects of a slot's
// reader/card pair (CoreObjectList::AddAllObjectFromCard, then
// SetCryptokiID for each) seen as PKCS#11 certificates, public and private
// keys and data objects. Every call is made with the pair's lock held.
//
// A handle is made of the object's kind and the card record's object id,
// so an object that did not change keeps its handle when the list is built
// again.
//
// What a key object reports of its use and of the product's vendor
// attributes comes from the flags of its card records, as the card classes
// wrote them (token_writes.h): CKA_ESIGN for a key of an eSign slot (0x80),
// CKA_QELAPP for a signing key of the authority's application (0x10 without
// 0x40 and 0x80), CKA_TANDOR for a key in a TANDOR container (flags 8);
// CKA_ENCRYPT and CKA_DECRYPT unless the card refuses to decipher with the
// key (an eSign key, or 0x10 with 0x40).
#include <map>
#include <memory>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/Cryptoki.h"

namespace Cardloft::Core {
class CoreObject;
class CoreObjectList;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace card_module {

// A card-core result as a PKCS#11 return value.
CK_RV CardResult(int result);

class TokenObjects {
public:
    TokenObjects();
    ~TokenObjects();
    TokenObjects(const TokenObjects&) = delete;
    TokenObjects& operator=(const TokenObjects&) = delete;

    // Builds the objects again from the pair's card.
    void Rebuild(Cardloft::Core::ReaderCardPair& pair);
    // The handles of the objects whose attributes equal every attribute of
    // the template; private objects only for a logged-in session.
    std::vector<CK_OBJECT_HANDLE> Find(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool loggedIn) const;
    // C_GetAttributeValue with the length rules of PKCS#11 v2.40, 5.7.
    CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count, bool loggedIn) const;
    // Checks that the key may run the mechanism (C_SignInit).
    CK_RV CheckSignKey(CK_OBJECT_HANDLE handle, const CK_MECHANISM& mechanism, bool loggedIn) const;
    // One C_Sign; a null signature asks for the size.
    CK_RV Sign(Cardloft::Core::ReaderCardPair& pair, CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism,
               const std::vector<unsigned char>& parameter, const unsigned char* data, CK_ULONG length,
               unsigned char* signature, CK_ULONG* signatureLength) const;
    // The PIN that guards the use of the private key (its record's
    // CardAuthId: an eSign slot's key has one of the eSign PINs); the user
    // PIN for a handle without record.
    Cardloft::Core::CardAuthId KeyPin(Cardloft::Core::ReaderCardPair& pair, CK_OBJECT_HANDLE handle) const;
    // Deletes the card container that holds the object, with its content.
    CK_RV DeleteContainer(Cardloft::Core::ReaderCardPair& pair, CK_OBJECT_HANDLE handle) const;
    // Deletes the object from the card (the card open): a certificate, a
    // file or stored request, or one half of a key pair (the whole key
    // directory goes with the second half).
    CK_RV Destroy(Cardloft::Core::ReaderCardPair& pair, CK_OBJECT_HANDLE handle, bool loggedIn) const;
    // The handle of the object of that class whose card record has the
    // object id; 0 when the objects hold none.
    CK_OBJECT_HANDLE HandleOf(CK_OBJECT_CLASS objectClass, unsigned int objectId) const;

    // The mechanisms C_Sign takes.
    static const std::vector<CK_MECHANISM_TYPE>& Mechanisms();

private:
    struct Entry {
        CK_OBJECT_CLASS objectClass;
        bool isPrivate;
        Cardloft::Core::CoreObject* object;  // owned by the list
        std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attributes;
    };
    const Entry* Lookup(CK_OBJECT_HANDLE handle, bool loggedIn) const;

    std::unique_ptr<Cardloft::Core::CoreObjectList> m_list;
    std::map<CK_OBJECT_HANDLE, Entry> m_entries;
};

}  // namespace card_module
