/*
 * Packs the synthetic speech model into ZIP bytes, serves them from the test's HTTPS server, and
 * can stop a download's thread at its first progress report. The serving part relies on
 * environment overrides that point the program at the server. The holding part shares two atomic
 * flags between the test's thread and the thread that emits progress: one says the download is
 * held, the other lets it go on.
 */
#include "support/model_host.h"

#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/speech/models.h"
#include "support/recognition_fixture.h"
#include "support/zip_archive.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace orthavel::testkit {

std::string model_zip(const SpeechModel& model, const std::string& top, std::size_t padding) {
    std::vector<ZipMember> members;
    for (const fs::path& relative : model_files())
        members.push_back(
            {top + "/" + relative.generic_string(), read_file(model.dir / relative), false, true});
    if (padding > 0) {
        // The fixed seed gives the same padding on every run. The first step from 7 makes x
        // 1025555898, whose top byte is 61.
        std::string noise(padding, '\0');
        std::uint32_t x = 7;
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        members.push_back({top + "/padding.bin", noise, false, true});
    }
    return read_file(make_zip(make_temp_dir("zip") / "model.zip", members));
}

// The server is declared before the overrides in the class, so it is already built when its URL
// and CA file are read, and it outlives both overrides on the way out.
ModelHost::ModelHost()
    : _host(std::make_unique<ScopedEnv>(models::MODEL_HOST_ENV, server.url(""))),
      _ca(std::make_unique<ScopedEnv>(curl_lib::CA_BUNDLE_ENV, server.ca_file().string())) {}

ModelHost::~ModelHost() = default;

std::string ModelHost::path_of(const std::string& archive) {
    return "/vosk/models/" + archive + ".zip";
}

std::string ModelHost::serve_model(const std::string& archive, HttpResponse response,
                                   std::size_t padding) {
    response.body = model_zip(shared_speech_model(), archive, padding);
    // The route gets its own copy of the response, so the body is still whole for the return
    // below.
    server.route(path_of(archive), response);
    return response.body;
}

// Owned jointly by the hold and the connected handler, which stays connected after the hold is
// gone and must still find its flags.
struct ProgressHold::State {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};

ProgressHold::ProgressHold(qt_workers::ModelDownloadSignals* signals)
    : _state(std::make_shared<State>()) {
    QObject::connect(
        signals, &qt_workers::ModelDownloadSignals::progress, signals,
        [state = _state](qint64, qint64) {
            // exchange returns the earlier value: the first report sees false and goes on to wait,
            // later ones see true and return at once.
            if (state->held.exchange(true))
                return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!state->released && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        Qt::DirectConnection);
}

ProgressHold::~ProgressHold() {
    release();
}

bool ProgressHold::wait_held(int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!_state->held && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reads the flag again, so a hold that came just at the deadline still counts.
    return _state->held;
}

void ProgressHold::release() {
    _state->released = true;
}

} // namespace orthavel::testkit
