#pragma once
// The exception of the certificate summary. It derives from std::exception
// (what() is the standard one), not from qelstd::QELException: the summary
// reports its failures with a code of a fixed table and an optional
// additional text.
//
// Codes 1 to 30 are the classic system error numbers with fixed texts
// ("Not super-user." ... "Read-only file system."), 101 to 109 the
// summary's own:
//   101 "An internal error."
//   102 "The collection is empty and the bounds do not exist."
//   103 "Out of memory."
//   104 "User action aborted."
//   105 "Algorithm not supported."
//   106 "ASN.1 encoding error."
//   107 "ASN.1 decoding error."
//   108 "Invalid parameter."
//   109 "The content of the encodedToken buffer is not recognized as a
//        valid encoded timestamp token."
// The summary itself raises 101, 107 and 108.
#include <exception>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELPKIParser/Types.h"

namespace QELPKIParser {

class QELCERTMGRC_EXPORT PKIParserException : public std::exception {
public:
    // Each constructor records the current errno as the saved system error.
    explicit PKIParserException(int code, const StlStringW& additionalInfo = StlStringW());
    // The narrow text is in the locale's code set.
    PKIParserException(int code, const StlString& additionalInfo);
    PKIParserException(const PKIParserException& other);
    PKIParserException& operator=(const PKIParserException& other);
    ~PKIParserException() override;

    // Throws an exception with the code and no additional info.
    [[noreturn]] static void Throw(int code);
    // Throws a copy.
    [[noreturn]] static void Throw(const PKIParserException& exception);

    int GetErrorCode() const { return m_code; }
    const StlStringW& GetAdditionalInfo() const { return m_additionalInfo; }
    int GetSystemError() const { return m_systemError; }

    // The table text of `code`; outside the table "Unspecified error" when
    // `noSystem` is true, else GetSystemErrorDescription(). A non-empty
    // additional info is appended once after " Additional info: ".
    StlStringW GetInternalErrorDescription(int code, bool noSystem) const;
    // strerror of the saved system error (in the locale's code set), or
    // "Unspecified error" when it is 0.
    StlStringW GetSystemErrorDescription() const;
    // GetInternalErrorDescription of the own code, system text allowed.
    StlStringW GetErrorDescription() const;
    // Copies at most capacity - 1 characters of GetErrorDescription and a
    // terminating zero into `buffer`, and the number of characters copied
    // into *copied when it is given. False, nothing written, for a null
    // buffer, a capacity of 0 or an empty description.
    bool GetErrorMessage(wchar_t* buffer, unsigned int capacity, unsigned int* copied) const;

private:
    int m_code;
    StlStringW m_additionalInfo;
    int m_systemError;
};

}  // namespace QELPKIParser
