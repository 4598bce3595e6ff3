// Speech models: the registry, where installed models lie, download, unpacking, validation,
// sizes, deletion and loading with progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orthavel/core/speech/engine.h"
#include "orthavel/core/text/errors.h"

namespace orthavel::models {

// ---- Errors ----------------------------------------------------------------------------

// The asked language or size is not in the registry.
class ModelNotAvailableError : public std::runtime_error, public errors::Error {
public:
    explicit ModelNotAvailableError(const std::string& message,
                                    errors::Cause cause = errors::Cause::model_missing)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "ModelNotAvailableError"; }
};

// The caller's stop flag was found set; told apart from a failure by its type alone.
class DownloadCancelled : public errors::GeneralError {
public:
    explicit DownloadCancelled(std::string message = {},
                               errors::Cause cause = errors::Cause::cancelled)
        : GeneralError(std::move(message), cause) {}
    std::string_view kind() const noexcept override { return "DownloadCancelled"; }
};

// A transfer that ended wrongly: cut short, longer than announced, empty, or a status of 400
// or more. Its message is shown inside the retry lines.
class DownloadError : public std::runtime_error, public errors::Error {
public:
    explicit DownloadError(const std::string& message,
                           errors::Cause cause = errors::Cause::net_failed)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "DownloadError"; }
};

// ---- Registry --------------------------------------------------------------------------

struct ModelEntry {
    std::string lang;
    std::optional<std::string> small;
    std::optional<std::string> large;

    // The archive name of "small" or "large"; no value for any other text.
    const std::optional<std::string>& of(std::string_view size) const;
};

// The registry in its own order (33 languages).
const std::vector<ModelEntry>& MODELS();
// The entry of a registry code (compared exactly), or nullptr.
const ModelEntry* registry_entry(std::string_view code);
bool is_known_lang(const std::string& code);

// "small", "large".
const std::vector<std::string>& SIZES();

inline constexpr const char* MODEL_MARKERS[] = {"am/final.mdl", "final.mdl"};
// (modern layout, old flat layout) of every part a usable model holds.
inline constexpr std::pair<const char*, const char*> REQUIRED_MODEL_PARTS[] = {
    {"am/final.mdl", "final.mdl"},
    {"conf/mfcc.conf", "mfcc.conf"},
    {"graph/phones/word_boundary.int", "word_boundary.int"},
    {"graph/*.fst", "*.fst"},
};
inline constexpr std::int64_t MAX_UNPACKED_BYTES = 8LL * 1024 * 1024 * 1024;

inline constexpr std::string_view PHASE_CHECKING = "checking";
inline constexpr std::string_view PHASE_LOADING = "loading";
inline constexpr std::string_view PHASE_READY = "ready";

// The catalogue address built into the program; ORTHAVEL_MODELS_BASE at build time changes it.
std::string_view DEFAULT_MODELS_BASE();
// Environment variable that points downloads at another host (its scheme and authority,
// e.g. "https://127.0.0.1:8443"); "/vosk/models" is appended. Read at every download.
inline constexpr const char* MODEL_HOST_ENV = "ORTHAVEL_MODEL_HOST";

// Fixed once per process (see _reset_for_tests).
const std::filesystem::path& DATA_ROOT();
const std::filesystem::path& DOWNLOAD_MODEL_DIR();
const std::filesystem::path& DEFAULT_MODEL_DIR();
const std::filesystem::path& DEFAULT_OUTPUT_DIR();
// The address downloads are made from, without a final slash.
std::string MODELS_BASE();

// Every registry code in plain character order.
std::vector<std::string> known_langs();
std::vector<std::string> available_sizes(const std::optional<std::string>& lang);
bool size_exists(const std::optional<std::string>& lang, const std::string& size);
// The size a saved size stands for when its model is looked up: the saved size when the
// language has a model of it, else any size ("auto", a size the language lacks, none), as the
// window's size picker shows it.
std::optional<std::string> size_in_use(const std::optional<std::string>& lang,
                                       const std::optional<std::string>& size);
std::vector<std::string> missing_sizes(const std::optional<std::string>& lang);
// Throw ModelNotAvailableError with the user's message.
std::string model_name(const std::optional<std::string>& lang, const std::string& size = "small");
std::string model_url(const std::optional<std::string>& lang, const std::string& size = "small");
// The command line's table (38 lines, no final line feed).
std::string format_models_table();

