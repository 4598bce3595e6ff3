// The dispatcher of the command line, the precedence rule and the helpers the commands share.
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <csignal>
#include <system_error>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::cli {

// ---- Ctrl+C ----------------------------------------------------------------------------------

namespace {

// Ctrl+C has two targets. With no live take it raises g_interrupted, which ends the command with
// status 130; during a take it raises the flag that g_live_stop points to and leaves g_interrupted
// alone, so the take ends without counting as an interrupted command.
std::atomic<bool> g_interrupted{false};
std::atomic<std::atomic<bool>*> g_live_stop{nullptr};

// A signal handler may touch only lock-free atomics, because a lock could be held by the very code
// it interrupted. The build fails on a platform where that does not hold.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void on_sigint(int) {
    if (std::atomic<bool>* live = g_live_stop.load())
        live->store(true);
    else
        g_interrupted.store(true);
}

// Ctrl+C handled by the flags above for the length of one command; the earlier handler
// comes back afterwards.
class InterruptScope {
public:
    // The flags are cleared before the handler is in place.
    InterruptScope() : _handling((reset(), on_sigint)) {}
    // The body runs before the member _handling is destroyed, so the pointer to the take's flag is
    // already gone while on_sigint is still installed.
    ~InterruptScope() { g_live_stop.store(nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    // Called through the comma expression in the constructor, which makes it run before on_sigint
    // is handed over. In the other order, a Ctrl+C arriving between the two steps would be wiped
    // out.
    static void reset() {
        g_interrupted.store(false);
        g_live_stop.store(nullptr);
    }
    console::InterruptScope _handling;
};

// An operating-system error in the form the system gives it: "[Errno 13] Permission
// denied: '/path'".
std::string os_text(const std::error_code& code, const std::string& path = {}) {
    // With code 13 and a path this gives the form shown above; without a path the text ends after
    // the system's message.
    std::string text = "[Errno " + std::to_string(code.value()) + "] " + code.message();
    if (!path.empty())
        text += ": " + config::quoted(path);
    return text;
}

// Runs one step and turns the errors a user can cause into stops with their own text.
template <class Step> void guarded(Step&& step) {
    // The order of the handlers matters: a Stop already carries its text and status and passes
    // unchanged, ahead of the general handler. In the others a raised interrupt flag wins over the
    // error's own text, since the error may be just a result of the interrupt.
    try {
        step();
    } catch (const Stop&) {
        throw;
    } catch (const errors::StopRequest& e) {
        if (g_interrupted)
            throw Stop(130);
        throw Stop(e.message());
    } catch (const std::exception& e) {
        // Whatever an interrupted operation ends with, its scopes have cleaned up by now.
        if (g_interrupted)
            throw Stop(130);
        if (dynamic_cast<const config::ConfigError*>(&e) ||
            dynamic_cast<const models::ModelNotAvailableError*>(&e) ||
            dynamic_cast<const devices::DeviceError*>(&e))
            throw Stop(e.what());
        // filesystem_error derives from system_error, so it is tested first; the other way round
        // the path would be lost from the message. An error that matches none of these types is
        // rethrown as it came.
        if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
            throw Stop(os_text(fe->code(), utf8text::from_path(fe->path1())));
        if (const auto* se = dynamic_cast<const std::system_error*>(&e))
            throw Stop(os_text(se->code()));
        throw;
    }
}

} // namespace

// Returns the flag itself and not a copy, so that a long operation, such as the model download,
// can hold its address and watch it.
std::atomic<bool>& interrupted() {
    return g_interrupted;
}

// Redirects Ctrl+C to the given flag for as long as this object lives, so the flag must outlive
// it. The destructor sets the pointer to null and not to an earlier flag, so takes are not meant
// to nest.
LiveTake::LiveTake(std::atomic<bool>& stop) {
    g_live_stop.store(&stop);
}
LiveTake::~LiveTake() {
    g_live_stop.store(nullptr);
}

// For steps between long operations: turns a Ctrl+C that was only noted by the handler into a
// Stop.
void _check_interrupt() {
    if (g_interrupted)
        throw Stop(130);
}

// ---- Dispatcher ------------------------------------------------------------------------------

const std::vector<std::pair<std::string, Handler>>& _COMMANDS() {
    // The names must match the command words that build_parser accepts, because main compares them
    // literally and a word without an entry would run nothing.
    static const std::vector<std::pair<std::string, Handler>> table = {
        {"list", _cmd_list},         {"devices", _cmd_devices}, {"config", _cmd_config},
        {"download", _cmd_download}, {"file", _cmd_file},       {"mic", _cmd_mic},
        {"system", _cmd_system},     {"history", _cmd_history}, {"gui-qt", _cmd_gui_qt},
    };
    return table;
}

void main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    console::setup_console();
    Io io{out, err};
    const Parser parser = build_parser();
    ParseResult args;
    try {
        // Help, version and usage errors all leave the parser as ParserExit; its status, 0 or 2,
        // is carried on in a Stop.
        args = parser.parse(argv, out, err);
    } catch (const ParserExit& e) {
        throw Stop(e.status);
    }
    const auto command = args.find("command");
    // A line without a command is not an error: the help is printed and the settings are never
    // loaded.
    if (command == args.end() || !std::holds_alternative<std::string>(command->second)) {
        out << parser.format_help();
        out.flush();
        return;
    }
    const std::string& word = std::get<std::string>(command->second);

