/*
 * Checks the bridge classes against a recording host, which notes the loggers created and
 * destroyed and the text that arrives. A test usually installs the host's table and a root name,
 * makes bridge objects, writes through them and compares the host's lists with the expected names,
 * levels and texts. The installed state is static and outlives a test, so the fixture resets it
 * before and after each one. Most cases use one bridge class; the last test runs all six together
 * to show that they share nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "QELLogging/QEL_LogHelper.h"
#include "tolvane_testing/common/RecordingLogger.h"

using tolvane_testing::LogRecord;
using tolvane_testing::RecordingLogger;
using Names = std::vector<std::wstring>;

namespace {

using AllBridges =
    std::tuple<TolvanePrivat::QEL_LogHelper, QELCertificateRequestPrivat::QEL_LogHelper, QELCrypt2Privat::QEL_LogHelper,
               QELGetOneCrlPrivat::QEL_LogHelper, QELTsp2Privat::QEL_LogHelper, QELOcsp2Privat::QEL_LogHelper>;

// Calls f(type tag) for each of the six bridge classes.
template <class F, size_t... I>
void ForEachBridgeImpl(F&& f, std::index_sequence<I...>) {
    (f(static_cast<std::tuple_element_t<I, AllBridges>*>(nullptr)), ...);
}
// The null pointers only carry a type to a generic lambda, which recovers it with remove_pointer_t
// and never dereferences them. The comma fold visits the classes in the order of the AllBridges
// tuple.
template <class F>
void ForEachBridge(F&& f) {
    ForEachBridgeImpl(f, std::make_index_sequence<std::tuple_size_v<AllBridges>>());
}

class LogBridge : public ::testing::Test {
protected:
    void SetUp() override {
        ForEachBridge([](auto* tag) {
            using Bridge = std::remove_pointer_t<decltype(tag)>;
            Bridge::InitInterface(nullptr);
            Bridge::InitRootName(nullptr);
        });
    }
    // The bridges are reset while host still exists, so no installed table refers to it once the
    // fixture is destroyed.
    void TearDown() override { SetUp(); }

    RecordingLogger host;
};

using Bridge = TolvanePrivat::QEL_LogHelper;

}  // namespace

TEST_F(LogBridge, NamingRules) {
    struct Case {
        const wchar_t* root;
        const wchar_t* name;
        const wchar_t* expected;  // null: no logger is created
    } cases[] = {
        {L"R", L"A", L"R.A"},  {L"R", L".A", L"A"},  {L"R", L"..A", L".A"},    {L"R", L"A.B", L"R.A.B"},
        {L"R", L".", nullptr}, {L"R", L"", nullptr}, {L"R", nullptr, nullptr}, {nullptr, L"A", L"A"},
        {L"", L"A", L"A"},     {L"", L".A", L"A"},
    };
    // One installation serves all cases, because changing the root name leaves the table in place.
    Bridge::InitInterface(&host.Table());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "root=" << (c.root ? c.root : L"(null)") << " name=" << (c.name ? c.name : L"(null)"));
        host.Clear();
        Bridge::InitRootName(c.root);
        {
            // The inner scope destroys the object before the checks, so the logger's name must
            // already be in the host's list of destroyed loggers.
            Bridge b(c.name);
            b.Info(L"hello");
            EXPECT_EQ(c.expected != nullptr, b.IsInfo());
        }
        if (c.expected) {
            EXPECT_EQ(Names{c.expected}, host.Created());
            EXPECT_EQ(Names{c.expected}, host.Destroyed());
            // The host numbers the levels from 1 for fatal to 5 for debug, so 4 is info.
            EXPECT_EQ((std::vector<LogRecord>{{c.expected, 4, L"hello"}}), host.Records());
        } else {
            EXPECT_TRUE(host.Created().empty());
            EXPECT_TRUE(host.Records().empty());
        }
    }
    // Every logger created in the loop must have been given back through DestroyLogger.
    EXPECT_EQ(0, host.LiveLoggers());
}

TEST_F(LogBridge, NoTableOrNoCreateLoggerGivesSilentObjects) {
    // Never installed.
    {
        // SetUp has installed a null table, so the object has no handle and each call returns
        // before it reaches a callback.
        Bridge b(L"A");
        EXPECT_FALSE(b.IsFatal());
        b.Fatal(L"x");
        b.FatalFormat(L"%d", 1);
    }
    // A table whose CreateLogger is null counts as no table: the other eleven
    // entries are not taken either.
    QEL_LogInterface partial = host.Table();
    partial.CreateLogger = nullptr;
    Bridge::InitInterface(&partial);
    {
        Bridge b(L"A");
        EXPECT_FALSE(b.IsFatal());
        b.Error(L"x");
    }
    // CreateLogger failing leaves the object silent, and nothing is destroyed.
    Bridge::InitInterface(&host.Table());
    // The callback is present this time but reports failure, so the constructor leaves m_handle
    // null.
    host.SetCreateFails(true);
    {
        Bridge b(L"A");
        EXPECT_FALSE(b.IsError());
        b.Error(L"x");
        b.ErrorFormat(L"%d", 1);
    }
    // The host notes the attempt even though it fails. Without a handle the destructor has nothing
    // to return, so the list of destroyed loggers stays empty.
    EXPECT_EQ(Names{L"A"}, host.Created());
    EXPECT_TRUE(host.Destroyed().empty());
    EXPECT_TRUE(host.Records().empty());
}

// Installing or removing a table affects only objects constructed later; three objects made at
// different moments show this.
TEST_F(LogBridge, ObjectsKeepWhatTheyCopied) {
    Bridge before(L"Before");  // made before installation: silent for life
    Bridge::InitRootName(L"Root");
    Bridge::InitInterface(&host.Table());
    Bridge installed(L"A");
    Bridge::InitRootName(L"Other");
    // Removes the table only. The root name "Other" stays installed and shows up in "Other.B"
    // below.
    Bridge::InitInterface(nullptr);
    Bridge after(L"After");  // made after the table was removed: silent

    before.Info(L"1");
    installed.Info(L"2");  // keeps its table and its name
    after.Info(L"3");
    EXPECT_EQ(Names{L"Root.A"}, host.Created());
    EXPECT_EQ((std::vector<LogRecord>{{L"Root.A", 4, L"2"}}), host.Records());

    // The host may release its table after the call: the bridge copied it.
    auto table = std::make_unique<QEL_LogInterface>(host.Table());
    Bridge::InitInterface(table.get());
    // Frees the caller's table before the next object is made, so a bridge that had kept only the
    // pointer would read freed memory here.
    table.reset();
    Bridge copied(L"B");
    copied.Warning(L"4");
    EXPECT_EQ((LogRecord{L"Other.B", 3, L"4"}), host.Records().back());
}

TEST_F(LogBridge, LevelChecksFollowHostAndTable) {
    // Level 3 is warning, so levels 1 to 3 report true and 4 and 5 report false.
    host.SetLevel(3);
    Bridge::InitInterface(&host.Table());
    Bridge b(L"A");
    EXPECT_TRUE(b.IsFatal());
    EXPECT_TRUE(b.IsError());
    EXPECT_TRUE(b.IsWarning());
    EXPECT_FALSE(b.IsInfo());
    EXPECT_FALSE(b.IsDebug());
    EXPECT_FALSE(b.IsDebugSecret());

    // Debug enabled in the host but the table has no IsDebug / Debug entry.
    host.SetLevel(5);
    // Works on a copy so that the host's own table stays complete. Info still works, which shows
    // that a missing entry affects its own level only and not the object as a whole.
    QEL_LogInterface noDebug = host.Table();
    noDebug.IsDebug = nullptr;
    noDebug.Debug = nullptr;
    Bridge::InitInterface(&noDebug);
    Bridge d(L"D");
    EXPECT_TRUE(d.IsInfo());
    EXPECT_FALSE(d.IsDebug());
    d.Debug(L"x");
    // The format variant must test the callback before it formats, as it would otherwise call a
    // null pointer.
    d.DebugFormat(L"%d", 1);
    EXPECT_TRUE(host.Records().empty());
}

// Pointers to members let one loop cover both variants of all five levels, so a callback wired to
// the wrong level appears as a wrong number in the records.
TEST_F(LogBridge, EachLevelWritesThroughItsCallback) {
    Bridge::InitInterface(&host.Table());
    Bridge b(L"A");
    struct Case {
        void (QEL_LogBridge::*plain)(const wchar_t*) const;
        void (QEL_LogBridge::*format)(const wchar_t*, ...) const;
        int level;
    } cases[] = {
        {&QEL_LogBridge::Fatal, &QEL_LogBridge::FatalFormat, 1},
        {&QEL_LogBridge::Error, &QEL_LogBridge::ErrorFormat, 2},
        {&QEL_LogBridge::Warning, &QEL_LogBridge::WarningFormat, 3},
        {&QEL_LogBridge::Info, &QEL_LogBridge::InfoFormat, 4},
        {&QEL_LogBridge::Debug, &QEL_LogBridge::DebugFormat, 5},
    };
    std::vector<LogRecord> expected;
    for (const auto& c : cases) {
        (b.*c.plain)(L"plain %d");  // not a format: written as it is
        (b.*c.format)(L"%ls=%d, %hs", L"n", c.level, "narrow");
        // The plain variant must not interpret its text: "%d" arrives unchanged, with no argument
        // read for it. For level 1 the formatted variant gives "n=1, narrow", with %ls taking a
        // wide and %hs a narrow string.
        expected.push_back({L"A", c.level, L"plain %d"});
        expected.push_back({L"A", c.level, L"n=" + std::to_wstring(c.level) + L", narrow"});
    }
    EXPECT_EQ(expected, host.Records());
}

TEST_F(LogBridge, FormattedTextLimit) {
    Bridge::InitInterface(&host.Table());
    Bridge b(L"A");
    // The buffer holds 1024 wide characters including the terminator, so 1023 is the longest text
    // that gets through.
    const std::wstring fits(1023, L'x');
    const std::wstring tooLong(1024, L'y');
    b.InfoFormat(L"%ls", fits.c_str());
    b.InfoFormat(L"%ls", tooLong.c_str());
    b.InfoFormat(L"%ls%ls", fits.c_str(), L"z");  // 1024 characters after formatting
    b.InfoFormat(L"");
    b.InfoFormat(L"%ls", L"");
    b.InfoFormat(nullptr);
    std::vector<LogRecord> expected = {{L"A", 4, fits}};
    const wchar_t* tooLongText = L"Message too long.";
    // The five replacements stand for the 1024 characters in one piece, the 1023 + 1 in two
    // pieces, the empty format, the empty argument and the null format. A formatted text of length
    // 0 is thus treated like one that is too long.
    for (int i = 0; i < 5; ++i)
        expected.push_back({L"A", 4, tooLongText});
    EXPECT_EQ(expected, host.Records());
}

TEST_F(LogBridge, SecretsNeverReachTheHost) {
    host.SetLevel(5);
    Bridge::InitInterface(&host.Table());
    Bridge b(L"A");
    // Debug has to be on at this point; otherwise the empty record list below could simply come
    // from the level.
    ASSERT_TRUE(b.IsDebug());
    b.DebugSecret(L"PIN 1234");
    b.DebugSecretFormat(L"PIN %ls", L"1234");
    EXPECT_FALSE(b.IsDebugSecret());
    EXPECT_TRUE(host.Records().empty());
}

TEST_F(LogBridge, SixBridgesAreIndependent) {
    // Each component installs the table and its own root, in the crypto
    // library's order (single CRL, OCSP, time stamps) and then the others.
    QELGetOneCrlPrivat::QEL_LogHelper::InitInterface(&host.Table());
    QELGetOneCrlPrivat::QEL_LogHelper::InitRootName(L"CrlLogger");
    QELOcsp2Privat::QEL_LogHelper::InitInterface(&host.Table());
    QELOcsp2Privat::QEL_LogHelper::InitRootName(L"QELOcsp2");
    QELTsp2Privat::QEL_LogHelper::InitInterface(&host.Table());
    QELTsp2Privat::QEL_LogHelper::InitRootName(L"QELTsp2");
    QELCrypt2Privat::QEL_LogHelper::InitInterface(&host.Table());
    QELCrypt2Privat::QEL_LogHelper::InitRootName(L"QELCrypt2");
    QELCertificateRequestPrivat::QEL_LogHelper::InitInterface(&host.Table());
    QELCertificateRequestPrivat::QEL_LogHelper::InitRootName(L"QELCertificateRequest");
    TolvanePrivat::QEL_LogHelper::InitInterface(&host.Table());
    TolvanePrivat::QEL_LogHelper::InitRootName(L"Tolvane");

    {
        // The names follow each component's own root although all six share one host table.
        // ".QELCrypt2" starts with a dot, so it is created without the root. The expected list is
        // in order of construction.
        QELOcsp2Privat::QEL_LogHelper ocsp(L"OcspResponse");
        QELTsp2Privat::QEL_LogHelper tsp(L"TspClient");
        QELGetOneCrlPrivat::QEL_LogHelper crl(L"X");
        QELCrypt2Privat::QEL_LogHelper crypt(L".QELCrypt2");
        QELCertificateRequestPrivat::QEL_LogHelper req(L"QELCertificateRequest_FLOG");
        TolvanePrivat::QEL_LogHelper pki(L"Tolvane_FLOG");
    }
    EXPECT_EQ((Names{L"QELOcsp2.OcspResponse", L"QELTsp2.TspClient", L"CrlLogger.X", L"QELCrypt2",
                     L"QELCertificateRequest.QELCertificateRequest_FLOG", L"Tolvane.Tolvane_FLOG"}),
              host.Created());

    // Clearing one component's table and root silences only that component.
    ForEachBridge([this](auto* tag) {
        using Silenced = std::remove_pointer_t<decltype(tag)>;
        // Removing the table is enough to silence the component; its root name is left as it is.
        Silenced::InitInterface(nullptr);
        // Forgets earlier loggers, so that Created() counts only those of this round.
        host.Clear();
        int made = 0;
        ForEachBridge([&](auto* other) {
            using Other = std::remove_pointer_t<decltype(other)>;
            // Each object lives for one call, and its constructor reads the state of its own
            // class. Five of the six still find a table, and adding the bool counts them.
            Other b(L"N");
            EXPECT_EQ((!std::is_same_v<Silenced, Other>), b.IsDebug());
            made += b.IsDebug();
        });
        EXPECT_EQ(5, made);
        EXPECT_EQ(5u, host.Created().size());
        // Puts the table back, since the next round again expects exactly one silent component.
        Silenced::InitInterface(&host.Table());
    });

    // Root names are separate too: reversing the order changes no name.
    QELTsp2Privat::QEL_LogHelper::InitRootName(L"QELTsp2");
    QELOcsp2Privat::QEL_LogHelper::InitRootName(L"QELOcsp2");
    host.Clear();
    {
        QELTsp2Privat::QEL_LogHelper tsp(L"TspClient");
        QELOcsp2Privat::QEL_LogHelper ocsp(L"OcspSingleResponse");
    }
    // A root shared between the components would give both loggers the name installed last,
    // "QELOcsp2".
    EXPECT_EQ((Names{L"QELTsp2.TspClient", L"QELOcsp2.OcspSingleResponse"}), host.Created());
}
