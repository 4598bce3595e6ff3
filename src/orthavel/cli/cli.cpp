/*
 * Declares the command line as a tree of Parser objects: the top parser, one parser for each
 * command word, and a second level under history. build_parser() fills the tree in the order
 * written and returns it by value; no words are parsed here. Options that several commands share
 * go through helpers that take the target parser by reference, so a change in a helper reaches
 * each command that calls it. The help of --model-dir is put together from models::model_dirs()
 * during the build, so it reflects the directories known at that moment.
 */
#include "orthavel/cli/cli.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

namespace orthavel::cli {

// The directories appear in the help text only, joined as "/a, /b"; no default value is set from
// them. That leaves an absent option to the model_dir setting, as _model_dir() expects.
void _add_model_dir(Parser& parser) {
    std::string dirs;
    for (const auto& d : models::model_dirs())
        dirs += (dirs.empty() ? "" : ", ") + utf8text::from_path(d);
    parser.add_option(
        {"--model-dir"}, Kind::Path,
        "каталог моделей (по умолчанию из настроек, иначе все места, где они лежат: " + dirs + ")");
}

namespace {

void add_choice(Parser& p, const std::string& flag, std::vector<std::string> choices,
                std::string help) {
    // add_option() hands back the new option, so the allowed words are set on it in the same
    // statement.
    p.add_option({flag}, Kind::Choice, std::move(help)).choices = std::move(choices);
}

// The options that file, mic and system share after their first ones.
void add_take_options(Parser& p, const std::string& output_help, const std::string& words_help) {
    p.add_option({"-o", "--output"}, Kind::Path, output_help);
    // May be given together with -o; _output_path() then takes -o as it stands and this directory
    // is not used.
    p.add_option({"--output-dir"}, Kind::Path, "каталог для результатов");
    p.add_option({"--words"}, Kind::Flag, words_help);
    p.add_option({"--no-punct"}, Kind::Flag, "не расставлять знаки препинания и регистр");
    p.add_option({"--no-history"}, Kind::Flag, "не сохранять в историю (SQLite)");
    _add_model_dir(p);
}

} // namespace

// Each reference from add_command() is finished with before the next command is added to the same
// parent. Keep that order when adding commands, so that nothing here depends on an earlier
// reference staying valid.
Parser build_parser() {
    Parser top(PROG, DESCRIPTION);
    top.add_version(brand::NAME() + " " + brand::VERSION(), "показать версию программы и выйти");
    top.add_commands("command");

    top.add_command("list", "список доступных языков и моделей");

    Parser& devices = top.add_command("devices", "список микрофонов (входных устройств)");
    devices.add_option({"--outputs"}, Kind::Flag,
                       "показать выходные устройства (для системного звука)");

    top.add_command("gui-qt", "графическое приложение, пилот (Qt 6)");

    Parser& history = top.add_command("history", "история распознаваний (SQLite)");
    // The LL suffix makes the default a long long, the type in which _int_arg() returns integers.
    history.add_option({"--limit"}, Kind::Integer, "сколько записей (по умолчанию 20)")
        .default_value = 20LL;
    history.add_option({"--search"}, Kind::Text, "поиск подстроки в тексте");
    history.add_option({"--lang"}, Kind::Text, "только этот язык");
    add_choice(history, "--kind", {"mic", "file"}, "только микрофон или только файлы");
    history.add_option({"--db"}, Kind::Path, "путь к базе");
    // The inner word gets a name of its own, apart from the outer "command".
    history.add_commands("history_cmd");
    for (auto [name, help] : {std::pair{"show", "показать запись по id"},
                              std::pair{"delete", "удалить запись по id"}}) {
        Parser& sub = history.add_command(name, help);
        sub.add_positional("id", Kind::Integer);
        // history takes --db as well, so in "history --db a.db show 3" the path comes before the
        // inner word. Suppressing the default here keeps an absent inner --db from competing with
        // that path; clear needs the same.
        sub.add_option({"--db"}, Kind::Path).suppress_default = true;
    }
    Parser& clear = history.add_command("clear", "очистить историю");
    clear.add_option({"--yes"}, Kind::Flag, "без подтверждения");
    clear.add_option({"--db"}, Kind::Path).suppress_default = true;

    Parser& config = top.add_command("config", "показать/изменить настройки");
    // Taken as typed: an empty word means the default settings file, not the current directory.
    config.add_option({"--path"}, Kind::Text, "где лежит/куда писать файл настроек");
    // The words are collected as a list and not split here: "lang=uk size=small" gives two
    // entries.
    config
        .add_positional("assignments", Kind::List,
                        "например: config lang=uk size=small (пустое значение сбрасывает: device=)")
        .metavar = "КЛЮЧ=ЗНАЧЕНИЕ";
    config.add_option({"--reset"}, Kind::Flag,
                      "сбросить настройки к значениям по умолчанию (язык интерфейса и first_run не "
                      "трогаются)");
    config.add_option({"--ask-language"}, Kind::Flag, "показать выбор языка при следующем запуске");

    Parser& download = top.add_command("download", "скачать модель VOSK");
    // The ru in the help is text only, with no default_value behind it; changing the words does
    // not change which language is downloaded.
    download.add_option({"--lang"}, Kind::Text, "язык (по умолчанию ru); список: list");
    add_choice(download, "--size", {"small", "large"}, "small: ~50 МБ (быстрее), large: точнее");
    _add_model_dir(download);

    Parser& file = top.add_command("file", "распознать аудиофайл (wav, mp3, m4a, ogg...)");
    file.add_positional("audio", Kind::Path);
    file.add_option({"--lang"}, Kind::Text, "язык распознавания");
    add_choice(file, "--size", {"small", "large"}, SIZE_HELP);
    add_take_options(file, "файл результата (по умолчанию <output_dir>/<имя>.txt)",
                     "разметка по словам (медленнее, для субтитров)");

    // mic and system take the same options and differ in these three texts, so an option added in
    // the loop body appears in both.
    for (auto [name, help, device_help] :
         {std::tuple{"mic", "распознавание с микрофона в реальном времени",
                     "микрофон: индекс или часть имени (см. devices)"},
          std::tuple{"system", "распознавание системного звука (loopback, Windows)",
                     "устройство вывода: индекс или часть имени (см. devices --outputs)"}}) {
        Parser& take = top.add_command(name, help);
        take.add_option({"--lang"}, Kind::Text, "язык распознавания");
        add_choice(take, "--size", {"small", "large"}, SIZE_HELP);
        // Text rather than Integer, because the value may be an index such as "2" or a part of a
        // device name.
        take.add_option({"--device"}, Kind::Text, device_help);
        // name is a plain character pointer, so the first piece must be a std::string for + to
        // join them; for mic the help ends in "mic_<ts>.txt)".
        add_take_options(
            take, std::string("файл результата (по умолчанию <output_dir>/") + name + "_<ts>.txt)",
            "разметка по словам (медленнее)");
    }
    return top;
}

} // namespace orthavel::cli
