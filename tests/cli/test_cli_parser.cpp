/*
 * Runs lists of command-line words through a small grammar and compares the parsed values, the
 * status and the printed text with expected ones. make_parser builds the grammar, parse hands one
 * word list to a freshly built parser, and the tests read the Outcome that comes back. Status -1
 * marks a parse that went through and left a result to read, 2 a usage error described in err, and
 * 0 a help or version request answered in out. Tests that go on to read values therefore assert
 * the status first.
 */
#include "orthavel/cli/cli_parser.h"

#include "support/parse_outcome.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace orthavel::cli;

namespace {

// A grammar of the same shape as the program's own: a command with a sub-command whose
// --db has no default, a list positional, options sharing prefixes.
Parser make_parser() {
    // The line break and the two leading spaces are deliberate: the help test expects the
    // description printed without rewrapping.
    Parser top("prog", "Описание\n  как есть");
    top.add_version("Prog 1.0", "показать версию программы и выйти");
    // The chosen command's name is stored in the result under this key, and the same word names
    // the argument when an unknown command is given.
    top.add_commands("command");
    Parser& history = top.add_command("history", "история");
    history.add_option({"--limit"}, Kind::Integer, "сколько").default_value = 20LL;
    history.add_option({"--kind"}, Kind::Choice, "вид").choices = {"mic", "file"};
    history.add_option({"--db"}, Kind::Path, "путь к базе");
    history.add_commands("history_cmd");
    Parser& show = history.add_command("show", "показать");
    show.add_positional("id", Kind::Integer);
    // With the default suppressed, a show without --db writes nothing under "db". Otherwise its
    // empty default would cover the value already given to history.
    show.add_option({"--db"}, Kind::Path).suppress_default = true;
    Parser& config = top.add_command("config", "настройки");
    config.add_option({"--path"}, Kind::Path, "файл");
    // The metavar changes only what usage and help print; the result keeps the key "assignments".
    config.add_positional("assignments", Kind::List, "пары").metavar = "КЛЮЧ=ЗНАЧЕНИЕ";
    config.add_option({"--reset"}, Kind::Flag, "сброс");
    Parser& file = top.add_command("file", "файл");
    file.add_positional("audio", Kind::Path);
    file.add_option({"--size"}, Kind::Choice, "размер").choices = {"small", "large"};
    file.add_option({"-o", "--output"}, Kind::Path, "результат");
    // --output is itself the beginning of this name, so the pair exercises both the exact match
    // and the ambiguous prefix --out.
    file.add_option({"--output-dir"}, Kind::Path, "каталог");
    file.add_option({"--no-punct"}, Kind::Flag, "без пунктуации");
    file.add_option({"--no-history"}, Kind::Flag, "без истории");
    return top;
}

using Outcome = orthavel::testkit::ParseOutcome;

Outcome parse(std::vector<std::string> words) {
    return orthavel::testkit::parse_outcome(make_parser(), words);
}

// std::get throws when the value holds another type, an empty one included, so a missing string
// fails the test instead of comparing as "".
std::string text(const ParseResult& r, const std::string& k) {
    return std::get<std::string>(r.at(k));
}

} // namespace

// Both levels write to the same key in one flat result. The sub-command's --db wins when given,
// the upper one stays when it is not, and with neither the key is still there with an empty value.
TEST(CliParser, DbOfTheSubCommandIsLaidOverTheUpperLevel) {
    struct Case {
        std::vector<std::string> words;
        Value db;
    };
    const std::vector<Case> cases = {
        {{"history", "--db", "a.db", "show", "1"}, std::string("a.db")},
        {{"history", "show", "1", "--db", "b.db"}, std::string("b.db")},
        {{"history", "--db", "a.db", "show", "--db", "b.db", "1"}, std::string("b.db")},
        {{"history", "show", "1"}, std::monostate{}},
    };
    for (const auto& c : cases) {
        Outcome o = parse(c.words);
        ASSERT_EQ(o.status, -1) << o.err;
        EXPECT_EQ(o.result.at("db"), c.db) << c.words.back();
        EXPECT_EQ(o.result.at("id"), Value(1LL));
        EXPECT_EQ(text(o.result, "history_cmd"), "show");
    }
}

