#pragma once
// The time-stamp tokens of a message, decoded as signatures once: verifying
// a token's TSA signature needs its SignedData as a baseline signature, and
// decoding that (the TSA certificates with their keys above all) costs more
// than the check itself. A message keeps the decoded forms for the next
// verification; they are found by the token's bytes, so a token written
// anew is decoded anew.
#include <memory>
#include <utility>
#include <vector>

#include "QELCrypt2/SignedCades2.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class DecodedTimeStampTokens {
public:
    // The token with these bytes as a signature; a failing decode is thrown
    // and nothing is kept.
    SignedCades2& Get(const qelstd::QELArray<unsigned char>& der);
    void Clear() { m_tokens.clear(); }

private:
    std::vector<std::pair<qelstd::QELArray<unsigned char>, std::unique_ptr<SignedCades2>>> m_tokens;
};

}  // namespace QELCrypt2Lib
