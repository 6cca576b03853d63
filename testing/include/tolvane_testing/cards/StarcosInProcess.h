#pragma once
// A Starcos card object of the card core over the software card's profile
// of the same kind, in a reader of an InProcessPcsc: the pair, its reader
// and the card object built as the pair's creator builds them (the command
// layer handed to the card, the card type set on the pair), all over the
// in-process PC/SC interface. For tests and fuzz targets that drive the
// card classes without pcscd.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/cards/InProcessPcsc.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace tolvane_testing {

// The ATR a profile answers with: the eSign kinds' own (by which the card
// core recognises them), the software card's T=1 ATR for 3.0 and 3.5,
// which no recognition knows.
Bytes StarcosAtr(StarcosKind kind);
// EF.SN.ICC of the eSign kinds: transparent, short identifier 2 in the MF.
constexpr uint16_t kStarcosSnIccFile = 0xD003;
Bytes StarcosTestSnIcc();

struct StarcosInProcessOptions {
    std::string reader = "Tolvane In-Process Reader 0";
    Cardloft::Core::ReaderType readerType = Cardloft::Core::ReaderTypeStandard;
    unsigned int cardProtocols = InProcessPcsc::kT0 | InProcessPcsc::kT1;
    bool extendedLengths = true;
    // Lays out and personalises the card (StarcosInfo{}), with EF.SN.ICC on
    // the eSign kinds; false leaves the card empty.
    bool personalise = true;
};

class StarcosInProcess {
public:
    explicit StarcosInProcess(StarcosKind kind, const StarcosInProcessOptions& options = {});
    ~StarcosInProcess();
    StarcosInProcess(const StarcosInProcess&) = delete;
    StarcosInProcess& operator=(const StarcosInProcess&) = delete;

    InProcessPcsc pcsc;
    IsoCard card{IsoCard::T1, true};

    StarcosKind Kind() const { return m_kind; }
    const std::string& ReaderName() const { return m_options.reader; }
    Cardloft::Core::ReaderCardPair& Pair() { return *m_pair; }
    Cardloft::Core::Card& Object() { return *m_object; }

    // The card into its reader again (powered on) and out.
    void Insert();
    void Remove();

    // The classes' own operations that the Card interface does not carry.
    int ReadCardInfo();
    int SelectFile(const std::vector<unsigned int>& path, Cardloft::Core::Card::SelectMode mode);

    // The commands the card received since its log was cleared, as upper
    // hex.
    std::vector<std::string> Wire() const;

private:
    template <class C>
    void Make();

    StarcosKind m_kind;
    StarcosInProcessOptions m_options;
    std::unique_ptr<Cardloft::Core::ReaderCardPair> m_pair;
    Cardloft::Core::Card* m_object = nullptr;
    std::function<int()> m_readCardInfo;
    std::function<int(const unsigned int*, unsigned int, Cardloft::Core::Card::SelectMode)> m_selectFile;
};

}  // namespace tolvane_testing
