// The demo host refuses every wrong use with a message and exit code 2,
// before it loads anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

namespace tt = tolvane_testing;

// Every case runs the host as its own process, and it must fail in ParseOptions, which main calls
// before it creates the Library object.
TEST(HostArguments, MisuseGivesMessageAndExitCode2) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // ParseOptions checks an option's name, then its value, then repetition, and the rules between
    // options come after the loop, so a case must pass the checks before the one it names. With
    // "--request a --request b" the second value b is accepted, and the repetition is reported
    // before the absent --token is looked at. The --json with --request case carries all three
    // token options, so only the clash is left to report.
    const Case cases[] = {
        {{"--request"}, "--request needs a value"},
        {{TOLVANE_LIBRARY, "--request"}, "--request needs a value"},
        {{TOLVANE_LIBRARY, "--request", ""}, "--request needs a value"},
        {{TOLVANE_LIBRARY, "--request", "--token", "t"}, "--request needs a value"},
        {{TOLVANE_LIBRARY, "--request", "out.der"}, "--request needs --token, --key and --module"},
        {{TOLVANE_LIBRARY, "--request", "out.der", "--token", "t", "--key", "k"},
         "--request needs --token, --key and --module"},
        {{TOLVANE_LIBRARY, "--token", "t"}, "--token, --key and --module go with --request"},
        {{TOLVANE_LIBRARY, "--request", "a", "--request", "b"}, "--request is given twice"},
        {{TOLVANE_LIBRARY, "--bogus", "x"}, "unknown argument --bogus"},
        {{TOLVANE_LIBRARY, "extra"}, "unknown argument extra"},
        {{TOLVANE_LIBRARY, "--json"}, "--json needs a value"},
        {{TOLVANE_LIBRARY, "--json", "a", "--json", "b"}, "--json is given twice"},
        {{TOLVANE_LIBRARY, "--json", "a", "--request", "b", "--token", "t", "--key", "k", "--module", "m"},
         "--json and --request go apart"},
        {{TOLVANE_LIBRARY, "--log", "log.txt"}, "--log goes with --json"},
        {{TOLVANE_LIBRARY, "--json", "a", "--log"}, "--log needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{TOLVANE_HOST};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The quotes make an empty argument visible in a failure trace, as ''.
        std::string shown;
        for (const auto& a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        const auto result = tt::Run(argv);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("usage: tolvane-host"), std::string::npos);
        // main prints "loaded" and the symbol table to standard output after a successful load, so
        // any text here means that parsing let the arguments through.
        EXPECT_EQ(result.out, "");  // nothing was loaded
    }
}

TEST(HostArguments, LibraryThatCannotBeLoadedGivesExitCode1) {
    // The path contains a slash, so dlopen takes it as it stands and does not search for the
    // library. The command line itself is well formed, hence exit code 1 and not 2.
    const auto result = tt::Run({TOLVANE_HOST, "/nonexistent/libTolvane.so"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("cannot load /nonexistent/libTolvane.so"), std::string::npos) << result.err;
}

TEST(HostArguments, LibraryAloneLoadsAndChecksTheSurface) {
    const auto result = tt::Run({TOLVANE_HOST, TOLVANE_LIBRARY});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("MISSING"), std::string::npos) << result.out;
    // The JSON interface answers before the library is started.
    EXPECT_NE(result.out.find("\nlibrary version: Product: Tolvane, Version: "), std::string::npos) << result.out;
    // The 0 is the return value of Tolvane_ProcessJSON, which main prints before the response; the
    // newlines on both sides pin the whole line.
    EXPECT_NE(result.out.find("\nGetProperty CodePage: 0 {\"CodePage\":\"CP1250\"}\n"), std::string::npos)
        << result.out;
}

// --json: each non-empty line one request, answered in order with its
// response or the last error; one failure makes the exit code 1; a file
// that cannot be read is refused. --log receives the library's messages.
TEST(HostArguments, JsonFileSendsOneRequestPerLine) {
    tt::TempDir dir;
    const std::string file = dir.File("requests.json");
    // Five lines give four answers: the blank one is skipped, and the last is read although no
    // newline ends it. Asking for CodePage before and after SetProperty shows that the change
    // lasts from one request to the next.
    tt::WriteFile(file,
                  "{\"Method\":\"GetProperty\",\"IN\":{\"Property\":\"CodePage\"}}\n"
                  "\n"
                  "{\"Method\":\"Nope\"}\n"
                  "{\"Method\":\"SetProperty\",\"IN\":{\"CodePage\":\"UTF-8\"}}\n"
                  "{\"Method\":\"GetProperty\",\"IN\":{\"Property\":\"CodePage\"}}");
    const std::string log = dir.File("library.log");
    const auto result = tt::Run({TOLVANE_HOST, TOLVANE_LIBRARY, "--json", file, "--log", log});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string logged = tt::ReadFile(log);
    // ERROR is the level added by the host's LogWrite, and the text after it comes from the
    // library.
    EXPECT_NE(logged.find("\nERROR ERR: ProcessJSON: Unsupported method [Nope]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("DEBUG Debug: Request: {\"Method\":\"SetProperty\""), std::string::npos) << logged;
    const std::string expected =
        "OK {\"CodePage\":\"CP1250\"}\n"
        "ERROR ProcessJSON: Unsupported method [Nope]\n"
        "OK {}\n"
        "OK {\"CodePage\":\"UTF-8\"}\n";
    // The size must be checked first: with a shorter output the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(result.out.size(), expected.size());
    EXPECT_EQ(expected, result.out.substr(result.out.size() - expected.size())) << result.out;

    const auto missing = tt::Run({TOLVANE_HOST, TOLVANE_LIBRARY, "--json", dir.File("absent.json")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
    // fopen creates a file but not the directory "no", so the run ends before the first request is
    // sent.
    const auto unwritable = tt::Run({TOLVANE_HOST, TOLVANE_LIBRARY, "--json", file, "--log", dir.File("no/log")});
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

// Help stands wherever an option may: also after the library and the other
// options, as a user adds it to a command line that did not work.
TEST(HostArguments, HelpShowsTheUsageAndLoadsNothing) {
    // The last case lacks --key and --module, yet help wins because ParseOptions returns at -h,
    // before the rules between options are checked.
    const std::vector<std::string> cases[] = {
        {"--help"},
        {"-h"},
        {TOLVANE_LIBRARY, "--help"},
        {TOLVANE_LIBRARY, "--request", "out.der", "--token", "t", "-h"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{TOLVANE_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string shown;
        for (const auto& a : args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        const auto result = tt::Run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Position 0 means that no "loaded" line came before the usage.
        EXPECT_EQ(result.out.find("usage: tolvane-host"), 0u) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
