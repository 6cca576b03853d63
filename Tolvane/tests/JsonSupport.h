#pragma once
// Shared by the tests of the JSON command interface: one request through
// Tolvane_ProcessJSON with its result, response and last error, and
// requests built and read with jsoncpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/json.h>

#include "Tolvane/Tolvane.h"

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

}  // namespace json_tests
