#pragma once
// The test PKCS#11 module (testing/p11module): a small shared object that
// forwards to SoftHSM2 and lets a test choose its identity, inject return
// values per function, simulate a PIN-pad reader, add slots of its own and
// read back the calls it received. The settings language is described at
// the top of testing/p11module/pkcs11_test_module.cpp; a module loaded by
// another process takes the same text from TOLVANE_TEST_P11_CONFIG.
//
// An object of this class keeps the module loaded (its settings live as long
// as the library does) and resets it when made and when it goes away.
#include <functional>
#include <string>
#include <vector>

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace tolvane_testing {

class TestPkcs11Module {
public:
    enum class Variant {
        Full,               // every vendor function of the card-management product
        WithoutCoreDialog,  // without C_SetCorePINPadDialog
        WithoutVendorFunctions,
        NotAModule,  // a shared object without C_GetFunctionList
    };
    // The module file of the build.
    static std::string Path(Variant variant = Variant::Full);
    // A copy of the module file as dir/name: a second library instance with
    // settings of its own (the dynamic loader shares one instance per file).
    static std::string CopyTo(const std::string& dir, const std::string& name, Variant variant = Variant::Full);

    explicit TestPkcs11Module(const std::string& path = Path());
    ~TestPkcs11Module();
    TestPkcs11Module(const TestPkcs11Module&) = delete;
    TestPkcs11Module& operator=(const TestPkcs11Module&) = delete;

    const std::string& GetPath() const { return m_path; }
    // Applies settings; throws std::invalid_argument for one the module
    // does not understand.
    void Configure(const std::string& settings);
    // Every setting back to its default and the calls forgotten.
    void Reset();
    // The calls received since the last reset, in order ("C_Login user=1 pin=4").
    std::vector<std::string> Calls() const;
    // The calls whose line starts with `prefix`.
    std::vector<std::string> Calls(const std::string& prefix) const;
    // The calls that began while another thread was inside the module since
    // the last reset: calls that a caller who initialised the module with a
    // null C_Initialize argument must never make.
    unsigned long Overlaps() const;
    // "" when the caller kept the promise of a null C_Initialize argument
    // since the last reset: the module was initialised, every C_Initialize
    // (also one that found the module initialised already) had a null
    // argument, and no two calls overlapped; otherwise what broke it.
    std::string SingleThreadPromiseBroken() const;
    // `hook` runs inside every C_Login (after the call is recorded, before
    // the login goes on) until the next reset; empty removes it.
    void SetLoginHook(std::function<void()> hook);
    // The reader/card pair that C_GetReaderCardPair hands out for the slot,
    // with one level of its lock taken as the card-management product's
    // module takes it (null: the slot has none again). The pair must outlive
    // its use through the module; a reset keeps it.
    void SetReaderCardPair(unsigned long slot, Cardloft::Core::ReaderCardPair* pair);

private:
    std::string m_path;
    void* m_handle;
    int (*m_configure)(const char*);
    size_t (*m_calls)(char*, size_t);
    unsigned long (*m_overlaps)();
    void (*m_setLoginHook)(void (*)(void*), void*);
    std::function<void()> m_loginHook;
};

}  // namespace tolvane_testing
