#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for download and OCSP tests: a
// thread of the test process answers each request (GET, or POST with a
// Content-Length body, which is read and dropped) by its path with a reply
// the test set up - a status with headers and body, no answer at all (the
// connection stays open until the server stops), or a closed connection.
// The port is chosen by the system; the server stops and its thread ends
// when the object goes away.
//
//   tolvane_testing::HttpServer server;
//   server.Route("/ca.crl", {200, {}, der});
//   client.GetCrlEncoded(server.Url("/ca.crl"), body);
//
// Also here: ports on 127.0.0.1 that refuse connections, and ports whose
// connection attempts go unanswered (a connect time-out).
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane_testing {

struct HttpReply {
    enum class Kind {
        Answer,  // status line, headers, body
        Silent,  // reads the request and never answers
        Close,   // reads the request and closes the connection
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "http://..."}
    std::string body;
    Kind kind = Kind::Answer;
    // With false the body is delimited by closing the connection.
    bool contentLength = true;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The reply to requests for `path` (replaces an earlier one). Paths
    // without a route get 404.
    void Route(const std::string& path, HttpReply reply);
    int Port() const { return m_port; }
    // "http://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;
    // The paths requested so far, in order.
    std::vector<std::string> Requests() const;

private:
    void Serve();
    void Answer(int connection);

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::vector<int> m_held;  // connections of silent replies
    mutable std::mutex m_mutex;
    std::map<std::string, HttpReply> m_routes;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A port on 127.0.0.1 that refuses connections while the object lives (a
// socket bound to it without listening).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 whose connection attempts go unanswered while the
// object lives: it listens with a full accept queue, so the system drops
// further handshakes and a client waits until its connect time-out.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    std::vector<int> m_fillers;
    int m_port = 0;
};

// A port on 127.0.0.1 that was free a moment ago (for a server started as
// another process, which binds it itself).
int FreeLoopbackPort();

}  // namespace tolvane_testing
