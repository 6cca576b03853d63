#pragma once
// The four Starcos kinds as tests are parametrised by them: the software
// card's profile, the test name, the card type of the card classes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "QELCardloftCore/CardInfo.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace starcos_testing {

struct Kind {
    tolvane_testing::StarcosKind kind;
    const char* name;
    Cardloft::Core::CardType type;
};
inline const Kind kKinds[] = {
    {tolvane_testing::StarcosKind::Starcos30, "Starcos30", Cardloft::Core::CardTypeStarcos30},
    {tolvane_testing::StarcosKind::Starcos35, "Starcos35", Cardloft::Core::CardTypeStarcos35},
    {tolvane_testing::StarcosKind::Starcos35eSign, "Starcos35eSign", Cardloft::Core::CardTypeStarcos35eSign},
    {tolvane_testing::StarcosKind::Starcos37, "Starcos37", Cardloft::Core::CardTypeStarcos37}};

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param.name;
}

inline void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

}  // namespace starcos_testing
