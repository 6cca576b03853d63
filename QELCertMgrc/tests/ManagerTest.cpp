// The module manager: loading, finding and unloading modules, and the merged
// reader list over two modules (two copies of the test module, each with
// slots of its own).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::Wide;
using tolvane_testing::TestPkcs11Module;

namespace {

// Gives each test two independent modules. The loader treats two files as two libraries, each with
// its own global state, whereas loading one path twice would share a single instance. moduleA and
// moduleB steer the copies and read their call records; the manager under test loads the same
// copies by path.
class ManagerTest : public p11test::TokenTest {
protected:
    void SetUp() override {
        p11test::TokenTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to check for
        // it and stop by itself.
        if (IsSkipped())
            return;
        pathA = TestPkcs11Module::CopyTo(dir.Path(), "libmodule-a.so");
        pathB = TestPkcs11Module::CopyTo(dir.Path(), "libmodule-b.so");
        moduleA = std::make_unique<TestPkcs11Module>(pathA);
        moduleB = std::make_unique<TestPkcs11Module>(pathB);
    }
    void TearDown() override {
        moduleA.reset();
        moduleB.reset();
        p11test::TokenTest::TearDown();
    }

    // "A:<description>" for each merged reader.
    static std::vector<std::string> Describe(const qelstd::QELVector<Reader*>& readers,
                                             const PKCS11ModuleManager& manager) {
        std::vector<std::string> out;
        for (Reader* reader : readers) {
            // Anything that is not the module at index 0 is labelled B. The labels therefore hold
            // only while two modules are loaded, with the copy A first.
            std::string which = &reader->GetModule() == manager.GetModules()[0].get() ? "A:" : "B:";
            out.push_back(which + Utils::WideChar2MultiByte(reader->GetInfo().GetSlotDescription(), "UTF-8"));
        }
        return out;
    }

    // Declared first and so destroyed last, after the control objects that refer to the copies
    // inside it.
    tolvane_testing::TempDir dir;
    std::string pathA, pathB;
    std::unique_ptr<TestPkcs11Module> moduleA, moduleB;
};

}  // namespace

TEST_F(ManagerTest, MergedReaderList) {
    // Readers with a card come first and are all listed. A reader without one is listed only if
    // its description has not been taken by a card or by an earlier empty reader. In the fourth
    // case Card leads, then B, a and b follow by code (66, 97, 98); the second module's b is
    // dropped because the first module already gave one. An unrecognised card counts as no card.
    const struct {
        const char* name;
        std::string slotsA;
        std::string slotsB;
        std::vector<std::string> merged;
    } cases[] = {
        {"two empty readers of one description: the first module's",
         "slot 0x7e000001 empty Reader X",
         "slot 0x7e000001 empty Reader X",
         {"A:Reader X"}},
        {"a card under the description of an empty reader: only the card's",
         "slot 0x7e000001 empty Reader X",
         "slot 0x7e000001 present Reader X",
         {"B:Reader X"}},
        {"two cards of one description: both, in module order",
         "slot 0x7e000001 present Reader X",
         "slot 0x7e000001 present Reader X",
         {"A:Reader X", "B:Reader X"}},
        {"readers without a card follow in order of character code",
         "slot 0x7e000001 empty b\nslot 0x7e000002 present Card\nslot 0x7e000003 unrecognized B",
         "slot 0x7e000001 empty a\nslot 0x7e000002 empty b",
         {"A:Card", "A:B", "B:a", "A:b"}},
        {"a card after an empty reader of its description in the same module",
         "slot 0x7e000001 empty Reader X\nslot 0x7e000002 present Reader X",
         "",
         {"A:Reader X"}},
        {"no readers", "", "", {}},
    };
    for (const auto& c : cases) {
        // The real slots are hidden so that the merged list consists of nothing but the slots of
        // the case. The reset removes those of the case before.
        moduleA->Configure("reset\nhide-real-slots\n" + c.slotsA);
        moduleB->Configure("reset\nhide-real-slots\n" + c.slotsB);
        PKCS11ModuleManager manager;
        manager.LoadModule(Wide(pathA));
        manager.LoadModule(Wide(pathB));
        EXPECT_TRUE(manager.GetReaders(false, false).IsEmpty()) << "nothing before the first refresh";
        EXPECT_EQ(c.merged, Describe(manager.GetReaders(true, false), manager)) << c.name;
        // Asking without a refresh returns the list that the last refresh built, in the same
        // order.
        EXPECT_EQ(c.merged, Describe(manager.GetReaders(false, false), manager)) << c.name;
    }
}

