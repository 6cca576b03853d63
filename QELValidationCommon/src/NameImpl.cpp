/*
 * Works on X.509 names: splits them into eight text fields, prints them, hashes them and copies
 * them. Parse walks the name's items and matches each OID against a fixed list whose positions are
 * also the positions in the caller's field array. Texts are taken as UTF-8 and returned as wide
 * characters, and failures are raised through the caller's Failure object.
 */
#include "QELValidationCommon/NameImpl.h"

#include <cstdlib>
#include <cstring>

#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509name.h"

namespace QELValidationPrivat {
namespace NameImpl {
namespace {

const char* const kOids[8] = {"2.5.4.6",  "2.5.4.8", "2.5.4.7", "2.5.4.10",
                              "2.5.4.11", "2.5.4.3", "2.5.4.5", "1.2.840.113549.1.9.1"};
const int kSerialNumber = 6;
const char kSerialPrefix[] = "QEL - ";

}  // namespace

// Fields without a matching item keep their previous content, and if an OID occurs twice the later
// value wins.
void Parse(const Failure& fail, X509_NAME* name, Fields& fields) {
    if (!name)
        fail.Raise(fail.codes->badParam, L"pName=NULL");
    // The conversion below can throw: the items are held by their owner.
    const qelssl::Owner<QEL_X509NAME_ITEM*> items(QEL_X509Name_GetItems(name, "UTF-8", ' '));
    if (!items)
        fail.Raise(fail.codes->asn1Decode, L"pNameValues=NULL");
    // The item array ends with a null pointer.
    for (QEL_X509NAME_ITEM** it = items.get(); *it; ++it) {
        const char* oid = (*it)->oid ? (*it)->oid : "";
        const char* value = (*it)->value ? (*it)->value : "";
        for (int f = 0; f < 8; ++f) {
            if (std::strcmp(oid, kOids[f]) != 0)
                continue;
            if (f == kSerialNumber) {
                // A serial number counts only with the prefix, which is then cut off: "QEL - 123"
                // is stored as "123", while a plain "123" leaves the field untouched.
                if (std::strncmp(value, kSerialPrefix, sizeof kSerialPrefix - 1) != 0)
                    break;
                value += sizeof kSerialPrefix - 1;
            }
            *fields[f] = UtilsImpl::MultiByte2WideChar(value, 0, "UTF-8");
            break;
        }
    }
}

qelstd::QELBasicString<wchar_t> Print(const Failure& fail, const X509_NAME* name, int flags) {
    const qelssl::MallocString text(QEL_X509Name_Print(name, "UTF-8", flags));
    if (!text)
        fail.Raise(fail.codes->asn1Decode, L"QEL_X509Name_Print() failed");
    return UtilsImpl::MultiByte2WideChar(text.get(), 0, "UTF-8");
}

qelstd::QELArray<unsigned char> Sha1(const Failure& fail, const X509_NAME* name) {
    // A SHA-1 digest is 20 bytes long.
    unsigned char hash[20];
    if (QEL_X509Name_SHA1(name, hash, sizeof hash) == -1)
        fail.Raise(fail.codes->asn1Decode, L"QEL_X509Name_SHA1() failed");
    return qelstd::QELArray<unsigned char>(hash, sizeof hash);
}

// The copy belongs to the caller; null gives null.
X509_NAME* Duplicate(const X509_NAME* name) {
    return name ? X509_NAME_dup(name) : nullptr;
}

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return UtilsImpl::Bin2HexStr(bytes.GetData(), bytes.GetSize(), 1, nullptr);
}

}  // namespace NameImpl
}  // namespace QELValidationPrivat
