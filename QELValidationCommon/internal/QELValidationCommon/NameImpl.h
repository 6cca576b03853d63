/*
 * Implements the members of a name class template that keeps an OpenSSL name together with eight
 * text fields decoded from it. Construction from a name duplicates it and parses the duplicate
 * into the fields, while copies and moves carry the fields over without parsing again. The
 * template layer handles ownership and empty objects; the non-template NameImpl functions do the
 * OpenSSL work and receive the library's Failure from the traits where they can report an error. A
 * null m_pName marks an empty object, which the text and hash getters test before calling
 * NameImpl.
 */
#pragma once
// Shared pieces of the name class (see NameBase.h).
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/NameBase.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {
namespace NameImpl {

// The eight fields in their order: C, ST, L, O, OU, CN, serialNumber, email.
using Fields = qelstd::QELBasicString<wchar_t>* [8];

// Writes through the eight pointers, so the strings they point to must outlive the call.
void Parse(const Failure& fail, X509_NAME* name, Fields& fields);
// QEL_X509Name_Print in UTF-8 with `flags` (0: the default one-line form);
// fails with asn1Decode "QEL_X509Name_Print() failed".
qelstd::QELBasicString<wchar_t> Print(const Failure& fail, const X509_NAME* name, int flags);
qelstd::QELArray<unsigned char> Sha1(const Failure& fail, const X509_NAME* name);
// The caller owns the result; NameBase stores it in m_pName and releases it itself.
X509_NAME* Duplicate(const X509_NAME* name);
// Two lower-case hex digits per byte (Bin2HexStr, group 1, no separator).
std::string Hex(const qelstd::QELArray<unsigned char>& bytes);

}  // namespace NameImpl

template <class Traits>
NameBase<Traits>::NameBase() : m_pName(nullptr) {}

template <class Traits>
NameBase<Traits>::NameBase(const X509_NAME* name) : m_pName(nullptr) {
    // Checked before anything is allocated, so this throw leaves nothing to release.
    if (!name)
        Traits::Fail().Raise(Traits::Fail().codes->badParam, L"pName=NULL");
    m_pName = NameImpl::Duplicate(name);
    try {
        ParseX509Name(m_pName);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws.
        qelssl::Release(m_pName);
        throw;
    }
}

// Each object needs a name of its own because each destructor releases one; sharing the pointer
// would release it twice.
template <class Traits>
NameBase<Traits>::NameBase(const NameBase& other)
    : m_pName(NameImpl::Duplicate(other.m_pName)),
      m_country(other.m_country),
      m_stateOrProvince(other.m_stateOrProvince),
      m_locality(other.m_locality),
      m_organization(other.m_organization),
      m_organizationalUnit(other.m_organizationalUnit),
      m_commonName(other.m_commonName),
      m_serialNumber(other.m_serialNumber),
      m_emailAddress(other.m_emailAddress) {}

template <class Traits>
NameBase<Traits>& NameBase<Traits>::operator=(const NameBase& other) {
    if (this == &other)
        return *this;
    // Duplicating before the release means that an exception at this step would leave the old name
    // and fields in place.
    X509_NAME* copy = NameImpl::Duplicate(other.m_pName);
    qelssl::Release(m_pName);
    m_pName = copy;
    m_country = other.m_country;
    m_stateOrProvince = other.m_stateOrProvince;
    m_locality = other.m_locality;
    m_organization = other.m_organization;
    m_organizationalUnit = other.m_organizationalUnit;
    m_commonName = other.m_commonName;
    m_serialNumber = other.m_serialNumber;
    m_emailAddress = other.m_emailAddress;
    return *this;
}

template <class Traits>
NameBase<Traits>::NameBase(NameBase&& other) noexcept
    : m_pName(other.m_pName),
      m_country(std::move(other.m_country)),
      m_stateOrProvince(std::move(other.m_stateOrProvince)),
      m_locality(std::move(other.m_locality)),
      m_organization(std::move(other.m_organization)),
      m_organizationalUnit(std::move(other.m_organizationalUnit)),
      m_commonName(std::move(other.m_commonName)),
      m_serialNumber(std::move(other.m_serialNumber)),
      m_emailAddress(std::move(other.m_emailAddress)) {
    // Must come before Reset, which would otherwise release the name this object has just taken
    // over. Reset then clears the strings, whose contents after a move are unspecified.
    other.m_pName = nullptr;
    other.Reset();
}

template <class Traits>
NameBase<Traits>& NameBase<Traits>::operator=(NameBase&& other) noexcept {
    // Without this test a self-move would release the name and then keep the dangling pointer.
    if (this == &other)
        return *this;
    qelssl::Release(m_pName);
    m_pName = other.m_pName;
    other.m_pName = nullptr;
    m_country = std::move(other.m_country);
    m_stateOrProvince = std::move(other.m_stateOrProvince);
    m_locality = std::move(other.m_locality);
    m_organization = std::move(other.m_organization);
    m_organizationalUnit = std::move(other.m_organizationalUnit);
    m_commonName = std::move(other.m_commonName);
    m_serialNumber = std::move(other.m_serialNumber);
    m_emailAddress = std::move(other.m_emailAddress);
    other.Reset();
    return *this;
}

template <class Traits>
NameBase<Traits>::~NameBase() {
    Reset();
}

template <class Traits>
void NameBase<Traits>::Reset() {
    qelssl::Release(m_pName);
    // Same order as in ParseX509Name; a field added to the class has to be listed in both places.
    NameImpl::Fields fields = {&m_country,      &m_stateOrProvince,    &m_locality,
                               &m_organization, &m_organizationalUnit, &m_commonName,
                               &m_serialNumber, &m_emailAddress};
    for (auto* f : fields)
        f->clear();
}

// Fills only the text fields and leaves m_pName alone, so they describe the held name only if the
// caller passes that one, as the constructor does.
template <class Traits>
void NameBase<Traits>::ParseX509Name(X509_NAME* name) {
    // The position alone decides which value a member receives. All eight pointers have the same
    // type, so the compiler would not notice two swapped entries.
    NameImpl::Fields fields = {&m_country,      &m_stateOrProvince,    &m_locality,
                               &m_organization, &m_organizationalUnit, &m_commonName,
                               &m_serialNumber, &m_emailAddress};
    NameImpl::Parse(Traits::Fail(), name, fields);
}

template <class Traits>
qelstd::QELBasicString<wchar_t> NameBase<Traits>::GetStringX500() const {
    // An empty object yields an empty text here instead of reaching the failure path of Print.
    if (!m_pName)
        return qelstd::QELBasicString<wchar_t>();
    return NameImpl::Print(Traits::Fail(), m_pName, 0);
}

template <class Traits>
qelstd::QELArray<unsigned char> NameBase<Traits>::GetSHA1Hash() const {
    if (!m_pName)
        return qelstd::QELArray<unsigned char>();
    return NameImpl::Sha1(Traits::Fail(), m_pName);
}

template <class Traits>
std::string NameBase<Traits>::GetSHA1HashHex() const {
    // A 20-byte SHA-1 hash gives 40 digits; an empty object gives an empty array and so an empty
    // string.
    return NameImpl::Hex(GetSHA1Hash());
}

}  // namespace QELValidationPrivat
