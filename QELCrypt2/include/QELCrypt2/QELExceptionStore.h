#pragma once
// Carrying an exception across code that must not be unwound by one, above
// all OpenSSL, which calls back into the library (verification callbacks,
// card-signing key methods):
//
//   QELExceptionStore store;                     // or reset the key's store
//   ... OpenSSL runs a callback that does:
//         try { ... } catch (...) { store.ParkCurrent(); return failure; }
//   ... OpenSSL returns normally
//   store.ReThrow();                             // the parked exception, in its own class
//
// Exceptions of the time-stamp and OCSP libraries (and the time-stamp OCSP
// exception) are parked in a QELExceptionWrapper of their class, any other
// qelstd::QELException as its own Clone(), and a standard exception in the
// std::exception wrapper (number 101, rethrown as a plain std::exception).
#include <exception>
#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/TimeStampOcspException.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "qelstd/QELException.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT QELExceptionStore {
public:
    QELExceptionStore();
    // Holds a Clone() of the other's exception, or nothing.
    QELExceptionStore(const QELExceptionStore& other);
    QELExceptionStore& operator=(const QELExceptionStore& other);
    ~QELExceptionStore();

    // Replaces the held exception by e.Clone().
    void SetException(const qelstd::QELException& e);
    // To be called inside a catch block: parks the exception being handled as
    // described above (replacing a held one). An exception of no known class
    // is parked like a standard exception.
    void ParkCurrent();
    // Releases the held exception.
    void Reset();
    // Whether an exception is held (code that keeps only the first one asks
    // this before parking).
    bool HasException() const { return static_cast<bool>(m_exception); }
    // Throws the held exception in its own class (it stays held); returns
    // normally when the store is empty.
    void ReThrow() const;

private:
    std::unique_ptr<qelstd::QELException> m_exception;
};

// A qelstd::QELException that carries a copy of an exception of another
// family; ReThrow throws that copy in its own class, never the wrapper.
// Instances: QELTsp2Lib::TspException, QELOcsp2Lib::OcspException,
// TimeStampOcspException and std::exception.
template <class T>
class QELCRYPT2_EXPORT QELExceptionWrapper : public qelstd::QELException {
public:
    // Number and message (null: empty) of the base, a copy of `wrapped`, the
    // description (null: empty).
    QELExceptionWrapper(const T& wrapped, int code, const wchar_t* message, const wchar_t* description);
    // From the caught exception itself: its number, message and description.
    explicit QELExceptionWrapper(const T& wrapped);
    QELExceptionWrapper(const QELExceptionWrapper& other);
    ~QELExceptionWrapper() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const T& GetWrapped() const { return m_wrapped; }

private:
    T m_wrapped;
    qelstd::QELBasicString<wchar_t> m_description;
};

// The standard-exception instance: number 101, empty message and
// description; the caught exception's derived class and what() text are not
// kept, ReThrow throws a plain std::exception.
template <>
class QELCRYPT2_EXPORT QELExceptionWrapper<std::exception> : public qelstd::QELException {
public:
    explicit QELExceptionWrapper(const std::exception& wrapped);
    QELExceptionWrapper(const QELExceptionWrapper& other);
    ~QELExceptionWrapper() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

private:
    std::exception m_wrapped;
};

extern template class QELExceptionWrapper<QELTsp2Lib::TspException>;
extern template class QELExceptionWrapper<QELOcsp2Lib::OcspException>;
extern template class QELExceptionWrapper<TimeStampOcspException>;

}  // namespace QELCrypt2Lib
