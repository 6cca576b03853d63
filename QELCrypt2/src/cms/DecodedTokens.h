#pragma once
// The time-stamp tokens of a message, decoded as signatures once: verifying
// a token's TSA signature needs its SignedData as a baseline signature, and
// decoding that (the TSA certificates with their keys above all) costs more
// than the check itself. A message keeps the decoded forms for the next
// verification; they are found by the token's bytes, so a token written
// anew is decoded anew.
//
// The SignedData that the time-stamp attribute's own decoding made serves
// here too (Offer): the token of a message is decoded once, for its view
// and for the check of its signature.
#include <openssl/cms.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {

// The d2i_CMS_ContentInfo of a time-stamp attribute's token, kept by the
// attribute (and shared by its copies) until a check of the token's
// signature takes it over; taken once, whichever copy offers it. The bytes
// it was decoded from go with it: it serves only the token with those bytes.
struct DecodedToken {
    DecodedToken(CMS_ContentInfo* decoded, qelstd::QELArray<unsigned char> bytes)
        : cms(decoded), der(std::move(bytes)) {}
    ~DecodedToken() { qelssl::Owner<CMS_ContentInfo> released(cms.exchange(nullptr)); }
    DecodedToken(const DecodedToken&) = delete;
    DecodedToken& operator=(const DecodedToken&) = delete;

    // The SignedData; null when it was taken already.
    qelssl::Owner<CMS_ContentInfo> Take() { return qelssl::Owner<CMS_ContentInfo>(cms.exchange(nullptr)); }

    std::atomic<CMS_ContentInfo*> cms;
    const qelstd::QELArray<unsigned char> der;
};

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

class DecodedTimeStampTokens {
public:
    // Takes the SignedData that decoding `attribute` made, for its token's
    // bytes, unless a form of those bytes is held or the attribute has none
    // to give (kept as stored, taken already, or a token with attribute
    // certificates, which the check reads without them).
    void Offer(const TimeStampAttribute& attribute);
    // The token with these bytes as a signature; a failing decode is thrown
    // and nothing is kept.
    SignedCades2& Get(const qelstd::QELArray<unsigned char>& der);
    void Clear() { m_tokens.clear(); }

private:
    struct Entry {
        qelstd::QELArray<unsigned char> der;
        std::unique_ptr<SignedCades2> token;     // null until first asked for
        qelssl::Owner<CMS_ContentInfo> decoded;  // the offered SignedData of `der`
    };
    std::vector<Entry> m_tokens;
};

}  // namespace QELCrypt2Lib
