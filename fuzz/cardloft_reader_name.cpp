// requires: QELCardloftCore
// dictionary: cardloft_reader_name
// The reader type of an arbitrary reader name (the input up to its first
// NUL byte): always a type of 1 to 8, and each PIN-pad or operator type only
// when the name holds the text that its rule looks for. The settings are
// the defaults (no settings file is found), with the operator reader
// "ORGA - MCT".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ReaderCardPair.h"

namespace {

bool Holds(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

// Settings folders that do not exist, so the defaults hold whatever the
// machine has.
bool Setup() {
    setenv("TOLVANE_SYSTEM_CONFIG_DIR", "/nonexistent/tolvane-fuzz", 1);
    setenv("HOME", "/nonexistent/tolvane-fuzz", 1);
    Cardloft::Core::GetConfigCore()->Load();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Cardloft::Core;
    static const bool ready = Setup();
    (void)ready;
    const std::string name(reinterpret_cast<const char*>(data), size);
    ReaderCardPair pair;
    const ReaderType type = pair.DetectReaderType(name.c_str());
    const std::string seen(name.c_str());
    if (type != pair.GetReaderType() || type < ReaderTypeStandard || type > ReaderTypeOperatorCustom)
        std::abort();
    bool fits = true;
    switch (type) {
    case ReaderTypeScmSPRx32:
        fits = Holds(seen, "SCM");
        break;
    case ReaderTypeGemIDBridgeCT710:
        fits = Holds(seen, "Gemalto");
        break;
    case ReaderTypeAcsAPG8201B2:
        fits = Holds(seen, "APG8201-B2");
        break;
    case ReaderTypeIngenicoiHC600ClientSlot0:
    case ReaderTypeOperatorIngenicoiHCClientSlot1:
        fits = Holds(seen, "INGENICO");
        break;
    case ReaderTypeOperatorORGA:
        fits = Holds(seen, "ORGA - MCT");
        break;
    case ReaderTypeOperatorCustom:
        // The default operator reader is taken by the ORGA rule first.
        fits = false;
        break;
    default:
        break;
    }
    if (!fits)
        std::abort();
    if (pair.DetectReaderType(nullptr) != ReaderTypeUnknown)
        std::abort();
    return 0;
}
