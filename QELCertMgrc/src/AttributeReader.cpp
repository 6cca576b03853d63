#include "AttributeReader.h"

#include <cstdint>
#include <vector>

#include "CallSite.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"

namespace QELCertMgrcPrivat {

using QELCertMgrc::AttributeBase;
using QELCertMgrc::CryptokiPin;
using QELCertMgrc::CryptokiPinDeleter;
namespace Exceptions = QELCertMgrc::Exceptions;

namespace {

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
    throw Exceptions::InternalError(
        QELCertMgrc::CryptokiUtils::UnhandledReturnValueMessage(rv, "C_GetAttributeValue").c_str(), value);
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

// After CKR_OK or one of these three a module has processed every entry of a
// template (PKCS#11 v2.40 section 5.7: they are no true errors of
// C_GetAttributeValue); any other return value stops the call and leaves the
// template undefined.
bool Processed(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

// Whether a batch's answer can be taken entry by entry. Its return value
// names no entry, so one of the three codes must come with at least one entry
// marked unavailable; an answer that marks none contradicts itself.
bool Taken(CK_RV rv, const std::vector<CK_ATTRIBUTE>& requests) {
    if (rv == CKR_OK)
        return true;
    if (!Processed(rv))
        return false;
    for (const CK_ATTRIBUTE& request : requests)
        if (Unavailable(request.ulValueLen))
            return true;
    return false;
}

}  // namespace

struct AttributeReader::Entry {
    AttributeBase* attribute;
    CK_ATTRIBUTE request;
    CryptokiPin buffer;
};

AttributeReader::AttributeReader(const QELCertMgrc::Session& session, CK_OBJECT_HANDLE object)
    : m_functions(session.GetFunctions()),
      m_session(session.GetHandle()),
      m_object(object),
      m_module(&session.GetReader()->GetModule()) {}

CK_RV AttributeReader::Call(CK_ATTRIBUTE& request) const {
    const QELCertMgrc::ModuleCallLock calls = m_module->LockCalls();
    return m_functions->C_GetAttributeValue(m_session, m_object, &request, 1);
}

CK_RV AttributeReader::Call(std::vector<CK_ATTRIBUTE>& requests) const {
    const QELCertMgrc::ModuleCallLock calls = m_module->LockCalls();
    return m_functions->C_GetAttributeValue(m_session, m_object, requests.data(), requests.size());
}

void AttributeReader::Load(AttributeBase& objectClass, const AttributeLevels& levels) const {
    if (!levels.empty() && LoadBatched(objectClass, levels))
        return;
    CK_ULONG value = 0;
    CK_ATTRIBUTE read = ReadULong(CKA_CLASS, value, Number::Zero);
    objectClass.Decode(&read);
    for (const auto& level : levels)
        Read(level);
}

// The batches of Load. False, before anything is decoded, wherever the
// answer does not stand for the one-by-one reads: a return value that stops
// the call, an answer that contradicts itself, a class the module did not
// give, a length beyond a buffer or beyond kMaxAttributeLength, an entry whose
// read of its own would fail. Load then runs those reads, which fail or
// succeed as they always do.
bool AttributeReader::LoadBatched(AttributeBase& objectClass, const AttributeLevels& levels) const {
    std::vector<Entry> entries;
    entries.push_back(Entry{&objectClass, {}, Buffer(sizeof(CK_ULONG))});
    for (const auto& level : levels)
        for (AttributeBase* attribute : level)
            entries.push_back(Entry{attribute, {}, Buffer(attribute->GetFixedLength())});

    // First batch: the class and the fixed forms into their buffers, the
    // variable forms' lengths.
    std::vector<CK_ATTRIBUTE> requests;
    requests.reserve(entries.size());
    requests.push_back(CK_ATTRIBUTE{CKA_CLASS, entries[0].buffer.get(), sizeof(CK_ULONG)});
    for (size_t i = 1; i < entries.size(); ++i)
        requests.push_back(CK_ATTRIBUTE{entries[i].attribute->GetType(), entries[i].buffer.get(),
                                        entries[i].attribute->GetFixedLength()});
    CK_RV rv = Call(requests);
    if (!Taken(rv, requests))
        return false;
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].request = requests[i];
    // The class tolerates nothing: one the batch did not give is its own read's.
    const CK_ULONG classLength = entries[0].request.ulValueLen;
    if (Unavailable(classLength) || classLength > sizeof(CK_ULONG))
        return false;
    for (size_t i = 1; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        const CK_ULONG width = entry.attribute->GetFixedLength();
        const CK_ULONG length = entry.request.ulValueLen;
        if (width) {
            // Behind the batch's code may hide a value longer than its buffer
            // (CKR_BUFFER_TOO_SMALL), which a read of its own does not tolerate.
            if (Unavailable(length) ? rv != CKR_OK && !ReadAlone(entry, width) : length > width)
                return false;
        } else if (length != 0 && !Unavailable(length)) {
            if (length > kMaxAttributeLength)
                return false;
            entry.buffer = Buffer(length);
        }
    }

