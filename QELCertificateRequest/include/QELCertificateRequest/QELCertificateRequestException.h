#pragma once
// qelCertReqPKCS10::QELCertificateRequestException: the exception of the
// request-builder library. Only the Base64 utilities throw it.
#include "QELCertificateRequest/QELCertificateRequestExport.h"
#include "qelstd/QELException.h"
#include "qelstd/QELString.h"

namespace qelCertReqPKCS10 {

class QEL_CERTREQ_EXPORT QELCertificateRequestException : public qelstd::QELException {
public:
    enum {
        InternalError = 101,
        InvalidParameter = 102,
        OutOfBounds = 103,
        OutOfMemory = 104,
        Base64EncodeError = 105,
        Base64DecodeError = 106,
    };

    // The description comes from the internal table.
    QELCertificateRequestException(int code, const wchar_t* message);
    // The description is the given text (empty when null).
    QELCertificateRequestException(int code, const wchar_t* message, const wchar_t* description);
    QELCertificateRequestException(const QELCertificateRequestException& other);
    QELCertificateRequestException& operator=(const QELCertificateRequestException& other);
    ~QELCertificateRequestException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
    // Description of a code of this library; "Unspecified error" for others.
    virtual qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int code) const;

    void Copy(const QELCertificateRequestException& other);

    [[noreturn]] static void Throw(int code, qelstd::QELBasicString<wchar_t> message);

private:
    qelstd::QELBasicString<wchar_t> m_description;
};

}  // namespace qelCertReqPKCS10
