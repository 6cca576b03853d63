// The tracer in one thread: dormant behaviour, scopes kept or dropped, the
// dump text, messages and their bookkeeping, binary records (Base64 checked
// against the base64 tool), extensions, dumps to streams and files, version.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "TracerSupport.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

using tracer_test::DumpMem;
using tracer_test::MaskTimes;

namespace {

// Drives the tracer's C interface from a single thread and compares its records, dump texts and
// files with expected values. A test starts the tracer with qel_bt_init(), makes records, and then
// looks at the newest one through qel_bt_last() or at the whole text through DumpMem(), with the
// times masked where they would vary. The fixture ends the tracer after each test; this matters
// because qel_bt_init() ignores its arguments while the tracer runs, so a leftover one would keep
// the previous test's folder. The version and mutex tests do without the fixture.
class Tracer : public tracer_test::TracerFixture {
protected:
    // Each test gets its own folder, and it goes away after TearDown() has ended the tracer that
    // writes to it.
    tolvane_testing::TempDir m_dir;
};

// Takes ownership of a malloc'ed string and frees it after copying. Null becomes "<null>", which
// then fails a comparison instead of crashing.
std::string TakeText(char* p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

TEST_F(Tracer, DormantCallsRecordNothingAndGiveNeutralResults) {
    EXPECT_EQ(qel_bt_enter_internal("a.c", 1, "f"), nullptr);
    // A scope entered while the tracer is dormant has a null handle, so leaving with null must do
    // nothing.
    qel_bt_leave(nullptr, 0);
    qel_bt_msg("nothing %d", 1);
    qel_bt_err_msg("nothing");
    qel_bt_bin("ab", 2);
    qel_bt_extmsg(1);
    EXPECT_STREQ(qel_bt_logmsg_get(), "");
    // The value is passed through even though it is not stored, as the next check shows; a caller
    // can wrap its return value in this call in either state.
    EXPECT_EQ(qel_bt_retcode_set(5), 5);
    EXPECT_EQ(qel_bt_retcode_get(), 0);
    EXPECT_EQ(qel_bt_is_err(), 0);
    EXPECT_EQ(qel_bt_last(), nullptr);
    EXPECT_EQ(qel_bt_last_msg(), nullptr);
    EXPECT_EQ(qel_bt_dump_mem(), nullptr);
    EXPECT_EQ(qel_bt_dump(nullptr), nullptr);
    EXPECT_EQ(qel_bt_elapsed_time(), 0);
    EXPECT_EQ(qel_bt_register_ext(1, "x", nullptr, nullptr), -1);
    EXPECT_TRUE(tracer_test::ListDir(m_dir.Path()).empty());
}

TEST_F(Tracer, ScopesWithoutErrorAreDroppedAndTheListEndsEmpty) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 0);
    QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 10, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, QEL_BT_TYPE_ENTER);
    EXPECT_EQ(a->magic, QEL_BT_MAGIC);
    QEL_BT_RECORD* b = qel_bt_enter_internal("b.c", 20, "B");
    qel_bt_msg("inside");
    // Without an error the whole scope goes, including the message recorded inside it, so A's
    // record is the newest again.
    qel_bt_leave(b, 0);
    EXPECT_EQ(qel_bt_last(), a);
    qel_bt_leave(a, 0);
    EXPECT_EQ(qel_bt_last(), nullptr);
    EXPECT_EQ(DumpMem(), "*** thread 0 (TID=0)\n*** retcode is 0");
}

TEST_F(Tracer, AnErrorKeepsEveryOpenScopeAndDumpsIndented) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 0);
    QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 10, "A");
    QEL_BT_RECORD* b = qel_bt_enter_internal("b.c", 20, "B");
    // The line number waits for the message text. The ERROR banner, which is written first, does
    // not use it up.
    qel_bt_save_lineno_internal(42);
    qel_bt_err_msg("bad %s %d", "param", 7);
    qel_bt_leave(b, 0);
    qel_bt_msg("after");  // the pending line was used up
    EXPECT_EQ(qel_bt_retcode_set(3), 3);
    // The error was reported inside B, but the flag is still set here, so A is kept as well.
    // Leaving a scope does not reset the flag.
    qel_bt_leave(a, 0);
    EXPECT_EQ(qel_bt_is_err(), 1);
    EXPECT_EQ(qel_bt_retcode_get(), 3);
    EXPECT_EQ(MaskTimes(DumpMem()),
              "*** thread 0 (TID=0)\n"
              "<A @ a.c:10 [T]>\n"
              "  <B @ b.c:20 [T]>\n"
              "    [T] ========================== ERROR ==========================\n"
              "    [T] L:42 bad param 7\n"
              "  </B [T]>\n"
              "  [T] after\n"
              "  [T] *** retcode was set to 3\n"
              "</A [T]>\n"
              "*** retcode is 3");
}

