#pragma once
// X.500 name of the time-stamp library (subject and issuer of TspCertificate).
// Failures throw QELTsp2Lib::TspException.
#include "QELTsp2/QELTsp2Export.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/NameBase.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELTsp2Lib {

struct QELTSP2_EXPORT TspNameTraits {
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::NameBase<QELTsp2Lib::TspNameTraits>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspName : public QELValidationPrivat::NameBase<TspNameTraits> {
public:
    TspName();
    // Holds a duplicate of `name` (null fails with "pName=NULL").
    explicit TspName(const X509_NAME* name);
    TspName(const TspName& other);
    TspName& operator=(const TspName& other);
    // Take over the other's name and fields; the other is left empty.
    TspName(TspName&& other) noexcept;
    TspName& operator=(TspName&& other) noexcept;
    ~TspName() override;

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
};

}  // namespace QELTsp2Lib
