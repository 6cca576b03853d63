#pragma once
// TolvaneLib::TolvaneException: the one exception of the PKI object model,
// the providers, the dialogs and the old-certificate deletion. Numbers:
//   100 request builder failed / request signature not valid
//   101 internal failure          102 invalid argument or input
//   105 Base64 encoding failed    106 Base64 decoding failed
//   205 no usable private key, no card, session ended   206 PIN blocked
//   207 no card                   210 not supported by the provider
//   212 card-information / key-origin attribute unavailable
//   213 private half not exportable   219 bad root-certificate file
//   220 key has no certificate    221 issuing root missing on the card
//   222 user cancelled request signing   223 GUI toolkit cannot start
//   224 user cancelled in a dialog   226 not implemented for the provider
//   228 provider or root store for the deletion unavailable
//   229 card out of memory
// The system error carries the code of a lower component's exception that
// was converted (0 elsewhere).
#include "QELLogging/Log.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELException.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

class TOLVANE_EXPORT TolvaneException : public qelstd::QELException {
public:
    // A log stream that throws its text as a TolvaneException when the
    // statement that made it ends:
    //
    //     TolvaneException::Throw(102, 0) << "bad reader " << name;
    //     TolvaneException::ThrowStream(Log::Error(), 101, 0) << "no key";
    //
    // The second form also writes the text as one error line through the
    // error stream it took over (with that stream's "ERR: " prefix, which
    // then begins the message too). Text is collected even without a logger.
    //
    // A stream destroyed while another exception is leaving the scope (a
    // value streamed into it threw) does not throw: that exception goes on,
    // and the collected text is written as an error line instead. A second
    // exception there would end the process.
    class TOLVANE_EXPORT ThrowStream : public TolvanePrivat::LogStream {
    public:
        ThrowStream(int errorNumber, int systemError);
        ThrowStream(TolvanePrivat::LogStream&& stream, int errorNumber, int systemError);
        ThrowStream(const ThrowStream&) = delete;
        ThrowStream& operator=(const ThrowStream&) = delete;
        ~ThrowStream() noexcept(false);

        bool ShouldLog() const override { return true; }

    private:
        int m_errorNumber;
        int m_systemError;
        bool m_armed;
        int m_uncaughtAtStart;  // std::uncaught_exceptions() when made
    };

    // Description from the table of GetInternalErrorDescription; a null
    // message is an empty one.
    TolvaneException(int errorNumber, const wchar_t* message, int systemError);
    // The given description (null: empty), system error 0.
    TolvaneException(int errorNumber, const wchar_t* message, const wchar_t* description);
    TolvaneException(const TolvaneException& other);
    TolvaneException& operator=(const TolvaneException& other);
    ~TolvaneException() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    // "TolvaneLib::TolvaneException (ErrorNumber: n, ErrorMessage: 'm',
    // ErrorDescription: 'd')"
    qelstd::QELBasicString<wchar_t> ToString() const override;
    // A heap copy owned by the caller.
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
    // 101 "An internal error.", 102 "Invalid parameter value.", 103 "Out of
    // bounds.", 104 "Out of memory.", 105 "Base64 encoding error.", 106
    // "Base64 decoding error.", 224 "User cancel operation from GUI!", any
    // other "Unspecified error".
    virtual qelstd::QELBasicString<wchar_t> GetInternalErrorDescription(int errorNumber) const;

    // Copies number, message, description and system error.
    void Copy(const TolvaneException& other);
    int GetSystemError() const { return m_systemError; }
    // Text of the system error; none on this platform (always empty).
    qelstd::QELBasicString<wchar_t> GetSystemErrorStr() const;

    [[noreturn]] static void Throw(int errorNumber, const qelstd::QELBasicString<wchar_t>& message, int systemError);
    // An armed stream without logger: nothing is logged.
    static ThrowStream Throw(int errorNumber, int systemError);
    // Writes ToString() as one error line, then throws.
    [[noreturn]] static void ThrowAndLog(int errorNumber, const qelstd::QELBasicString<wchar_t>& message,
                                         int systemError);

private:
    qelstd::QELBasicString<wchar_t> m_description;
    int m_systemError;
};

}  // namespace TolvaneLib