TEST_F(Tracer, KeepSettingModeAndErrorFlagDecideWhetherAScopeStays) {
    enum Flag { None, Error, ErrorCleared };
    struct Case {
        int keep;
        // In these cases mode -1 keeps the scope and 1 drops it, while 0 and 2 follow the keep
        // setting. A set error flag beats them all: keep 0 with mode 1 still stays.
        int mode;
        Flag flag;
        bool stays;
    } cases[] = {
        {0, 0, None, false}, {1, 0, None, true},  {1, 1, None, false}, {0, -1, None, true}, {1, 2, None, true},
        {0, 2, None, false}, {0, 1, Error, true}, {0, 0, Error, true}, {1, 1, Error, true}, {0, 0, ErrorCleared, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << " mode " << c.mode << " flag " << c.flag);
        qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 0);
        // Overrides the 0 given to qel_bt_init(), so the case's own setting is the one in force.
        qel_bt_keep(c.keep);
        QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
        if (c.flag != None)
            qel_bt_err();
        if (c.flag == ErrorCleared)
            qel_bt_errclear();
        qel_bt_leave(a, c.mode);
        QEL_BT_RECORD* last = qel_bt_last();
        if (c.stays) {
            ASSERT_NE(last, nullptr);
            // A kept scope ends in a separate LEAVE record that repeats the function, file and
            // line of its ENTER record.
            EXPECT_EQ(last->type, QEL_BT_TYPE_LEAVE);
            EXPECT_STREQ(last->function, "A");
            EXPECT_STREQ(last->file, "a.c");
            EXPECT_EQ(last->line, 1u);
        } else {
            EXPECT_EQ(last, nullptr);
        }
        // Needed inside the loop, as the next qel_bt_init() would otherwise be ignored and the
        // records of this case would remain.
        qel_bt_cleanup();
    }
}

TEST_F(Tracer, TruncateDropsEverythingAfterTheHandle) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 1);
    QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
    qel_bt_msg("one");
    // Any listed record can serve as the handle, not just one returned by an enter call.
    QEL_BT_RECORD* one = qel_bt_last();
    qel_bt_msg("two");
    // C is never left. Truncation has to remove its record, or leaving A below would fail the
    // parity check.
    qel_bt_enter_internal("c.c", 3, "C");
    qel_bt_truncate(nullptr);  // an untraced scope's handle: nothing happens
    qel_bt_truncate(one);
    EXPECT_EQ(qel_bt_last(), one);
    EXPECT_STREQ(qel_bt_last_msg(), "one");
    qel_bt_leave(a, 0);  // balanced again: no abort
    EXPECT_EQ(MaskTimes(DumpMem()), "*** thread 0 (TID=0)\n<A @ a.c:1 [T]>\n  [T] one\n</A [T]>\n*** retcode is 0");
}

TEST_F(Tracer, MultiLineMessagesAlignUnderTheirText) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", "--", 1);
    qel_bt_enter_internal("a.c", 1, "A");
    qel_bt_msg("x\ny\nz");
    std::string dump = DumpMem();
    std::smatch m;
    // The times are not masked here, since the padding depends on their real width. The match
    // refers into dump, which must therefore stay unchanged while m is used.
    ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(\n--(\[[^\]]*\]) x\n)"))) << dump;
    // Continuation lines start with the indent, then blanks for the times text and the space after
    // it: "[0.000/0.000]" has 13 characters, so 14 blanks follow the "--".
    std::string pad = "--" + std::string(m[1].length() + 1, ' ');
    EXPECT_NE(dump.find(" x\n" + pad + "y\n" + pad + "z\n*** retcode"), std::string::npos) << dump;
}