TEST(CliParser, DefaultsAndNegativeNumbers) {
    Outcome o = parse({"history"});
    ASSERT_EQ(o.status, -1) << o.err;
    // Options without a default, and a sub-command that was not named, are present as an empty
    // Value, so at() finds them.
    EXPECT_EQ(o.result.at("history_cmd"), Value());
    EXPECT_EQ(o.result.at("limit"), Value(20LL));
    EXPECT_EQ(o.result.at("kind"), Value());
    EXPECT_EQ(o.result.at("db"), Value());
    EXPECT_EQ(text(o.result, "command"), "history");

    o = parse({"history", "--limit", "-5", "show", "-3"});
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.result.at("limit"), Value(-5LL));
    EXPECT_EQ(o.result.at("id"), Value(-3LL));

    // Combines a shortened name with an attached value. The explicit 0 has to replace the default
    // 20 and not pass for "not set".
    o = parse({"history", "--lim=0"});
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.result.at("limit"), Value(0LL));
}

TEST(CliParser, IntegerWordsAndNegativeNumberValues) {
    // Surrounding whitespace is dropped, a plus sign is accepted, and leading zeros stay decimal,
    // so "007" is 7.
    const std::pair<std::string, long long> integers[] = {{"7", 7},  {" 7 ", 7},     {"+3", 3},
                                                          {"-0", 0}, {"\t12\n", 12}, {"007", 7}};
    for (const auto& [word, value] : integers) {
        const Outcome o = parse({"history", "--limit", word});
        ASSERT_EQ(o.status, -1) << word << ": " << o.err;
        EXPECT_EQ(o.result.at("limit"), Value(value)) << word;
    }
    // Only ASCII digits count, so the Arabic-Indic three is refused. "- 3" begins with a dash yet
    // must still reach the integer check, as the expected message quotes it.
    for (const std::string word : {"1e3", "3.0", "", "- 3", "+-3", "12x", "\u0663", "0x10"}) {
        const Outcome o = parse({"history", "--limit", word});
        EXPECT_EQ(o.status, 2) << word;
        EXPECT_NE(o.err.find("аргумент --limit: не целое число: '" + word + "'"), std::string::npos)
            << word << ": " << o.err;
    }
    // A word that reads as a negative number is a value, never an option.
    for (const std::string word : {"-5", "-1.25", "-.5", "-0.0"}) {
        const Outcome o = parse({"file", "a.wav", "-o", word});
        ASSERT_EQ(o.status, -1) << word << ": " << o.err;
        EXPECT_EQ(text(o.result, "output"), word);
    }
    // None of these has the form of a negative number: "-1." lacks digits after the point,
    // "-1.2.3" has a second point, "--5" a second dash and "-5x" a trailing letter.
    for (const std::string word : {"-1.", "-1.2.3", "--5", "-5x"}) {
        const Outcome o = parse({"file", "a.wav", "-o", word});
        EXPECT_EQ(o.status, 2) << word;
    }
}

TEST(CliParser, PrefixesAndAttachedValues) {
    // --no-p fits only --no-punct, while --no would fit --no-history too. The value of -o is
    // attached without a separator and is stored under the long name; dashes inside a name become
    // underscores in its key.
    Outcome o = parse({"file", "--no-p", "-oout.txt", "--output-dir=dir//x/", "a.wav"});
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.result.at("no_punct"), Value(true));
    EXPECT_EQ(o.result.at("no_history"), Value(false));
    EXPECT_EQ(text(o.result, "output"), "out.txt");
    EXPECT_EQ(text(o.result, "output_dir"), "dir/x");
    EXPECT_EQ(text(o.result, "audio"), "a.wav");
    // A whole option name wins over longer names that begin with it.
    o = parse({"file", "a.wav", "--output", "x"});
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(text(o.result, "output"), "x");
    EXPECT_EQ(o.result.at("output_dir"), Value());
}

TEST(CliParser, AssignmentsMustStandTogether) {
    Outcome o = parse({"config"});
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.result.at("assignments"), Value(std::vector<std::string>{}));
    EXPECT_EQ(o.result.at("reset"), Value(false));
    EXPECT_EQ(o.result.at("path"), Value());

    o = parse({"config", "--reset", "lang=uk", "device="});
    ASSERT_EQ(o.status, -1) << o.err;
    // Each pair is kept as the word was typed, so "device=" survives with nothing after the sign.
    EXPECT_EQ(o.result.at("assignments"), Value(std::vector<std::string>{"lang=uk", "device="}));

    // The list takes one unbroken run of words. It ends at --reset with lang=uk, and size=small is
    // left over. Leftovers are reported by the top parser, hence the usage of prog and not of prog
    // config.
    o = parse({"config", "lang=uk", "--reset", "size=small"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "использование: prog [-h] [--version] {history,config,file} ...\n"
                     "prog: ошибка: неизвестные аргументы: size=small\n");
}

