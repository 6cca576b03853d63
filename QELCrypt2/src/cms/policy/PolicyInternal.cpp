/*
 * Turns decoded OpenSSL values of a signature policy into the strings, ints, times and lists that
 * the policy classes keep. The functions share no state and build on one another: the OID list
 * uses the single OID reader, both integer readers end in Narrow, and PolicyWideText turns a false
 * from PolicyTextToWide into an exception. Unreadable OIDs and absent times come back as an empty
 * text or -1, which callers have to test, while a number that does not fit int raises 109.
 */
#include "PolicyInternal.h"

#include <openssl/objects.h>

#include <cstdint>
#include <limits>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Utils.h"
#include "qel_common/qel_time.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

using QELCrypt2Lib::CryptException;

qelstd::QELBasicString<char> PolicyOidText(const ASN1_OBJECT* object) {
    if (!object)
        return {};
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length < 1)
        return {};
    // OBJ_obj2txt returns the full length without the terminator, even if it had to cut the text.
    // So 127 characters fit the buffer, and 128 need the second call with a larger one.
    if (static_cast<size_t>(length) < sizeof text)
        return qelstd::QELBasicString<char>(text, static_cast<size_t>(length));
    std::string longText(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(&longText[0], length + 1, object, 1);
    longText.resize(static_cast<size_t>(length));
    return longText;
}

QELCrypt2Lib::PolicyOidList PolicyOidTexts(const STACK_OF(ASN1_OBJECT) * list) {
    QELCrypt2Lib::PolicyOidList texts;
    // A null list counts as -1 entries, so the loop does not run.
    for (int i = 0; i < sk_ASN1_OBJECT_num(list); ++i) {
        qelstd::QELBasicString<char> text = PolicyOidText(sk_ASN1_OBJECT_value(list, i));
        if (!text.empty())
            texts.Add(std::move(text));
    }
    return texts;
}

namespace {

[[noreturn]] void OutOfRange(const char* field) {
    CryptException::Throw(
        109, QELCrypt2Lib::Utils::MultiByte2WideChar(std::string(field), "UTF-8") + L" is outside the range of int");
}

int Narrow(int ok, int64_t value, const char* field) {
    // The value is tested while still 64 bits wide: 2147483648 is refused here, where a cast would
    // already have changed it.
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        OutOfRange(field);
    return static_cast<int>(value);
}

}  // namespace

int PolicyInteger(const ASN1_INTEGER* value, const char* field) {
    int64_t v = 0;
    const int ok = ASN1_INTEGER_get_int64(&v, value);
    return Narrow(ok, v, field);
}

int PolicyEnumerated(const ASN1_ENUMERATED* value, const char* field) {
    int64_t v = 0;
    const int ok = ASN1_ENUMERATED_get_int64(&v, value);
    return Narrow(ok, v, field);
}

bool PolicyTextToWide(const ASN1_STRING* text, qelstd::QELBasicString<wchar_t>& out) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, text);
    if (length < 0)
        return false;
    // OpenSSL allocated the buffer; the owner frees it even if the conversion throws.
    qelssl::OpensslBytes owner(utf8);
    out = QELCrypt2Lib::Utils::MultiByte2WideChar(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length),
                                                  "UTF-8");
    return true;
}

qelstd::QELBasicString<wchar_t> PolicyWideText(const ASN1_STRING* text, const wchar_t* failure) {
    qelstd::QELBasicString<wchar_t> wide;
    if (!PolicyTextToWide(text, wide))
        CryptException::Throw(109, failure);
    return wide;
}

time_t PolicyTime(const ASN1_GENERALIZEDTIME* time) {
    if (!time)
        return -1;
    // Copied by length, which gives the parser a terminated string.
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<size_t>(ASN1_STRING_length(time)));
    return QEL_Time_MakeGMTime(text.c_str());
}

void AppendPolicyExtensions(QELCrypt2Lib::PolicyExtensions& target, const STACK_OF(ESI_SIGN_POL_EXTN) * list) {
    for (int i = 0; i < sk_ESI_SIGN_POL_EXTN_num(list); ++i)
        if (const ESI_SIGN_POL_EXTN* extension = sk_ESI_SIGN_POL_EXTN_value(list, i))
            target.Add(QELCrypt2Lib::SignaturePolicyExtension(extension));
}

}  // namespace QELCrypt2Privat
