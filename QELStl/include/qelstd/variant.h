/*
 * Supplies get() overloads for std::variant that check the active alternative first and report a
 * mismatch through throw_bad_variant_access(), compiled into the library.
 */
#pragma once
// qelstd::variant: the standard variant; reading an alternative that is not
// active throws qelstd::bad_variant_access ("bad_variant_access").
#include <exception>
#include <utility>
#include <variant>

#include "qelstd/QELStlExport.h"

namespace qelstd {

class QELSTL_EXPORT bad_variant_access : public std::exception {
public:
    bad_variant_access() noexcept = default;
    ~bad_variant_access() override;
    const char* what() const noexcept override;
};

[[noreturn]] QELSTL_EXPORT void throw_bad_variant_access();

// An alias, not a new class: std::get accepts the same object but throws std::bad_variant_access.
template <class... Types>
using variant = std::variant<Types...>;

using std::holds_alternative;
using std::monostate;
using std::visit;

template <class T, class... Types>
T& get(variant<Types...>& v) {
    if (!std::holds_alternative<T>(v))
        throw_bad_variant_access();
    return *std::get_if<T>(&v);
}
template <class T, class... Types>
const T& get(const variant<Types...>& v) {
    if (!std::holds_alternative<T>(v))
        throw_bad_variant_access();
    return *std::get_if<T>(&v);
}
template <std::size_t I, class... Types>
auto& get(variant<Types...>& v) {
    // A variant<int, std::string> holding text has index() 1, so get<0> throws. One left valueless
    // by an exception reports variant_npos, which matches no I.
    if (v.index() != I)
        throw_bad_variant_access();
    return *std::get_if<I>(&v);
}
template <std::size_t I, class... Types>
const auto& get(const variant<Types...>& v) {
    if (v.index() != I)
        throw_bad_variant_access();
    return *std::get_if<I>(&v);
}

}  // namespace qelstd