TEST(CliParser, UsageErrorsEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> words;
        std::string last_line;
    };
    // The prefix of each message shows which level found the error: a bad value or missing
    // argument names the sub-command, leftover words name prog alone. --limit belongs to history,
    // so after show it is unknown and its 3 is listed with it.
    const std::vector<Case> cases = {
        {{"file", "a.wav", "--no"},
         "prog file: ошибка: неоднозначный параметр: --no подходит к --no-punct, --no-history"},
        {{"file", "a.wav", "--out", "x"},
         "prog file: ошибка: неоднозначный параметр: --out подходит к --output, --output-dir"},
        {{"file", "a.wav", "--size", "auto"},
         "prog file: ошибка: аргумент --size: недопустимый выбор: 'auto' (варианты: 'small', "
         "'large')"},
        {{"file"}, "prog file: ошибка: не заданы обязательные аргументы: audio"},
        {{"file", "a.wav", "--size"},
         "prog file: ошибка: аргумент --size: ожидается одно значение"},
        {{"history", "show", "x"}, "prog history show: ошибка: аргумент id: не целое число: 'x'"},
        {{"history", "show", "1", "--limit", "3"},
         "prog: ошибка: неизвестные аргументы: --limit 3"},
        {{"history", "--kind", "system"},
         "prog history: ошибка: аргумент --kind: недопустимый выбор: 'system' (варианты: 'mic', "
         "'file')"},
        {{"file", "a.wav", "--version"}, "prog: ошибка: неизвестные аргументы: --version"},
        {{"nope"},
         "prog: ошибка: аргумент command: недопустимый выбор: 'nope' (варианты: 'history', "
         "'config', 'file')"},
        {{"file", "a.wav", "b.wav"}, "prog: ошибка: неизвестные аргументы: b.wav"},
    };
    for (const auto& c : cases) {
        Outcome o = parse(c.words);
        EXPECT_EQ(o.status, 2) << c.last_line;
        EXPECT_TRUE(o.out.empty());
        ASSERT_FALSE(o.err.empty()) << c.last_line;
        EXPECT_EQ(o.err.rfind("использование: ", 0), 0u) << o.err;
        // Searching from size - 2 skips the closing line break. For "a\nb\n" the search starts at
        // 2, finds the break at 1, and the substring from 2 is "b\n". With no earlier break, npos
        // + 1 wraps to 0 and the whole text is taken.
        const std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
        EXPECT_EQ(last, c.last_line + "\n");
    }
}

TEST(CliParser, HelpAndVersionEndWithStatusZero) {
    // --version ends the parse where it stands, so the unknown command and option after it raise
    // no error.
    Outcome o = parse({"--version", "nope", "--bad"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Prog 1.0\n");
    EXPECT_TRUE(o.err.empty());

    // Commands appear in the order they were added, and their descriptions start in the same
    // column as those of the options.
    o = parse({"-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "использование: prog [-h] [--version] {history,config,file} ...\n"
                     "\n"
                     "Описание\n"
                     "  как есть\n"
                     "\n"
                     "позиционные аргументы:\n"
                     "  {history,config,file}\n"
                     "    history             история\n"
                     "    config              настройки\n"
                     "    file                файл\n"
                     "\n"
                     "параметры:\n"
                     "  -h, --help            показать эту справку и выйти\n"
                     "  --version             показать версию программы и выйти\n");

    // Usage puts options ahead of positionals, although --reset was added after the list. The
    // placeholder PATH is the option's own name in capitals.
    o = parse({"config", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "использование: prog config [-h] [--path PATH] [--reset] [КЛЮЧ=ЗНАЧЕНИЕ ...]\n"
                     "\n"
                     "позиционные аргументы:\n"
                     "  КЛЮЧ=ЗНАЧЕНИЕ         пары\n"
                     "\n"
                     "параметры:\n"
                     "  -h, --help            показать эту справку и выйти\n"
                     "  --path PATH           файл\n"
                     "  --reset               сброс\n");
}

// Repeated slashes, "." parts and a trailing slash go, but ".." stays: if /x is a symbolic link,
// /x/../y need not be /y. A path with nothing left becomes "." and not an empty string.
TEST(CliParser, PathWordsAreNormalised) {
    EXPECT_EQ(normalise_path("a//b/./c/"), "a/b/c");
    EXPECT_EQ(normalise_path("/x/../y"), "/x/../y");
    EXPECT_EQ(normalise_path("./"), ".");
    EXPECT_EQ(normalise_path("файл.wav"), "файл.wav");
}