    // Installed before the settings are read, and alive until main returns or throws, so it covers
    // the command and the final interrupt check.
    InterruptScope interrupts;
    std::optional<fs::path> settings;
    // For "config" the file named by --path is the one to load, so that the command gets cfg from
    // the file it is about to show or change.
    if (word == "config")
        if (auto p = args.find("path"); p != args.end())
            if (const auto* text = std::get_if<std::string>(&p->second); text && !text->empty())
                settings = utf8text::to_path(normalise_path(*text));
    config::Config cfg;
    try {
        cfg = config::load_config(settings);
    } catch (const config::ConfigError& e) {
        throw Stop(e.what());
    }

    try {
        for (const auto& entry : _COMMANDS())
            if (entry.first == word) {
                guarded([&] { entry.second(args, cfg, io); });
                break;
            }
        // The output is flushed first, then the flag is looked at once more: a command that
        // finished without noticing Ctrl+C still ends with 130.
        out.flush();
        _check_interrupt();
    } catch (const Stop& stop) {
        // The same last line as an interrupt that reaches the process entry unhandled.
        if (stop.status() == 130 && !stop.message()) {
            out.flush();
            err << "\nKeyboardInterrupt: прервано с клавиатуры\n";
            err.flush();
        }
        throw;
    }
}

// An argument beats a setting. Empty text counts as not given, but a flag counts even when it is
// false, and so does an empty list. A key that is absent or holds no value falls through to the
// settings.
ojson _resolve(const ParseResult& args, const config::Config& cfg, const std::string& key) {
    if (auto it = args.find(key); it != args.end()) {
        const Value& v = it->second;
        if (const auto* text = std::get_if<std::string>(&v); text && !text->empty())
            return *text;
        if (const auto* flag = std::get_if<bool>(&v))
            return *flag;
        if (const auto* number = std::get_if<long long>(&v))
            return *number;
        if (const auto* list = std::get_if<std::vector<std::string>>(&v))
            return ojson(*list);
    }
    return config::get_field(cfg, key);
}

// No value stays distinct from empty text here; callers such as _model_dir and _output_path treat
// both as not set.
std::optional<std::string> _resolve_text(const ParseResult& args, const config::Config& cfg,
                                         const std::string& key) {
    const ojson value = _resolve(args, cfg, key);
    if (value.is_null())
        return std::nullopt;
    return config::text_form(value);
}

// ---- Shared helpers --------------------------------------------------------------------------

std::optional<std::string> _text_arg(const ParseResult& args, const std::string& key) {
    if (auto it = args.find(key); it != args.end())
        if (const auto* text = std::get_if<std::string>(&it->second))
            return *text;
    return std::nullopt;
}

bool _flag_arg(const ParseResult& args, const std::string& key) {
    if (auto it = args.find(key); it != args.end())
        if (const auto* flag = std::get_if<bool>(&it->second))
            return *flag;
    return false;
}

long long _int_arg(const ParseResult& args, const std::string& key, long long fallback) {
    if (auto it = args.find(key); it != args.end())
        if (const auto* number = std::get_if<long long>(&it->second))
            return *number;
    return fallback;
}

std::string _lower(const std::string& text) {
    return utf8text::lower(text);
}

std::string _path_text(const fs::path& path) {
    return normalise_path(utf8text::from_path(path));
}

// The lookup ignores case, but the caller's text is not changed, and the message quotes it as
// typed. Returning at all means the language is known.
void _validate_lang(const std::string& lang) {
    if (models::registry_entry(_lower(lang)))
        return;
    std::string known;
    for (const auto& code : models::known_langs())
        known += (known.empty() ? "" : ", ") + code;
    throw Stop("Неизвестный язык " + config::quoted(lang) + ". Доступны: " + known);
}

// No value means that neither the arguments nor the settings name a directory, and the caller
// falls back to its own default.
std::optional<fs::path> _model_dir(const ParseResult& args, const config::Config& cfg) {
    const auto dir = _resolve_text(args, cfg, "model_dir");
    if (!dir || dir->empty())
        return std::nullopt;
    return utf8text::to_path(*dir);
}

