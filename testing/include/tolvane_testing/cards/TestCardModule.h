#pragma once
// The stand-in for the card-management product's PKCS#11 module
// (testing/cardmodule): a module with its own card core whose slots hold
// reader/card pairs over in-memory test cards, or (setting "source pcsc")
// over the cards in the readers of the PC/SC service, driven by the card
// core's Starcos classes. The settings language is
// described at the top of testing/cardmodule/card_module.cpp; a module
// loaded by another process takes the same text from
// TOLVANE_TEST_CARD_MODULE_CONFIG. Settings take effect at the module's next
// C_Initialize.
//
// An object of this class keeps the module loaded and resets it when made
// and when it goes away.
#include <string>
#include <utility>
#include <vector>

namespace tolvane_testing {

class TestCardModule {
public:
    enum class Variant {
        Full,
        WithoutCoreDialog,  // without C_SetCorePINPadDialog
    };
    // The module file of the build.
    static std::string Path(Variant variant = Variant::Full);

    explicit TestCardModule(const std::string& path = Path());
    ~TestCardModule();
    TestCardModule(const TestCardModule&) = delete;
    TestCardModule& operator=(const TestCardModule&) = delete;

    const std::string& GetPath() const { return m_path; }
    // The module's own handle (for dlsym of its vendor functions).
    void* Handle() const { return m_handle; }
    // Applies settings; throws std::invalid_argument for one the module
    // does not understand.
    void Configure(const std::string& settings);
    // Every setting back to its default and the calls forgotten.
    void Reset();
    // The calls received since the last reset, in order.
    std::vector<std::string> Calls() const;
    // The calls whose line starts with `prefix`.
    std::vector<std::string> Calls(const std::string& prefix) const;
    // The slot pair's lock level (-1 without a pair).
    int LockLevel(unsigned long slot) const;
    // How often the slot's card is open (-1 without a card).
    int OpenCount(unsigned long slot) const;
    // The Card slot numbers the slot's test card ran, in order.
    std::vector<int> CardCalls(unsigned long slot) const;
    // The same calls, each with the pair's lock level at the call.
    std::vector<std::pair<int, int>> CardCallsWithLockLevel(unsigned long slot) const;

private:
    std::string m_path;
    void* m_handle;
    int (*m_configure)(const char*);
    size_t (*m_calls)(char*, size_t);
    int (*m_lockLevel)(unsigned long);
    int (*m_openCount)(unsigned long);
    size_t (*m_cardCalls)(unsigned long, char*, size_t);
};

}  // namespace tolvane_testing
