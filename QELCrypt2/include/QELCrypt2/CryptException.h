#pragma once
// The exception of the crypto library: an error number from the library's
// one code table (101-190 general, 500-506 CRL retrieval, 600-604 signature
// policy download), a short technical message naming the failed argument or
// call ("pName=NULL", "i2d_X509_NAME() failed"; often empty) and the
// readable description of the number.
#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELException.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT CryptException : public qelstd::QELException {
public:
    // The description is the table's text for `code` ("Unspecified error"
    // outside the table). A null message is an empty one.
    CryptException(int code, const wchar_t* message);
    // The description as given (null: empty); the table is not consulted.
    CryptException(int code, const wchar_t* message, const wchar_t* description);
    CryptException(const CryptException& other);
    CryptException& operator=(const CryptException& other);
    ~CryptException() override;

    void Copy(const CryptException& other);

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    // A heap copy owned by the caller.
    qelstd::QELException* Clone() const override;
    // Throws a copy as a CryptException.
    [[noreturn]] void ReThrow() const override;
    // The table's description of `code`; independent of the object.
    virtual qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int code) const;

    // Throws CryptException(code, message).
    [[noreturn]] static void Throw(int code, const qelstd::QELBasicString<wchar_t>& message);

private:
    qelstd::QELBasicString<wchar_t> m_description;
};

}  // namespace QELCrypt2Lib
