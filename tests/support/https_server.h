// An HTTPS server on 127.0.0.1 for tests, with a certificate authority made at start, so
// clients keep certificate and host verification on and trust only this test's CA.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace orthavel::testkit {

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Announce the whole body but close the connection after this many bytes (-1: send all).
    long long cut_after = -1;
    // Pause before answering, in milliseconds.
    int delay_ms = 0;
    // Send the head and this many bytes of the body, then nothing more, holding the
    // connection open until the client goes or the server stops (-1: send all).
    long long stall_after = -1;
    // Send the body in pieces of this many bytes, each after a pause of `pace_ms` (0: at once).
    long long pace_bytes = 0;
    int pace_ms = 0;
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
};

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Answers for a path; a sequence is served one per request, its last entry repeated.
    // Unknown paths get 404.
    void route(const std::string& path, HttpResponse response);
    void route_sequence(const std::string& path, std::vector<HttpResponse> responses);

    std::string url(const std::string& path) const;
    int port() const { return _port; }
    const std::filesystem::path& ca_file() const { return _ca; }
    std::vector<HttpRequest> requests() const;
    // Waits until every connection made so far has been answered (at most `limit_ms`), so that
    // requests() holds whatever a client that has ended asked for.
    bool wait_idle(int limit_ms = 10000) const;

private:
    void serve();
    HttpResponse answer_for(const std::string& path);

    std::filesystem::path _dir, _ca, _cert, _key;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ready{false};
    std::atomic<unsigned long> _idle_turns{0};
    std::unique_ptr<QThread> _thread;
    mutable std::mutex _mutex;
    std::map<std::string, std::vector<HttpResponse>> _routes;
    std::map<std::string, size_t> _served;
    std::vector<HttpRequest> _requests;
};

} // namespace orthavel::testkit
