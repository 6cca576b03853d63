#pragma once
// The base of the crypto library's attribute classes (the signed and
// unsigned CMS attributes of the signed-data classes). It holds a private
// copy of one OpenSSL X509_ATTRIBUTE and remembers the attribute it was
// copied from (usually one inside a CMS structure), so that a derived class
// can rewrite that attribute's value in place (SetValue).
//
// A derived class reads an attribute of a structure (a signer info's
// attribute, which becomes the source) in these steps:
//
//   void MyAttribute::Read(X509_ATTRIBUTE* source) {
//       Reset();
//       m_pAttribute.reset(CloneAttribute(source));
//       if (GetOID() != "1.2.840.113549.1.9.16.2.47") ...
//       qelstd::QELArray<unsigned char> value = GetValue();   // the SEQUENCE
//   }
//
// The source attribute belongs to the structure that holds it: SetValue is
// used only while that structure lives. Failures throw CryptException (101
// value without data, 102 null attribute, 108 encoding, 109 decoding) and
// leave the object unchanged.
//
// The held attribute never changes once held (SetValue writes into the
// source), so the copies of an object share it (ShareAttribute) instead of
// duplicating it, and a copy keeps the same source: a large attribute (a
// revocation-values attribute of megabytes) costs one duplicate per decode,
// not one per copy. Sharing copies may live on different threads.
//
// An attribute read from a message whose value does not decode is kept as
// stored (KeepAsStored): Encode, GetOID, GetType and SetValue work on the
// stored attribute, the decoded fields stay empty, and the getters of the
// decoded fields and every check that needs them raise the failure the
// decoding raised (RaiseDecodeFailure). A malformed unsigned attribute, which
// anyone can append to a signature, then costs the check that uses it and
// not the whole message.
#include <openssl/types.h>

#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace qelstd {
class QELException;
}

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT X509Attribute {
public:
    X509Attribute();
    virtual ~X509Attribute();
    X509Attribute(const X509Attribute&) = delete;
    X509Attribute& operator=(const X509Attribute&) = delete;

    // FreeAttribute; derived classes also clear what they decoded.
    virtual void Reset();
    // Decodes one attribute from its DER encoding.
    virtual void Decode(const qelstd::QELArray<unsigned char>& der) = 0;
    // Whether the attribute is a signed (true) or unsigned CMS attribute.
    virtual bool IsSigned() const = 0;

    // DER of the held attribute; empty when there is none; 108 when the
    // encoding fails.
    qelstd::QELArray<unsigned char> Encode() const;
    // GetOID, GetType, GetValue of the held attribute (empty without one).
    qelstd::QELBasicString<char> GetOID() const;
    qelstd::QELArray<unsigned char> GetType() const;
    qelstd::QELArray<unsigned char> GetValue() const;
    // Writes `der` as the value of the source attribute, not of the private
    // copy (SetValue(source, der)).
    void SetValue(const qelstd::QELArray<unsigned char>& der);

    // The attribute type as dotted text; empty for null or an OID that
    // cannot be written.
    static qelstd::QELBasicString<char> GetOID(X509_ATTRIBUTE* attr);
    // The DER of the type OID (tag 6, length, content); empty for null; 109
    // when it cannot be encoded.
    static qelstd::QELArray<unsigned char> GetType(X509_ATTRIBUTE* attr);
    // The complete DER element of the attribute's one value, which must be a
    // SEQUENCE; empty for null. A value without data: 101; another number of
    // values or another type: 109.
    static qelstd::QELArray<unsigned char> GetValue(X509_ATTRIBUTE* attr);
    // Replaces the stored encoding of the first value (a SEQUENCE) by `der`,
    // taken as it is (it must be one complete DER SEQUENCE). Null: 102
    // "pAttr=NULL"; no value or not a SEQUENCE: 109; not stored: 108.
    static void SetValue(X509_ATTRIBUTE* attr, const qelstd::QELArray<unsigned char>& der);
    // The complete DER element of the attribute's one value, of any type
    // (the stored bytes of a SEQUENCE or SET, the re-encoded element of
    // another type, which is the stored one for DER); empty for null. Another
    // number of values: 109; a value that cannot be encoded: 108.
    static qelstd::QELArray<unsigned char> GetValueElement(X509_ATTRIBUTE* attr);

    // Holds `stored` as it is, with the source link, after `failure` ended
    // its decoding: the decoded fields are emptied (Reset) and `failure` is
    // kept for RaiseDecodeFailure. 102 for null, 104 when no copy is made.
    void KeepAsStored(X509_ATTRIBUTE* stored, const qelstd::QELException& failure);
    // Whether the held attribute is one kept by KeepAsStored.
    bool IsMalformed() const { return m_pDecodeFailure != nullptr; }
    // Throws a copy of the kept failure (its class, number and message);
    // returns for an attribute that decoded.
    void RaiseDecodeFailure() const;

protected:
    // The held attribute, shared by the copies of the object: a reference
    // counted owner with the interface of an owner of one attribute. What it
    // holds is read only.
    class HeldAttribute {
    public:
        // Holds `attribute` (which it frees with the last copy), or nothing.
        void reset(X509_ATTRIBUTE* attribute = nullptr) {
            if (attribute)
                m_shared.reset(attribute, qelssl::Deleter());
            else
                m_shared.reset();
        }
        X509_ATTRIBUTE* get() const { return m_shared.get(); }
        explicit operator bool() const { return static_cast<bool>(m_shared); }

    private:
        std::shared_ptr<X509_ATTRIBUTE> m_shared;
    };

    // Takes what `other` holds as a copy does: the attribute (shared), its
    // source and its kept failure.
    void ShareAttribute(const X509Attribute& other);
    // Releases the held attribute and forgets the source and the kept
    // failure.
    virtual void FreeAttribute();
    // Records `source` as the source attribute and returns a duplicate of it
    // for the caller to hold in m_pAttribute; null (nothing recorded) for a
    // null source. 104 when the duplicate cannot be made.
    virtual X509_ATTRIBUTE* CloneAttribute(X509_ATTRIBUTE* source);

    // A decoded field for its getter: RaiseDecodeFailure first.
    template <class T>
    const T& Decoded(const T& field) const {
        RaiseDecodeFailure();
        return field;
    }

    HeldAttribute m_pAttribute;  // the attribute this object represents

    X509_ATTRIBUTE* m_pSourceAttribute;  // not owned; null without a source
    // The failure of the held attribute's decoding (KeepAsStored); null for
    // an attribute that decoded. Shared between copies: it never changes.
    std::shared_ptr<const qelstd::QELException> m_pDecodeFailure;
};

}  // namespace QELCrypt2Lib
