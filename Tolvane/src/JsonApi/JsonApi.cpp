#include "Tolvane/JsonApi.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

#include "JsonApi/MethodTable.h"
#include "JsonApi/RequestLock.h"
#include "QELLogging/Log.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "qelstd/QELException.h"

namespace TolvaneLib {

using TolvanePrivat::JsonMethod;
using TolvanePrivat::Log;
using TolvanePrivat::SetJsonError;

std::string JsonApi::m_LastError;

namespace {

// Parser and writer settings are the same for every request; the builders
// are made once and only read afterwards.
const Json::CharReaderBuilder& ReaderBuilder() {
    static const Json::CharReaderBuilder builder;  // jsoncpp's defaults
    return builder;
}

// Compact output. With a code page other than UTF-8 the bytes of the texts
// are written as they are: jsoncpp's escaping reads every byte of 0x80 and
// above as part of a UTF-8 sequence and would swallow the characters that
// follow a single-byte code page's letter.
const Json::StreamWriterBuilder& WriterBuilder(bool passBytes) {
    static const Json::StreamWriterBuilder escaping = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return builder;
    }();
    static const Json::StreamWriterBuilder passing = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return builder;
    }();
    return passBytes ? passing : escaping;
}

bool DebugLogOn() {
    return Log::mLogger && Log::mLevel >= TolvanePrivat::LOG_DEBUG;
}

bool ErrorLogOn() {
    return Log::mLogger && Log::mLevel >= TolvanePrivat::LOG_ERROR;
}

// UTF-8 text widened for the log; bytes that are no UTF-8 are shown one by one.
void LogText(TolvanePrivat::LogStream&& stream, const char* prefix, const std::string& text) {
    const std::wstring wide = Utils::MultiByte2WideChar(text, "UTF-8");
    if (!wide.empty() || text.empty())
        stream << prefix << wide;
    else
        stream << prefix << text;
}

// The text of an exception for the last error, in the output code page.
std::string ExceptionText() {
    try {
        throw;
    } catch (const qelstd::QELException& e) {
        return Utils::EncodeToCodePage(e.ToString());
    } catch (const std::exception& e) {
        return Utils::EncodeToCodePage(std::string(e.what()), nullptr);
    } catch (...) {
        return "Unknown error!";
    }
}

// Steps after the parse: envelope checks, dispatch and the response. False
// with the last error set for a failed check; the method's result otherwise.
bool Dispatch(const std::string& request, const Json::Value& root, char** response, std::string& methodName) {
    static const std::vector<std::string> kEnvelope = {"Method", "IN"};
    if (!JsonApi::CheckMembers(root, kEnvelope, std::string()))
        return false;
    if (DebugLogOn())
        LogText(Log::Debug(), "Request: ", request);
    const Json::Value& method = root["Method"];
    const Json::Value& in = root["IN"];
    if (!JsonApi::CheckMemberType(method, "Method", Json::stringValue, std::string()))
        return false;
    if (method.empty()) {
        SetJsonError("ProcessJSON: Missing member [Method]");
        return false;
    }
    if (!JsonApi::CheckMemberType(in, "IN", Json::objectValue, std::string()))
        return false;
    const std::string name = method.asString();
    const JsonMethod* entry = TolvanePrivat::FindJsonMethod(name);
    if (!entry) {
        SetJsonError("ProcessJSON: Unsupported method [" + name + "]");
        return false;
    }
    methodName = name;
    Json::Value out(Json::objectValue);
    const bool result = entry->body(*entry, in, out);
    const bool passBytes = Singleton<GlobalOpts>::GetInstance().m_codePage != "UTF-8";
    const std::string text = Json::writeString(WriterBuilder(passBytes), out);
    if (response)
        *response = strdup(text.c_str());
    if (DebugLogOn())
        LogText(Log::Debug(), "Response: ", text);
    return result;
}

}  // namespace

bool JsonApi::ProcessJSON(const char* request, char** response) {
    const auto requests = TolvanePrivat::LockRequests();
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "ProcessJSON");
    const std::string text = request ? request : "";
    std::string methodName;
    bool result = false;
    try {
        Json::Value root;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(ReaderBuilder().newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            SetJsonError("ProcessJSON: " + errors);
            return false;
        }
        result = Dispatch(text, root, response, methodName);
        if (methodName.empty())
            return false;  // a check of the envelope failed
    } catch (...) {
        SetJsonError("JsonApi::" + methodName + ": " + ExceptionText());
        return false;
    }
    if (!m_LastError.empty() && ErrorLogOn())
        LogText(Log::Error(), "", m_LastError);
    return result;
}

bool JsonApi::CheckMembers(const Json::Value& value, const std::vector<std::string>& allowed,
                           const std::string& parent) {
    // Names come in byte order, so the first name that is not allowed is
    // the one reported.
    for (const std::string& name : value.getMemberNames()) {
        bool found = false;
        for (const std::string& candidate : allowed) {
            if (candidate == name) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::string message = "ProcessJSON: Unsupported member [" + name + "]";
            if (!parent.empty())
                message += " inside [" + parent + "]";
            SetJsonError(message);
            return false;
        }
    }
    return true;
}

bool JsonApi::CheckMemberType(const Json::Value& value, const std::string& name, Json::ValueType type,
                              const std::string& parent) {
    if (value.isConvertibleTo(type))
        return true;
    TolvanePrivat::SetJsonTypeError(value, name, type, parent);
    return false;
}

}  // namespace TolvaneLib

namespace TolvanePrivat {

void SetJsonTypeError(const Json::Value& value, const std::string& name, Json::ValueType type,
                      const std::string& parent) {
    using TolvaneLib::JsonApi;
    std::string message = "ProcessJSON: Unexpected type [" + JsonApi::ValueType2String(value.type()) + "] of member";
    if (!name.empty())
        message += " [" + name + "]";
    if (!parent.empty())
        message += " inside [" + parent + "]";
    message += ", expected type [" + JsonApi::ValueType2String(type) + "]";
    SetJsonError(message);
}

}  // namespace TolvanePrivat

namespace TolvaneLib {

void JsonApi::GetLastError(char** out) {
    if (!out)
        return;
    // Copied while no request writes it.
    const auto requests = TolvanePrivat::LockRequests();
    *out = m_LastError.empty() ? nullptr : strdup(m_LastError.c_str());
}

std::string JsonApi::ValueType2String(Json::ValueType type) {
    switch (type) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
        return "int";
    case Json::uintValue:
        return "uint";
    case Json::realValue:
        return "real";
    case Json::stringValue:
        return "string";
    case Json::booleanValue:
        return "boolean";
    case Json::arrayValue:
        return "array";
    case Json::objectValue:
        return "object";
    }
    return "unknown";
}

qelstd::QELBasicString<wchar_t> JsonApi::String2QELStringW(const std::string& text) {
    return qelstd::QELBasicString<wchar_t>(Utils::MultiByte2WideChar(text, "UTF-8"));
}

}  // namespace TolvaneLib
