/*
 * Layers a checked value() over std::optional and leaves storage and the other operations to the
 * base. Each value() overload tests has_value() and, when empty, calls
 * throw_bad_optional_access(), whose body is compiled into the library. These overloads hide the
 * base ones without overriding them, so value() called through a std::optional reference still
 * throws the standard exception.
 */
#pragma once
// qelstd::optional_lite::optional: the standard optional whose empty-value
// access throws qelstd::optional_lite::bad_optional_access.
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "qelstd/QELStlExport.h"

namespace qelstd {
namespace optional_lite {

class QELSTL_EXPORT bad_optional_access : public std::logic_error {
public:
    bad_optional_access();
    ~bad_optional_access() override;
};

[[noreturn]] QELSTL_EXPORT void throw_bad_optional_access();

using std::in_place;
using std::nullopt;
using std::nullopt_t;

template <class T>
class optional : public std::optional<T> {
public:
    using std::optional<T>::optional;
    optional() = default;
    optional(const optional&) = default;
    optional(optional&&) = default;
    optional& operator=(const optional&) = default;
    optional& operator=(optional&&) = default;
    // Takes plain values and nullopt. The two exclusions leave optionals to the copy and move
    // assignments, a std::optional<T> being converted by the constructors below first.
    template <class U = T, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, optional> &&
                                                    !std::is_same_v<std::decay_t<U>, std::optional<T>>>>
    optional& operator=(U&& v) {
        std::optional<T>::operator=(std::forward<U>(v));
        return *this;
    }
    // Base copy and move constructors are not inherited, so these two let a std::optional<T>
    // convert implicitly.
    optional(const std::optional<T>& o) : std::optional<T>(o) {}
    optional(std::optional<T>&& o) : std::optional<T>(std::move(o)) {}

    T& value() & {
        if (!this->has_value())
            throw_bad_optional_access();
        return **this;
    }
    const T& value() const& {
        if (!this->has_value())
            throw_bad_optional_access();
        return **this;
    }
    T&& value() && {
        if (!this->has_value())
            throw_bad_optional_access();
        return std::move(**this);
    }
};

// Comparisons of two optionals. The standard ones would each need a
// derived-to-base conversion and so be ambiguous with the standard
// optional-with-value comparisons; these take the optionals as they are.
// Comparisons with a value or with nullopt use the standard operators.
#define QELSTD_OPTIONAL_COMPARISON(op)                                                                   \
    template <class T, class U>                                                                          \
    constexpr auto operator op(const optional<T>& a, const optional<U>& b)                               \
        ->decltype(static_cast<const std::optional<T>&>(a) op static_cast<const std::optional<U>&>(b)) { \
        return static_cast<const std::optional<T>&>(a) op static_cast<const std::optional<U>&>(b);       \
    }
// The trailing decltype removes an operator from overload resolution when the base comparison is
// ill-formed. An empty optional sorts before one with a value.
QELSTD_OPTIONAL_COMPARISON(==)
QELSTD_OPTIONAL_COMPARISON(!=)
QELSTD_OPTIONAL_COMPARISON(<)
QELSTD_OPTIONAL_COMPARISON(<=)
QELSTD_OPTIONAL_COMPARISON(>)
QELSTD_OPTIONAL_COMPARISON(>=)
#undef QELSTD_OPTIONAL_COMPARISON

template <class T, class... Args>
optional<T> make_optional(Args&&... args) {
    // T must be named since it cannot be deduced: make_optional<std::string>(3, 'x') builds "xxx"
    // in place.
    return optional<T>(std::in_place, std::forward<Args>(args)...);
}

}  // namespace optional_lite

using optional_lite::optional;

}  // namespace qelstd
