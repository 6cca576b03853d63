#pragma once
// The token objects of the stand-in module: the core objects of a slot's
// reader/card pair (CoreObjectList::AddAllObjectFromCard, then
// SetCryptokiID for each) seen as PKCS#11 certificates, public and private
// keys and data objects. Every call is made with the pair's lock held.
//
// A handle is made of the object's kind and the card record's object id,
// so an object that did not change keeps its handle when the list is built
// again.
#include <map>
#include <memory>
#include <vector>

#include "QELCertMgrc/Cryptoki.h"

namespace Cardloft::Core {
class CoreObject;
class CoreObjectList;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace card_module {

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
    // Deletes the card container that holds the object, with its content.
    CK_RV DeleteContainer(Cardloft::Core::ReaderCardPair& pair, CK_OBJECT_HANDLE handle) const;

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
