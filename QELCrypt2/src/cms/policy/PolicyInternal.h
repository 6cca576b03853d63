#pragma once
// Readers of decoded ASN.1 values that the signature-policy classes share.
#include <openssl/asn1.h>

#include <ctime>

#include "QELCrypt2/SignaturePolicyModel.h"
#include "qel_openssl/esi_sigpolicy.h"

namespace QELCrypt2Privat {

// The dotted text of an OID (numbers only); empty for null or an OID that
// cannot be written.
qelstd::QELBasicString<char> PolicyOidText(const ASN1_OBJECT* object);

// The dotted texts of a list of OIDs in order; null entries and OIDs without
// a text are left out; a null list gives an empty one.
QELCrypt2Lib::PolicyOidList PolicyOidTexts(const STACK_OF(ASN1_OBJECT) * list);

// An INTEGER or ENUMERATED as int. A value outside int fails with 109 and
// "<field> is outside the range of int": narrowing would turn a large path
// length into -1 ("not set") or a caution period negative.
int PolicyInteger(const ASN1_INTEGER* value, const char* field);
int PolicyEnumerated(const ASN1_ENUMERATED* value, const char* field);

// A string of any ASN.1 string type as wide text (through UTF-8); false when
// it cannot be converted.
bool PolicyTextToWide(const ASN1_STRING* text, qelstd::QELBasicString<wchar_t>& out);

// A DirectoryString as wide text (through UTF-8); failure: 109 with `failure`.
qelstd::QELBasicString<wchar_t> PolicyWideText(const ASN1_STRING* text, const wchar_t* failure);

// A GeneralizedTime as seconds since 1970 UTC (-1 for text that is no time).
time_t PolicyTime(const ASN1_GENERALIZEDTIME* time);

// Appends one SignaturePolicyExtension per non-null entry of the list (null: nothing).
void AppendPolicyExtensions(QELCrypt2Lib::PolicyExtensions& target, const STACK_OF(ESI_SIGN_POL_EXTN) * list);

}  // namespace QELCrypt2Privat
