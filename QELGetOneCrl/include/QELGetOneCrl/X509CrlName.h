#pragma once
// X.500 name of the single-CRL library (the issuer of a CRL), with its DER
// encoding and comparison. Failures throw QELGetOneCrlLib::CrlException.
#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/NameBase.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELGetOneCrlLib {

struct QELGETONECRL_EXPORT X509CrlNameTraits {
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::NameBase<QELGetOneCrlLib::X509CrlNameTraits>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT X509CrlName : public QELValidationPrivat::NameBase<X509CrlNameTraits> {
public:
    X509CrlName();
    // Holds a duplicate of `name` (null fails with "pName=NULL").
    explicit X509CrlName(const X509_NAME* name);
    X509CrlName(const X509CrlName& other);
    X509CrlName& operator=(const X509CrlName& other);
    ~X509CrlName() override;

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

    // The DER encoding of the name (empty without a name).
    qelstd::QELArray<unsigned char> Export() const;
    // Both hold a name and the names compare equal.
    bool Equals(const X509CrlName& other) const;
};

}  // namespace QELGetOneCrlLib
