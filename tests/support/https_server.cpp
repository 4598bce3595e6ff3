/*
 * Serves prepared HTTP responses over TLS on a loopback port, with a certificate made afresh by
 * the openssl tool. The constructor starts a thread running serve and waits until it listens.
 * serve takes one connection at a time: it reads the request head, logs it, lets answer_for choose
 * the response, sends it and closes. Routes, their counters and the request log are shared with
 * the calling threads under _mutex. A response can be delayed, cut short, paced or left hanging,
 * which holds up the connections behind it.
 */
#include "support/https_server.h"

#include "support/env.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// The command's output is discarded, so the exception carries the command itself.
void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test certificate command failed: " + command);
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Hands out the raw descriptors, so each connection's handshake can run blocking.
class DescriptorServer : public QTcpServer {
public:
    // Filled while waitForNewConnection runs, which may accept several connections in one call.
    std::vector<qintptr> pending;

protected:
    void incomingConnection(qintptr fd) override { pending.push_back(fd); }
};

} // namespace

HttpsServer::HttpsServer() {
    _dir = make_temp_dir("https");
    _ca = _dir / "ca.pem";
    _cert = _dir / "server.pem";
    _key = _dir / "server.key";
    const std::string d = "'" + _dir.string() + "'";
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
       " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'");
    sh("cd " + d +
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
       " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    // Clients match the host they dialled against these names; url() uses the IP address, so the
    // IP entry is needed.
    write_file(_dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    sh("cd " + d +
       " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
       " -CAcreateserial -out server.pem -days 2 -extfile ext.cnf");
    // A Qt thread, because the TLS server needs timers of its own.
    _thread.reset(QThread::create([this] { serve(); }));
    _thread->start();
    // Waits at most about 5 s (500 times 10 ms). When listening fails, serve sets _ready without a
    // port, so the wait ends at once and the port check reports it.
    for (int i = 0; i < 500 && !_ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!_ready || _port == 0)
        throw std::runtime_error("test HTTPS server did not start");
}

HttpsServer::~HttpsServer() {
    // The flag must be set before the wait, or serve would never leave its loop. A connection in
    // progress can delay the end.
    _stop = true;
    if (_thread)
        _thread->wait();
}

void HttpsServer::route(const std::string& path, HttpResponse response) {
    route_sequence(path, {std::move(response)});
}

// Setting a path again replaces its responses and starts from the first one.
void HttpsServer::route_sequence(const std::string& path, std::vector<HttpResponse> responses) {
    std::lock_guard lock(_mutex);
    _routes[path] = std::move(responses);
    _served[path] = 0;
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

HttpResponse HttpsServer::answer_for(const std::string& path) {
    std::lock_guard lock(_mutex);
    auto it = _routes.find(path);
    // The test for an empty list also keeps size() - 1 below from wrapping round.
    if (it == _routes.end() || it->second.empty()) {
        HttpResponse r;
        r.status = 404;
        r.body = "not found";
        return r;
    }
    size_t& n = _served[path];
    // The last response repeats: with two of them, successive requests get numbers 0, 1, 1, 1. The
    // result is copied out while the lock is held.
    const HttpResponse& r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return r;
}

void HttpsServer::serve() {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    QFile cert(QString::fromStdString(_cert.string())), key(QString::fromStdString(_key.string()));
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    conf.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    conf.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    DescriptorServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        _ready = true;
        return;
    }
    // Port 0 let the system choose one. It is stored before _ready is set, because the constructor
    // reads it as soon as it sees the flag.
    _port = server.serverPort();
    _ready = true;
    while (!_stop) {
        // The short wait lets _stop be noticed while no client comes. Only a turn with nothing
        // queued and nothing arriving counts as idle, which wait_idle relies on.
        if (server.pending.empty() && !server.waitForNewConnection(50)) {
            if (server.pending.empty())
                ++_idle_turns;
            continue;
        }
        if (server.pending.empty())
            continue;
        const qintptr fd = server.pending.front();
        server.pending.erase(server.pending.begin());
        auto sock = std::make_unique<QSslSocket>();
        if (!sock->setSocketDescriptor(fd))
            continue;
        sock->setSslConfiguration(conf);
        sock->startServerEncryption();
        // A client that rejects the certificate ends here, so it leaves no entry in the request
        // log.
        if (!sock->waitForEncrypted(5000))
            continue;
        QByteArray head = sock->readAll(); // the request may already be buffered with the handshake
        while (!head.contains("\r\n\r\n") && sock->waitForReadyRead(5000))
            head += sock->readAll();
        const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
        if (lines.isEmpty())
            continue;
        HttpRequest req;
        const QList<QByteArray> first = lines.front().trimmed().split(' ');
        // value() gives an empty string for a missing word, so a malformed request line does not
        // read out of range. The path keeps its query: "/a?x=1" needs a route of its own.
        req.method = first.value(0).toStdString();
        req.path = first.value(1).toStdString();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                req.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                    lines[i].mid(colon + 1).trimmed().toStdString();
        }
        {
            // Logged before the answer goes out, so a client holding its response finds its
            // request in the log. The lock ends with this block because answer_for takes the same
            // mutex.
            std::lock_guard lock(_mutex);
            _requests.push_back(req);
        }
        const HttpResponse r = answer_for(req.path);
        if (r.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        bool has_length = false;
        for (const auto& [k, v] : r.headers) {
            out += k + ": " + v + "\r\n";
            has_length = has_length || QByteArray::fromStdString(k).toLower() == "content-length";
        }
        // The length is that of the full body, before any cutting: a 100-byte body with cut_after
        // 40 announces 100 and sends 40, which the client sees as a broken transfer.
        if (!has_length)
            out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        const auto send = [&](const std::string& bytes) {
            sock->write(bytes.data(), static_cast<qint64>(bytes.size()));
            sock->flush();
            // No event loop runs here, so the waits themselves move the data. Both the plain and
            // the encrypted buffer must empty before the bytes have left.
            while ((sock->bytesToWrite() > 0 || sock->encryptedBytesToWrite() > 0) &&
                   sock->waitForBytesWritten(5000)) {
            }
            return sock->state() == QAbstractSocket::ConnectedState;
        };
        std::string body = r.body;
        if (r.cut_after >= 0)
            body.resize(std::min(body.size(), static_cast<size_t>(r.cut_after)));
        // Negative means no limit. Unlike cut_after, a stall also keeps the connection open after
        // the last byte, until the client leaves or _stop is set.
        if (r.stall_after >= 0)
            body.resize(std::min(body.size(), static_cast<size_t>(r.stall_after)));
        if (r.pace_bytes > 0) {
            // The headers go out alone, then a pause precedes each piece: 10 bytes at pace_bytes 4
            // leave as 4, 4 and 2. A lost client ends the loop.
            bool open = send(out);
            for (size_t at = 0; open && at < body.size() && !_stop;
                 at += static_cast<size_t>(r.pace_bytes)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(r.pace_ms));
                open = send(body.substr(at, static_cast<size_t>(r.pace_bytes)));
            }
        } else {
            send(out + body);
        }
        // Silent from here on, for as long as the client stays.
        while (r.stall_after >= 0 && !_stop && sock->state() == QAbstractSocket::ConnectedState)
            if (!sock->waitForReadyRead(50) && sock->error() != QAbstractSocket::SocketTimeoutError)
                break;
        sock->disconnectFromHost();
        if (sock->state() != QAbstractSocket::UnconnectedState)
            sock->waitForDisconnected(1000);
    }
}

bool HttpsServer::wait_idle(int limit_ms) const {
    // Two turns of the loop without a connection: whatever had connected before was answered.
    const unsigned long from = _idle_turns.load();
    // One turn is not enough, since its wait may have begun before the call. An idle turn takes
    // about 50 ms, so limit_ms must leave room for two.
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (_idle_turns.load() >= from + 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace orthavel::testkit
