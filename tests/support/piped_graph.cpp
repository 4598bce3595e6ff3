#include "support/piped_graph.h"

#include "support/env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

std::string take_graph(const fs::path& path) {
    std::string bytes = read_file(path);
    fs::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed: " + path.string());
    return bytes;
}

} // namespace

PipedGraph::PipedGraph(const fs::path& model_dir)
    : path(model_dir / "graph/HCLG.fst"), bytes(take_graph(path)) {}

PipedGraph::~PipedGraph() {
    try {
        feed();
    } catch (...) {
    }
}

void PipedGraph::feed() const {
    std::lock_guard lock(_mutex);
    if (_fed)
        return;
    _fed = true;
    // Opened for reading and writing, a pipe never waits for the other side; it also wakes
    // a reader that waits in its own open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    // From here on an opening reader finds the plain file.
    const fs::path plain = path.string() + ".plain";
    {
        std::ofstream out(plain, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(plain, path);
    if (fd < 0)
        return;
    // A reader that opened the pipe before the rename gets the bytes through it, then the end
    // of the file once this last writer closes.
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, 50);
        }
    }
    ::close(fd);
}

} // namespace orthavel::testkit
