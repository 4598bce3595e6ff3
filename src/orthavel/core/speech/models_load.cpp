// Loading a model with progress, and the ASCII junctions through which the engine opens a
// model whose path it cannot.
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/models_parts.h"
#include "orthavel/core/speech/models_platform.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/text/utf8text.h"

#include <QCryptographicHash>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel::models {

namespace {

// Turns a language and size into an opened engine model, downloading it first if allowed, and
// reports the phases as it goes. load_model finds the folder and then either takes the result of
// an EarlyModel that has been reading the same path in the background, or opens the folder through
// _load_with_progress. There the engine works on the calling thread while a ticker thread reports
// the seconds, the two sharing a Ticker. If the engine needs an ASCII path, a junction with a
// generated name is opened in place of the real folder.
fs::path home_dir() {
    return brand::app_home().parent_path();
}

bool outside_ascii(const std::string& text) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and the comparison
    // false; the cast prevents that.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The size a model is told by: the one asked for, else what its name says.
std::string shown_size(const std::string& name, const std::optional<std::string>& size) {
    return size && !size->empty() ? *size : (contains(name, "small") ? "small" : "large");
}

} // namespace

// ---- Loading ---------------------------------------------------------------------------

namespace {

// The ticker's own flag; the thread holds a share of it and of the callback, so a report
// still running after the loader returned finds both alive.
struct Ticker {
    // Guards both flags below. The loader sets stop and the ticker thread sets finished, each
    // announcing it through cv.
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool finished = false;
};

// Body of the ticker thread: about once a second it calls the callback and, at longer intervals,
// prints a line, until stop is set. It takes shared pointers by value because it may outlive the
// loader's stack frame.
void run_ticker(std::shared_ptr<Ticker> state, std::shared_ptr<const LoadProgress> on_tick) {
    try {
        const auto t0 = std::chrono::system_clock::now();
        int threshold = 10;
        while (true) {
            {
                // The lock covers only the wait. Were it held during the callback, a slow report
                // would keep the loader from setting stop.
                std::unique_lock lock(state->mutex);
                if (state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->stop; }))
                    break;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
            const int elapsed = static_cast<int>(seconds);
            if (*on_tick)
                (*on_tick)(PHASE_LOADING, static_cast<double>(elapsed));
            // The first tick at or past 10 seconds prints a line and moves the threshold to 20,
            // and so on; ticks in between reach only the callback.
            if (elapsed >= threshold) {
                char line[64];
                std::snprintf(line, sizeof line, "%4d", elapsed);
                say(std::string("  загрузка модели... ") + line + " с");
                threshold += 10;
            }
        }
    } catch (...) {
        // A failing report must not end the process; the load goes on without it.
    }
    // Reached after a failed report too, so the loader's wait ends at once instead of running out
    // its time.
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->cv.notify_all();
}

} // namespace

// The first report goes out before the thread starts, so 0.0 precedes every tick. Throws whatever
// the engine threw, or ModelLoadError when it returned no model.
engine::ModelPtr _load_with_progress(const fs::path& model_path, const LoadProgress& on_tick) {
    auto state = std::make_shared<Ticker>();
    auto tick = std::make_shared<const LoadProgress>(on_tick);
    if (*tick)
        (*tick)(PHASE_LOADING, 0.0);
    std::thread ticker(run_ticker, state, tick);
    const auto t0 = std::chrono::system_clock::now();
    engine::ModelPtr model;
    std::exception_ptr failure;
    try {
        model = engine::new_model(utf8text::from_path(model_path));
    } catch (...) {
        // Held back until the ticker has been stopped and detached: leaving the function with a
        // joinable std::thread would terminate the process.
        failure = std::current_exception();
    }
    {
        std::unique_lock lock(state->mutex);
        // Set under the mutex, so the ticker cannot miss the notification between testing stop and
        // going to sleep.
        state->stop = true;
        state->cv.notify_all();
        // Waits at most 200 ms for the thread to end. A callback that takes longer does not delay
        // the model, but its loading report may then overlap the ready report below.
        state->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->finished; });
    }
    // A report still under way finishes on its own thread; it holds what it needs.
    ticker.detach();
    if (failure)
        std::rethrow_exception(failure);
    if (!model)
        throw ModelLoadError("Failed to create a model");
    if (*tick)
        (*tick)(PHASE_READY,
                std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count());
    return model;
}

