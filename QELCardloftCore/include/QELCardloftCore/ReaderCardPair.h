#pragma once
// One reader with its card. This holds what the reader uses of the pair:
// the reader type and the last PC/SC failure.
#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

enum ReaderType {
    ReaderTypeUnknown = 0,
    ReaderTypeStandard = 1,
    ReaderTypeScmSPRx32 = 2,
    ReaderTypeOperatorORGA = 3,
    ReaderTypeGemIDBridgeCT710 = 4,
    ReaderTypeAcsAPG8201B2 = 5,
    ReaderTypeIngenicoiHC600ClientSlot0 = 6,
    ReaderTypeOperatorIngenicoiHCClientSlot1 = 7,
    ReaderTypeOperatorCustom = 8,
};

class QELCARDLOFTCORE_EXPORT ReaderCardPair {
public:
    ReaderType GetReaderType() const { return m_readerType; }
    void SetReaderType(ReaderType type) { m_readerType = type; }
    int GetLastSCardError() const { return m_lastSCardError; }
    // Only failures are kept, so the last one stays readable after later
    // successes.
    void SetLastSCardError(int code) {
        if (code != 0)
            m_lastSCardError = code;
    }

private:
    ReaderType m_readerType = ReaderTypeUnknown;
    int m_lastSCardError = 0;
};

}  // namespace Cardloft::Core
