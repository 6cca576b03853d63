#pragma once
// How the layer reads attribute values of a token object (C_GetAttributeValue,
// PKCS#11 v2.40 section 5.7). An object's load asks for all its attributes
// in two calls of several entries each (their lengths and the fixed-width
// values, then the variable values): a module answers such a batch entry by
// entry, and CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID and
// CKR_BUFFER_TOO_SMALL are no true errors there: every entry is processed
// and the ones the module cannot give are marked CK_UNAVAILABLE_INFORMATION,
// so that an attribute the module refuses does not spoil the others. The
// outcome is that of one call per attribute, which is what the load falls
// back to when a module answers a batch with any other return value (one
// that stops the call and leaves the template undefined). The reads leave
// the session as it is (the session-invalidation rule is not applied to them).
#include <initializer_list>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Cryptoki.h"

namespace QELCertMgrc {
class PKCS11Module;
class Session;
}  // namespace QELCertMgrc

namespace QELCertMgrcPrivat {

// The longest attribute value the layer takes from a module. Certificates,
// keys and card data are a few kilobytes; a longer length is a module fault,
// not an allocation to make.
constexpr CK_ULONG kMaxAttributeLength = 16 * 1024 * 1024;

// An object's attributes by class level, from StorageObject down, each level
// in the order of its first pass.
using AttributeLevels = std::vector<std::vector<QELCertMgrc::AttributeBase*>>;

class AttributeReader {
public:
    // What InternalError for a return value of C_GetAttributeValue that no
    // caller handles ("C_GetAttributeValue returned CKR_...") carries as its
    // number: 0 (the objects' loads) or the return value.
    enum class Number { Zero, ReturnValue };

    // The session must be open (Exceptions::InvalidOperation otherwise).
    // Each call holds the module's call lock.
    AttributeReader(const QELCertMgrc::Session& session, CK_OBJECT_HANDLE object);

    // An object's load: its class (CKA_CLASS), with no return value
    // tolerated, then every level by the two-pass length protocol of Read,
    // and the decoding in that order (the class, then level by level). What
    // the object ends with is what the class read and one Read per level,
    // one after the other, give, failures and the levels a failure leaves
    // loaded included: the batches are taken only where they stand for those
    // reads, and everything else runs them one by one.
    void Load(QELCertMgrc::AttributeBase& objectClass, const AttributeLevels& levels) const;

    // One level, one call per attribute, in the order given: fixed forms are
    // read at once and variable ones asked for their length; then every
    // variable attribute with a length is read into a buffer of exactly that
    // length; then every attribute decodes what was read, in the same order.
    // CKR_ATTRIBUTE_SENSITIVE and CKR_ATTRIBUTE_TYPE_INVALID leave an
    // attribute absent, as does a length of 0 or CK_UNAVAILABLE_INFORMATION;
    // other return values throw the layer's exception, or InternalError
    // (number 0). A length beyond the buffer passed or beyond
    // kMaxAttributeLength throws InternalError. Every buffer is overwritten
    // and released on every path.
    void Read(const std::vector<QELCertMgrc::AttributeBase*>& attributes) const;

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

    // Several CK_ULONG attributes in one call, each into its `values` entry
    // (left as it is when the module writes nothing). The result tells for
    // each whether the module gave it; a type it did not give (also every
    // type when the module answers with an error that stops the call) is
    // for ReadULong to read, with that read's errors.
    std::vector<bool> ReadULongs(std::initializer_list<CK_ATTRIBUTE_TYPE> types, CK_ULONG* values) const;

private:
    struct Entry;

    CK_RV Call(CK_ATTRIBUTE& request) const;
    CK_RV Call(std::vector<CK_ATTRIBUTE>& requests) const;
    bool LoadBatched(QELCertMgrc::AttributeBase& objectClass, const AttributeLevels& levels) const;
    bool ReadAlone(Entry& entry, CK_ULONG capacity) const;

    CK_FUNCTION_LIST_PTR m_functions;  // first: throws for a session that is not open
    CK_SESSION_HANDLE m_session;
    CK_OBJECT_HANDLE m_object;
    const QELCertMgrc::PKCS11Module* m_module;
};

}  // namespace QELCertMgrcPrivat
