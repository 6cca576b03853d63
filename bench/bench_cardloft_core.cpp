// requires: QELCardloftCore
// The card core's runtime: one Info record of the core log against opening,
// appending a line of the same length to and closing a file; UnicodeToUtf8
// of a 64-character label against iconv_open, iconv and iconv_close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "AgainstPeer.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/TextConversion.h"

namespace {

using namespace Cardloft::Core;

// A folder of the benchmark's own under $TMPDIR, removed with its files.
struct Scratch {
    std::string dir;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_cardloft_XXXXXX";
        if (!mkdtemp(&pattern[0]))
            std::abort();
        dir = pattern;
    }
    ~Scratch() {
        unlink((dir + "/core.log").c_str());
        unlink((dir + "/core.log.bup1").c_str());  // the log rotates past 10 MiB
        unlink((dir + "/peer.log").c_str());
        rmdir(dir.c_str());
    }
};

// The length of the file's first line with its line feed.
size_t FirstLineLength(const std::string& path) {
    std::string text(4096, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? read(fd, &text[0], text.size()) : -1;
    if (fd >= 0)
        close(fd);
    const size_t end = got > 0 ? text.find('\n') : std::string::npos;
    if (end == std::string::npos || end >= static_cast<size_t>(got))
        std::abort();
    return end + 1;
}

const char kMessage[] = "Starcos37Card::readCardPinPolicy() => ERR_CARD_AUTH_CODE_INVALID";

void BM_CoreLogInfoRecord(benchmark::State& state) {
    Scratch scratch;
    const std::string ours = scratch.dir + "/core.log";
    const std::string peer = scratch.dir + "/peer.log";
    Log log;
    log.SetFileName(ours.c_str());
    log.SetApplication("MgrcExt-core");
    log.SetLevel(LogInfo);
    // The peer's line is as long as our record: header and message.
    log.Info("%s", kMessage);
    std::string line(FirstLineLength(ours), 'x');
    line.back() = '\n';
    bench::AgainstPeer(
        state, 200, [&log] { log.Info("%s", kMessage); },
        [&peer, &line] {
            const int fd = open(peer.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
            close(fd);
        });
}

const wchar_t kLabel[] = L"Kvalifikovaný certifikát pro elektronický podpis – Žluťoučký kůň";
static_assert(sizeof kLabel / sizeof kLabel[0] - 1 == 64, "a 64-character label");

void BM_UnicodeToUtf8Label(benchmark::State& state) {
    char out[512];
    bench::AgainstPeer(
        state, 500,
        [&out] {
            benchmark::DoNotOptimize(UnicodeToUtf8(kLabel, out, sizeof out));
            benchmark::ClobberMemory();
        },
        [&out] {
            iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
            char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(kLabel));
            size_t inLeft = sizeof kLabel;
            char* o = out;
            size_t outLeft = sizeof out;
            benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &o, &outLeft));
            iconv_close(cd);
            benchmark::ClobberMemory();
        });
}

}  // namespace

BENCHMARK(BM_CoreLogInfoRecord)->UseManualTime();
BENCHMARK(BM_UnicodeToUtf8Label)->UseManualTime();
