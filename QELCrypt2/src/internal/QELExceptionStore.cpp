/*
 * Carries a C++ exception past C code that must not be unwound. A catch handler calls ParkCurrent,
 * which stores a heap copy of the exception being handled; after the C call has returned, the
 * owner calls ReThrow to raise it again, as Pkcs11Key does in ReThrowException. The wrapper
 * template gives the store a Clone and a ReThrow that know the wrapped class. A store holds one
 * exception or none.
 */
#include "QELCrypt2/QELExceptionStore.h"

namespace QELCrypt2Lib {

QELExceptionStore::QELExceptionStore() = default;

QELExceptionStore::QELExceptionStore(const QELExceptionStore& other)
    : m_exception(other.m_exception ? other.m_exception->Clone() : nullptr) {}

QELExceptionStore& QELExceptionStore::operator=(const QELExceptionStore& other) {
    // The clone is made before the old exception is freed, so a Clone that throws leaves this
    // store as it was. An empty source empties it.
    if (this != &other)
        m_exception.reset(other.m_exception ? other.m_exception->Clone() : nullptr);
    return *this;
}

QELExceptionStore::~QELExceptionStore() = default;

void QELExceptionStore::SetException(const qelstd::QELException& e) {
    m_exception.reset(e.Clone());
}

void QELExceptionStore::ParkCurrent() {
    // The order matters: the time-stamp OCSP exception derives from the OCSP
    // exception and must be caught first to keep its class.
    try {
        // Raises the exception being handled once more, so that the clauses below can sort it by
        // class. Outside a handler there is none, and this statement ends the program through
        // std::terminate.
        throw;
    } catch (const QELTsp2Lib::TspException& e) {
        m_exception.reset(new QELExceptionWrapper<QELTsp2Lib::TspException>(e));
    } catch (const TimeStampOcspException& e) {
        m_exception.reset(new QELExceptionWrapper<TimeStampOcspException>(e));
    } catch (const QELOcsp2Lib::OcspException& e) {
        m_exception.reset(new QELExceptionWrapper<QELOcsp2Lib::OcspException>(e));
    } catch (const qelstd::QELException& e) {
        SetException(e);
    } catch (const std::exception& e) {
        m_exception.reset(new QELExceptionWrapper<std::exception>(e));
    } catch (...) {
        // Nothing may unwind through OpenSSL's frames.
        m_exception.reset(new QELExceptionWrapper<std::exception>(std::exception()));
    }
}

void QELExceptionStore::Reset() {
    m_exception.reset();
}

// Returns normally when nothing is parked. The exception stays stored after the throw, so a later
// call raises it again until Reset or another exception replaces it.
void QELExceptionStore::ReThrow() const {
    if (m_exception)
        m_exception->ReThrow();
}

template <class T>
QELExceptionWrapper<T>::QELExceptionWrapper(const T& wrapped, int code, const wchar_t* message,
                                            const wchar_t* description)
    : qelstd::QELException(code, message), m_wrapped(wrapped), m_description(description ? description : L"") {}

template <class T>
QELExceptionWrapper<T>::QELExceptionWrapper(const T& wrapped)
    : QELExceptionWrapper(wrapped, wrapped.GetErrorNumber(), wrapped.GetErrorMessage().c_str(),
                          wrapped.GetErrorDescription().c_str()) {}

template <class T>
QELExceptionWrapper<T>::QELExceptionWrapper(const QELExceptionWrapper& other) = default;

template <class T>
QELExceptionWrapper<T>::~QELExceptionWrapper() = default;

template <class T>
qelstd::QELBasicString<wchar_t> QELExceptionWrapper<T>::GetErrorDescription() const {
    return m_description;
}

template <class T>
qelstd::QELException* QELExceptionWrapper<T>::Clone() const {
    return new QELExceptionWrapper(*this);
}

template <class T>
void QELExceptionWrapper<T>::ReThrow() const {
    // Throws a copy of the wrapped object, not the wrapper, so that callers' handlers for T match.
    throw T(m_wrapped);
}

// The template's members are defined in this source file, so a further T needs its own line here
// to link elsewhere.
template class QELExceptionWrapper<QELTsp2Lib::TspException>;
template class QELExceptionWrapper<QELOcsp2Lib::OcspException>;
template class QELExceptionWrapper<TimeStampOcspException>;

QELExceptionWrapper<std::exception>::QELExceptionWrapper(const std::exception& wrapped)
    : qelstd::QELException(101, nullptr), m_wrapped(wrapped) {}

QELExceptionWrapper<std::exception>::QELExceptionWrapper(const QELExceptionWrapper& other) = default;

QELExceptionWrapper<std::exception>::~QELExceptionWrapper() = default;

qelstd::QELBasicString<wchar_t> QELExceptionWrapper<std::exception>::GetErrorDescription() const {
    return qelstd::QELBasicString<wchar_t>();
}

qelstd::QELException* QELExceptionWrapper<std::exception>::Clone() const {
    return new QELExceptionWrapper(*this);
}

void QELExceptionWrapper<std::exception>::ReThrow() const {
    // Whatever was parked, a plain std::exception leaves here: a std::bad_alloc no longer matches
    // a handler for that class.
    throw std::exception();
}

}  // namespace QELCrypt2Lib
