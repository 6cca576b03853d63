#include "AttributeReader.h"

#include <cstdint>
#include <vector>

#include "CallSite.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Session.h"

namespace QELCertMgrcPrivat {

using QELCertMgrc::AttributeBase;
using QELCertMgrc::CryptokiPin;
using QELCertMgrc::CryptokiPinDeleter;
namespace Exceptions = QELCertMgrc::Exceptions;

namespace {

constexpr const wchar_t* kUnhandled = L"Unhandled return value of C_GetAttributeValue";

// Value buffers are overwritten when released, like PIN bytes: a key that a
// module lets be read (CKA_SENSITIVE false) passes through them.
CryptokiPin Buffer(CK_ULONG length) {
    if (length == 0)
        return CryptokiPin();
    return CryptokiPin(new unsigned char[length](), CryptokiPinDeleter{length});
}

bool Unavailable(CK_ULONG length) {
    return length == CK_UNAVAILABLE_INFORMATION;
}

bool Refused(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

[[noreturn]] void ThrowUnhandled(CK_RV rv, AttributeReader::Number number) {
    QELCertMgrc::CryptokiUtils::CheckCryptokiReturnValue(rv, QELCertMgrc::UserType::User);
    int value = number == AttributeReader::Number::Zero ? 0 : static_cast<int>(static_cast<uint32_t>(rv));
    throw Exceptions::InternalError(kUnhandled, value);
}

// CKR_OK, or a refusal that leaves the attribute absent (whatever length the
// module wrote with it).
void Accept(CK_RV rv, CK_ATTRIBUTE& request) {
    if (rv == CKR_OK)
        return;
    if (!Refused(rv))
        ThrowUnhandled(rv, AttributeReader::Number::Zero);
    request.ulValueLen = CK_UNAVAILABLE_INFORMATION;
}

// A module that reports more bytes than the buffer it was given holds would
// have the value read past the buffer's end.
void CheckWithin(const CK_ATTRIBUTE& request, CK_ULONG capacity) {
    if (!Unavailable(request.ulValueLen) && request.ulValueLen > capacity)
        throw Exceptions::InternalError(L"C_GetAttributeValue reported more bytes than the buffer holds", 0);
}

void CheckLength(CK_ULONG length) {
    if (length > kMaxAttributeLength)
        throw Exceptions::InternalError(L"C_GetAttributeValue reported a value longer than 16 MiB", 0);
}

struct Entry {
    AttributeBase* attribute;
    CK_ATTRIBUTE request;
    CryptokiPin buffer;
};

}  // namespace

AttributeReader::AttributeReader(const QELCertMgrc::Session& session, CK_OBJECT_HANDLE object)
    : m_functions(session.GetFunctions()), m_session(session.GetHandle()), m_object(object) {}

CK_RV AttributeReader::Call(CK_ATTRIBUTE& request) const {
    return m_functions->C_GetAttributeValue(m_session, m_object, &request, 1);
}

void AttributeReader::Read(std::initializer_list<AttributeBase*> attributes) const {
    std::vector<Entry> entries;
    entries.reserve(attributes.size());
    // First pass: fixed forms read at once, variable ones sized.
    for (AttributeBase* attribute : attributes) {
        const CK_ULONG width = attribute->GetFixedLength();
        Entry& entry = entries.emplace_back(Entry{attribute, {}, Buffer(width)});
        entry.request = CK_ATTRIBUTE{attribute->GetType(), entry.buffer.get(), width};
        Accept(Call(entry.request), entry.request);
        if (width)
            CheckWithin(entry.request, width);
    }
    // Second pass: the variable ones into buffers of the reported length.
    for (Entry& entry : entries) {
        if (entry.attribute->GetFixedLength())
            continue;
        const CK_ULONG length = entry.request.ulValueLen;
        if (length != 0 && !Unavailable(length)) {
            CheckLength(length);
            entry.buffer = Buffer(length);
        }
        entry.request = CK_ATTRIBUTE{entry.attribute->GetType(), entry.buffer.get(), length};
        Accept(Call(entry.request), entry.request);
        if (!entry.buffer)
            entry.request.ulValueLen = CK_UNAVAILABLE_INFORMATION;  // no value was asked for
        else
            CheckWithin(entry.request, length);
    }
    for (Entry& entry : entries)
        entry.attribute->Decode(&entry.request);
}

bool AttributeReader::ReadCustom(AttributeBase& attribute) const {
    CK_ATTRIBUTE request{attribute.GetType(), nullptr, 0};
    CK_RV rv = Call(request);
    if (Unavailable(request.ulValueLen) || Refused(rv))
        return false;
    if (rv != CKR_OK)
        ThrowUnhandled(rv, Number::ReturnValue);
    const CK_ULONG length = request.ulValueLen;
    CheckLength(length);
    CryptokiPin buffer = Buffer(length);
    request = CK_ATTRIBUTE{attribute.GetType(), buffer.get(), length};
    rv = Call(request);
    if (Refused(rv))
        return false;
    if (rv != CKR_OK)
        ThrowUnhandled(rv, Number::ReturnValue);
    if (!buffer)
        request.ulValueLen = 0;  // a value of length 0
    else if (Unavailable(request.ulValueLen))
        return false;
    CheckWithin(request, length);
    attribute.Decode(&request);
    return true;
}

CK_ATTRIBUTE AttributeReader::ReadULong(CK_ATTRIBUTE_TYPE type, CK_ULONG& value, Number number) const {
    CK_ATTRIBUTE request{type, &value, sizeof value};
    CK_RV rv = Call(request);
    if (rv != CKR_OK)
        ThrowUnhandled(rv, number);
    CheckWithin(request, sizeof value);
    return request;
}

}  // namespace QELCertMgrcPrivat
