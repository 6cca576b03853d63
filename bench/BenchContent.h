#pragma once
// What the signing benchmarks share: content of a given size (a fixed byte
// pattern, the same for ours and the peer) and the peer's signature over it
// (CMS_sign with the bench PKI's end entity and i2d_CMS_ContentInfo).
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BenchPki.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELVector.h"

namespace bench {

inline qelstd::QELArray<unsigned char> PatternContent(int64_t size) {
    qelstd::QELArray<unsigned char> content;
    content.GetVector().resize(static_cast<size_t>(size));
    for (size_t i = 0; i < content.GetSize(); ++i)
        content[i] = static_cast<unsigned char>(i * 31 + 7);
    return content;
}

inline std::vector<unsigned char> PeerCmsSign(const qelstd::QELArray<unsigned char>& content, unsigned int flags) {
    const IssuedCert& end = ThePki().endEntity;
    const qelssl::Owner<BIO> data(BIO_new_mem_buf(content.GetData(), static_cast<int>(content.GetSize())));
    const qelssl::Owner<CMS_ContentInfo> cms(CMS_sign(end.cert.get(), end.key.get(), nullptr, data.get(), flags));
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    i2d_CMS_ContentInfo(cms.get(), &p);
    return der;
}

}  // namespace bench
