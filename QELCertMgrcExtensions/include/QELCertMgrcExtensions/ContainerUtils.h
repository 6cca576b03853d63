#pragma once
// The key containers of a card of the card-management product's module: the
// container that holds a token certificate or public key, a container's
// label, id and creation time, and deleting containers through the card
// core or through the module's vendor function C_DeleteContainer.
#include <cstdint>
#include <ctime>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc::Extensions::Starcos {

// The module's C_DeleteContainer: deletes the key container that holds the
// object, with everything in it.
using CK_C_DeleteContainer = CK_RV (*)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

// Built by the registered function for Extensions::ContainerUtils.
class QELCERTMGRCEXTENSIONS_EXPORT ContainerUtils : public Extensions::ContainerUtils {
public:
    // Exceptions::InvalidArgument "card" when the card's reader is not served
    // by the module; Exceptions::FuncLoadFailed "C_DeleteContainer" when the
    // module lacks the vendor function.
    explicit ContainerUtils(Card* card);
    ~ContainerUtils() override;

    // The record's label; no card access.
    qelstd::QELBasicString<wchar_t> GetContainerLabel(const ContainerRecord& record) override;
    // The stored DDMMYYYYhhmmss as local time of the process's TZ, through
    // mktime with the daylight flag 0 and one hour less when mktime set it.
    // A field that is no decimal number, or a text shorter than 14
    // characters, throws Exceptions::InternalError
    // "Failed to convert time from string".
    time_t GetContainerCreationTime(const ContainerRecord& record) override;
    // The record's object id; no card access.
    unsigned int GetContainerID(const ContainerRecord& record) override;
    // Logs in through the card's PIN dialog and deletes the container with
    // its content.
    void DeleteContainer(const ContainerRecord& record) override;
    // The container of a certificate or public key, found by CKA_ID among
    // the card's records (RSA keys against RSA records, other key types
    // against records of their kind). InvalidOperation for an unset CKA_CLASS,
    // CKA_KEY_TYPE or CKA_ID; InvalidArgument "obj" for an object on no
    // record; ContainerNotFound when its record lies in no container;
    // NotImplemented for other classes.
    ContainerRecord GetContainerForObject(const Object* object) override;

    // The container whose object id is the file's container id.
    ContainerRecord GetContainerForFileStorage(Extensions::FileStorage::FileHandle file);
    // Through the module's C_DeleteContainer on the card's session; a null
    // object throws InvalidArgument (CKR_OBJECT_HANDLE_INVALID) without a
    // module call.
    void DeleteContainer(const Object* object);
    // Deletes the user containers without content (the fixed containers
    // stay) and gives their number; a failing deletion throws its mapped
    // exception.
    uint32_t DeleteEmptyContainers();

    // The conversion of GetContainerCreationTime, on the stored text of
    // `length` bytes (no terminator needed).
    static time_t CreationTimeFromString(const char* text, size_t length);

private:
    const PKCS11Module* m_module = nullptr;
    CK_C_DeleteContainer m_deleteContainer = nullptr;
};

}  // namespace QELCertMgrc::Extensions::Starcos
