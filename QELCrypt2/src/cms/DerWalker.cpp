// The signed-data classes' DER walker; one TLV is read by the extension
// layer's reader, so both read lengths by the same rules.
#include "QELCrypt2/DerWalker.h"

#include "qel_openssl/qel_der.h"

namespace QELCrypt2Privat {

// Reads DER in place: an element is a record of tag, offset, header size and content length, so it
// makes sense only together with the buffer it was read from. Callers go from Root down through
// Children or FindChild, then copy bytes out or read a small integer. Splice builds a new encoding
// with one range replaced and the lengths around it rewritten. The buffer is borrowed and has to
// outlive the walker; a null pointer counts as size zero, so reads from it fail.
DerWalker::DerWalker(const unsigned char* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

bool DerWalker::ReadAt(size_t offset, size_t limit, DerElement& out) const {
    // Refusing an empty range here keeps the subtraction below from wrapping and gives the reader
    // at least one byte.
    if (limit > m_size || offset >= limit)
        return false;
    QELINT_DER_TLV tlv;
    if (!QELint_Der_Read(m_data + offset, limit - offset, &tlv))
        return false;
    out.tag = tlv.tag;
    out.offset = offset;
    out.header = tlv.total - tlv.length;
    out.length = tlv.length;
    return true;
}

bool DerWalker::Root(DerElement& out) const {
    // Bytes left over after the outer TLV make this false, although `out` is filled by then.
    return ReadAt(0, m_size, out) && out.End() == m_size;
}

bool DerWalker::Children(const DerElement& parent, std::vector<DerElement>& out) const {
    // `parent` must not be an element of `out`, which is emptied before `parent` is read.
    out.clear();
    if (!parent.IsConstructed() || parent.End() > m_size)
        return false;
    for (size_t at = parent.ContentOffset(); at < parent.End();) {
        DerElement child;
        // The limit is the parent's end, so children have to fill their parent exactly.
        if (!ReadAt(at, parent.End(), child))
            return false;
        out.push_back(child);
        at = child.End();
    }
    return true;
}

bool DerWalker::FindChild(const DerElement& parent, unsigned int tag, DerElement& out) const {
    std::vector<DerElement> children;
    // All children are parsed before the search, so a malformed sibling after the match fails the
    // call too.
    if (!Children(parent, children))
        return false;
    for (const DerElement& child : children) {
        if (child.tag == tag) {
            out = child;
            return true;
        }
    }
    return false;
}

qelstd::QELArray<unsigned char> DerWalker::Bytes(const DerElement& element) const {
    if (element.End() > m_size || element.Total() == 0)
        return {};
    return qelstd::QELArray<unsigned char>(m_data + element.offset, element.Total());
}

qelstd::QELArray<unsigned char> DerWalker::Content(const DerElement& element) const {
    if (element.End() > m_size || element.length == 0)
        return {};
    return qelstd::QELArray<unsigned char>(m_data + element.ContentOffset(), element.length);
}

bool DerWalker::SmallInteger(const DerElement& element, int& value) const {
    if (element.tag != 0x02 || element.length < 1 || element.length > 4 || element.End() > m_size)
        return false;
    const unsigned char* p = m_data + element.ContentOffset();
    // A set top bit means a negative INTEGER, which is refused: content 01 00 gives 256, content
    // FF gives false.
    if (p[0] & 0x80)
        return false;
    unsigned long v = 0;
    for (size_t i = 0; i < element.length; ++i)
        v = (v << 8) | p[i];
    if (v > 0x7FFFFFFFul)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool DerWalker::Splice(const std::vector<DerElement>& enclosing, size_t from, size_t to,
                       const unsigned char* replacement, size_t count, std::vector<unsigned char>& out) const {
    if (from > to || to > m_size || (count > 0 && !replacement))
        return false;
    // `enclosing` runs from the outermost TLV inwards, and each one must hold the replaced range
    // within its content.
    for (size_t i = 0; i < enclosing.size(); ++i) {
        const DerElement& e = enclosing[i];
        if (e.End() > m_size || from < e.ContentOffset() || to > e.End())
            return false;
        if (i > 0 && (e.offset < enclosing[i - 1].ContentOffset() || e.End() > enclosing[i - 1].End()))
            return false;
    }
    // New lengths from the innermost TLV outwards: each grows by what its
    // content grew, header changes of the TLVs inside it included.
    std::vector<size_t> lengths(enclosing.size());
    // Signed, since the replacement may be shorter. Putting 10 bytes in place of 5 inside a TLV of
    // length 125 makes its length 130 and its header 3 bytes instead of 2, so the next TLV
    // outwards grows by 6.
    long long growth = static_cast<long long>(count) - static_cast<long long>(to - from);
    for (size_t i = enclosing.size(); i-- > 0;) {
        const DerElement& e = enclosing[i];
        lengths[i] = static_cast<size_t>(static_cast<long long>(e.length) + growth);
        std::vector<unsigned char> header;
        AppendHeader(header, e.tag, lengths[i]);
        growth += static_cast<long long>(header.size()) - static_cast<long long>(e.header);
    }
    std::vector<unsigned char> result;
    result.reserve(m_size + count + 8 * enclosing.size());
    size_t at = 0;
    for (size_t i = 0; i < enclosing.size(); ++i) {
        const DerElement& e = enclosing[i];
        result.insert(result.end(), m_data + at, m_data + e.offset);
        AppendHeader(result, e.tag, lengths[i]);
        at = e.ContentOffset();
    }
    result.insert(result.end(), m_data + at, m_data + from);
    if (count > 0)
        result.insert(result.end(), replacement, replacement + count);
    result.insert(result.end(), m_data + to, m_data + m_size);
    // `out` changes only on success.
    out.swap(result);
    return true;
}

void DerWalker::AppendHeader(std::vector<unsigned char>& out, unsigned int tag, size_t length) {
    out.push_back(static_cast<unsigned char>(tag));
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    // Long form: a length of 300 is written as 82 01 2C.
    unsigned char octets = 0;
    for (size_t v = length; v; v >>= 8)
        ++octets;
    out.push_back(static_cast<unsigned char>(0x80 | octets));
    for (unsigned char i = octets; i-- > 0;)
        out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

void DerWalker::AppendTlv(std::vector<unsigned char>& out, unsigned int tag, const unsigned char* content,
                          size_t length) {
    AppendHeader(out, tag, length);
    if (length > 0)
        out.insert(out.end(), content, content + length);
}

}  // namespace QELCrypt2Privat