// An explicit output is used as given, with no suffix added. Otherwise the name is built in the
// configured or default directory: stem "talk" gives "talk.txt" there.
fs::path _output_path(const ParseResult& args, const config::Config& cfg, const std::string& stem) {
    if (auto it = args.find("output"); it != args.end())
        if (const auto* text = std::get_if<std::string>(&it->second); text && !text->empty())
            return utf8text::to_path(*text);
    const auto dir = _resolve_text(args, cfg, "output_dir");
    const fs::path base =
        dir && !dir->empty() ? utf8text::to_path(*dir) : models::DEFAULT_OUTPUT_DIR();
    return base / (stem + ".txt");
}

// The no_punct flag wins over the setting, and "heuristic" applies when neither says anything.
std::string _postprocess_mode(const ParseResult& args, const config::Config& cfg) {
    if (auto it = args.find("no_punct"); it != args.end())
        if (const auto* flag = std::get_if<bool>(&it->second); flag && *flag)
            return "off";
    if (cfg.postprocess && !cfg.postprocess->empty())
        return *cfg.postprocess;
    return "heuristic";
}

namespace {

// Returns no value instead of a default path, because its callers differ: _history_file fills in
// the default itself, while the stores receive the empty choice.
std::optional<fs::path> db_path(const ParseResult& args, const config::Config& cfg) {
    if (auto it = args.find("db"); it != args.end())
        if (const auto* text = std::get_if<std::string>(&it->second); text && !text->empty())
            return utf8text::to_path(*text);
    if (cfg.db_path && !cfg.db_path->empty())
        return utf8text::to_path(*cfg.db_path);
    return std::nullopt;
}

bool history_kept(const ParseResult& args, const config::Config& cfg) {
    if (auto it = args.find("no_history"); it != args.end())
        if (const auto* flag = std::get_if<bool>(&it->second); flag && *flag)
            return false;
    // Only a setting equal to false turns history off; the no_history flag above does so for a
    // single run, whatever the setting says.
    return cfg.history != false;
}

} // namespace

std::unique_ptr<storage::Storage> _db(const ParseResult& args, const config::Config& cfg) {
    // A command uses its store at once, and the process ends with it.
    return std::make_unique<storage::Storage>(db_path(args, cfg),
                                              storage::Storage::Opening::lent_to_first_use);
}

// No value means that history is off for this run, not that the path is unknown.
std::optional<fs::path> _history_file(const ParseResult& args, const config::Config& cfg) {
    if (!history_kept(args, cfg))
        return std::nullopt;
    return db_path(args, cfg).value_or(storage::default_db_path());
}

// Null when history is off, so callers must test the result; _save_history accepts such a null.
std::unique_ptr<storage::StoreAhead> _store_ahead(const ParseResult& args,
                                                  const config::Config& cfg) {
    if (!history_kept(args, cfg))
        return nullptr;
    return std::make_unique<storage::StoreAhead>(db_path(args, cfg));
}

void _save_history(const ParseResult& args, const config::Config& cfg, Io& io,
                   const HistoryRecord& record, storage::StoreAhead* ahead) {
    if (!history_kept(args, cfg))
        return;
    // Publishing comes before _db opens the store for the new record. A null pointer simply skips
    // this step.
    if (ahead)
        ahead->publish();
    // The command's real result exists by now, so a failure to store it only prints a notice and
    // does not fail the command.
    try {
        auto store = _db(args, cfg);
        auto scope = store->scoped();
        storage::Entry entry;
        entry.kind = record.kind;
        entry.text = record.result.text;
        entry.lang = record.result.lang;
        entry.source = record.source;
        // A record without a size is stored as "auto".
        entry.model_size = record.size.value_or("auto");
        entry.device = record.device;
        entry.audio_s = record.result.audio_s;
        entry.output_path = utf8text::from_path(record.output);
        scope->add(entry);
    } catch (const std::exception& e) {
        io.out << "(!) не удалось сохранить в историю: " << e.what() << "\n";
        io.out.flush();
    }
}

// Pads the key to 12 characters, counted in code points so that the "=" signs line up for
// non-ASCII keys too: "lang" gets 8 spaces. A longer key is not cut and pushes its "=" to the
// right.
std::string _setting_line(const std::string& key, const ojson& value) {
    const auto width = utf8text::code_points(key).size();
    std::string line = "  " + key;
    if (width < 12)
        line += std::string(static_cast<size_t>(12 - width), ' ');
    return line + " = " +
           (value.is_null() ? std::string("(по умолчанию)") : config::text_form(value));
}

// The text resolves to one second, so two calls within the same second give the same stamp.
std::string _stamp() {
    return timefmt::local_now("%Y%m%d_%H%M%S");
}

} // namespace orthavel::cli
