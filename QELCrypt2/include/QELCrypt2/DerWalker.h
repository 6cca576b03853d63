#pragma once
// A small DER walker over bytes that the caller keeps: reads the stored TLVs
// of a structure (definite lengths, tag numbers up to 30) and rewrites one
// span inside it with the lengths of every enclosing TLV adjusted. The
// signed-data classes use it where OpenSSL 3.0 keeps the fields private
// (SignedData and SignerInfo versions, attribute certificates, other
// revocation information) and where stored bytes must stay as they are.
//
//   DerWalker der(bytes, size);
//   DerElement root;
//   std::vector<DerElement> fields;
//   if (der.Root(root) && der.Children(root, fields)) ...
//
// Nothing throws; reads that do not fit the bytes answer false.
#include <cstddef>
#include <vector>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {

// One TLV inside the walker's bytes; offsets count from their start.
struct DerElement {
    unsigned int tag = 0;  // the identifier octet
    size_t offset = 0;     // of the identifier octet
    size_t header = 0;     // identifier and length octets
    size_t length = 0;     // content octets

    size_t ContentOffset() const { return offset + header; }
    size_t End() const { return offset + header + length; }
    size_t Total() const { return header + length; }
    bool IsConstructed() const { return (tag & 0x20) != 0; }
};

class QELCRYPT2_EXPORT DerWalker {
public:
    // The bytes are borrowed; they must outlive the walker.
    DerWalker(const unsigned char* data, size_t size);

    const unsigned char* Data() const { return m_data; }
    size_t Size() const { return m_size; }

    // The TLV at `offset`, which must end at or before `limit` (and inside
    // the bytes).
    bool ReadAt(size_t offset, size_t limit, DerElement& out) const;
    // The one TLV that fills the bytes exactly.
    bool Root(DerElement& out) const;
    // The TLVs that fill the content of a constructed `parent`, in order.
    bool Children(const DerElement& parent, std::vector<DerElement>& out) const;
    // The first child of `parent` with the tag; false when there is none or
    // the children cannot be read.
    bool FindChild(const DerElement& parent, unsigned int tag, DerElement& out) const;

    // Copies of the whole TLV / of its content octets.
    qelstd::QELArray<unsigned char> Bytes(const DerElement& element) const;
    qelstd::QELArray<unsigned char> Content(const DerElement& element) const;
    // The value of a small INTEGER (content of one to four octets, not
    // negative); false otherwise.
    bool SmallInteger(const DerElement& element, int& value) const;

    // A copy of the bytes in which [from, to) is replaced by `count` bytes of
    // `replacement` (to == from inserts, count 0 removes). `enclosing` lists
    // the TLVs around the span, outermost first; each gets the length that
    // the change gives it (its length octets may grow or shrink). Every
    // element of `enclosing` must hold the span inside its content and lie
    // inside the one before it; false otherwise.
    bool Splice(const std::vector<DerElement>& enclosing, size_t from, size_t to, const unsigned char* replacement,
                size_t count, std::vector<unsigned char>& out) const;

    // Appends a tag and the DER length octets of `length`.
    static void AppendHeader(std::vector<unsigned char>& out, unsigned int tag, size_t length);
    // Appends a whole TLV.
    static void AppendTlv(std::vector<unsigned char>& out, unsigned int tag, const unsigned char* content,
                          size_t length);

private:
    const unsigned char* m_data;
    size_t m_size;
};

}  // namespace QELCrypt2Privat
