/*
 * Carries a numeric error code, optional extra text and the errno value found at construction, and
 * turns them into a readable message. The description comes from a fixed table when the code is
 * listed there; otherwise the captured errno supplies it, or a general text if there is none.
 * GetErrorMessage copies that description into a caller's buffer. The captured errno lets the
 * message be built later, after other calls have changed the live one.
 */
#include "QELPKIParser/PKIParserException.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "QELPKIParser/Util.h"

namespace QELPKIParser {

namespace {

struct CodeText {
    int code;
    const wchar_t* text;
};

// Codes 1 to 30: the classic system error numbers with fixed texts; 101 to
// 109: the summary's own.
constexpr CodeText kCodeTexts[] = {
    {1, L"Not super-user."},
    {2, L"No such file or directory."},
    {4, L"Interrupted system call."},
    {5, L"I/O error."},
    {6, L"No such device or address."},
    {9, L"Bad file number."},
    {12, L"Not enough space."},
    {13, L"Permission denied."},
    {14, L"Bad address."},
    {17, L"File exists."},
    {18, L"Cross-device link."},
    {19, L"No such device."},
    {20, L"Not a directory."},
    {21, L"Is a directory."},
    {22, L"Invalid argument."},
    {23, L"File table overflow."},
    {24, L"Too many open files."},
    {27, L"File too large."},
    {28, L"No space left on device."},
    {29, L"Illegal seek."},
    {30, L"Read-only file system."},
    {101, L"An internal error."},
    {102, L"The collection is empty and the bounds do not exist."},
    {103, L"Out of memory."},
    {104, L"User action aborted."},
    {105, L"Algorithm not supported."},
    {106, L"ASN.1 encoding error."},
    {107, L"ASN.1 decoding error."},
    {108, L"Invalid parameter."},
    {109, L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token."},
};

constexpr wchar_t kUnspecified[] = L"Unspecified error";

// Null tells the caller that the code has no fixed text, which is what triggers the fallback.
const wchar_t* TableText(int code) {
    for (const CodeText& entry : kCodeTexts)
        if (entry.code == code)
            return entry.text;
    return nullptr;
}

}  // namespace

PKIParserException::PKIParserException(int code, const StlStringW& additionalInfo)
    : m_code(code), m_additionalInfo(additionalInfo), m_systemError(errno) {}

// errno is captured in the initialiser list, before the text conversion in the body has a chance
// to change it.
PKIParserException::PKIParserException(int code, const StlString& additionalInfo) : m_code(code), m_systemError(errno) {
    m_additionalInfo = Util::MultiByte2WideChar(additionalInfo, "char");
}

PKIParserException::PKIParserException(const PKIParserException& other) = default;
PKIParserException& PKIParserException::operator=(const PKIParserException& other) = default;
PKIParserException::~PKIParserException() = default;

void PKIParserException::Throw(int code) {
    throw PKIParserException(code);
}

// Throws a copy, which keeps the errno captured by the original instead of reading it again.
void PKIParserException::Throw(const PKIParserException& exception) {
    throw PKIParserException(exception);
}

StlStringW PKIParserException::GetInternalErrorDescription(int code, bool noSystem) const {
    const wchar_t* text = TableText(code);
    // A listed code such as 107 gives its table text whatever `noSystem` says. For an unlisted
    // code such as 3, `noSystem` selects the general text; otherwise the captured errno is
    // described, not the code.
    StlStringW description = text       ? StlStringW(text)
                             : noSystem ? StlStringW(kUnspecified)
                                        : GetSystemErrorDescription();
    if (!m_additionalInfo.empty())
        description += L" Additional info: " + m_additionalInfo;
    return description;
}

StlStringW PKIParserException::GetSystemErrorDescription() const {
    // 0 means that no system error was pending, and strerror_r would describe it as a success.
    if (m_systemError == 0)
        return kUnspecified;
    char buffer[256];
    // GNU strerror_r: the text may be a static one instead of the buffer.
    const char* text = strerror_r(m_systemError, buffer, sizeof buffer);
    return Util::MultiByte2WideChar(text, "char");
}

StlStringW PKIParserException::GetErrorDescription() const {
    return GetInternalErrorDescription(m_code, false);
}

// `capacity` counts characters including the terminator. With capacity 8, "Unspecified error" is
// cut to "Unspeci", `copied` becomes 7 and the result is still true. When it returns false,
// neither the buffer nor `copied` has been written.
bool PKIParserException::GetErrorMessage(wchar_t* buffer, unsigned int capacity, unsigned int* copied) const {
    const StlStringW description = GetErrorDescription();
    if (!buffer || capacity == 0 || description.empty())
        return false;
    const size_t count = std::min<size_t>(capacity - 1, description.size());
    std::wmemcpy(buffer, description.data(), count);
    buffer[count] = L'\0';
    if (copied)
        *copied = static_cast<unsigned int>(count);
    return true;
}

}  // namespace QELPKIParser