// Cancellation is tested before a download and again before loading; once the engine is reading,
// stop_event is no longer looked at here. Both stop_event and early may be null.
engine::ModelPtr load_model(const ModelDirs& model_dir, const std::string& lang,
                            const std::optional<std::string>& size, bool auto_download,
                            const LoadProgress& progress_cb, const StopFlag* stop_event,
                            EarlyModel* early) {
    // A copy: the ticker may outlive this call by one report.
    const LoadProgress notify = [cb = progress_cb](std::string_view phase, double elapsed) {
        if (cb)
            cb(phase, elapsed);
    };
    auto cancelled = [stop_event] { return stop_event && stop_event->load(); };
    notify(PHASE_CHECKING, 0.0);
    auto found = find_model(model_dir, lang, size);
    fs::path path;
    if (!found) {
        if (!auto_download) {
            std::vector<std::string> dirs;
            for (const auto& d : _as_dirs(model_dir))
                dirs.push_back(utf8text::from_path(d));
            const std::string label = size && !size->empty() ? " [" + *size + "]" : "";
            throw errors::StopRequest("Модель для '" + lang + "'" + label + " не найдена в " +
                                          joined(dirs, ", ") + ". Запустите: " + brand::EXE_NAME() +
                                          " download --lang ... --size ...",
                                      errors::Cause::model_missing);
        }
        // No size, or one other than the two known names, falls back to "small": a request for
        // "medium" downloads the small model.
        const std::string dl_size =
            size && (*size == "small" || *size == "large") ? *size : "small";
        if (cancelled())
            throw DownloadCancelled();
        // A program without its engine has no use for the download.
        engine::api();
        say("Модель для '" + lang + "' [" + dl_size + "] не найдена, скачиваю...");
        path = download_model(lang, dl_size, model_dir, {}, stop_event);
    } else {
        path = *found;
    }
    if (cancelled())
        throw DownloadCancelled();
    const std::string name = utf8text::from_path(path.filename());
    const std::string shown = shown_size(name, size);
    say("Загружаю модель: " + name + "  [" + shown + "/" + lang + "]");
    // The early model counts only if it was read from the very folder found now; otherwise it is
    // left untouched and loading goes the usual way.
    if (early && early->path() == path) {
        engine::api().set_log_level(-1);
        notify(PHASE_LOADING, 0.0);
        // Times only what is left of the background read, so a model that is already finished
        // reports close to zero.
        const auto t0 = std::chrono::system_clock::now();
        engine::ModelPtr model = early->take();
        notify(PHASE_READY,
               std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count());
        return model;
    }
    fs::path open_path = path;
    // The engine cannot open a path with characters outside ASCII here; a junction can.
    const std::string text = utf8text::from_path(path);
    if (platform::engine_needs_ascii_path() && outside_ascii(text)) {
        try {
            open_path = make_ascii_junction(path);
        } catch (const std::exception&) {
            // Without a junction the original path is still tried, leaving the engine to accept or
            // refuse it.
            open_path = path;
        }
    }
    // The engine library is mapped only now that there is a model for it to read.
    engine::api().set_log_level(-1);
    return _load_with_progress(open_path, notify);
}

// The async policy starts the read at once on another thread; a deferred task would not begin
// until take. The path text is captured by value, so the task never touches this object.
EarlyModel::EarlyModel(fs::path path) : _path(std::move(path)) {
    _model = std::async(std::launch::async, [p = utf8text::from_path(_path)] {
        engine::api().set_log_level(-1);
        return engine::new_model(p);
    });
}

// After take the future is no longer valid and there is nothing to wait for. If the model was
// never taken, destruction blocks until the engine has finished reading.
EarlyModel::~EarlyModel() {
    if (_model.valid())
        _model.wait();
}

// Blocks until the read is done and rethrows its exception, if any. Call it once only, since get()
// empties the future.
engine::ModelPtr EarlyModel::take() {
    engine::ModelPtr model = _model.get();
    if (!model)
        throw ModelLoadError("Failed to create a model");
    return model;
}

// Starts a background read only for a small model whose path the engine can open directly. A null
// result is no error: load_model then does all the work itself.
std::unique_ptr<EarlyModel> read_early(const ModelDirs& model_dir, const std::string& lang,
                                       const std::optional<std::string>& size) {
    const auto found = find_model(model_dir, lang, size);
    if (!found || shown_size(utf8text::from_path(found->filename()), size) != "small")
        return nullptr;
    const std::string text = utf8text::from_path(*found);
    if (platform::engine_needs_ascii_path() && outside_ascii(text))
        return nullptr;
    return std::make_unique<EarlyModel>(*found);
}

// ---- ASCII junctions -------------------------------------------------------------------

fs::path _junction_root() {
    // A variable that is set but empty counts as unset, so the next candidate is tried.
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v && *v)
            return std::string(v);
        return std::nullopt;
    };
    // This override is used exactly as given, while the other bases get the program's own
    // subfolders appended.
    if (auto root = env("VOSK_ASCII_ROOT"))
        return utf8text::to_path(*root);
    for (const char* name : {"LOCALAPPDATA", "APPDATA"})
        if (auto base = env(name))
            return utf8text::to_path(*base) / "orthavel" / "vosk_ascii";
    return home_dir() / ".local" / "share" / "orthavel" / "vosk_ascii";
}

// Gives the same ASCII name for the same source path. For a folder called "модель-ru" the Cyrillic
// letters and the dash form one run and become a single "_", giving "_ru", then "_" and eight hex
// digits.
std::string _junction_name(const fs::path& source) {
    const std::string text = utf8text::from_path(source);
    // The hash covers the full path, so folders whose last names shorten to the same slug still
    // get different junctions.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toHex();
    std::string slug;
    bool in_run = false;
    for (char32_t c : utf8text::code_points(utf8text::from_path(source.filename()))) {
        const bool keep =
            (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
        if (keep) {
            slug += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            slug += '_';
            in_run = true;
        }
    }
    // Happens only when the path has no last name; a name without a single kept character yields
    // "_" instead.
    if (slug.empty())
        slug = "models";
    return slug + "_" + digest.left(8).toStdString();
}

fs::path make_ascii_junction(const fs::path& model_dir) {
    if (!platform::engine_needs_ascii_path())
        throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                                "каталожные переходы есть только в Windows");
    // Resolving links first gives one folder one junction name however it was reached. It throws
    // if the folder does not exist.
    const fs::path source = fs::canonical(fs::absolute(model_dir));
    const fs::path root = _junction_root();
    fs::create_directories(root);
    const fs::path dest = root / _junction_name(source);
    std::error_code ec;
    // Looks at the entry itself and not at its target, so a junction whose model has gone is still
    // noticed and replaced.
    if (fs::exists(fs::symlink_status(dest, ec))) {
        if (!platform::remove_junction(dest)) {
            if (fs::is_symlink(fs::symlink_status(dest)))
                fs::remove(dest);
            else
                fs::remove_all(dest);
        }
    }
    platform::create_junction(dest, source);
    return dest;
}
} // namespace orthavel::models
