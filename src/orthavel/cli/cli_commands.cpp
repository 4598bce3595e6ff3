// The model, settings, history, device and window commands.
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

#include <charconv>
#include <fstream>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::cli {

namespace {

// A stored cell as text; null as empty text.
std::string cell(const storage::Row& row, const std::string& key) {
    // A missing key and a stored null both give empty text, so callers such as the "show" branch
    // need only test for empty before they print a line or a "?".
    auto it = row.find(key);
    if (it == row.end() || it->second.is_null())
        return {};
    if (it->second.is_string())
        return it->second.get<std::string>();
    // Numbers and other non-text values pass through their JSON text to become the ordered JSON
    // type that text_form is given elsewhere in these commands, so a cell prints the way a setting
    // does.
    return config::text_form(ojson::parse(it->second.dump()));
}

std::string one_decimal(double value) {
    // to_chars ignores the locale, so the separator is a point on every system: 12.34 gives
    // "12.3". A number too long for the 64 bytes, such as 1e80, makes to_chars report an error,
    // and to_string then takes over with its six decimals.
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

// Pads on the left to the width and never cuts: right("7", 2) is " 7", while "123" stays whole.
// The width counts bytes, which suits the device numbers it is used for.
std::string right(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

} // namespace

// ---- Models ----------------------------------------------------------------------------------

void _cmd_list(const ParseResult&, config::Config&, Io& io) {
    io.out << models::format_models_table() << "\n";
}

// Language and size follow one order: a non-empty argument, then the setting, then "ru" and
// "small". An empty argument counts as not given.
void _cmd_download(const ParseResult& args, config::Config& cfg, Io& io) {
    const auto lang_arg = _text_arg(args, "lang");
    const std::string lang = lang_arg && !lang_arg->empty() ? *lang_arg : cfg.lang.value_or("ru");
    const auto size_arg = _text_arg(args, "size");
    const std::string size =
        size_arg && !size_arg->empty() ? *size_arg : cfg.size.value_or("small");
    const auto model_dir = _model_dir(args, cfg);
    _validate_lang(lang);
    // "auto" can also arrive from the settings, but a download needs one definite size. The
    // language was checked just above, so the message can list the sizes the registry has for it.
    if (size == "auto") {
        std::vector<std::string> sizes;
        for (const char* s : {"small", "large"})
            if (models::size_exists(lang, s))
                sizes.emplace_back(s);
        throw Stop("Укажите размер: --size small или --size large. Для языка " + lang +
                   " доступны: " + join(sizes, ", "));
    }
    // The registry's refusal of a size comes before anything is created on disk.
    models::model_name(lang, size);
    // Pushes out buffered text before the long download starts.
    io.out.flush();
    // The shared interrupt flag goes in by address so that Ctrl+C can reach a running download;
    // whatever exception then ends it, guarded turns it into status 130.
    models::download_model(lang, size,
                           model_dir ? models::ModelDirs(std::vector<fs::path>{*model_dir})
                                     : models::ModelDirs(),
                           {}, &interrupted());
}

// ---- Settings --------------------------------------------------------------------------------

void _cmd_config(const ParseResult& args, config::Config& cfg, Io& io) {
    // One branch runs per call, in this order: reset, ask_language, then the assignments, or a
    // printout when there are none. All of them work on the same target.
    const auto path_arg = _text_arg(args, "path");
    const fs::path target = path_arg && !path_arg->empty()
                                ? utf8text::to_path(normalise_path(*path_arg))
                                : config::default_config_path();

    if (_flag_arg(args, "reset")) {
        config::Config fresh;
        // These two fields survive a reset. When --path is given, main loaded cfg from that same
        // path, so they come from the file about to be overwritten.
        fresh.first_run = cfg.first_run;
        fresh.ui_lang = cfg.ui_lang;
        const fs::path written = config::save_config(fresh, target);
        io.out << "Настройки сброшены. Файл: " << _path_text(written) << "\n";
        return;
    }

    if (_flag_arg(args, "ask_language")) {
        // The window start shows the first-run chooser when it finds this marker and removes
        // it; the settings file itself stays exactly as the user left it.
        const fs::path marker = config::ask_language_path();
        // An output stream does not create missing directories, so the parent has to exist before
        // the marker is opened. Nothing is written into the marker: its presence is the whole
        // message.
        fs::create_directories(marker.parent_path());
        std::ofstream file(marker, std::ios::binary | std::ios::trunc);
        // Thrown as a filesystem_error so that guarded prints it as "[Errno N] ..." with the
        // marker's path; EIO stands in when errno holds nothing.
        if (!file)
            throw fs::filesystem_error(
                "open", marker, std::error_code(errno ? errno : EIO, std::generic_category()));
        file.close();
        io.out << "При следующем запуске будет показан выбор языка. Файл: " << _path_text(target)
               << "\n";
        return;
    }

    std::vector<std::string> words;
    if (auto it = args.find("assignments"); it != args.end())
        if (const auto* list = std::get_if<std::vector<std::string>>(&it->second))
            words = *list;

    // Without assignments the command only reads: it loads the target and prints each field of
    // to_dict in that dictionary's order.
    if (words.empty()) {
        const config::Config loaded = config::load_config(target);
        io.out << "Файл настроек: " << _path_text(target) << "\n";
        const ojson dict = loaded.to_dict();
        for (auto it = dict.begin(); it != dict.end(); ++it)
            io.out << _setting_line(it.key(), it.value()) << "\n";
        return;
    }

    // All words are parsed before anything is loaded or saved, so one malformed word leaves the
    // file untouched.
    config::Updates updates;
    for (const auto& word : words) {
        // Only the first "=" splits the word, so a value may contain more of them: "a=b=c" gives
        // key "a" and value "b=c".
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            throw Stop("Ожидался формат КЛЮЧ=ЗНАЧЕНИЕ, получено: " + config::quoted(word));
        // Broken bytes become U+FFFD: the settings file holds UTF-8 only.
        const std::string key(utf8text::strip(utf8text::replace_invalid(word.substr(0, eq))));
        const std::string value(utf8text::strip(utf8text::replace_invalid(word.substr(eq + 1))));
        // A repeated key keeps its first place and takes the last value: "size=small lang=ru
        // size=large" becomes size=large, lang=ru, and each key is reported once.
        auto same = std::find_if(updates.begin(), updates.end(),
                                 [&](const auto& u) { return u.first == key; });
        if (same != updates.end())
            same->second = value;
        else
            updates.emplace_back(key, value);
    }
    // A language is checked here, before the file is touched. An empty one skips the check, since
    // it names no language to look up.
    for (const auto& [key, value] : updates)
        if (key == "lang" && !value.get<std::string>().empty())
            _validate_lang(value.get<std::string>());

    config::Config loaded = config::load_config(target);
    auto [updated, written] = config::set_values(loaded, updates, target);
    io.out << "Сохранено в " << _path_text(written) << "\n";
    // The values are read back from the updated settings, so the user sees what was stored and not
    // the raw text typed.
    for (const auto& [key, value] : updates)
        io.out << _setting_line(key, config::get_field(updated, key)) << "\n";
}

// ---- History ---------------------------------------------------------------------------------

void _cmd_history(const ParseResult& args, config::Config& cfg, Io& io) {
    // The scope is declared after the store, so it is destroyed first and never outlives the store
    // it came from.
    auto store = _db(args, cfg);
    auto scope = store->scoped();
    const auto sub = _text_arg(args, "history_cmd");
    // Only "show" and "delete" use the id. With no sub-command, sub holds no value, matches none
    // of the names below, and control falls through to the listing.
    const long long id = _int_arg(args, "id", 0);

    if (sub == "show") {
        const auto row = scope->get(id);
        if (!row)
            throw Stop("Запись #" + std::to_string(id) + " не найдена");
        const std::string lang = cell(*row, "lang");
        // A missing or non-numeric duration stays at zero and prints as "0.0".
        double audio_s = 0.0;
        if (auto it = row->find("audio_s"); it != row->end() && it->second.is_number())
            audio_s = it->second.get<double>();
        io.out << "#" << cell(*row, "id") << "  " << cell(*row, "created_at") << "  "
               << cell(*row, "kind") << "  язык=" << (lang.empty() ? "?" : lang) << "  "
               << one_decimal(audio_s) << " c\n";
        if (const std::string source = cell(*row, "source"); !source.empty())
            io.out << "источник: " << source << "\n";
        if (const std::string output = cell(*row, "output_path"); !output.empty())
            io.out << "файл:     " << output << "\n";
        io.out << std::string(60, '-') << "\n" << cell(*row, "text") << "\n";
        return;
    }
    if (sub == "delete") {
        if (!scope->delete_(id))
            throw Stop("Запись #" + std::to_string(id) + " не найдена");
        io.out << "Запись #" << id << " удалена\n";
        return;
    }
    // Without --yes nothing is deleted: the command stops with the number of records, so the user
    // knows what the flag would remove.
    if (sub == "clear") {
        if (!_flag_arg(args, "yes"))
            throw Stop("В истории " + std::to_string(scope->count()) +
                       " записей. Для очистки добавьте --yes");
        io.out << "Удалено записей: " << scope->clear() << "\n";
        return;
    }

    const long long limit = _int_arg(args, "limit", storage::Storage::DEFAULT_LIMIT);
    const auto search = _text_arg(args, "search");
    io.out.flush();
    // An empty search text counts as no search and gives the plain listing.
    const storage::Storage::Listing listing =
        search && !search->empty()
            ? scope->search_listing(*search, limit)
            : scope->listing(limit, _text_arg(args, "lang"), _text_arg(args, "kind"));
    if (listing.lines.empty()) {
        io.out << "История пуста.\n";
        return;
    }
    // The first number is how many lines are shown, the second the total reported by the store.
    // This header shares the buffer with the first lines.
    std::string text = "Показано " + std::to_string(listing.lines.size()) + " из " +
                       std::to_string(listing.total) + ". База: " + _path_text(scope->path) +
                       "\n\n";
    // Whole lines in writes of up to CHUNK bytes through one buffer: the console checks every
    // write for what it cannot show, and a copy of the whole listing would cost as much memory
    // again as its lines.
    constexpr std::size_t CHUNK = 1 << 16;
    text.reserve(CHUNK);
    for (const std::string& line : listing.lines) {
        // The 1 is the newline. With 65,000 bytes held, a line of 600 makes 65,601, over 65,536,
        // so the held text goes out first. A line longer than CHUNK is not split and leaves in one
        // larger write; the empty test avoids a blank write before it.
        if (!text.empty() && text.size() + line.size() + 1 > CHUNK) {
            io.out << text;
            text.clear();
        }
        text += line;
        text += '\n';
    }
    io.out << text;
}

// ---- Devices and the window ------------------------------------------------------------------

void _cmd_devices(const ParseResult& args, config::Config&, Io& io) {
    if (!_flag_arg(args, "outputs")) {
        io.out << devices::format_devices_table() << "\n";
        return;
    }
    std::vector<system_capture::OutputDeviceRow> rows;
    // SystemCaptureError is not among the errors guarded names, so it is turned into a Stop here.
    // The rows are gathered before any printing, so a failure leaves no partial table.
    try {
        rows = system_capture::list_output_devices();
    } catch (const system_capture::SystemCaptureError& e) {
        throw Stop(e.what());
    }
    io.out << _format_outputs(rows);
}

// Every line, the message for an empty list included, ends with its own newline, so the caller
// adds none. A default device with index 3 starts as " * [ 3] "; the star becomes a space for the
// others.
std::string _format_outputs(const std::vector<system_capture::OutputDeviceRow>& rows) {
    if (rows.empty())
        return "Выходные аудиоустройства не найдены.\n";
    std::string text = "Выходные устройства (системный звук):\n";
    for (const auto& row : rows)
        text += std::string(" ") + (row.is_default ? "*" : " ") + " [" +
                right(std::to_string(row.index), 2) + "] " + row.name + "  (" +
                std::to_string(row.channels) + " кан., " + std::to_string(row.samplerate) +
                " Гц)\n";
    return text;
}

namespace {
// A static inside the function is built on first use, so a runner can be set at any point, even
// during the start-up of other static objects.
WindowRunner& window_runner() {
    static WindowRunner runner;
    return runner;
}
} // namespace

// Replaces any earlier runner. It has to be called before the window command runs, otherwise that
// command stops with its message.
void set_window_runner(WindowRunner runner) {
    window_runner() = std::move(runner);
}

void _cmd_gui_qt(const ParseResult&, config::Config&, Io&) {
    const WindowRunner& runner = window_runner();
    if (!runner)
        throw Stop("Окно недоступно: программа запущена без оконной части.");
    // A zero status returns normally to main; any other becomes the status of the Stop.
    if (const int status = runner(); status != 0)
        throw Stop(status);
}

} // namespace orthavel::cli
