/*
 * Implements an exception base that carries a number and a message, and the concrete type the
 * containers throw. ToString() builds its text from the dynamic class name, the stored fields and
 * the virtual GetErrorDescription(), so a derived class changes the output by overriding that
 * method. Clone() and ReThrow() let a caller keep an exception through a base pointer and raise it
 * again later.
 */
#include "qelstd/QELException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "qelstd/QELUtils.h"

namespace qelstd {

QELException::QELException(int errorNumber, const wchar_t* message)
    : m_errorNumber(errorNumber), m_errorMessage(message ? message : L"") {}

QELException::QELException(const QELException& other) = default;

QELException& QELException::operator=(const QELException& other) {
    Copy(other);
    return *this;
}

QELException::~QELException() = default;

void QELException::Copy(const QELException& other) {
    m_errorNumber = other.m_errorNumber;
    m_errorMessage = other.m_errorMessage;
}

QELBasicString<char> QELException::GetClassName() const {
    // The class is polymorphic, so typeid(*this) names the most derived type.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence the std::free deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled)
        return QELBasicString<char>(demangled.get());
    return QELBasicString<char>(mangled);
}

// ThrowOutOfBounds() passes a null message, stored as empty, which gives "qelstd::StdLibException
// (ErrorNumber: 100, ErrorMessage: <no message>, ErrorDescription: Out of bounds.)".
QELBasicString<wchar_t> QELException::ToString() const {
    std::wostringstream out;
    out << Utils::MultiByte2WideChar(GetClassName(), "UTF-8");
    out << L" (ErrorNumber: " << m_errorNumber;
    out << L", ErrorMessage: ";
    if (m_errorMessage.empty())
        out << L"<no message>";
    else
        out << m_errorMessage;
    out << L", ErrorDescription: ";
    QELBasicString<wchar_t> description = GetErrorDescription();
    if (description.empty())
        out << L"<no description>";
    else
        out << description;
    out << L")";
    std::wstring text = out.str();
    // The text ends at its first NUL (a message may carry one).
    return QELBasicString<wchar_t>(text.c_str());
}

StdLibException::StdLibException(int errorNumber, const wchar_t* message) : QELException(errorNumber, message) {}

StdLibException::StdLibException(const StdLibException& other) : QELException(other) {}

StdLibException& StdLibException::operator=(const StdLibException& other) {
    Copy(other);
    return *this;
}

StdLibException::~StdLibException() = default;

QELBasicString<wchar_t> StdLibException::GetErrorDescription() const {
    switch (GetErrorNumber()) {
    case OutOfBounds:
        return L"Out of bounds.";
    case OutOfMemory:
        return L"Out of memory.";
    default:
        return L"Unknown error.";
    }
}

// The caller owns the returned object and must delete it.
QELException* StdLibException::Clone() const {
    return new StdLibException(*this);
}

void StdLibException::ReThrow() const {
    // Throws a copy, so a clone still has to be deleted afterwards. The copy's type is exactly
    // StdLibException; a derived class needs its own Clone() and ReThrow() to avoid slicing.
    throw StdLibException(*this);
}

void StdLibException::ThrowOutOfBounds() {
    throw StdLibException(OutOfBounds, nullptr);
}

}  // namespace qelstd
