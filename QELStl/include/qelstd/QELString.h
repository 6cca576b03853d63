#pragma once
// qelstd::QELBasicString: the standard string with one extra member, icompare.
// Narrow strings hold UTF-8, wide strings UTF-32 (wchar_t is 4 bytes).
#include <locale>
#include <string>
#include <utility>

namespace qelstd {

template <class CharT, class Traits = std::char_traits<CharT>, class Alloc = std::allocator<CharT>>
class QELBasicString : public std::basic_string<CharT, Traits, Alloc> {
public:
    using Base = std::basic_string<CharT, Traits, Alloc>;
    using Base::Base;

    QELBasicString() = default;
    QELBasicString(const Base& s) : Base(s) {}
    QELBasicString(Base&& s) noexcept : Base(std::move(s)) {}
    QELBasicString(const QELBasicString&) = default;
    QELBasicString(QELBasicString&&) noexcept = default;
    QELBasicString& operator=(const QELBasicString&) = default;
    QELBasicString& operator=(QELBasicString&&) noexcept = default;
    using Base::operator=;

    // Case-insensitive comparison with a C string, character by character up
    // to this string's first NUL: the first differing pair (lowered with the
    // global locale) gives lowered own minus lowered other, as signed values;
    // -1 when this string ends first, 1 when `other` ends first.
    int icompare(const CharT* other) const {
        std::locale loc;
        const auto& facet = std::use_facet<std::ctype<CharT>>(loc);
        const CharT* own = this->c_str();
        if (!other)
            other = empty_text();
        for (;; ++own, ++other) {
            if (*own == CharT() && *other == CharT())
                return 0;
            if (*own == CharT())
                return -1;
            if (*other == CharT())
                return 1;
            CharT a = facet.tolower(*own);
            CharT b = facet.tolower(*other);
            if (a != b)
                return signed_value(a) - signed_value(b);
        }
    }

private:
    static const CharT* empty_text() {
        static const CharT nul = CharT();
        return &nul;
    }
    static int signed_value(CharT c) {
        if constexpr (sizeof(CharT) == 1)
            return static_cast<int>(static_cast<signed char>(c));
        else
            return static_cast<int>(c);
    }
};

using QELString = QELBasicString<char>;
using QELWString = QELBasicString<wchar_t>;

}  // namespace qelstd
