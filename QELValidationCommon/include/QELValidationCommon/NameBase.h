#pragma once
// The X.500 name value class of the validation-service libraries (TspName,
// X509CrlName): a copy of an OpenSSL name with eight common attributes split
// out as wide strings, its one-line text and its SHA-1 hash. Each library
// names its failure rules in a traits structure with
//   static const QELValidationPrivat::Failure& Fail();
#include <openssl/types.h>

#include <string>

#include "QELValidationCommon/QELValidationCommonExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELValidationPrivat {

template <class Traits>
class QELVALIDATIONCOMMON_EXPORT NameBase {
public:
    NameBase();
    // Holds a duplicate of `name` (null fails with "pName=NULL").
    explicit NameBase(const X509_NAME* name);
    NameBase(const NameBase& other);
    NameBase& operator=(const NameBase& other);
    // Take over the other's name and fields; the other is left empty.
    NameBase(NameBase&& other) noexcept;
    NameBase& operator=(NameBase&& other) noexcept;
    virtual ~NameBase();

    // Frees the name and empties the fields.
    void Reset();
    // Fills the fields from `name` (without emptying them first): the last
    // entry of a type wins; serialNumber only when it starts with "QEL - ",
    // which is dropped.
    void ParseX509Name(X509_NAME* name);

    // One-line text (empty without a name).
    qelstd::QELBasicString<wchar_t> GetStringX500() const;
    // SHA-1 of the DER encoding, 20 bytes / 40 lower-case hex digits (empty
    // without a name).
    qelstd::QELArray<unsigned char> GetSHA1Hash() const;
    std::string GetSHA1HashHex() const;

    // The held name, borrowed (null when empty).
    const X509_NAME* GetX509Name() const { return m_pName; }
    const qelstd::QELBasicString<wchar_t>& GetCountry() const { return m_country; }
    const qelstd::QELBasicString<wchar_t>& GetStateOrProvince() const { return m_stateOrProvince; }
    const qelstd::QELBasicString<wchar_t>& GetLocality() const { return m_locality; }
    const qelstd::QELBasicString<wchar_t>& GetOrganization() const { return m_organization; }
    const qelstd::QELBasicString<wchar_t>& GetOrganizationalUnit() const { return m_organizationalUnit; }
    const qelstd::QELBasicString<wchar_t>& GetCommonName() const { return m_commonName; }
    const qelstd::QELBasicString<wchar_t>& GetSerialNumber() const { return m_serialNumber; }
    const qelstd::QELBasicString<wchar_t>& GetEmailAddress() const { return m_emailAddress; }

protected:
    X509_NAME* m_pName;
    qelstd::QELBasicString<wchar_t> m_country;
    qelstd::QELBasicString<wchar_t> m_stateOrProvince;
    qelstd::QELBasicString<wchar_t> m_locality;
    qelstd::QELBasicString<wchar_t> m_organization;
    qelstd::QELBasicString<wchar_t> m_organizationalUnit;
    qelstd::QELBasicString<wchar_t> m_commonName;
    qelstd::QELBasicString<wchar_t> m_serialNumber;
    qelstd::QELBasicString<wchar_t> m_emailAddress;
};

}  // namespace QELValidationPrivat