TEST_F(ManagerTest, ModulesByPathAndIndex) {
    PKCS11ModuleManager manager;
    manager.LoadModule(Wide(pathA));
    manager.LoadModule(Wide(pathB));
    EXPECT_EQ(0u, manager.FindModuleIndex(Wide(pathA)));
    EXPECT_EQ(1u, manager.FindModuleIndex(Wide(pathB)));

    try {
        // With two modules loaded the valid indexes are 0 and 1, so 2 is the first one out of
        // range. The list must be unchanged afterwards.
        manager.UnloadModule(2);
        ADD_FAILURE() << "index 2 of two unloaded";
    } catch (const qelstd::StdLibException& e) {
        EXPECT_EQ(100, e.GetErrorNumber());
    }
    EXPECT_EQ(2u, manager.GetModules().GetSize());

    // Removing index 0 moves the second module down from 1 to 0. An index kept across an unload
    // may thus name another module.
    manager.UnloadModule(0);
    ASSERT_EQ(1u, manager.GetModules().GetSize());
    EXPECT_EQ(0u, manager.FindModuleIndex(Wide(pathB)));
    try {
        manager.FindModuleIndex(Wide(pathA));
        ADD_FAILURE() << "an unloaded module was found";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(L"filename", e.GetParameterName());
        // No PKCS#11 call is behind this error, so the return value is 0 and the text stays empty;
        // the parameter name alone tells what was wrong.
        EXPECT_EQ(0u, e.GetReturnValue());
        EXPECT_TRUE(e.GetErrorMessage().empty());
    }
    // The path is compared as written.
    EXPECT_THROW(manager.FindModuleIndex(Wide(dir.Path() + "/./libmodule-b.so")), Exceptions::InvalidArgument);
    // The copy A was finalised once, by its unload. The refused index 2 and the failed searches
    // did not touch it.
    EXPECT_EQ(1u, moduleA->Calls("C_Finalize").size());
}

TEST_F(ManagerTest, FailingFinalisationKeepsTheModuleListed) {
    PKCS11ModuleManager manager;
    manager.LoadModule(Wide(pathA));
    // The trailing 1 limits the injected error to one call. The first unload throws and the module
    // stays in the list, so that the second can finish the job.
    moduleA->Configure("inject C_Finalize 0x30 1");
    EXPECT_THROW(manager.UnloadModule(0), Exceptions::CardError);
    ASSERT_EQ(1u, manager.GetModules().GetSize());
    manager.UnloadModule(0);
    EXPECT_TRUE(manager.GetModules().IsEmpty());
}

TEST_F(ManagerTest, ListedReadersStayValidAcrossRefreshesAndUnloads) {
    moduleA->Configure("hide-real-slots\nslot 0x7e000001 present Reader A");
    moduleB->Configure("hide-real-slots\nslot 0x7e000001 empty Reader B");
    PKCS11ModuleManager manager;
    manager.LoadModule(Wide(pathA));
    manager.LoadModule(Wide(pathB));
    qelstd::QELVector<Reader*> merged = manager.GetReaders(true, false);
    ASSERT_EQ(2u, merged.GetSize());

    // A module refreshing its own readers replaces them; the merged list's
    // readers still answer.
    manager.GetModules()[0]->GetReaders(true, false);
    // Both modules have now dropped the reader objects that the manager collected. Reading the
    // merged list without a refresh shows that the manager keeps its own hold on them.
    manager.GetModules()[1]->GetReaders(true, false);
    for (Reader* reader : manager.GetReaders(false, false))
        EXPECT_FALSE(reader->GetInfo().GetSlotDescription().empty());

    // Unloading a module takes its readers out of the merged list.
    manager.UnloadModule(0);
    // No refresh is asked for here, so the unload itself must have removed the reader of the first
    // module.
    ASSERT_EQ(1u, manager.GetReaders(false, false).GetSize());
    EXPECT_EQ(L"Reader B", manager.GetReaders(false, false)[0]->GetInfo().GetSlotDescription());
}

TEST_F(ManagerTest, FailingRefreshLeavesAnEmptyList) {
    moduleA->Configure("hide-real-slots\nslot 0x7e000001 present Reader A");
    PKCS11ModuleManager manager;
    manager.LoadModule(Wide(pathA));
    manager.LoadModule(Wide(pathB));
    ASSERT_FALSE(manager.GetReaders(true, false).IsEmpty());
    // Only the second module fails, and only after one good refresh. The first module's reader is
    // not offered on its own: a partial result is discarded together with the old list. A single
    // module behaves differently and keeps its previous list when a refresh fails.
    moduleB->Configure("inject C_GetSlotInfo 0x30");
    EXPECT_THROW(manager.GetReaders(true, false), Exceptions::CardError);
    EXPECT_TRUE(manager.GetReaders(false, false).IsEmpty());
}
