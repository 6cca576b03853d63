#pragma once
// Shared by the tests of the JSON command interface: one request through
// Tolvane_ProcessJSON with its result, response and last error, and
// requests built and read with jsoncpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <json/json.h>

#include "Tolvane/Tolvane.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its allocator
// interface; g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace json_tests {

struct Answer {
    long result = -1;
    bool responded = false;
    std::string response;
    std::string error;  // the last error afterwards ("" when there is none)
};

inline std::string LastError() {
    char* text = nullptr;
    EXPECT_EQ(0, Tolvane_GetError(&text));
    std::string copy = text ? text : "";
    EXPECT_EQ(0, Tolvane_Free(text));
    return copy;
}

inline Answer Call(const char* request) {
    Answer answer;
    char* response = reinterpret_cast<char*>(1);  // set to null on entry
    answer.result = Tolvane_ProcessJSON(request, &response);
    if (response) {
        answer.responded = true;
        answer.response = response;
    }
    Tolvane_Free(response);
    answer.error = LastError();
    return answer;
}

inline Answer Call(const std::string& request) {
    return Call(request.c_str());
}

inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

inline Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
    return value;
}

inline std::string Request(const std::string& method, const Json::Value& in) {
    Json::Value request(Json::objectValue);
    request["Method"] = method;
    if (!in.isNull())
        request["IN"] = in;
    return Compact(request);
}

inline size_t ResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long pages = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Bytes held by live heap blocks: under AddressSanitizer its allocator's own
// count (freed blocks wait in its quarantine and keep the resident size
// growing), else the resident size.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ResidentBytes();
#endif
}

}  // namespace json_tests
