#pragma once
// A key container put back together from a token's separate objects
// (Card::GetVirtualContainers): the token user's certificates and public
// keys of one key pair - or of several, when the authority issued the
// certificates as a linked pair or set - and the certificate-request files
// that the card product stores on the card for them.
#include <memory>

#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

struct QELCERTMGRC_EXPORT VirtualContainer {
    // The certificates in the order the token returned them, then the
    // public keys in that order. Valid while the card's session is open.
    qelstd::QELVector<std::unique_ptr<Object>> objects;
    // The request files (handles into the card's file storage, valid while
    // the card and its extensions live).
    qelstd::QELVector<Extensions::FileStorage::FileHandle> requests;
};

// The order of byte strings used to look CKA_ID values up: a shorter one
// first, equal lengths byte by byte as unsigned values.
QELCERTMGRC_EXPORT bool operator<(const qelstd::QELArray<unsigned char>& a, const qelstd::QELArray<unsigned char>& b);

}  // namespace QELCertMgrc
