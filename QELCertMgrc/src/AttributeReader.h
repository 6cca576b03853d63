#pragma once
// How the layer reads attribute values of a token object (C_GetAttributeValue,
// PKCS#11 v2.40 section 5.7): one call per attribute, so that an attribute
// the module refuses does not spoil the others. The reads leave the session
// as it is (the session-invalidation rule is not applied to them).
#include <initializer_list>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Cryptoki.h"

namespace QELCertMgrc {
class Session;
}

namespace QELCertMgrcPrivat {

// The longest attribute value the layer takes from a module. Certificates,
// keys and card data are a few kilobytes; a longer length is a module fault,
// not an allocation to make.
constexpr CK_ULONG kMaxAttributeLength = 16 * 1024 * 1024;

class AttributeReader {
public:
    // What InternalError "Unhandled return value of C_GetAttributeValue"
    // carries as its number: 0 (the objects' loads) or the return value.
    enum class Number { Zero, ReturnValue };

    // The session must be open (Exceptions::InvalidOperation otherwise).
    AttributeReader(const QELCertMgrc::Session& session, CK_OBJECT_HANDLE object);

    // The two-pass length protocol, in the order given: fixed forms are read
    // at once and variable ones asked for their length; then every variable
    // attribute with a length is read into a buffer of exactly that length;
    // then every attribute decodes what was read, in the same order.
    // CKR_ATTRIBUTE_SENSITIVE and CKR_ATTRIBUTE_TYPE_INVALID leave an
    // attribute absent, as does a length of 0 or CK_UNAVAILABLE_INFORMATION;
    // other return values throw the layer's exception, or InternalError
    // (number 0). A length beyond the buffer passed or beyond
    // kMaxAttributeLength throws InternalError. Every buffer is overwritten
    // and released on every path.
    void Read(std::initializer_list<QELCertMgrc::AttributeBase*> attributes) const;

    // One attribute of a type the object classes do not declare: false when
    // the module has no value for it (unavailable length, sensitive or
    // unknown type), true once the attribute decoded what came back (a
    // length of 0 leaves it unchanged). Unhandled return values carry
    // themselves as number.
    bool ReadCustom(QELCertMgrc::AttributeBase& attribute) const;

    // One CK_ULONG attribute into `value` (left as it is when the module
    // writes nothing), with no return value tolerated: the layer's exception,
    // or InternalError with the number chosen. Returns the entry as the
    // module filled it.
    CK_ATTRIBUTE ReadULong(CK_ATTRIBUTE_TYPE type, CK_ULONG& value, Number number) const;

private:
    CK_RV Call(CK_ATTRIBUTE& request) const;

    CK_FUNCTION_LIST_PTR m_functions;
    CK_SESSION_HANDLE m_session;
    CK_OBJECT_HANDLE m_object;
};

}  // namespace QELCertMgrcPrivat