    // Second batch: the variable forms that have a value, into buffers of
    // exactly the reported length.
    std::vector<Entry*> variable;
    requests.clear();
    for (size_t i = 1; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        if (entry.attribute->GetFixedLength() || !entry.buffer)
            continue;
        variable.push_back(&entry);
        requests.push_back(CK_ATTRIBUTE{entry.attribute->GetType(), entry.buffer.get(), entry.request.ulValueLen});
    }
    if (!requests.empty()) {
        rv = Call(requests);
        if (!Taken(rv, requests))
            return false;
        for (size_t k = 0; k < variable.size(); ++k) {
            Entry& entry = *variable[k];
            const CK_ULONG capacity = entry.request.ulValueLen;
            entry.request = requests[k];
            const CK_ULONG length = entry.request.ulValueLen;
            if (Unavailable(length) ? rv != CKR_OK && !ReadAlone(entry, capacity) : length > capacity)
                return false;
        }
    }

    objectClass.Decode(&entries[0].request);
    for (size_t i = 1; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        if (!entry.attribute->GetFixedLength() && !entry.buffer)
            entry.request.ulValueLen = CK_UNAVAILABLE_INFORMATION;  // no value was asked for
        entry.attribute->Decode(&entry.request);
    }
    return true;
}

// One entry of a batch asked again in a call of its own, with the buffer and
// length that the one-by-one read passes: false where that read would fail.
bool AttributeReader::ReadAlone(Entry& entry, CK_ULONG capacity) const {
    CK_ATTRIBUTE request{entry.attribute->GetType(), entry.buffer.get(), capacity};
    const CK_RV rv = Call(request);
    if (Refused(rv))
        request.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    else if (rv != CKR_OK || (!Unavailable(request.ulValueLen) && request.ulValueLen > capacity))
        return false;
    entry.request = request;
    return true;
}

void AttributeReader::Read(const std::vector<AttributeBase*>& attributes) const {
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

std::vector<bool> AttributeReader::ReadULongs(std::initializer_list<CK_ATTRIBUTE_TYPE> types, CK_ULONG* values) const {
    std::vector<CK_ATTRIBUTE> requests;
    requests.reserve(types.size());
    for (CK_ATTRIBUTE_TYPE type : types)
        requests.push_back(CK_ATTRIBUTE{type, &values[requests.size()], sizeof(CK_ULONG)});
    const CK_RV rv = Call(requests);
    std::vector<bool> given(requests.size(), false);
    if (!Taken(rv, requests))
        return given;
    for (size_t i = 0; i < requests.size(); ++i)
        given[i] = !Unavailable(requests[i].ulValueLen) && requests[i].ulValueLen <= sizeof(CK_ULONG);
    return given;
}

}  // namespace QELCertMgrcPrivat
