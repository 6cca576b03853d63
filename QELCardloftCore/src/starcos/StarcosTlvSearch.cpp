/*
 * Walks a path of TLV components through nested data and returns the values found at its end.
 * FindTLVObject handles one path level per call and recurses into the value of a matching TLV,
 * while Encoded tells it where that TLV ends and its next sibling starts.
 */
#include "QELCardloftCore/StarcosTlvSearch.h"

#include <iterator>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/TLV.h"

namespace Cardloft::Core {
namespace {

// The bytes the TLV at `first` takes with its header as it is encoded
// there (a length field need not be minimal); the TLV has parsed already.
template <class It>
size_t Encoded(It first, It last) {
    It position = first;
    ++position;
    // Position moves past the length field here, so the distance from first is the header size: 99
    // 02 90 00 gives 2 + 2 = 4.
    const unsigned long length = parseAsn1Len(position, static_cast<unsigned long>(std::distance(position, last)));
    return static_cast<size_t>(std::distance(first, position)) + length;
}

}  // namespace

std::vector<qelstd::QELArray<unsigned char>> FindTLVObject(const std::vector<TLVPathComp>& path,
                                                           const qelstd::QELArray<unsigned char>& data, size_t index) {
    using Bytes = qelstd::QELArray<unsigned char>;
    std::vector<Bytes> found;
    // With the path used up, the data itself is the result; an empty path returns the input
    // unchanged.
    if (index >= path.size()) {
        found.push_back(data);
        return found;
    }
    const TLVPathComp& component = path[index];
    const std::vector<unsigned char>& bytes = data.GetVector();
    if (component.mode == TLVPathComp::Single) {
        const ::TLV tlv(bytes.begin(), bytes.end());
        if (tlv.getTag() != component.tag)
            return found;
        if (Encoded(bytes.begin(), bytes.end()) != bytes.size()) {
            GetCoreLog()->Warning("Expected a single TLV in data at index %zu, received multiple", index);
            return found;
        }
        return FindTLVObject(path, tlv.getValue(), index + 1);
    }
    auto position = bytes.begin();
    while (position != bytes.end()) {
        const ::TLV tlv(position, bytes.end());
        position += static_cast<std::ptrdiff_t>(Encoded(position, bytes.end()));
        if (tlv.getTag() != component.tag)
            continue;
        std::vector<Bytes> inner = FindTLVObject(path, tlv.getValue(), index + 1);
        // First settles on the first matching tag even when nothing is found inside it; later
        // siblings are not tried.
        if (component.mode == TLVPathComp::First)
            return inner;
        for (Bytes& value : inner)
            found.push_back(std::move(value));
    }
    return found;
}

}  // namespace Cardloft::Core
