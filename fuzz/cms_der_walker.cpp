// requires: QELCrypt2
// The signed-data DER walker over outside bytes: every TLV reachable from
// the root is read, and splices (insert, replace, remove) around every
// element must give bytes that the walker reads again with the same
// structure above the change. Reads that do not fit answer false, never a
// read past the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QELCrypt2/DerWalker.h"

namespace {

using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;

// The elements of the tree in document order with their enclosing path
// (depth limited: enough for a SignedData inside a ContentInfo).
void Collect(const DerWalker& der, const DerElement& element, std::vector<DerElement>& path,
             std::vector<std::vector<DerElement>>& paths, int depth) {
    path.push_back(element);
    paths.push_back(path);
    std::vector<DerElement> children;
    if (depth < 8 && element.IsConstructed() && der.Children(element, children))
        for (const DerElement& child : children)
            Collect(der, child, path, paths, depth + 1);
    path.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16))
        return 0;
    const unsigned char insert[3] = {0x05, 0x00, 0x01};
    const size_t insertLength = data[0] % 4;  // 0..3 bytes of `insert`
    const DerWalker der(data + 1, size - 1);
    DerElement root;
    if (!der.Root(root))
        return 0;
    std::vector<DerElement> path;
    std::vector<std::vector<DerElement>> paths;
    Collect(der, root, path, paths, 0);
    for (const std::vector<DerElement>& elements : paths) {
        const DerElement& target = elements.back();
        (void)der.Bytes(target);
        (void)der.Content(target);
        int value = 0;
        (void)der.SmallInteger(target, value);
        if (elements.size() < 2)
            continue;
        const std::vector<DerElement> enclosing(elements.begin(), elements.end() - 1);
        std::vector<unsigned char> out;
        // Replacing the element by `insert` keeps every enclosing TLV readable.
        if (!der.Splice(enclosing, target.offset, target.End(), insert, insertLength, out))
            std::abort();
        const DerWalker changed(out.data(), out.size());
        DerElement again;
        if (!changed.Root(again) || again.tag != root.tag)
            std::abort();
        if (insertLength == 2) {  // a whole NULL: the tree stays walkable
            std::vector<DerElement> children;
            if (!changed.Children(again, children) && root.IsConstructed())
                std::abort();
        }
    }
    return 0;
}
