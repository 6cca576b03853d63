#pragma once
// Appending BER-TLV encodings to a byte array in place, for callers that
// assemble a larger message (secure messaging's data objects and checksum
// input): the same bytes as TLVDataObject::Encode, without temporaries.
#include <cstddef>

#include "QELCardloftCore/TLV.h"
#include "qelstd/QELVector.h"

namespace CardloftCorePrivat {

// Bytes of the encoding of a value of `valueLength` bytes under a tag of
// `tagLength` bytes: room to reserve before appending it.
size_t EncodedSize(size_t tagLength, unsigned long valueLength);

// The length field of TLV::EncodeLength (110 above 0xFFFFFFFF).
void AppendBerLength(qelstd::QELArray<unsigned char>& out, unsigned long length);

// Tag, length field and value, as TLVDataObject::Encode (104 for an empty
// tag).
void AppendEncoded(qelstd::QELArray<unsigned char>& out, const Cardloft::Core::TLVDataObject& object);

// A one-byte tag, the length field and `length` value bytes.
void AppendEncoded(qelstd::QELArray<unsigned char>& out, unsigned char tag, const unsigned char* value,
                   unsigned long length);

}  // namespace CardloftCorePrivat
