#pragma once
// A list of attributes encoded for one PKCS#11 call (C_FindObjectsInit,
// C_CreateObject, C_GenerateKeyPair): one CK_ATTRIBUTE per attribute, in the
// list's order. The values are overwritten and released with the template.
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

class QELCERTMGRC_EXPORT AttributeTemplate {
public:
    // Encodes every attribute (AttributeBase::Encode). When one fails to
    // encode (an unset attribute, an empty byte array, an attribute list),
    // what was encoded is released and the failure reaches the caller; a
    // null entry throws Exceptions::InvalidArgument "attributes". An empty
    // list gives no array and count 0.
    explicit AttributeTemplate(const qelstd::QELVector<const AttributeBase*>& attributes);
    ~AttributeTemplate();
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;

    CK_ATTRIBUTE* GetAttributes() const { return m_attributes; }
    unsigned long GetCount() const { return m_count; }

private:
    static void Release(CK_ATTRIBUTE* attributes, unsigned long count);

    CK_ATTRIBUTE* m_attributes = nullptr;
    unsigned long m_count = 0;
};

}  // namespace QELCertMgrc