TEST_F(Tracer, MessageTextsAndLogMessage) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 1);
    const char* none = nullptr;

    // One call fills both the newest record and the log message, and leaves the error flag alone.
    qel_bt_msg_log("log %d", 1);
    EXPECT_STREQ(qel_bt_last_msg(), "log 1");
    EXPECT_STREQ(qel_bt_logmsg_get(), "log 1");
    EXPECT_EQ(qel_bt_is_err(), 0);

    qel_bt_logmsg_set("set %s", "here");
    EXPECT_STREQ(qel_bt_logmsg_get(), "set here");
    // A null format clears the log message to null. That differs from the empty string given while
    // the tracer is dormant.
    qel_bt_logmsg_set(none);
    EXPECT_EQ(qel_bt_logmsg_get(), nullptr);

    qel_bt_err_msg_log("failed %s", "badly");
    EXPECT_EQ(qel_bt_is_err(), 1);
    EXPECT_STREQ(qel_bt_logmsg_get(), "failed badly");
    // An error message makes two records, first the banner and then the text, so the banner is
    // found one step back.
    QEL_BT_RECORD* last = qel_bt_last();
    ASSERT_NE(last->prev, nullptr);
    EXPECT_STREQ(last->prev->text, "========================== ERROR ==========================");

    // A character the C locale cannot write gives the fixed text.
    qel_bt_msg("%ls", L"\u0100");
    EXPECT_STREQ(qel_bt_last_msg(), "EILSEQ in printf(), check your locale settings");

    // A null format still makes a record. Its text is null, and the dump prints (*NULL*) in its
    // place.
    qel_bt_msg(none);
    EXPECT_EQ(qel_bt_last_msg(), nullptr);
    EXPECT_NE(DumpMem().find("] (*NULL*)\n*** retcode"), std::string::npos);
}

TEST_F(Tracer, BinaryRecordsHoldBase64InLinesOf72) {
    std::string bytes;
    // 7 and 256 have no common factor, so the 200 bytes all differ. The first one is zero, which
    // shows that the length counts and not a terminator.
    for (int i = 0; i < 200; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    // 200 bytes become 268 characters: three lines of 72 and one of 52.
    auto tool = tolvane_testing::Run({"base64", "-w", "72"}, bytes);
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    std::string expected = tool.out.substr(0, tool.out.size() - 1);  // no final line feed

    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 1);
    qel_bt_enter_internal("a.c", 1, "A");
    qel_bt_save_lineno_internal(9);  // binary records carry no line
    qel_bt_bin(bytes.data(), bytes.size());
    EXPECT_EQ(qel_bt_last()->type, QEL_BT_TYPE_BIN);
    EXPECT_EQ(qel_bt_last()->line, 0u);
    EXPECT_EQ(qel_bt_last_msg(), expected);
    // Empty data still makes a record, with null text. In the dump its heading is followed by an
    // empty line.
    qel_bt_bin("", 0);
    EXPECT_EQ(qel_bt_last_msg(), nullptr);
    qel_bt_msg("next");  // takes the line saved before the binary records
    // The Base64 lines start at the left margin whatever the scope depth, unlike the lines of a
    // message.
    EXPECT_EQ(MaskTimes(DumpMem()), "*** thread 0 (TID=0)\n<A @ a.c:1 [T]>\n  [T] (binary data)\n" + expected +
                                        "\n  [T] (binary data)\n\n  [T] L:9 next\n*** retcode is 0");
}

// Extension providers and what they saw.
std::vector<std::string> g_events;

// Logs the indent it receives, so the test sees both that the provider ran and what it was given.
char* ProviderA(const char* indent) {
    g_events.push_back(std::string("A indent=") + indent);
    return strdup("queue A");
}
char* ProviderB(const char*) {
    return strdup("queue B");
}
// Plays a provider that has nothing to report; the tracer then records "can't retrieve an error".
char* ProviderNull(const char*) {
    return nullptr;
}
void ReleaseA() {
    g_events.push_back("release A");
}
void ReleaseB() {
    g_events.push_back("release B");
}
// Belongs to an extension that no key can reach, and shows that it is released all the same.
void ReleaseWide() {
    g_events.push_back("release 300");
}

