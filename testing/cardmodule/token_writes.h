#pragma once
// What the stand-in writes on a card through PKCS#11, carried out by the
// card core's classes as the card-management product's module does: key
// pairs that the card generates (C_GenerateKeyPair) and certificates and
// data objects (C_CreateObject). A template is read whole before the card
// is touched; what it asks that the card cannot give is refused with the
// PKCS#11 reason, never approximated.
//
// Key pairs. The pair goes into the key container named by its label (the
// private template's CKA_LABEL, else the public one's), made when the card
// has none of that name; its records then carry the templates' labels and
// IDs. Without an ID the halves are bound by the ID the card core computes
// from the public key (SHA-1 of it). The templates choose among the card
// classes' generations through these request flags:
//   CKA_ESIGN or CKA_TANDOR    a key of an eSign slot (0x80 | 0x10) on the
//                              cards that have eSign slots (Starcos 3.5
//                              eSign: RSA 2048; 3.7: RSA 2048, 4096, P-384);
//                              the other classes generate it in the
//                              authority's application
//   CKA_QELAPP                 a signing key of the authority's application
//                              (0x10)
//   neither                    a client key (0x40), for signatures only
//                              (0x10 | 0x40) unless CKA_DECRYPT or
//                              CKA_ENCRYPT is true
// plus the key size (0x20 RSA 2048, 0x400 RSA 4096 on 3.7, nothing for
// 1024) or 0x200 for an EC key on P-384 (3.7 only). CKA_TANDOR also makes a
// new container a TANDOR container (container flags 8).
//
// Certificates go beside the key pair whose public key they carry
// (CreateCertificateClient: its container and key set, and so the key's
// CKA_ID); a CKA_CERTIFICATE_CATEGORY of 2 makes a root certificate, 3 or
// no key on the card a partner certificate. The card classes refuse, with
// CKR_ATTRIBUTE_VALUE_INVALID, a certificate for an eSign key that declares
// no qualified signature-creation device. Data objects are the card's
// file storages in its DATA container (object id 0x100). CKA_LABEL and
// CKA_ID of the template are stored in the new record.
#include <optional>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/Cryptoki.h"

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace card_module {

using Bytes = std::vector<unsigned char>;

// The label and ID that a template gives a new record.
struct RecordNames {
    std::optional<Bytes> label;  // UTF-8
    std::optional<Bytes> id;
};

struct KeyPairRequest {
    int flags = 0;  // the card classes' generation flags
    bool tandor = false;
    RecordNames publicNames;
    RecordNames privateNames;
};

// The mechanism and templates of C_GenerateKeyPair for a card of `type`:
// CKR_OK with the request, or why the card cannot make that pair.
CK_RV ReadKeyPairRequest(const CK_MECHANISM& mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                         const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, Cardloft::Core::CardType type,
                         KeyPairRequest& request);

// Generates the pair on the card (the pair locked, the card open); the
// object ids of the new private-key and public-key records. A failure
// leaves nothing of the pair behind (and no container made for it).
CK_RV GenerateKeyPair(Cardloft::Core::ReaderCardPair& pair, const KeyPairRequest& request, unsigned int& privateId,
                      unsigned int& publicId);

struct ObjectRequest {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    bool isPrivate = false;
    Bytes value;
    std::optional<CK_ULONG> category;  // certificates
    RecordNames names;
};

// The template of C_CreateObject for a card of `type`: CKR_OK with the
// request, or why the card cannot hold that object.
CK_RV ReadObjectRequest(const CK_ATTRIBUTE* objectTemplate, CK_ULONG count, Cardloft::Core::CardType type,
                        ObjectRequest& request);

// Writes the object on the card (the pair locked, the card open); the
// object id of its new record.
CK_RV CreateObject(Cardloft::Core::ReaderCardPair& pair, const ObjectRequest& request, unsigned int& objectId);

}  // namespace card_module
