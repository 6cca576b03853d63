// The software card's PIN additions for the Starcos kinds: RESET RETRY
// COUNTER as each kind reads it, and an Ingenico terminal keypad that
// collects PINs for its own CLA 80 commands and then sends the card the
// ISO command with them.
#include <stdexcept>

#include "cards/IsoCardPrivate.h"

namespace tolvane_testing {
namespace {

// The last two bytes as one number, high byte first: 69 82 gives 0x6982. An answer too short to
// hold a status word reads as 6F00, so it cannot pass for 9000.
unsigned int SwOf(const Bytes& answer) {
    return answer.size() < 2 ? 0x6F00u
                             : static_cast<unsigned int>(answer[answer.size() - 2]) << 8 | answer[answer.size() - 1];
}

}  // namespace

void IsoCard::SetResetStyle(ResetStyle style) {
    m_resetStyle = style;
}

void IsoCard::SetTransportPin(const Bytes& value) {
    m_transportPin = value;
}

// Replaces the value alone and leaves the try counter and the other fields as they are. at()
// throws std::out_of_range for a reference the card does not have.
void IsoCard::SetPinValue(int reference, const Bytes& value) {
    m_pins.at(reference).value = value;
}

void IsoCard::EmulatePinTerminal(std::map<int, std::vector<int>> references, std::vector<Bytes> typed, int polls,
                                 unsigned int outcome) {
    // PinTerminal joins exactly typed[0] and typed[1] into the card's command data, so any other
    // count is refused here.
    if (typed.size() != 2)
        throw std::logic_error("IsoCard: the terminal takes two typed values");
    // A fresh pad replaces an earlier one, along with its recorded commands and any entry in
    // progress.
    m_pinPad = std::make_unique<PinPad>();
    m_pinPad->references = std::move(references);
    m_pinPad->typed = std::move(typed);
    m_pinPad->polls = polls;
    m_pinPad->outcome = outcome;
}

std::vector<Bytes> IsoCard::TerminalCommands() const {
    return m_pinPad ? m_pinPad->commands : std::vector<Bytes>{};
}

// Starcos 3.0's RESET RETRY COUNTER P1 10: the transport PIN, then the new
// PIN; the reset code must have been verified before.
Bytes IsoCard::TransportReset(const Apdu& apdu) {
    auto found = m_pins.find(apdu.p2);
    if (found == m_pins.end())
        return Sw(0x6A88);
    Pin& pin = found->second;
    if (pin.deactivated)
        return Sw(0x6984);
    // resetBy names the PIN whose verification permits this reset.
    if (!m_verified.count(pin.resetBy))
        return Sw(0x6982);
    // With a 5-byte transport PIN, 11 bytes of data leave a 6-byte new PIN. Data no longer than
    // the prefix are refused, which also keeps std::equal inside them.
    const size_t prefix = m_transportPin.size();
    if (prefix == 0 || apdu.data.size() <= prefix ||
        !std::equal(m_transportPin.begin(), m_transportPin.end(), apdu.data.begin()))
        return Sw(0x6A80);
    pin.value.assign(apdu.data.begin() + static_cast<long>(prefix), apdu.data.end());
    pin.tries = pin.maxTries;
    return Sw(0x9000);
}

// Needs m_pinPad to be set. The one data byte drives a small state machine: 00 starts an entry, 01
// asks for its result, 02 cancels it.
Bytes IsoCard::PinTerminal(const Apdu& apdu) {
    PinPad& pad = *m_pinPad;
    Bytes command{apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<unsigned char>(apdu.data.size())};
    command.insert(command.end(), apdu.data.begin(), apdu.data.end());
    // Recorded before the checks, so TerminalCommands also shows commands that were refused.
    pad.commands.push_back(command);
    if ((apdu.ins != 0x24 && apdu.ins != 0x2C) || apdu.p1 != 0x00 || apdu.data.size() != 1)
        return Sw(0x6A86);
    const unsigned char step = apdu.data[0];
    if (step == 0x02) {
        pad.entering = false;
        return Sw(0x6400);
    }
    if (step == 0x00) {
        pad.entering = true;
        pad.pollsLeft = pad.polls;
    } else if (step != 0x01 || !pad.entering) {
        return Sw(0x6985);
    }
    // With polls at 2, step 00 and the first 01 answer 6100 and the next 01 finishes. With polls
    // at 0, step 00 finishes at once.
    if (pad.pollsLeft > 0) {
        --pad.pollsLeft;
        return Sw(0x6100);
    }
    pad.entering = false;
    // A nonzero outcome stands for the whole entry, and the card's PINs are not touched.
    if (pad.outcome != 0)
        return Sw(pad.outcome);
    auto target = pad.references.find(apdu.p2);
    if (target == pad.references.end())
        return Sw(0x6A88);
    // Stays the answer when the list of references is empty.
    Bytes answer = Sw(0x6A88);
    for (int reference : target->second) {
        Apdu inner;
        inner.ins = apdu.ins;
        inner.p2 = static_cast<unsigned char>(reference);
        inner.data = pad.typed[0];
        inner.data.insert(inner.data.end(), pad.typed[1].begin(), pad.typed[1].end());
        answer = apdu.ins == 0x24 ? Change(inner) : ResetRetryCounter(inner);
        OPENSSL_cleanse(inner.data.data(), inner.data.size());
        // The first reference that fails ends the run and its status word is returned; nothing
        // here undoes the references handled before it.
        if (SwOf(answer) != 0x9000)
            break;
    }
    return answer;
}

}  // namespace tolvane_testing
