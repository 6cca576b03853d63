// The extension framework on readers: registered constructor functions,
// the target's cache, rejected and failing constructions, lifetime.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "P11TestSupport.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"

using namespace QELCertMgrc;

namespace {

// What the test's reader information does when it is built.
enum class Construction { Build, Reject, Fail };

// The framework builds and destroys the reader information itself, so a test cannot reach into
// those steps. This record is the link: tests set the first fields to steer the registered
// functions and the constructor, and read the counters afterwards.
struct Record {
    bool active = false;  // the registered functions answer at all
    bool firstGivesNull = true;
    Construction construction = Construction::Build;
    // Counts attempts, since it is raised before the constructor may throw. A rejected
    // construction adds one here but nothing to destroyed, because C++ runs no destructor for an
    // object whose constructor threw.
    int constructed = 0;
    int destroyed = 0;
};
Record record;

class TestReaderInfo : public Extensions::ReaderInfo {
public:
    explicit TestReaderInfo(Reader* reader) : ReaderInfo(reader) {
        ++record.constructed;
        // InvalidArgument is the agreed way to say that the target does not suit this extension.
        // The lookup turns it into a null result, while the runtime_error below passes through to
        // the caller.
        if (record.construction == Construction::Reject)
            throw Exceptions::InvalidArgument(L"reader", L"not a reader of this product");
        if (record.construction == Construction::Fail)
            throw std::runtime_error("the product's reader is broken");
    }
    ~TestReaderInfo() override { ++record.destroyed; }
    bool IsOperatorReader() override { return true; }
};

// Registered once for the whole test program: the registries are
// process-wide and never emptied.
void RegisterOnce() {
    // A function-local static is initialised once, however often SetUp calls this. Without it each
    // test would add two more functions to the registries.
    static const bool registered = [] {
        Extensions::ReaderInfo::RegisterSubtypeSubstitutionFunc([](Reader*) -> Extensions::ReaderInfo* {
            return nullptr;  // a product that never applies
        });
        Extensions::ReaderInfo::RegisterSubtypeSubstitutionFunc([](Reader* reader) -> Extensions::ReaderInfo* {
            // The function outlives the tests of this file, so it must decline whenever none of
            // them is running.
            if (!record.active)
                return nullptr;
            // Looked up first so that one reader keeps one object. Constructing at once would give
            // a new object on each lookup.
            if (auto* cached = reader->GetCachedExtension<TestReaderInfo>())
                return cached;
            return reader->ConstructExtension<TestReaderInfo>();
        });
        return true;
    }();
    (void)registered;
}

class ExtensionTest : public p11test::TokenTest {
protected:
    void SetUp() override {
        p11test::TokenTest::SetUp();
        RegisterOnce();
        // The counters start from zero in each test. A fresh Record is inactive, so active has to
        // be set after this assignment.
        record = Record();
        record.active = true;
    }
    void TearDown() override {
        record.active = false;
        p11test::TokenTest::TearDown();
    }
};

}  // namespace

TEST_F(ExtensionTest, OneObjectPerReaderFromTheFirstFunctionThatGivesOne) {
    auto module = LoadTestModule();
    const ReaderList& readers = module->GetReaders(true, false);
    ASSERT_EQ(2u, readers.GetSize());
    auto* first = readers[0]->GetExtension<Extensions::ReaderInfo>();
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->IsOperatorReader());
    EXPECT_EQ(readers[0].get(), first->GetTarget());
    EXPECT_EQ(first, readers[0]->GetExtension<Extensions::ReaderInfo>());
    auto* second = readers[1]->GetExtension<Extensions::ReaderInfo>();
    EXPECT_NE(nullptr, second);
    EXPECT_NE(first, second);
    // Three lookups on two readers built two objects, because the repeated lookup on the first
    // reader was answered from its cache.
    EXPECT_EQ(2, record.constructed);

    // No function registered for the PIN utilities.
    EXPECT_EQ(nullptr, readers[0]->GetExtension<Extensions::PINUtils>());
    record.active = false;
    // The first reader still has its object cached, yet the result is null. A lookup by the base
    // type goes through the registered functions and does not read the cache on its own.
    EXPECT_EQ(nullptr, readers[0]->GetExtension<Extensions::ReaderInfo>());
}

TEST_F(ExtensionTest, ExtensionsGoWithTheirReader) {
    auto module = LoadTestModule();
    module->GetReaders(true, false)[0]->GetExtension<Extensions::ReaderInfo>();
    EXPECT_EQ(0, record.destroyed);
    // A refresh replaces the readers that nobody holds.
    module->GetReaders(true, false);
    EXPECT_EQ(1, record.destroyed);
    // This call refreshes once more, but the readers it replaces carry no extension, so the count
    // stays at 1. The new object on the second reader goes with the module, which makes it 2.
    module->GetReaders(true, false)[1]->GetExtension<Extensions::ReaderInfo>();
    module.reset();
    EXPECT_EQ(2, record.destroyed);
}

TEST_F(ExtensionTest, RejectedConstructionIsTriedAgain) {
    auto module = LoadTestModule();
    Reader* reader = module->GetReaders(true, false)[0].get();
    record.construction = Construction::Reject;
    EXPECT_EQ(nullptr, reader->GetExtension<Extensions::ReaderInfo>());
    EXPECT_EQ(nullptr, reader->GetExtension<Extensions::ReaderInfo>());
    // The refusal is not remembered: each of the two lookups ran the constructor again.
    EXPECT_EQ(2, record.constructed);
    EXPECT_EQ(nullptr, reader->GetCachedExtension<TestReaderInfo>());

    // Other exceptions reach the caller.
    record.construction = Construction::Fail;
    EXPECT_THROW(reader->GetExtension<Extensions::ReaderInfo>(), std::runtime_error);

    record.construction = Construction::Build;
    auto* built = reader->GetExtension<Extensions::ReaderInfo>();
    EXPECT_NE(nullptr, built);
    EXPECT_EQ(built, reader->GetCachedExtension<TestReaderInfo>());
    // Two rejected attempts, one failed and one successful make four. The cached lookup just
    // before built nothing.
    EXPECT_EQ(4, record.constructed);
}

TEST(Extension, NullTargetIsRefused) {
    try {
        // The base class constructor throws before the body of TestReaderInfo runs. The parameter
        // name "target" confirms this, since the body's own rejection names "reader".
        TestReaderInfo info(nullptr);
        ADD_FAILURE() << "built without a target";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(L"target", e.GetParameterName());
        EXPECT_EQ(L"Extension target is null", e.GetErrorMessage());
    }
}