TEST_F(Tracer, ExtensionsAnswerByTheLowEightBitsOfTheKey) {
    // The list is global and would otherwise still hold events from an earlier run in the same
    // process.
    g_events.clear();
    qel_bt_init(m_dir.Path().c_str(), "pfx", "..", 1);
    ASSERT_EQ(qel_bt_register_ext(1, "OpenSSL", ProviderA, ReleaseA), 0);
    ASSERT_EQ(qel_bt_register_ext(3, "empty", ProviderNull, nullptr), 0);
    ASSERT_EQ(qel_bt_register_ext(300, "wide", ProviderB, ReleaseWide), 0);

    struct Case {
        // The key is reduced before the search: 257 & 0xFF is 1, so it reaches ProviderA.
        int key;
        const char* text;
    } cases[] = {
        {1, "queue A"},
        {257, "queue A"},
        {3, "can't retrieve an error"},
        {300, "unregistered extension"},  // 300 & 0xFF = 44: registered keys above 255 never answer
        {44, "unregistered extension"},
        {2, "unregistered extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        qel_bt_extmsg(c.key);
        EXPECT_STREQ(qel_bt_last_msg(), c.text);
        EXPECT_EQ(qel_bt_is_err(), 0);
    }
    // Two events, from keys 1 and 257; the other keys did not call ProviderA.
    EXPECT_EQ(g_events, (std::vector<std::string>{"A indent=..", "A indent=.."}));

    qel_bt_extmsg_log(2);
    EXPECT_STREQ(qel_bt_logmsg_get(), "unregistered extension");
    qel_bt_save_lineno_internal(77);
    // The record gets the provider's text, while the log message gets the extension's registered
    // name.
    qel_bt_err_extmsg_log(1);
    EXPECT_EQ(qel_bt_is_err(), 1);
    EXPECT_STREQ(qel_bt_logmsg_get(), "OpenSSL");
    std::string dump = MaskTimes(DumpMem());
    EXPECT_NE(dump.find("[T] ========================== ERROR ==========================\n[T] L:77 queue A\n"),
              std::string::npos)
        << dump;
    // Cleared so that the next check proves something: an error call sets the flag even when the
    // provider returns no text.
    qel_bt_errclear();
    qel_bt_err_extmsg(3);
    EXPECT_EQ(qel_bt_is_err(), 1);

    // The newest registration of a key answers first.
    ASSERT_EQ(qel_bt_register_ext(1, "other", ProviderB, ReleaseB), 0);
    qel_bt_extmsg(1);
    EXPECT_STREQ(qel_bt_last_msg(), "queue B");

    g_events.clear();
    qel_bt_cleanup();
    // Release follows the order of registration, although lookup prefers the newest. Both holders
    // of key 1 are released, and the extension without a release function is passed over.
    EXPECT_EQ(g_events, (std::vector<std::string>{"release A", "release 300", "release B"}));
}

TEST_F(Tracer, DumpToAStreamAndToAFile) {
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 1);
    QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
    qel_bt_err_msg("boom");
    qel_bt_leave(a, 0);
    // Taken once and compared with both outputs. They can be equal because the records hold their
    // own times and a dump adds no record.
    std::string text = DumpMem();

    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // There is no file name to return for a caller's stream, so a fixed text comes back; it is
    // heap memory like a real name and must be freed.
    EXPECT_EQ(TakeText(qel_bt_dump(stream)), "*user_defined*");
    rewind(stream);
    // Ten bytes more than expected, so surplus output shows up in the comparison instead of being
    // cut off.
    std::string written(text.size() + 10, '\0');
    written.resize(fread(&written[0], 1, written.size(), stream));
    fclose(stream);
    EXPECT_EQ(written, text);

    std::string name = TakeText(qel_bt_dump(nullptr));
    EXPECT_TRUE(std::regex_match(name, std::regex(m_dir.Path() + R"(/pfx_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3}_0)")))
        << name;
    EXPECT_EQ(tolvane_testing::ReadFile(name), text);
    struct stat sb;
    // lstat() does not follow links, so S_ISREG holds only if the dump itself is a regular file.
    ASSERT_EQ(lstat(name.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(qel_bt_last()->type, QEL_BT_TYPE_LEAVE);  // records stay in memory
}

TEST_F(Tracer, DumpFolderComesFromTheArgumentTheEnvironmentOrTheWorkingFolder) {
    std::string base = m_dir.File("base");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/log/debug").c_str(), 0700), 0);
    std::string work = m_dir.File("work");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const char* saved = getenv("QEL_DIR_BASE");
    // Copied at once, because setenv() below may invalidate the pointer that getenv() returned.
    std::string savedValue = saved ? saved : "";

    setenv("QEL_DIR_BASE", base.c_str(), 1);
    // With no folder given, "/log/debug" is added to the environment's base; with no prefix given,
    // the program's short name is used.
    qel_bt_init(nullptr, nullptr, nullptr, 0);
    std::string name = TakeText(qel_bt_dump(nullptr));
    EXPECT_EQ(name.rfind(base + "/log/debug/" + program_invocation_short_name + "_", 0), 0u) << name;
    qel_bt_cleanup();

    // A folder given to qel_bt_init wins over the environment; later
    // arguments are ignored while the tracer runs.
    qel_bt_init(m_dir.Path().c_str(), "first", nullptr, 0);
    qel_bt_init(work.c_str(), "second", nullptr, 0);
    name = TakeText(qel_bt_dump(nullptr));
    EXPECT_EQ(name.rfind(m_dir.Path() + "/first_", 0), 0u) << name;
    qel_bt_cleanup();

    unsetenv("QEL_DIR_BASE");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    qel_bt_init(nullptr, "here", nullptr, 0);
    // Must run before the return to the old folder, since the dump path is relative to the current
    // one.
    name = TakeText(qel_bt_dump(nullptr));
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(name.rfind(".//here_", 0), 0u) << name;
    // One file, the dump just taken: the ignored second qel_bt_init() above, which named this
    // folder, has left nothing here.
    EXPECT_EQ(tracer_test::ListDir(work).size(), 1u);

    if (saved)
        setenv("QEL_DIR_BASE", savedValue.c_str(), 1);
}

TEST_F(Tracer, DumpIntoAMissingFolderGivesNull) {
    // The folder is never created, and the tracer does not create it either; the dump fails with
    // null.
    qel_bt_init(m_dir.File("missing").c_str(), "pfx", nullptr, 0);
    EXPECT_EQ(qel_bt_dump(nullptr), nullptr);
}

TEST_F(Tracer, ThreadModeChangesOnlyWhileDormant) {
    EXPECT_EQ(qel_bt_enable_threads(), 0);
    EXPECT_EQ(qel_bt_disable_threads(), 0);
    qel_bt_init(m_dir.Path().c_str(), "pfx", nullptr, 0);
    // 1 means refused: the mode cannot change while the tracer runs. After the cleanup below it
    // can again, and the fixture restores the shared mode.
    EXPECT_EQ(qel_bt_enable_threads(), 1);
    EXPECT_EQ(qel_bt_disable_threads(), 1);
    qel_bt_cleanup();
    EXPECT_EQ(qel_bt_enable_threads(), 0);
}

TEST(TracerVersion, VersionAndItsCheck) {
    int major = -1, minor = -1;
    EXPECT_STREQ(QEL_bt_Version(&major, &minor), "lib_qel_bt verze 02.00 (Jun  2 2021 16:40:22)");
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    // Both number pointers are optional; the text is the same without them.
    EXPECT_STREQ(QEL_bt_Version(nullptr, nullptr), "lib_qel_bt verze 02.00 (Jun  2 2021 16:40:22)");
    EXPECT_EQ(QEL_bt_CheckVersion(QEL_BT_VERSION_MAJOR, QEL_BT_VERSION_MINOR, 1), 0);
    EXPECT_EQ(QEL_bt_CheckVersion("02", "00", 1), 0);

    testing::internal::CaptureStderr();
    // With 0 as the last argument a mismatch is printed to stderr and returned as 1. With 1, as in
    // the death test below, it ends the process.
    EXPECT_EQ(QEL_bt_CheckVersion("3", "0", 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lib_qel_bt verze 02.00 (Jun  2 2021 16:40:22): neshoda verze knihovny s hlavickovymi soubory "
              "knihovny (3.0).\n");
    // The expected text is a regular expression, so the brackets and the dot are escaped. The call
    // runs in a child process, and the test goes on after its death.
    EXPECT_DEATH(QEL_bt_CheckVersion("2", "1", 1),
                 "neshoda verze knihovny s hlavickovymi soubory knihovny \\(2\\.1\\)");
}

TEST(TracerMutex, HeapMutexLocksAndIsReleased) {
    pthread_mutex_t* m = my_mutex_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pthread_mutex_lock(m), 0);
    // The same thread already holds the lock. A recursive mutex would let it in again, so EBUSY
    // shows that this one is not recursive.
    EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(m), 0);
    my_mutex_destroy(m);
    // Destroying null must be accepted without effect.
    my_mutex_destroy(nullptr);
}

}  // namespace