// ---- Places and lookup -----------------------------------------------------------------

// Directories to search: no value = every place models live; a list of exactly one counts
// as one directory (where a download may go), more as a sequence.
using ModelDirs = std::optional<std::vector<std::filesystem::path>>;

// The installed-build marker: set at start-up by a packaged, installed build.
void set_installed_build(bool installed);
bool installed_build();
// Test hook: the directory taken as that of the running executable (no value: the real one).
void _set_executable_dir_for_tests(std::optional<std::filesystem::path> dir);

std::optional<std::filesystem::path> _install_dir();
std::filesystem::path _model_dir_to_read();
std::optional<std::filesystem::path> bundled_model_dir();
std::vector<std::filesystem::path> model_dirs();
std::vector<std::filesystem::path> _as_dirs(const ModelDirs& model_dir);
// Whether a download could be written into the directory (it, or the nearest ancestor that
// exists, is a writable directory); asks the system only, writes nothing.
bool _can_receive_download(const std::filesystem::path& dir);
bool _is_model_dir(const std::filesystem::path& path);
// Removes what it can below and at `path`; a link is removed itself, never followed, and
// nothing is reported.
void _remove_tree(const std::filesystem::path& path);
// Removes the unpackings (".unpack-<process>-<suffix>" directories) of a models directory that
// no live process owns any more: their process has ended, or they are older than a day (an
// unpacking takes minutes). Nothing is reported; what cannot be removed stays.
void _remove_stale_unpackings(const std::filesystem::path& model_dir);
bool _lang_matches(const std::string& name, const std::string& lang);
std::optional<std::filesystem::path>
find_model(const std::optional<std::vector<std::filesystem::path>>& model_dir,
           const std::optional<std::string>& lang, const std::optional<std::string>& size);
std::optional<std::filesystem::path> _find_in_dir(const std::filesystem::path& model_dir,
                                                  const std::optional<std::string>& lang,
                                                  const std::optional<std::string>& size);
std::filesystem::path _writable_model_dir(const std::filesystem::path& preferred);
std::optional<std::filesystem::path> model_path(const std::string& lang,
                                                const std::optional<std::string>& size,
                                                const ModelDirs& model_dir = std::nullopt);
bool is_installed(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                  const std::optional<std::string>& size);

// ---- Download --------------------------------------------------------------------------

// Set from another thread to give a download or a load up; only ever read here.
using StopFlag = std::atomic<bool>;
// Bytes received so far and the announced total (0: no length announced).
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

inline constexpr int DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::size_t DOWNLOAD_CHUNK = 1048576;
inline constexpr long DOWNLOAD_TIMEOUT_S = 60;

// Installs one model unless it is installed already; returns its directory. With `replace`
// an installed model of that language and size (one the engine could not read) is fetched
// anew, and the new one takes its place, where it lies, only once complete. Fails with
// ModelNotAvailableError, DownloadCancelled, errors::StopRequest or a file-system error.
std::filesystem::path download_model(const std::string& lang, const std::string& size = "small",
                                     const ModelDirs& model_dir = std::nullopt,
                                     const DownloadProgress& progress_cb = {},
                                     const StopFlag* stop_event = nullptr, bool replace = false);

// Streams the archive at `url` into `dest`, retrying; errors::StopRequest after the last
// failed attempt. The stop flag ends the transfer within about a second, also while the host
// is silent, with DownloadCancelled; no attempt follows a stop.
void _fetch_archive(const std::string& url, const std::filesystem::path& dest,
                    int attempts = DOWNLOAD_ATTEMPTS, const DownloadProgress& progress_cb = {},
                    const StopFlag* stop_event = nullptr);

// Unpacks a downloaded archive into `model_dir / archive_name` and checks the model;
// errors::StopRequest with the user's message when the archive or the model is bad;
// DownloadCancelled when the stop flag is found set, before every entry and block and before
// the model takes its place (nothing is installed then).
void _extract_verified(const std::filesystem::path& zip_path,
                       const std::filesystem::path& model_dir, const std::string& archive_name,
                       const StopFlag* stop_event = nullptr);

// ---- Installed models ------------------------------------------------------------------

