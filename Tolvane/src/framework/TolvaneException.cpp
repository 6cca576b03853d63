/*
 * Builds, prints and throws the library's exception, which joins an error number and a message
 * with a description and a system error number. Callers throw it directly, log it first, or stream
 * a message into a ThrowStream, which throws when it is destroyed. The description is settled in
 * the constructor, either looked up from the number or given by the caller, and ToString puts the
 * fields into one line for the log. A ThrowStream is meant as a temporary, so that the throw comes
 * at the end of the statement that fills it.
 */
#include "Tolvane/TolvaneException.h"

#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "Tolvane/Utils.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

TolvaneException::TolvaneException(int errorNumber, const wchar_t* message, int systemError)
    : QELException(errorNumber, message),
      m_description(GetInternalErrorDescription(errorNumber)),
      m_systemError(systemError) {}

// For a caller with its own description; null becomes empty text, and the table of standard
// descriptions is not used.
TolvaneException::TolvaneException(int errorNumber, const wchar_t* message, const wchar_t* description)
    : QELException(errorNumber, message), m_description(description ? description : L""), m_systemError(0) {}

TolvaneException::TolvaneException(const TolvaneException& other) = default;

TolvaneException& TolvaneException::operator=(const TolvaneException& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

TolvaneException::~TolvaneException() = default;

// The base part is copied first, then the two fields added here. A new field must be added here
// too, or assignment will lose it.
void TolvaneException::Copy(const TolvaneException& other) {
    QELException::Copy(other);
    m_description = other.m_description;
    m_systemError = other.m_systemError;
}

QELBasicString<wchar_t> TolvaneException::GetErrorDescription() const {
    return m_description;
}

// Uses only its argument, so the constructor can call it while the members are still being set up.
// A number without a case gives the general text instead of failing.
QELBasicString<wchar_t> TolvaneException::GetInternalErrorDescription(int errorNumber) const {
    switch (errorNumber) {
    case 101:
        return L"An internal error.";
    case 102:
        return L"Invalid parameter value.";
    case 103:
        return L"Out of bounds.";
    case 104:
        return L"Out of memory.";
    case 105:
        return L"Base64 encoding error.";
    case 106:
        return L"Base64 decoding error.";
    case 224:
        return L"User cancel operation from GUI!";
    default:
        return L"Unspecified error";
    }
}

// Gives empty text whatever m_systemError holds; ToString takes empty text as the sign to leave
// the system part out.
QELBasicString<wchar_t> TolvaneException::GetSystemErrorStr() const {
    return QELBasicString<wchar_t>();
}

QELBasicString<wchar_t> TolvaneException::ToString() const {
    std::wostringstream out;
    out << Utils::MultiByte2WideChar(GetClassName(), "UTF-8") << L" (ErrorNumber: " << GetErrorNumber()
        << L", ErrorMessage: '" << GetErrorMessage() << L"', ErrorDescription: '" << GetErrorDescription() << L"')";
    std::wstring text = out.str();
    const QELBasicString<wchar_t> system = GetSystemErrorStr();
    // The closing bracket is taken off and put back behind the extra part, so "(... 'x')" becomes
    // "(... 'x', system text)".
    if (!system.empty()) {
        text.pop_back();
        text += L", " + system + L")";
    }
    return QELBasicString<wchar_t>(std::move(text));
}

// The copy is on the heap and belongs to the caller.
qelstd::QELException* TolvaneException::Clone() const {
    return new TolvaneException(*this);
}

// Throws a copy with this full type, so a handler for TolvaneException still sees the description
// and the system error.
void TolvaneException::ReThrow() const {
    throw TolvaneException(*this);
}

void TolvaneException::Throw(int errorNumber, const QELBasicString<wchar_t>& message, int systemError) {
    throw TolvaneException(errorNumber, message.c_str(), systemError);
}

// Nothing is thrown yet: the returned stream collects the message and throws at the end of the
// caller's statement.
TolvaneException::ThrowStream TolvaneException::Throw(int errorNumber, int systemError) {
    return ThrowStream(errorNumber, systemError);
}

void TolvaneException::ThrowAndLog(int errorNumber, const QELBasicString<wchar_t>& message, int systemError) {
    const TolvaneException e(errorNumber, message.c_str(), systemError);
    Log::Error() << e.ToString();
    throw e;
}

// --- ThrowStream

TolvaneException::ThrowStream::ThrowStream(int errorNumber, int systemError)
    : LogStream(nullptr, TolvanePrivat::LOG_ERROR),
      m_errorNumber(errorNumber),
      m_systemError(systemError),
      m_armed(true),
      m_uncaughtAtStart(std::uncaught_exceptions()) {}

// Takes over an existing log stream, so the same text goes both to its logger and into the
// exception.
TolvaneException::ThrowStream::ThrowStream(TolvanePrivat::LogStream&& stream, int errorNumber, int systemError)
    : LogStream(std::move(stream)),
      m_errorNumber(errorNumber),
      m_systemError(systemError),
      m_armed(true),
      m_uncaughtAtStart(std::uncaught_exceptions()) {}

// Destructors are noexcept by default, and a throw from one would end the process; noexcept(false)
// is what lets this class work.
TolvaneException::ThrowStream::~ThrowStream() noexcept(false) {
    if (!m_armed)
        return;
    const std::wstring text = Text();
    // The count is compared with its value at construction, not with zero, so the stream can still
    // throw when it is used in cleanup during another exception. Started at 1 and still at 1, it
    // throws; risen from 0 to 1, it stays quiet.
    if (std::uncaught_exceptions() > m_uncaughtAtStart) {
        // Something streamed into this statement threw, and that exception
        // is on its way out: throwing a second one here would end the
        // process. It goes on; the text is kept as an error line (a stream
        // with a logger writes it itself when its base is destroyed).
        if (!LogStream::ShouldLog())
            Log::Error() << text;
        return;
    }
    // The base writes the same text to its logger (when it has one) while
    // the exception leaves this destructor.
    Throw(m_errorNumber, text, m_systemError);
}

}  // namespace TolvaneLib
