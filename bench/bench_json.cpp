// requires: TolvaneLib
// One JSON request through Tolvane_ProcessJSON ("GetProperty" "CodePage",
// no logger installed) against what jsoncpp alone does with the same texts:
// parse the request and write the response compactly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <json/json.h>

#include "AgainstPeer.h"
#include "Tolvane/Tolvane.h"

namespace {

// Times one full request, from JSON text to JSON text, against jsoncpp doing the same parse and
// write. The setup fixes the code page, so that the library has the value the expected response
// spells out, and parses that response once. The peer therefore parses only the request and
// serializes a ready value.
constexpr const char kRequest[] = R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})";
constexpr const char kResponse[] = R"({"CodePage":"CP1250"})";

void BM_ProcessJsonGetProperty(benchmark::State& state) {
    Tolvane_UnInitializeLogging();
    Tolvane_SetCodePage("CP1250");
    const Json::CharReaderBuilder readerBuilder;
    Json::StreamWriterBuilder writerBuilder;
    // An empty indentation makes jsoncpp write everything on one line.
    writerBuilder["indentation"] = "";
    Json::Value response;
    {
        const std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
        // The end pointer leaves out the terminating NUL, which is not part of the JSON text.
        reader->parse(kResponse, kResponse + sizeof kResponse - 1, &response, nullptr);
    }
    const std::string request = kRequest;
    bench::AgainstPeer(
        state, 100,
        [] {
            char* out = nullptr;
            const long result = Tolvane_ProcessJSON(kRequest, &out);
            benchmark::DoNotOptimize(result);
            // The response buffer belongs to the caller, so each pass must free it.
            Tolvane_Free(out);
        },
        [&] {
            Json::Value root;
            const std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
            const bool parsed = reader->parse(request.data(), request.data() + request.size(), &root, nullptr);
            benchmark::DoNotOptimize(parsed);
            const std::string text = Json::writeString(writerBuilder, response);
            benchmark::DoNotOptimize(text.data());
        });
}
BENCHMARK(BM_ProcessJsonGetProperty)->UseManualTime();

}  // namespace
