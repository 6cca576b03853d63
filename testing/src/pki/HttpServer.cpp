#include "tolvane_testing/pki/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tolvane_testing {
namespace {

// How long one read or write of a connection may block the server thread.
const int kIoTimeoutSeconds = 5;

// A TCP socket bound to 127.0.0.1 on a port the system picks; its port.
int BoundSocket(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind to 127.0.0.1 failed");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Without the receive timeout a client that connects and sends nothing would block the single
// server thread, and with it the join in the destructor.
void SetTimeouts(int fd) {
    timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The request head (up to the empty line); empty when the client sent none.
std::string ReadHead(int fd) {
    std::string head;
    char buffer[4096];
    // The size is checked before each read, so the result can pass 65536 by up to 4095 bytes. It
    // can also hold the first bytes of the body, which ReadBody takes into account.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

// Reads the rest of a body that the head announces with Content-Length
// (an OCSP request is a POST): a connection closed with unread data would
// reset, and the client could lose the answer.
void ReadBody(int fd, const std::string& head) {
    std::string lower(head);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t end = lower.find("\r\n\r\n");
    const size_t field = lower.find("\r\ncontent-length:");
    if (end == std::string::npos || field == std::string::npos || field > end)
        return;
    // 17 is the length of the search text with its line break and colon; strtoul skips blanks and
    // gives 0 when no digits follow.
    const size_t announced = std::strtoul(lower.c_str() + field + 17, nullptr, 10);
    // With the empty line at 76 and 100 bytes in head, the body starts at 80 and 20 bytes of it
    // are already here; an announced 50 leaves 30 to read.
    size_t received = head.size() - (end + 4);
    char buffer[4096];
    while (received < announced) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        received += static_cast<size_t>(n);
    }
}

// The path of "GET /path HTTP/1.1".
std::string PathOf(const std::string& head) {
    // For "GET /a.crl HTTP/1.1" the blanks are at 3 and 10, giving 6 characters from position 4. A
    // query string stays part of the path; without two blanks the path is empty.
    const size_t start = head.find(' ');
    const size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    return end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
}

const char* Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Writes everything unless the client goes away (no SIGPIPE).
void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer() {
    m_listen = BoundSocket(&m_port);
    if (listen(m_listen, 16) != 0 || pipe2(m_stop, O_CLOEXEC) != 0) {
        close(m_listen);
        throw std::runtime_error("listen failed");
    }
    // Started last, because Serve uses the listening socket and the pipe at once.
    m_thread = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
    const char stop = 1;
    (void)!write(m_stop[1], &stop, 1);
    // The thread has to end before the descriptors are closed: it polls m_listen and m_stop[0],
    // and it fills m_held without the mutex.
    m_thread.join();
    for (int fd : m_held)
        close(fd);
    close(m_listen);
    close(m_stop[0]);
    close(m_stop[1]);
}

void HttpServer::Route(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = std::move(reply);
}

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> HttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void HttpServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int connection = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                Answer(connection);
        }
    }
}

void HttpServer::Answer(int connection) {
    SetTimeouts(connection);
    const std::string head = ReadHead(connection);
    ReadBody(connection, head);
    const std::string path = PathOf(head);
    HttpReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the reply goes out, so a client that has its answer finds its path in
        // Requests().
        m_requests.push_back(path);
        const auto route = m_routes.find(path);
        if (route != m_routes.end()) {
            reply = route->second;
        } else {
            reply.status = 404;
            reply.body = "no such CRL";
        }
    }
    if (reply.kind == HttpReply::Kind::Silent) {
        // The open connection leaves the client waiting until the destructor closes it.
        m_held.push_back(connection);
        return;
    }
    if (reply.kind == HttpReply::Kind::Answer) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
        for (const auto& header : reply.headers)
            head += header.first + ": " + header.second + "\r\n";
        if (reply.contentLength)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        SendAll(connection, head + reply.body);
        shutdown(connection, SHUT_WR);
    }
    // A kind that is neither silent nor an answer gets here with nothing sent: the client just
    // sees the connection closed.
    close(connection);
}

RefusingPort::RefusingPort() {
    // Bound without listen, the port is taken but connection attempts to it are refused.
    m_socket = BoundSocket(&m_port);
}

RefusingPort::~RefusingPort() {
    close(m_socket);
}

UnansweredPort::UnansweredPort() {
    m_listen = BoundSocket(&m_port);
    if (listen(m_listen, 0) != 0) {
        close(m_listen);
        throw std::runtime_error("listen failed");
    }
    // Connections nobody accepts fill the queue; the system then drops the
    // handshakes of further clients.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so that connect returns at once even when the handshake is no longer
        // answered. The sockets stay open to keep their places in the queue.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_fillers.push_back(fd);
    }
}

UnansweredPort::~UnansweredPort() {
    for (int fd : m_fillers)
        close(fd);
    close(m_listen);
}

int FreeLoopbackPort() {
    int port = 0;
    // Closing frees the port again, so the number is not reserved for the caller, unlike the port
    // of a RefusingPort.
    close(BoundSocket(&port));
    return port;
}

}  // namespace tolvane_testing
