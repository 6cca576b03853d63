#pragma once
// qelstd::QELException: base of the exceptions of the object-oriented
// components. It deliberately does not derive from std::exception.
#include "qelstd/QELStlExport.h"
#include "qelstd/QELString.h"

namespace qelstd {

class QELSTL_EXPORT QELException {
public:
    QELException(int errorNumber, const wchar_t* message);
    QELException(const QELException& other);
    QELException& operator=(const QELException& other);
    virtual ~QELException();

    virtual QELBasicString<wchar_t> GetErrorDescription() const = 0;
    // "<class> (ErrorNumber: n, ErrorMessage: m, ErrorDescription: d)"
    virtual QELBasicString<wchar_t> ToString() const;
    virtual QELException* Clone() const = 0;
    [[noreturn]] virtual void ReThrow() const = 0;

    int GetErrorNumber() const { return m_errorNumber; }
    const QELBasicString<wchar_t>& GetErrorMessage() const { return m_errorMessage; }
    // Demangled name of the dynamic type, with its namespaces.
    QELBasicString<char> GetClassName() const;

protected:
    void Copy(const QELException& other);

private:
    int m_errorNumber;
    QELBasicString<wchar_t> m_errorMessage;
};

// Thrown by the containers: 100 "Out of bounds.", 101 "Out of memory.".
class QELSTL_EXPORT StdLibException : public QELException {
public:
    enum { OutOfBounds = 100, OutOfMemory = 101 };

    StdLibException(int errorNumber, const wchar_t* message);
    StdLibException(const StdLibException& other);
    StdLibException& operator=(const StdLibException& other);
    ~StdLibException() override;

    QELBasicString<wchar_t> GetErrorDescription() const override;
    QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    [[noreturn]] static void ThrowOutOfBounds();
};

}  // namespace qelstd
