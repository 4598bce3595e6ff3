// The command-line face: grammar, dispatcher and the commands.
#pragma once

#include "orthavel/cli/cli_parser.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe_records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orthavel::cli {

inline constexpr const char* PROG = "orthavel";
inline constexpr const char* DESCRIPTION =
    "Распознавание речи в текст (VOSK, офлайн, много языков)";
inline constexpr const char* SIZE_HELP =
    "размер модели: small (~50 МБ) | large (~1,8 ГБ); по умолчанию — из настроек, иначе авто "
    "(приоритет large)";

// A request to end the process: with a message (written to standard error, status 1) or
// with a status alone.
class Stop : public std::exception {
public:
    explicit Stop(std::string message) : _message(std::move(message)), _status(1) {}
    explicit Stop(int status) : _status(status) {}
    const char* what() const noexcept override { return _message ? _message->c_str() : ""; }
    const std::optional<std::string>& message() const { return _message; }
    int status() const { return _status; }

private:
    std::optional<std::string> _message;
    int _status;
};

Parser build_parser();
void _add_model_dir(Parser& parser);

// ---- Dispatcher ----------------------------------------------------------------------------

// Where a command writes its own lines. The services below it print through the console
// (std::cout/std::cerr unless replaced).
struct Io {
    std::ostream& out;
    std::ostream& err;
};

using Handler = void (*)(const ParseResult& args, config::Config& cfg, Io& io);

// The nine command words with their handlers, in the grammar's order of the table.
const std::vector<std::pair<std::string, Handler>>& _COMMANDS();

// Parses the words after the program name, loads the settings and runs the command.
// Returns normally for status 0; every other ending is a Stop (a message for status 1, or a
// status: the parser's 0 and 2, 130 after Ctrl+C outside a live take). Settings, registry,
// file-system and device errors become stops with their own text; other errors pass.
void main(const std::vector<std::string>& argv, std::ostream& out = std::cout,
          std::ostream& err = std::cerr);

// The command-line value of `key` unless it is none or empty text (false and 0 count),
// else the setting of the same name (null for no value).
nlohmann::ordered_json _resolve(const ParseResult& args, const config::Config& cfg,
                                const std::string& key);
// _resolve for text settings: no value for null.
std::optional<std::string> _resolve_text(const ParseResult& args, const config::Config& cfg,
                                         const std::string& key);

// ---- Shared by the commands ----------------------------------------------------------------

// Stop with the registry's languages unless `lang` in lower case is one of them.
void _validate_lang(const std::string& lang);
// --model-dir, else the model_dir setting, else no value (every models directory).
std::optional<std::filesystem::path> _model_dir(const ParseResult& args, const config::Config& cfg);
// -o as given; else <--output-dir | output_dir | data directory>/<stem>.txt.
std::filesystem::path _output_path(const ParseResult& args, const config::Config& cfg,
                                   const std::string& stem);
// "off" with --no-punct, else the postprocess setting, else "heuristic".
std::string _postprocess_mode(const ParseResult& args, const config::Config& cfg);
// The store the command line names: --db, else db_path, else the default database.
std::unique_ptr<storage::Storage> _db(const ParseResult& args, const config::Config& cfg);
// Its file, unless --no-history or the history setting is off.
std::optional<std::filesystem::path> _history_file(const ParseResult& args,
                                                   const config::Config& cfg);

struct HistoryRecord {
    std::string kind;
    const transcribe::Result& result;
    std::filesystem::path output;
    std::optional<std::string> source = std::nullopt;
    std::optional<std::string> size = std::nullopt;
    std::optional<std::string> device = std::nullopt;
};
// The store of a take made ready while it runs, when the take will be saved and the store
// does not exist yet; none otherwise.
std::unique_ptr<storage::StoreAhead> _store_ahead(const ParseResult& args,
                                                  const config::Config& cfg);
// One history row for a finished take, unless --no-history or the history setting is off;
// a failure is reported on `io.out` and swallowed. `ahead`: the take's _store_ahead.
void _save_history(const ParseResult& args, const config::Config& cfg, Io& io,
                   const HistoryRecord& record, storage::StoreAhead* ahead = nullptr);

// "  key          = value" (value "(по умолчанию)" for null).
std::string _setting_line(const std::string& key, const nlohmann::ordered_json& value);

// The output-device list of `devices --outputs`, every line ended.
std::string _format_outputs(const std::vector<system_capture::OutputDeviceRow>& rows);

// The local time as "%Y%m%d_%H%M%S".
std::string _stamp();

// ---- Handlers ------------------------------------------------------------------------------

void _cmd_list(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_devices(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_config(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_download(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_file(const ParseResult& args, config::Config& cfg, Io& io);
// An audio file that is missing, a folder or unreadable is a stop with one line naming it:
// a slip of the user's, found before any model is looked up or downloaded.
void _check_audio_file(const std::filesystem::path& audio);
void _cmd_mic(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_system(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_history(const ParseResult& args, config::Config& cfg, Io& io);
void _cmd_gui_qt(const ParseResult& args, config::Config& cfg, Io& io);

// What `gui-qt` runs: the window start, given by the process entry (the command line itself
// never loads the widget stack). Its status is the command's.
using WindowRunner = std::function<int()>;
void set_window_runner(WindowRunner runner);

// ---- Ctrl+C ----------------------------------------------------------------------------------

// Set by Ctrl+C outside a live take; the long operations of a command watch it and the
// dispatcher then ends with status 130.
std::atomic<bool>& interrupted();

// For the length of a live take, Ctrl+C sets the take's own stop flag instead, which ends
// the take normally.
class LiveTake {
public:
    explicit LiveTake(std::atomic<bool>& stop);
    ~LiveTake();
    LiveTake(const LiveTake&) = delete;
    LiveTake& operator=(const LiveTake&) = delete;
};

// Stop with status 130 when Ctrl+C came.
void _check_interrupt();

// Attributes of the parse result: a text (no value when absent or of another kind), a flag
// (false when absent) and an integer (the fallback when absent).
std::optional<std::string> _text_arg(const ParseResult& args, const std::string& key);
bool _flag_arg(const ParseResult& args, const std::string& key);
long long _int_arg(const ParseResult& args, const std::string& key, long long fallback);

// Text helpers.
std::string _lower(const std::string& text);
std::string _path_text(const std::filesystem::path& path);

} // namespace orthavel::cli
