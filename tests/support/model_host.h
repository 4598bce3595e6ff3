// Model downloads against the HTTPS test server: while a ModelHost lives, the program's model
// host and trusted authority point at it, and it serves ZIP archives of the synthetic speech
// model under registry archive names.
#pragma once

#include "orthavel/core/tasks/qt_workers.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/speech_model.h"

#include <cstddef>
#include <memory>
#include <string>

namespace orthavel::testkit {

// A stored ZIP of the model's files below the top directory `top`; `padding` bytes of noise in
// an extra file make a download of it take several chunks.
std::string model_zip(const SpeechModel& model, const std::string& top, std::size_t padding = 0);

class ModelHost {
public:
    ModelHost();
    ~ModelHost();
    ModelHost(const ModelHost&) = delete;
    ModelHost& operator=(const ModelHost&) = delete;

    // The path a download of the archive asks for.
    static std::string path_of(const std::string& archive);
    // Serves the shared synthetic model zipped under `archive` with `response`'s status,
    // headers and pacing; returns the archive's bytes.
    std::string serve_model(const std::string& archive, HttpResponse response = {},
                            std::size_t padding = 0);

    HttpsServer server;

private:
    std::unique_ptr<ScopedEnv> _host, _ca;
};

// Holds a download's thread inside its first progress report until released (10 s at most),
// so that a test acts while the download is surely under way. Connect before the first
// chunk arrives (a delayed response leaves the time).
class ProgressHold {
public:
    explicit ProgressHold(qt_workers::ModelDownloadSignals* signals);
    ~ProgressHold();
    ProgressHold(const ProgressHold&) = delete;
    ProgressHold& operator=(const ProgressHold&) = delete;

    // Processes events until the download is held; false after `timeout_ms`.
    bool wait_held(int timeout_ms = 20000);
    void release();

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace orthavel::testkit