struct InstalledModel {
    std::string lang;
    std::optional<std::string> small;
    std::optional<std::string> large;
    std::optional<std::filesystem::path> path;
    std::map<std::string, std::optional<std::filesystem::path>> paths;
    std::map<std::string, std::int64_t> sizes_mb;
    std::int64_t size_mb = 0;

    bool operator==(const InstalledModel&) const = default;
};

// Modern names of the required parts a model directory lacks, in order; empty: complete.
std::vector<std::string> validate_model_dir(const std::filesystem::path& model_dir);
bool _has_part(const std::filesystem::path& model_dir, const std::string& part);
// Shell-style wildcard match of one name ("*", "?", "[...]"), as the platform compares names.
bool _wildcard_match(std::string_view pattern, std::string_view name);
std::int64_t dir_size_mb(const std::filesystem::path& path);
std::int64_t free_space_mb(const std::filesystem::path& path);
std::vector<std::string> installed_langs(const ModelDirs& model_dir = std::nullopt);
std::vector<InstalledModel> list_installed(const ModelDirs& model_dir = std::nullopt);
std::int64_t installed_size_mb(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                               const std::optional<std::string>& size);
std::optional<std::int64_t> archive_size_mb(const std::optional<std::string>& lang,
                                            const std::optional<std::string>& size);
// Removes one model directory; std::invalid_argument with the user's message for a models
// directory itself or a directory that is no model. Returns the MiB it held.
std::int64_t delete_model(const std::filesystem::path& path);

// ---- Loading ---------------------------------------------------------------------------

// The engine could not build the model from its directory.
class ModelLoadError : public errors::GeneralError {
public:
    explicit ModelLoadError(std::string message = {},
                            errors::Cause cause = errors::Cause::model_cannot_load)
        : GeneralError(std::move(message), cause) {}
    std::string_view kind() const noexcept override { return "ModelLoadError"; }
};

// A phase (PHASE_*) and the seconds elapsed; called from the loading thread and the ticker.
using LoadProgress = std::function<void(std::string_view phase, double elapsed)>;

// Finds (downloading when allowed) and builds the model. StopRequest when it is missing and
// downloading is off; DownloadCancelled when the stop flag is found set before the build;
// ModelLoadError when the engine refuses the directory.
class EarlyModel;
// `early`: a read begun before (read_early); taken when it is of the model found here.
engine::ModelPtr load_model(const ModelDirs& model_dir = std::nullopt,
                            const std::string& lang = "ru",
                            const std::optional<std::string>& size = std::nullopt,
                            bool auto_download = true, const LoadProgress& progress_cb = {},
                            const StopFlag* stop_event = nullptr, EarlyModel* early = nullptr);

// The engine's read of an installed model, under way on a thread of its own while the caller
// prepares the audio; nothing is printed until load_model takes it. The end of its life waits
// for the read.
class EarlyModel {
public:
    explicit EarlyModel(std::filesystem::path path);
    EarlyModel(const EarlyModel&) = delete;
    EarlyModel& operator=(const EarlyModel&) = delete;
    ~EarlyModel();

    const std::filesystem::path& path() const { return _path; }
    // Waits for the read; its error is thrown here.
    engine::ModelPtr take();

private:
    std::filesystem::path _path;
    std::future<engine::ModelPtr> _model;
};

// Begins reading the installed small model of `lang` (and `size`), or returns none: nothing
// installed, a large model (read only once the audio is ready, for a failed conversion or a
// stop would wait for it), or a path the engine cannot open directly.
std::unique_ptr<EarlyModel> read_early(const ModelDirs& model_dir, const std::string& lang,
                                       const std::optional<std::string>& size);

// Builds the model while a ticker thread reports the seconds elapsed once a second.
engine::ModelPtr _load_with_progress(const std::filesystem::path& model_path,
                                     const LoadProgress& on_tick);

// ---- ASCII junctions (Windows) ---------------------------------------------------------

std::filesystem::path _junction_root();
// Slug of the last component, "_", 8 hex digits of the SHA-1 of the path's UTF-8 text.
std::string _junction_name(const std::filesystem::path& source);
// A junction at an ASCII path leading to the model directory. Windows only: elsewhere a
// std::system_error (function not supported).
std::filesystem::path make_ascii_junction(const std::filesystem::path& model_dir);

// Test hook: work the fixed directories out again (after HOME changed).
void _reset_for_tests();

} // namespace orthavel::models
