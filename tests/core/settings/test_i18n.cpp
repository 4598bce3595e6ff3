/*
 * Checks the i18n module from the bottom up: the template filler, the reading and sharing of
 * dictionary files, the translator that falls back to English, the choice of language from the
 * environment, and the dictionaries that ship. Tests on the Dictionaries fixture point the
 * module's process-wide locales directory at a temporary one, write JSON there and then ask the
 * module about it. Tests declared with plain TEST read whatever directory the module detects, so
 * they depend on that override having been undone. Where the timing of readings matters,
 * PipeReadings puts a named pipe in place of a dictionary and decides what each reading sees.
 */
#include "orthavel/core/settings/i18n.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/models.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel::i18n;
using orthavel::testkit::make_temp_dir;
using orthavel::testkit::ScopedEnv;
using orthavel::testkit::write_file;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Each test gets its own dictionaries directory.
class Dictionaries : public ::testing::Test {
protected:
    // The override has to be in place before a test builds an I18n or asks for the available
    // languages, because both look in the current locales directory.
    void SetUp() override {
        dir = make_temp_dir("locales");
        _set_locales_dir_for_tests(dir);
    }
    // Passing nullopt drops the override, so detection applies again. The shipped-dictionary tests
    // run in the same process and would otherwise look in this test's temporary directory.
    void TearDown() override { _set_locales_dir_for_tests(std::nullopt); }
    void put(const std::string& name, const std::string& json) { write_file(dir / name, json); }
    fs::path dir;
};

// A dictionary that is a pipe: each reading of it is handed the next of the texts, whole and
// alone, as a dictionary being rewritten between readings would be.
class PipeReadings {
public:
    // Everything the writer thread uses, the pipe and the inotify descriptor included, is set up
    // before the thread starts. The thread is the last thing the constructor touches.
    PipeReadings(const fs::path& pipe, std::vector<std::string> texts) : _pipe(pipe) {
        // A reader may close before its text is written. With the signal ignored, that write
        // returns an error, which ends the loop, instead of killing the whole test process.
        std::signal(SIGPIPE, SIG_IGN);
        if (mkfifo(pipe.c_str(), 0600) != 0)
            throw std::runtime_error("no pipe");
        // The end of each reading is seen as its closing, so no two texts share one.
        _closings = inotify_init1(IN_CLOEXEC);
        // Only the closing of a descriptor opened without write access raises this event, so the
        // writer's own close of the pipe does not wake it.
        inotify_add_watch(_closings, pipe.c_str(), IN_CLOSE_NOWRITE);
        // One round per text: wait for a reader, write, close, then wait until that reader has
        // closed too. The texts are moved into the closure, so the thread owns them.
        _writer = std::thread([this, texts = std::move(texts)] {
            for (const std::string& text : texts) {
                // Opening a pipe for writing blocks until somebody opens it for reading, so the
                // thread rests here between one reading and the next.
                const int fd = open(_pipe.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0)
                    break;
                // A short or failed write does not count as served and ends the loop below.
                const bool whole =
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                // Counted before the reading can end, which is at this closing.
                if (whole && !_stopping)
                    ++_served;
                // With the only writing end closed, the reader gets end of file after this text,
                // so it takes the text for the complete file.
                close(fd);
                if (!whole || _stopping)
                    break;
                // Without this wait the next open could succeed at once against the same reader,
                // still open, and a second text would run into the first.
                wait_for_the_readers_closing();
            }
            // Set on each way out of the loop, after the last text as well as after an early
            // break; the destructor polls it before joining.
            _done = true;
        });
    }

    // Joining straight away could hang, since the writer may be blocked in open or waiting for a
    // closing. The destructor therefore plays the reader until the thread reports that it is done.
    ~PipeReadings() {
        // Fewer readings than texts: openings of its own free the writer.
        _stopping = true;
        // Each pass undoes both kinds of blocking: the opening lets a waiting open for writing
        // return, and the closing raises the event that the other wait needs. One pass may free
        // only one of them, hence the loop.
        while (!_done) {
            // O_NONBLOCK makes an opening for reading succeed at once even when no writer is
            // there, so the destructor cannot block itself.
            const int fd = open(_pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The join comes before the descriptor is closed, because the thread may still be reading
        // events from it.
        _writer.join();
        close(_closings);
        fs::remove(_pipe);
    }

    // The thread holds a pointer to this object, so a copy would leave it working on the wrong
    // one.
    PipeReadings(const PipeReadings&) = delete;
    PipeReadings& operator=(const PipeReadings&) = delete;

    // How many readings had their text.
    int served() const { return _served; }

private:
    // Blocks until inotify reports at least one closing. A read interrupted by a signal is
    // repeated; other errors end the wait.
    void wait_for_the_readers_closing() const {
        // The kernel fills the buffer with inotify_event records, so it needs their alignment and
        // not that of char.
        alignas(inotify_event) char events[4096];
        while (read(_closings, events, sizeof events) <= 0 && errno == EINTR) {
        }
    }

    fs::path _pipe;
    int _closings = -1;
    // The three atomics are what the writer thread and the test thread share while both run; the
    // other members are set before the thread starts.
    std::atomic<int> _served = 0;
    std::atomic<bool> _stopping = false;
    std::atomic<bool> _done = false;
    std::thread _writer;
};

// The field name in tpl has to be a single character right after the opening brace, because the
// loop that runs the cases reads it from there.
struct FormatCase {
    const char* tpl;
    // The type held here matters as much as the number: under the bare field 5LL gives "5", 1.0
    // gives "1.0" and true gives "True", while true under ":d" or ":>6" is treated as the number
    // 1.
    Value value;
    const char* expected;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Filling templates

TEST(FormatTemplate, FillsNamedFieldsByTheirFormatSpec) {
    // Widths count characters, not bytes: "ёж" in ":>8" gets six spaces although it takes four
    // bytes. In centring, an odd space goes to the right: "ok" in nine columns has three fillers
    // before and four after. Zero padding is grouped too, and a separator may not lead, so 1234
    // under "08," is "0,001,234", nine characters wide. Rounding works on the exact binary value:
    // 2.25 is a true tie and goes to the even 2.2, while 2.675 is stored slightly below and gives
    // 2.67.
    const FormatCase cases[] = {
        {"{n}", Value(5LL), "5"},
        {"{n:5}", Value(5LL), "    5"},
        {"{n:<5}|", Value(5LL), "5    |"},
        {"{n:^6}|", Value(5LL), "  5   |"},
        {"{n:*^7}", Value(42LL), "**42***"},
        {"{n:+d}", Value(5LL), "+5"},
        {"{n: d}", Value(5LL), " 5"},
        {"{n:05}", Value(-42LL), "-0042"},
        {"{n:010,}", Value(1234LL), "00,001,234"},
        {"{n:08,}", Value(1234LL), "0,001,234"},
        {"{n:,}", Value(1234567LL), "1,234,567"},
        {"{n:_}", Value(1234567LL), "1_234_567"},
        {"{n:_x}", Value(3735928559LL), "dead_beef"},
        {"{n:#x}", Value(255LL), "0xff"},
        {"{n:#X}", Value(255LL), "0XFF"},
        {"{n:#o}", Value(8LL), "0o10"},
        {"{n:#b}", Value(5LL), "0b101"},
        {"{n:b}", Value(-5LL), "-101"},
        {"{n:=+8}", Value(42LL), "+     42"},
        {"{n:c}", Value(1046LL), "Ж"},
        {"{n:n}", Value(1234LL), "1234"},
        {"{n:.2f}", Value(3LL), "3.00"},
        {"{n:%}", Value(1LL), "100.000000%"},
        {"{n:e}", Value(12345LL), "1.234500e+04"},
        {"{x}", Value(1.0), "1.0"},
        {"{x}", Value(0.1), "0.1"},
        {"{x}", Value(1e-05), "1e-05"},
        {"{x}", Value(0.0001), "0.0001"},
        {"{x}", Value(1e+16), "1e+16"},
        {"{x}", Value(1.2345678901234568e+17), "1.2345678901234568e+17"},
        {"{x}", Value(-0.0), "-0.0"},
        {"{x}", Value(2.5e-300), "2.5e-300"},
        {"{x}", Value(1e+22), "1e+22"},
        {"{x}", Value(9999999999999998.0), "9999999999999998.0"},
        {"{x:.1f}", Value(2.25), "2.2"},
        {"{x:.2f}", Value(2.675), "2.67"},
        {"{x:.3}", Value(1.0), "1.0"},
        {"{x:.3}", Value(100.0), "1e+02"},
        {"{x:.3}", Value(1234.5), "1.23e+03"},
        {"{x:.0}", Value(1.5), "2e+00"},
        {"{x:g}", Value(100000.0), "100000"},
        {"{x:g}", Value(1000000.0), "1e+06"},
        {"{x:g}", Value(0.0001), "0.0001"},
        {"{x:g}", Value(1e-05), "1e-05"},
        {"{x:G}", Value(1e-10), "1E-10"},
        {"{x:#g}", Value(1.0), "1.00000"},
        {"{x:.2e}", Value(12345.678), "1.23e+04"},
        {"{x:E}", Value(0.5), "5.000000E-01"},
        {"{x:10.2f}|", Value(3.14159), "      3.14|"},
        {"{x:<10.2f}|", Value(3.14159), "3.14      |"},
        {"{x:010.2f}", Value(-3.14159), "-000003.14"},
        {"{x:,.2f}", Value(1234567.891), "1,234,567.89"},
        {"{x:010,.1f}", Value(1234.5), "0,001,234.5"},
        {"{x:.1%}", Value(0.256), "25.6%"},
        {"{x:%}", Value(0.5), "50.000000%"},
        {"{x:+}", Value(1.5), "+1.5"},
        {"{x:10}|", Value(1.5), "       1.5|"},
        {"{x:f}", Value(INF), "inf"},
        {"{x:F}", Value(INF), "INF"},
        {"{x:010}", Value(INF), "0000000inf"},
        {"{x}", Value(-INF), "-inf"},
        {"{x:.1f}", Value(1e+20), "100000000000000000000.0"},
        {"{x:n}", Value(1234.5), "1234.5"},
        {"{x:#}", Value(1.0), "1.0"},
        {"{x:#.0f}", Value(2.0), "2."},
        {"{x:#.0e}", Value(2.0), "2.e+00"},
        {"{x:_.2f}", Value(1234567.0), "1_234_567.00"},
        {"{s}", Value(std::string("текст")), "текст"},
        {"{s:>8}|", Value(std::string("ёж")), "      ёж|"},
        {"{s:.2}", Value(std::string("привет")), "пр"},
        {"{s:─^9}", Value(std::string("ok")), "───ok────"},
        {"{s:05}", Value(std::string("ab")), "ab000"},
        {"{s:s}", Value(std::string("x")), "x"},
        {"{s:<3}|", Value(std::string("long text")), "long text|"},
        {"{b}", Value(true), "True"},
        {"{b}", Value(false), "False"},
        {"{b:d}", Value(true), "1"},
        {"{b:>6}", Value(true), "     1"},
        {"{x:.40f}", Value(0.1), "0.1000000000000000055511151231257827021182"},
        {"{x:.30e}", Value(1.0 / 3), "3.333333333333333148296162562474e-01"},
        {"{x:.25g}", Value(2.0 / 3), "0.6666666666666666296592325"},
    };
    for (const auto& c : cases) {
        // For "{n:5}" the character at index 1 is "n", so the value is passed under the name "n".
        const std::string name(1, c.tpl[1]);
        EXPECT_EQ(format_template(c.tpl, {{name, c.value}}), c.expected) << c.tpl;
    }
}

// 1e300 has 301 digits before the point; with the point and 600 decimals that makes 902
// characters, none of which may be cut off.
TEST(FormatTemplate, LongFixedForms) {
    EXPECT_EQ(format_template("{x:.600f}", {{"x", 1e300}}).size(), 902u);
}

TEST(FormatTemplate, BracesNamesAndUnusedValues) {
    // Doubled braces turn into single ones and are not fields, so "{{a}}" gives the literal "{a}"
    // while "{a}" gives 1.
    EXPECT_EQ(format_template("{{a}} {a} }}{{", {{"a", 1}}), "{a} 1 }{");
    // Names may be in any script, and a value that no field asks for is ignored rather than
    // refused.
    EXPECT_EQ(format_template("{имя}: {n}", {{"имя", "Ада"}, {"n", 3}, {"unused", 9}}), "Ада: 3");
    EXPECT_EQ(format_template("{a b}", {{"a b", "x"}}), "x");
    EXPECT_EQ(format_template("no fields", {{"a", 1}}), "no fields");
    // A float and a size_t are accepted directly as values; 2.5 is exact in both float and double,
    // so no stray digits appear.
    EXPECT_EQ(format_template("{n} s", {{"n", 2.5f}}), "2.5 s");
    EXPECT_EQ(format_template("{n}", {{"n", std::size_t{7}}}), "7");
}

// Each refusal has to be std::invalid_argument. The list covers empty and numeric names, stray
// braces, format specs that do not suit the value's type, and conversions, attributes, indexes and
// nested fields.
TEST(FormatTemplate, RefusesWhatItCannotFill) {
    const char* refused[] = {"{missing}", "{}",       "{0}",    "{12}",    "{",      "}",
                             "a { b",     "x } y",    "{a",     "{a{b}c}", "{n:s}",  "{s:d}",
                             "{s:+}",     "{s:=5}",   "{n:.2}", "{n:,x}",  "{n:q}",  "{x:d}",
                             "{n:5.}",    "{n:,_}",   "{s:#}",  "{n:xx}",  "{n:+c}", "{s:,}",
                             "{n!r}",     "{n.real}", "{n[0]}", "{n:{w}}"};
    // The names n, s, x, a and w all have values, so "{n:{w}}" or "{n:s}" can fail only for its
    // form and not for want of a value.
    const Values values = {{"n", 5}, {"s", "t"}, {"x", 1.5}, {"a", 1}, {"w", 3}};
    for (const char* tpl : refused)
        EXPECT_THROW(format_template(tpl, values), std::invalid_argument) << tpl;
}

// The number and the language together pick a category, the category picks the text, and "#" in
// that text becomes the number.
TEST(FormatTemplate, CountFieldsTakeTheFormOfTheirLanguage) {
    const std::string words = "{n, plural, one {# word} other {# words}}";
    // "few" and "other" share the word "слова" here, so 3 and 2.5 read alike, and Chinese, which
    // has only "other", gives "1 слова".
    const std::string slov =
        "{n, plural, one {# слово} few {# слова} many {# слов} other {# слова}}";
    // French keeps a "many" form for numbers such as 1000000, which needs "de"; its "one" covers 0
    // as well as 1.
    const std::string mots = "{n, plural, one {# mot} many {# de mots} other {# mots}}";
    struct Case {
        std::string tpl;
        std::string lang;
        Value n;
        const char* expected;
    };
    // Russian looks at the last digits: 21 ends in 1 and takes "one", 24 takes "few", but 11 and
    // 112 end in 11 and 12 and take "many". A fraction such as 2.5 takes "other".
    const Case cases[] = {
        {words, "en", 1, "1 word"},
        {words, "en", 0, "0 words"},
        {words, "en", 2, "2 words"},
        {words, "en", 1.5, "1.5 words"},
        {slov, "ru", 1, "1 слово"},
        {slov, "ru", 21, "21 слово"},
        {slov, "ru", 3, "3 слова"},
        {slov, "ru", 24, "24 слова"},
        {slov, "ru", 5, "5 слов"},
        {slov, "ru", 11, "11 слов"},
        {slov, "ru", 112, "112 слов"},
        {slov, "ru", 2.5, "2.5 слова"},
        {mots, "fr", 0, "0 mot"},
        {mots, "fr", 1, "1 mot"},
        {mots, "fr", 2, "2 mots"},
        {mots, "fr", 1000000, "1000000 de mots"},
        {slov, "zh", 1, "1 слова"},
        // Languages without a form of their own, or none known at all, take "other".
        {words, "xx-unknown", 1, "1 words"},
        // An exact number wins over its category.
        {"{n, plural, =0 {nothing} one {# thing} other {# things}}", "en", 0, "nothing"},
        {"{n, plural, =0 {nothing} one {# thing} other {# things}}", "en", 1, "1 thing"},
        // "#" inside the form's own fields is left to them; doubled braces stay literal.
        {"{n, plural, one {{app}: # {{x}}} other {{app}: # files, #}}", "en", 1, "T: 1 {x}"},
        {"{n, plural, one {{app}: # {{x}}} other {{app}: # files, #}}", "en", 2, "T: 2 files, 2"},
        {"{n, plural, other {#/{n:03d}}}", "en", 7, "7/007"},
        // A text takes the "other" form and stays text, braces included.
        {"{n, plural, one {# word} other {# words}}", "en", "{x}", "{x} words"},
        {"{n , plural , one {# word} other {# words}}", "en", 1, "1 word"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_template(c.tpl, {{"n", c.n}, {"app", "T"}}, c.lang), c.expected)
            << c.tpl << " " << c.lang;
    // One count field beside plain ones, each with its own number.
    EXPECT_EQ(format_template("{a} · {b, plural, one {# b} other {# bs}} · {c, plural, one {# c} "
                              "other {# cs}}",
                              {{"a", "x"}, {"b", 1}, {"c", 4}}),
              "x · 1 b · 4 cs");
}

TEST(FormatTemplate, MalformedCountFieldsAreRefused) {
    // The number n is supplied as 2, so in the cases that use n the refusal comes from the field's
    // form or from the nested field that has no value.
    for (const char* tpl : {
             "{n, plural, one {# word}}",                   // no "other"
             "{n, plural, one {# word} other {# words}",    // not closed
             "{n, plural, one {# word} other",              // a selector without its text
             "{n, plural, lots {# word} other {# words}}",  // no such category
             "{n, plural, =x {# word} other {# words}}",    // an exact number that is none
             "{n, plural, one {# word} other {# {words}}}", // a field without a value
             "{m, plural, one {# word} other {# words}}",   // no value for the number
         })
        EXPECT_THROW(format_template(tpl, {{"n", 2}}, "en"), std::invalid_argument) << tpl;
    // Without "plural" it is no count field, and a field name holding braces stays an error.
    EXPECT_THROW(format_template("{n, select, a {x} other {y}}", {{"n", 2}}),
                 std::invalid_argument);
}

// The set of categories is what the shipped dictionaries are later held to, so these expectations
// also fix which forms a translation has to provide.
TEST(FormatTemplate, PluralCategoriesOfTheInterfaceLanguages) {
    using Set = std::set<std::string>;
    EXPECT_EQ(plural_categories("en"), (Set{"one", "other"}));
    EXPECT_EQ(plural_categories("de"), (Set{"one", "other"}));
    EXPECT_EQ(plural_categories("ru"), (Set{"one", "few", "many", "other"}));
    EXPECT_EQ(plural_categories("uk"), (Set{"one", "few", "many", "other"}));
    EXPECT_EQ(plural_categories("be"), (Set{"one", "few", "many", "other"}));
    EXPECT_EQ(plural_categories("zh"), (Set{"other"}));
    // 22 ends in 2 without being 12, hence "few"; 11 is one of the teens, hence "many"; Chinese
    // puts even 1 in "other".
    EXPECT_EQ(plural_category("ru", 22), "few");
    EXPECT_EQ(plural_category("be", 11), "many");
    EXPECT_EQ(plural_category("zh", 1), "other");
}

// The text is wrapped in the Unicode marks U+2068 and U+2069, so its direction does not disturb
// the sentence around it. This happens for Latin text too, while an empty text stays empty and
// gains no invisible characters.
TEST(Isolate, OutsideTextKeepsItsOwnDirection) {
    EXPECT_EQ(isolate("العربية"), "\u2068العربية\u2069");
    EXPECT_EQ(isolate("a.wav"), "\u2068a.wav\u2069");
    EXPECT_EQ(isolate(""), "");
}

// The shortest digits that read back as the same double are used. A whole number keeps its ".0",
// and an exponent has at least two digits, so -1e-7 becomes "-1e-07".
TEST(FormatTemplate, FloatReprForms) {
    EXPECT_EQ(float_repr(1.0), "1.0");
    EXPECT_EQ(float_repr(0.30000000000000004), "0.30000000000000004");
    EXPECT_EQ(float_repr(-1e-7), "-1e-07");
    EXPECT_EQ(float_repr(1234567890123456.0), "1234567890123456.0");
    EXPECT_EQ(float_repr(std::nan("")), "nan");
    EXPECT_EQ(float_repr(-INF), "-inf");
}

// ---------------------------------------------------------------------------------------
// Dictionary files

TEST_F(Dictionaries, HasDictionariesWantsAJsonEntry) {
    EXPECT_FALSE(_has_dictionaries(dir));
    EXPECT_FALSE(_has_dictionaries(dir / "missing"));
    put("README.txt", "x");
    // Neither name counts: the extension is compared with its case, and ".json" has no stem that
    // could serve as a language code.
    put("upper.JSON", "{}");
    put(".json", "{}");
    EXPECT_FALSE(_has_dictionaries(dir));
    // The entry's name alone decides, so even a directory called "sub.json" makes the place count
    // as holding dictionaries.
    fs::create_directories(dir / "sub.json");
    EXPECT_TRUE(_has_dictionaries(dir));
    // Asked about a regular file instead of a directory, the answer is false and not an exception.
    EXPECT_FALSE(_has_dictionaries(dir / "README.txt"));
}

TEST_F(Dictionaries, AvailableListsCodesSortedAndLive) {
    EXPECT_TRUE(available().empty());
    put("ru.json", "{}");
    put("en.json", "{}");
    // Only the last extension is cut off, so the code keeps its inner dot and is "pt.br".
    put("pt.br.json", "{}");
    put("De.json", "{}");
    put("fr.JSON", "{}");
    put(".json", "{}");
    // The order is by byte value, which puts the capital "De" before "ar" and "en". Code that
    // takes the first available language depends on this order being stable.
    EXPECT_EQ(available(), (std::vector<std::string>{"De", "en", "pt.br", "ru"}));
    // The directory is listed again on every call, so a dictionary added after the first listing
    // shows up without any reset.
    put("ar.json", "{}");
    EXPECT_EQ(available(), (std::vector<std::string>{"De", "ar", "en", "pt.br", "ru"}));
    _set_locales_dir_for_tests(dir / "nowhere");
    EXPECT_TRUE(available().empty());
}

// The loader does not filter: numbers, nulls and objects come through as parsed. It is the
// translator's lookup that passes over members that are not text.
TEST_F(Dictionaries, LoadFileGivesEveryMemberAsParsed) {
    put("xx.json", R"({"a.b": "text {n}", "num": 5, "nothing": null, "obj": {"k": [1]}})");
    const Table t = _load_file("xx");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t.at("a.b"), "text {n}");
    EXPECT_EQ(t.at("num"), 5);
    EXPECT_TRUE(t.at("nothing").is_null());
    EXPECT_EQ(t.at("obj")["k"][0], 1);
}

TEST_F(Dictionaries, LoadFileFailures) {
    // Turns the exception into its text so that whole messages can be compared. An exception of
    // another type is not caught here and fails the test.
    auto message = [](const std::string& code) {
        try {
            _load_file(code);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("xx"), "Не удалось прочитать перевод xx: No such file or directory");
    // A directory can be there under the dictionary's name, so this failure must be reported as a
    // directory and not as a missing file.
    fs::create_directories(dir / "dir.json");
    EXPECT_EQ(message("dir"), "Не удалось прочитать перевод dir: Is a directory");
    put("list.json", "[1, 2]");
    EXPECT_EQ(message("list"), "Ожидался JSON-объект в " + (dir / "list.json").string());
    put("broken.json", "{\"a\": ");
    EXPECT_EQ(message("broken"),
              "Не удалось разобрать перевод broken: " + (dir / "broken.json").string());
    // A byte order mark is valid UTF-8, so the bytes pass the encoding check and it is the parsing
    // that refuses them.
    put("bom.json", "\xEF\xBB\xBF{}");
    EXPECT_EQ(message("bom"), "Не удалось разобрать перевод bom: " + (dir / "bom.json").string());
    // The encoding is checked before the JSON, and positions count bytes from zero: after the
    // brace and the quote, 0xff is at position 2.
    put("latin.json", "{\"\xff\": 1}");
    EXPECT_EQ(message("latin"),
              "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    // This text is broken JSON as well, but the encoding error is the one reported. Seven bytes
    // come before 0xd0, so its position is 7.
    put("cut.json", "{\"a\": \"\xd0");
    EXPECT_EQ(message("cut"),
              "'utf-8' codec can't decode byte 0xd0 in position 7: unexpected end of data");
    // 0xe2 opens a three-byte character and only two bytes are there, so the message names the
    // range 0-1 instead of a single byte.
    put("cut3.json", "\xe2\x82");
    EXPECT_EQ(message("cut3"),
              "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data");
    put("cont.json", "\xe2\x82x");
    EXPECT_EQ(message("cont"),
              "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte");
    // After 0xed UTF-8 does not allow 0xa0, since that would encode a surrogate; the fault is
    // therefore put on the first byte alone.
    put("surrogate.json", "\xed\xa0\x80");
    EXPECT_EQ(message("surrogate"),
              "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte");
}

// Equal addresses are the proof of sharing here: the cache, a translator's own table and its
// English fallback must all be one object while the file's bytes stay the same.
TEST_F(Dictionaries, TranslatorsShareOneParsingUntilTheBytesChange) {
    put("en.json", R"({"a": "one"})");
    // Holding this pointer keeps the old table alive, so its address cannot be reused and the
    // later comparison of addresses means something.
    const auto first = _shared_table("en");
    EXPECT_EQ(_shared_table("en").get(), first.get());
    I18n before("en");
    EXPECT_EQ(&before._load("en"), first.get());
    EXPECT_EQ(&before._fallback_table(), first.get());
    // The same size, within the same tick of the clock: only the bytes tell them apart.
    put("en.json", R"({"a": "two"})");
    // The cache has to compare contents: "one" and "two" have equal length, so neither the size
    // nor a coarse timestamp would show the change.
    const auto changed = _shared_table("en");
    EXPECT_NE(changed.get(), first.get());
    EXPECT_EQ(changed->at("a"), "two");
    EXPECT_EQ(I18n("en").t("a"), "two");
    // A translator keeps the dictionary it read.
    EXPECT_EQ(before.t("a"), "one");
}

TEST_F(Dictionaries, ASharedParsingThatFailsIsNotKept) {
    // Caught half-written at every reading of the first question, which fails; the same bytes
    // at the next question's first reading are parsed again, and the whole text read after
    // them loads.
    const std::string cut = R"({"a": )";
    {
        // The first question uses up three of the cut texts and fails. The second gets the fourth
        // cut text and then the whole one, which makes five. The enclosing block matters as well:
        // leaving it removes the pipe, so that the next put creates an ordinary file.
        PipeReadings readings(dir / "de.json", {cut, cut, cut, cut, R"({"a": "eins"})"});
        EXPECT_THROW(_shared_table("de"), std::invalid_argument);
        // The count is reliable at this point, because the writer raises it before the closing
        // that lets a reading end.
        EXPECT_EQ(readings.served(), 3);
        // Declared outside the check so that the table can be examined after it; it stays null if
        // the call throws, which the condition below allows for.
        std::shared_ptr<const Table> table;
        EXPECT_NO_THROW(table = _shared_table("de"));
        EXPECT_EQ(readings.served(), 5);
        if (table) {
            EXPECT_EQ(table->at("a"), "eins");
        }
    }
    // Bytes that are no dictionary fail again, other bytes are parsed, a missing file fails.
    put("de.json", R"(["no", "object"])");
    EXPECT_THROW(_shared_table("de"), std::invalid_argument);
    EXPECT_THROW(_shared_table("de"), std::invalid_argument);
    put("de.json", R"({"a": "zwei"})");
    EXPECT_EQ(_shared_table("de")->at("a"), "zwei");
    // A table kept from the earlier reading must not be handed out once its file has gone.
    std::filesystem::remove(dir / "de.json");
    EXPECT_THROW(_shared_table("de"), std::invalid_argument);
}

// Ties read_ahead, _shared_table and I18n together: whichever thread parses first, all of them
// must end with the same object.
TEST_F(Dictionaries, DictionariesReadAheadOnAWorkerAreTheOnesTranslatorsUse) {
    put("en.json", R"({"a": "one"})");
    put("de.json", R"({"a": "eins"})");
    // Many at once: every one of them ends with the one parsing.
    std::vector<std::shared_ptr<const Table>> seen(8);
    std::vector<std::thread> readers;
    // The vector has its full size before the threads start, so the slots do not move and each
    // thread writes only its own. No lock is needed, and the results are read after the joins.
    for (auto& slot : seen)
        readers.emplace_back([&slot] {
            read_ahead("de");
            slot = _shared_table("de");
        });
    for (auto& reader : readers)
        reader.join();
    const I18n tr("de");
    for (const auto& table : seen)
        EXPECT_EQ(table.get(), &tr._load("de"));
    EXPECT_EQ(&tr._fallback_table(), _shared_table("en").get());
    EXPECT_EQ(tr.t("a"), "eins");
    // A language without a dictionary reads English ahead, and a broken one is passed over.
    put("fr.json", "{");
    // Reading ahead is only a preparation, so a broken or absent dictionary must not throw here,
    // unlike in _load_file.
    EXPECT_NO_THROW(read_ahead("fr"));
    EXPECT_NO_THROW(read_ahead("xx"));
}

TEST_F(Dictionaries, ADictionaryThatParsesOnTheSecondReadingLoads) {
    // A cut-off text on the first reading and the whole one on the second, as a dictionary
    // caught while being rewritten would give.
    PipeReadings readings(dir / "xx.json", {R"({"a": )", R"({"a": "b"})"});
    // The table is filled inside the macro and used after it, so it has to be declared first.
    Table table;
    EXPECT_NO_THROW(table = _load_file("xx"));
    // Exactly two readings: the failed parsing is followed by a new one, and a success ends the
    // attempts.
    EXPECT_EQ(readings.served(), 2);
    EXPECT_EQ(table.at("a"), "b");
}

// The candidates are tried in the order orthavel/locales in the bundle, locales in the bundle,
// then the units directory. A candidate without a dictionary is passed over.
TEST(LocalesDir, BundleCandidatesComeFirst) {
    const fs::path bundle = make_temp_dir("bundle");
    ScopedEnv env("ORTHAVEL_BUNDLE_DIR", bundle.string());
    const fs::path fallback = orthavel::brand::units_dir() / "locales";
    EXPECT_EQ(_detect_locales_dir(), fallback);
    // An existing but empty directory must not win, otherwise the next check would find no
    // languages although locales/en.json is there.
    fs::create_directories(bundle / "orthavel" / "locales");
    write_file(bundle / "locales" / "en.json", "{}");
    EXPECT_EQ(_detect_locales_dir(), bundle / "locales");
    // A file that is not JSON does not make the preferred directory count; only ru.json, two steps
    // further on, moves the choice to it.
    write_file(bundle / "orthavel" / "locales" / "notes.txt", "");
    EXPECT_EQ(_detect_locales_dir(), bundle / "locales");
    write_file(bundle / "orthavel" / "locales" / "ru.json", "{}");
    EXPECT_EQ(_detect_locales_dir(), bundle / "orthavel" / "locales");
}

TEST(LocalesDir, SourceTreeUsesTheUnitsLocales) {
    // Paths are compared as text, so the expected one is made canonical, free of symbolic links
    // and dot segments.
    const fs::path expected = fs::canonical(fs::path(ORTHAVEL_UNITS_DIR) / "locales");
    EXPECT_EQ(_detect_locales_dir(), expected);
    EXPECT_EQ(LOCALES_DIR(), expected);
    const auto langs = available();
    EXPECT_NE(std::find(langs.begin(), langs.end(), "en"), langs.end());
    EXPECT_NE(std::find(langs.begin(), langs.end(), "ru"), langs.end());
}

// ---------------------------------------------------------------------------------------
// Translator

TEST_F(Dictionaries, LookupFallsBackToEnglishThenTheKey) {
    // Each key stands for one case of the fallback: absent in Russian, present in both, empty,
    // null, or a number in Russian.
    put("en.json", R"({"only.en": "English", "both": "en both", "empty": "x", "nul": "en nul",
                      "num": "en num"})");
    put("ru.json", R"({"both": "ру оба", "empty": "", "nul": null, "num": 5})");
    I18n i18n("ru");
    EXPECT_EQ(i18n.lang(), "ru");
    EXPECT_EQ(i18n.t("both"), "ру оба");
    EXPECT_EQ(i18n.t("only.en"), "English");
    // An empty translation is a valid text and is returned as it is. Only a missing member or one
    // that is not text, such as null or 5, leads on to English.
    EXPECT_EQ(i18n.t("empty"), "");
    EXPECT_EQ(i18n.t("nul"), "en nul");
    EXPECT_EQ(i18n.t("num"), "en num");
    EXPECT_EQ(i18n.t("nowhere.key"), "nowhere.key");
    // A key found in no dictionary becomes the text and is filled like any other template.
    EXPECT_EQ(i18n.t("nowhere {n}", {{"n", 3}}), "nowhere 3");
}

// The translator must not throw on a bad template as format_template does: when filling fails, the
// raw text is returned whole, without partial replacements.
TEST_F(Dictionaries, FillingAndItsFailures) {
    put("en.json", R"({
        "app": "Welcome to {app}",
        "app.other": "{app} needs {n}",
        "braces": "{{literal}} {n}",
        "braces.only": "{{literal}}",
        "positional": "{} and {0} {n}",
        "lone": "a { b {n}",
        "padded": "{n:>4}|",
        "badformat": "{n:q}"
    })");
    I18n i18n("en");
    const std::string name = orthavel::brand::NAME();
    // The app value is supplied by the translator when the caller gives none; a value passed by
    // the caller replaces it.
    EXPECT_EQ(i18n.t("app"), "Welcome to " + name);
    EXPECT_EQ(i18n.t("app", {{"app", "Другая"}}), "Welcome to Другая");
    // With n missing the filling fails as a whole, so even "{app}", which has a value, stays
    // unfilled.
    EXPECT_EQ(i18n.t("app.other"), "{app} needs {n}");
    EXPECT_EQ(i18n.t("app.other", {{"n", 2}}), name + " needs 2");
    // Without values this text is not treated as a template, so the doubled braces stay. A single
    // value, even an unused one as in the next line, makes it a template and they collapse.
    EXPECT_EQ(i18n.t("braces.only"), "{{literal}}");
    EXPECT_EQ(i18n.t("braces.only", {{"x", 1}}), "{literal}");
    EXPECT_EQ(i18n.t("braces", {{"n", 1}}), "{literal} 1");
    EXPECT_EQ(i18n.t("positional", {{"n", 1}}), "{} and {0} {n}");
    EXPECT_EQ(i18n.t("lone", {{"n", 1}}), "a { b {n}");
    EXPECT_EQ(i18n.t("padded", {{"n", 7}}), "   7|");
    EXPECT_EQ(i18n.t("badformat", {{"n", 7}}), "{n:q}");
    EXPECT_EQ(i18n.t("padded", {{"n", "abc"}}), " abc|");
}

// A wanted language without a dictionary gives way to English, and without English to the first
// code available. No code and an empty code both mean the system's language.
TEST_F(Dictionaries, LanguageChoice) {
    put("en.json", "{}");
    put("ru.json", "{}");
    put("uk.json", "{}");
    {
        ScopedEnv lang("LANG", "uk_UA.UTF-8");
        EXPECT_EQ(I18n().lang(), "uk");
        EXPECT_EQ(I18n("").lang(), "uk");
    }
    EXPECT_EQ(I18n("de").lang(), "en");
    I18n i18n("ru");
    i18n.set_lang("xx");
    EXPECT_EQ(i18n.lang(), "en");
    i18n.set_lang("uk");
    EXPECT_EQ(i18n.lang(), "uk");
    fs::remove(dir / "en.json");
    // With en.json gone, ru and uk are left, and "ru" sorts first. The result also shows that a
    // failed choice does not keep the current language, which was uk.
    i18n.set_lang("de");
    EXPECT_EQ(i18n.lang(), "ru");
}

// The language an I18n would speak is known without reading a dictionary: the same choice as
// set_lang's, even with a broken English dictionary that stops the construction.
TEST_F(Dictionaries, UsableLanguageIsTheOneAnI18nSpeaks) {
    put("en.json", "{}");
    put("ru.json", "{}");
    // The choice looks at which files exist and not at what is in them, so uk remains usable with
    // a dictionary that cannot be parsed.
    put("uk.json", "not json");
    for (const char* code : {"ru", "uk", "en", "de", "RU"})
        EXPECT_EQ(usable_lang(code), I18n(code).lang()) << "'" << code << "'";
    fs::remove(dir / "en.json");
    EXPECT_EQ(usable_lang("de"), "ru");
    fs::remove(dir / "ru.json");
    fs::remove(dir / "uk.json");
    // With no dictionary left the answer is still "en", so callers get a code in every case.
    EXPECT_EQ(usable_lang("de"), "en");
    put("en.json", "not json");
    EXPECT_THROW(I18n("ru"), std::invalid_argument);
    EXPECT_EQ(usable_lang("ru"), "en");
}

// An empty directory is not an error: English is reported, lookups return the key, and the key is
// still filled as a template. Preloading has nothing to read and must not throw.
TEST_F(Dictionaries, NoDictionariesAtAll) {
    ScopedEnv lang("LANG", "ru_RU.UTF-8");
    I18n i18n;
    EXPECT_EQ(i18n.lang(), "en");
    EXPECT_TRUE(i18n._fallback_table().empty());
    EXPECT_EQ(i18n.t("menu.file"), "menu.file");
    EXPECT_EQ(i18n.t("{n} files", {{"n", 2}}), "2 files");
    i18n.preload();
    EXPECT_EQ(I18n("ru").lang(), "en");
}

TEST_F(Dictionaries, RightToLeftCodes) {
    // Each code gets a dictionary, since without one I18n would switch to English and a false
    // answer would say nothing about the code itself. Exactly ar, he and fa count as right to
    // left, with their case and without a region.
    for (const char* code : {"ar", "he", "fa", "en", "ru", "AR", "he-il", "ur"})
        put(std::string(code) + ".json", "{}");
    for (const char* code : {"ar", "he", "fa"})
        EXPECT_TRUE(I18n(code).is_rtl()) << code;
    for (const char* code : {"en", "ru", "AR", "he-il", "ur"})
        EXPECT_FALSE(I18n(code).is_rtl()) << code;
}

// The two failures differ on purpose of use: a broken chosen language leaves the translator
// working through English, while a broken English dictionary throws from the constructor.
TEST_F(Dictionaries, BrokenDictionaries) {
    put("en.json", R"({"k": "english"})");
    put("ru.json", R"({"k": )");
    I18n i18n("ru");
    EXPECT_EQ(i18n.lang(), "ru");
    EXPECT_EQ(i18n.t("k"), "english");
    i18n.preload();
    // The broken language is read again on the next lookup, and found once repaired.
    put("ru.json", R"({"k": "русский"})");
    EXPECT_EQ(i18n.t("k"), "русский");

    put("en.json", "not json");
    try {
        I18n broken("ru");
        FAIL() << "a broken fallback dictionary must stop construction";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось разобрать перевод en: " + (dir / "en.json").string());
    }
}

TEST_F(Dictionaries, LoadedTablesStayWhileKeysAndPlaceholdersReadTheFile) {
    put("en.json", R"({"a": "one"})");
    put("ru.json", R"({"a": "один"})");
    I18n i18n("ru");
    i18n.preload();
    put("ru.json", R"({"a": "изменён", "b": "{x} {{y}} {0} {z:>3} {имя} {w}{w}", "n": 1})");
    // The table was loaded by preload, so the rewritten file does not change this translator's
    // texts, whereas keys_of and placeholders below already see the new contents.
    EXPECT_EQ(i18n.t("a"), "один");
    EXPECT_EQ(i18n.keys_of("ru"), (std::set<std::string>{"a", "b", "n"}));
    const auto ph = i18n.placeholders("ru");
    EXPECT_EQ(ph.at("a"), std::set<std::string>{});
    // A name counts when it stands alone between braces, so y in doubled braces is included and
    // "{z:>3}", with its format spec, is not. The repeated w appears once, and n, being a number,
    // has an empty set.
    EXPECT_EQ(ph.at("b"), (std::set<std::string>{"x", "y", "0", "имя", "w"}));
    EXPECT_EQ(ph.at("n"), std::set<std::string>{});
    EXPECT_THROW(i18n.keys_of("xx"), std::invalid_argument);
    EXPECT_THROW(i18n.placeholders("xx"), std::invalid_argument);
}

// lang_name asks the translator for "lang." plus the code exactly as written. If that finds
// nothing it looks among the native names regardless of case, and finally returns the code itself.
TEST_F(Dictionaries, TranslatorCallableAndLanguageNames) {
    put("en.json", R"({"lang.de": "German", "lang.EN-US": "Amer."})");
    I18n i18n("en");
    const Translator tr = i18n.translator();
    EXPECT_EQ(tr("lang.de", {}), "German");
    EXPECT_EQ(lang_name(tr, "de"), "German");
    EXPECT_EQ(lang_name(tr, "EN-US"), "Amer.");
    // The dictionary has "lang.EN-US" only, so the lower-case code misses it and takes the native
    // name.
    EXPECT_EQ(lang_name(tr, "en-us"), "English (US)");
    EXPECT_EQ(lang_name(tr, "Ru"), "Русский");
    EXPECT_EQ(lang_name(tr, "xx"), "xx");
    // This translator knows nothing and returns the key unchanged, which lang_name has to
    // recognise as a miss.
    const Translator bare = [](const std::string& key, const Values&) { return key; };
    EXPECT_EQ(lang_name(bare, "de"), "Deutsch");
    EXPECT_EQ(lang_name(bare, "EN-US"), "English (US)");
    EXPECT_EQ(NATIVE_LANG_NAMES().size(), 36u);
}

TEST(LanguageNames, EveryRegistryLanguageIsNamedInItsOwnLanguage) {
    // The registry's codes that are not the language's own code.
    const std::map<std::string, std::string> own_code = {
        {"cn", "zh"},    {"kz", "kk"},    {"vn", "vi"},   {"tl-ph", "tl"},
        {"el-gr", "el"}, {"en-us", "en"}, {"en-in", "en"}};
    // Letters only, case folded: the two names may differ in case and in their apostrophes.
    const auto letters = [](const std::string& text) {
        icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text).foldCase();
        icu::UnicodeString out;
        // Steps by code point and not by UTF-16 unit, so a letter stored as a surrogate pair is
        // read whole.
        for (int32_t i = 0; i < folded.length(); i = folded.moveIndex32(i, 1)) {
            const UChar32 c = folded.char32At(i);
            // Some apostrophe-like characters are classed as modifier letters and pass u_isalpha,
            // so they need the second condition to be left out.
            if (u_isalpha(c) && u_charType(c) != U_MODIFIER_LETTER)
                out.append(c);
        }
        return out;
    };
    const auto known = orthavel::models::known_langs();
    ASSERT_EQ(known.size(), 33u);
    for (const std::string& code : known) {
        const auto mapped = own_code.find(code);
        const icu::Locale locale(mapped == own_code.end() ? code.c_str() : mapped->second.c_str());
        icu::UnicodeString autonym;
        // Asking a locale for its language's name in that same locale gives the name its own
        // speakers use.
        locale.getDisplayLanguage(locale, autonym);
        std::string expected;
        autonym.toUTF8String(expected);
        ASSERT_TRUE(NATIVE_LANG_NAMES().count(code)) << code;
        const std::string ours = NATIVE_LANG_NAMES().at(code);
        const icu::UnicodeString a = letters(ours), b = letters(expected);
        // Up to four leading letters are compared, which leaves room for different endings or
        // additions such as a region. An empty reference name gives n = 0 and fails, because each
        // text starts with an empty one.
        const int32_t n = std::min<int32_t>(4, b.length());
        EXPECT_TRUE(n > 0 && a.startsWith(b.tempSubString(0, n)))
            << code << ": " << ours << ", its own name is " << expected;
    }
    EXPECT_EQ(NATIVE_LANG_NAMES().at("br"), "Brezhoneg");
}

// ---------------------------------------------------------------------------------------
// System language

TEST(SystemLanguage, PosixLocale) {
    struct Case {
        std::optional<std::string> lc_all, lc_messages, lang, expected;
    };
    // LC_ALL goes before LC_MESSAGES and that before LANG; an empty value, C or POSIX passes the
    // question on. The code is trimmed, cut before its region and put in lower case, so " EN_us "
    // gives "en". If no variable names a language, there is no result.
    const Case cases[] = {
        {{}, {}, "ru_RU.UTF-8", "ru"},
        {{}, {}, "pt_BR.UTF-8", "pt"},
        {{}, {}, "sr_RS@latin", "sr"},
        {"C", {}, "de_AT.UTF-8", "de"},
        {{}, "uk_UA.UTF-8", "ru_RU.UTF-8", "uk"},
        {"fr_FR", "uk_UA", "ru_RU", "fr"},
        {"", "", " EN_us ", "en"},
        {"POSIX", "C.UTF-8", "C", std::nullopt},
        {{}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The variables are set anew in each round, so no case sees the values of the one before.
        ScopedEnv a("LC_ALL", c.lc_all), b("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
        EXPECT_EQ(posix_lang(), c.expected) << c.lang.value_or("-");
    }
    EXPECT_EQ(windows_lang(), std::nullopt);
}

TEST(SystemLanguage, Matching) {
    using L = std::vector<std::string>;
    // A language without a region accepts a dictionary with one when the two are joined by a
    // hyphen; "zh_CN" with an underscore, tested below, does not match.
    EXPECT_EQ(_matching("zh", L{"en", "zh-tw"}), "zh-tw");
    EXPECT_EQ(_matching("EN", L{"en"}), "en");
    EXPECT_EQ(_matching("pt", L{"pt-br", "pt-pt"}), "pt-br");
    EXPECT_EQ(_matching("de_AT", L{"de", "en"}), "de");
    EXPECT_EQ(_matching("zh", L{"zh_CN"}), std::nullopt);
    // An exact match in case beats an earlier entry that differs only in case.
    EXPECT_EQ(_matching("Ru", L{"ru", "Ru"}), "Ru");
    EXPECT_EQ(_matching(std::nullopt, L{"en"}), std::nullopt);
    EXPECT_EQ(_matching("", L{"en"}), std::nullopt);
    EXPECT_EQ(_matching("ja", L{"en", "ru"}), std::nullopt);
}

// Joins the two steps tested above, reading the locale and matching it with the dictionaries
// present, and adds what happens when they find nothing: English, else the first code, else "en".
TEST_F(Dictionaries, DetectSystemLanguage) {
    struct Case {
        std::vector<std::string> dicts;
        std::optional<std::string> lc_all, lc_messages, lang;
        std::string expected;
    };
    const Case cases[] = {
        {{"en", "pt"}, {}, {}, "pt_BR.UTF-8", "pt"},
        {{"de", "en"}, {}, {}, "de_AT.UTF-8", "de"},
        {{"ru", "uk"}, {}, "uk_UA.UTF-8", "ru_RU.UTF-8", "uk"},
        {{"ru"}, "C", {}, "ru_RU.UTF-8", "ru"},
        {{"en", "ru"}, {}, {}, "ja_JP.UTF-8", "en"},
        {{"ru", "uk"}, {}, {}, "POSIX", "ru"},
        {{}, {}, {}, "ru_RU.UTF-8", "en"},
    };
    for (const auto& c : cases) {
        // The directory is emptied for each case, otherwise dictionaries of earlier cases would
        // still be available and change the result.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& d : c.dicts)
            put(d + ".json", "{}");
        ScopedEnv a("LC_ALL", c.lc_all), b("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
        EXPECT_EQ(detect_system_lang(), c.expected) << c.lang.value_or("-");
    }
}

// ---------------------------------------------------------------------------------------
// The shipped dictionaries

namespace {
// Every interface language the program ships.
const std::vector<std::string> SHIPPED = {"be", "de", "en", "es", "fr", "it", "ru", "uk", "zh"};
} // namespace

// English is the reference: a key or placeholder added there has to be added to each shipped
// language in the same change, or these comparisons fail.
TEST(ShippedDictionaries, EveryDictionaryAgreesWithEnglish) {
    // Both lists are compared in order, so SHIPPED has to stay sorted.
    EXPECT_EQ(available(), SHIPPED);
    I18n i18n("en");
    const auto en = i18n.keys_of("en");
    const auto en_placeholders = i18n.placeholders("en");
    for (const auto& lang : SHIPPED) {
        EXPECT_EQ(i18n.keys_of(lang), en) << lang;
        EXPECT_EQ(i18n.placeholders(lang), en_placeholders) << lang;
    }
    for (const auto& lang : SHIPPED)
        for (const auto& [key, value] : _load_file(lang)) {
            EXPECT_TRUE(value.is_string()) << lang << " " << key;
            // The name is filled in through {app}, so writing it out in a translation would leave
            // it behind if the brand changed.
            EXPECT_EQ(value.get<std::string>().find(orthavel::brand::NAME()), std::string::npos)
                << lang << " " << key << ": the product name comes from {app}";
        }
    for (const char* key : {"single.title", "single.text", "confirm.exit_title",
                            "confirm.exit_text", "error.title", "status.system_silent"})
        EXPECT_TRUE(en.count(key)) << key;
}

TEST(ShippedDictionaries, EveryTemplateFillsAndNamesLanguagesInTheirOwnScript) {
    I18n i18n("en");
    for (const auto& lang : available()) {
        for (const auto& [key, names] : i18n.placeholders(lang)) {
            const std::string text = _load_file(lang).at(key).get<std::string>();
            Values values{{"unused", "x"}};
            // Each placeholder gets a plain text; a count field given a text takes its "other"
            // form and does not fail.
            for (const auto& name : names)
                values.emplace(name, "X");
            EXPECT_NO_THROW(format_template(text, values)) << lang << " " << key;
        }
        for (const auto& code : available()) {
            I18n in(lang);
            // Every dictionary has to give the same native name for a language, whatever language
            // the interface is in.
            EXPECT_EQ(in.t("lang." + code), NATIVE_LANG_NAMES().at(code)) << lang << " " << code;
        }
    }
}

// A missing form would not show as an error when filled, since "other" steps in, so the texts are
// searched for the selectors themselves.
TEST(ShippedDictionaries, EveryCountFieldHasEachFormItsLanguageNeeds) {
    const std::regex count_field(R"(\{(\w+)\s*,\s*plural\s*,)");
    // A category name counts only with an opening brace after it, which keeps ordinary words in
    // the text from being taken for selectors.
    const std::regex selector(R"((zero|one|two|few|many|other)\s*\{)");
    int fields = 0;
    for (const auto& lang : SHIPPED)
        for (const auto& [key, value] : _load_file(lang)) {
            const std::string text = value.get<std::string>();
            if (!std::regex_search(text, count_field))
                continue;
            ++fields;
            // One set is gathered per entry and then compared with what plural_categories says its
            // language needs.
            std::set<std::string> forms;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), selector);
                 it != std::sregex_iterator(); ++it)
                forms.insert((*it)[1]);
            for (const auto& needed : plural_categories(lang))
                EXPECT_TRUE(forms.count(needed)) << lang << " " << key << ": no " << needed;
        }
    // Guards the search itself: if the patterns stopped matching the way count fields are written,
    // no entry would be checked and the loop would pass without testing anything.
    EXPECT_GT(fields, 9);
}

TEST(ShippedDictionaries, CountsReadAsTheLanguageSaysThem) {
    struct Case {
        const char* lang;
        const char* key;
        Values values;
        const char* expected;
    };
    // In about.fact.languages only the noun is returned, and it must agree with a number shown
    // apart from it: in Russian 33 ends in 3 and takes "языка", 35 takes "языков". The Russian
    // chars.count avoids agreement by putting the number after the noun.
    const std::vector<Case> cases = {
        {"en", "chars.count", {{"chars", 1}, {"words", 1}}, "1 character · 1 word"},
        {"en", "chars.count", {{"chars", 0}, {"words", 0}}, "0 characters · 0 words"},
        {"en", "chars.count", {{"chars", 12}, {"words", 2}}, "12 characters · 2 words"},
        {"de", "chars.count", {{"chars", 1}, {"words", 1}}, "1 Zeichen · 1 Wort"},
        {"fr", "chars.count", {{"chars", 1}, {"words", 0}}, "1 caractère · 0 mot"},
        {"es", "chars.count", {{"chars", 1}, {"words", 3}}, "1 carácter · 3 palabras"},
        {"it", "chars.count", {{"chars", 2}, {"words", 1}}, "2 caratteri · 1 parola"},
        {"ru", "chars.count", {{"chars", 21}, {"words", 1}}, "Символов: 21 · слов: 1"},
        {"en", "history.confirm_clear", {{"count", 1}}, "Delete the only entry of the history?"},
        {"en", "history.confirm_clear", {{"count", 7}}, "Delete all 7 entries of the history?"},
        {"de", "history.confirm_clear", {{"count", 2}}, "Alle 2 Einträge des Verlaufs löschen?"},
        {"ru", "about.fact.languages", {{"count", 33}}, "языка"},
        {"ru", "about.fact.languages", {{"count", 35}}, "языков"},
        {"uk", "about.fact.languages", {{"count", 33}}, "мови"},
        {"be", "about.fact.languages", {{"count", 35}}, "моў"},
        {"en", "about.fact.languages", {{"count", 33}}, "languages"},
        {"zh", "about.fact.languages", {{"count", 33}}, "种语言"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(I18n(c.lang).t(c.key, c.values), c.expected) << c.lang << " " << c.key;
}

TEST(ShippedDictionaries, EachDictionaryNamesItsOwnLanguage) {
    // Looked up in the file itself: the translator would hide a missing key behind English.
    for (const auto& lang : SHIPPED) {
        // Reading through _load_file makes a missing key visible at the assertion that follows,
        // before the iterator is used.
        const auto table = _load_file(lang);
        const auto own = table.find("lang." + lang);
        ASSERT_NE(own, table.end()) << lang;
        EXPECT_EQ(own->second, NATIVE_LANG_NAMES().at(lang)) << lang;
        for (const auto& other : SHIPPED)
            EXPECT_EQ(table.at("lang." + other), _load_file("en").at("lang." + other))
                << lang << " " << other;
    }
}

TEST(ShippedDictionaries, SystemLocalesFindTheirDictionary) {
    struct Case {
        const char* lang;
        const char* expected;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", "de"}, {"de_AT.UTF-8", "de"}, {"fr_CA.UTF-8", "fr"}, {"it_IT.UTF-8", "it"},
        {"es_MX.UTF-8", "es"}, {"uk_UA.UTF-8", "uk"}, {"be_BY.UTF-8", "be"}, {"zh_CN.UTF-8", "zh"},
        {"ru_RU.UTF-8", "ru"}, {"en_US.UTF-8", "en"}, {"ja_JP.UTF-8", "en"}, {"C", "en"},
    };
    for (const auto& c : cases) {
        // LC_ALL and LC_MESSAGES are cleared because a value set on the machine running the tests
        // would win over LANG.
        ScopedEnv a("LC_ALL", std::nullopt), b("LC_MESSAGES", std::nullopt), l("LANG", c.lang);
        EXPECT_EQ(detect_system_lang(), c.expected) << c.lang;
        // A translator built without a code must arrive at the same language as the detection.
        EXPECT_EQ(I18n().lang(), c.expected) << c.lang;
    }
}

TEST(ShippedDictionaries, RussianInterface) {
    I18n i18n("ru");
    EXPECT_EQ(i18n.lang(), "ru");
    EXPECT_EQ(i18n.t("error.title"), "Ошибка");
    // No values are passed, yet {app} is filled, because the translator supplies the product name
    // itself.
    EXPECT_EQ(i18n.t("single.title"), orthavel::brand::NAME() + " уже запущен");
}

// The status a file job shows from its first second and a take shows once asked to stop is one
// text: it says that recognition runs, which is true for both, never that it is finishing.
TEST(ShippedDictionaries, TheRecognitionStatusIsTrueForAJobStartingAndATakeEnding) {
    // Mostly stems and not whole words, so that inflected forms are found as well; the texts are
    // compared in lower case.
    const struct {
        const char* lang;
        const char* finishing;
    } words[] = {
        {"en", "finish"},       {"ru", "заверш"}, {"be", "завярш"},
        {"uk", "заверш"},       {"de", "abschl"}, {"fr", "fin "},
        {"it", "completament"}, {"es", "termin"}, {"zh", "完成"},
    };
    for (const auto& w : words) {
        const I18n tr(w.lang);
        const QString text = QString::fromStdString(tr.t("status.processing")).toLower();
        EXPECT_FALSE(text.contains(QString::fromUtf8(w.finishing)))
            << w.lang << ": " << text.toStdString();
        // A missing key would come back as the key and pass the check above, so the presence of a
        // real text is checked separately.
        EXPECT_NE(tr.t("status.processing"), "status.processing") << w.lang;
    }
}

TEST(ShippedDictionaries, UnitsAndDeviceTextsInEnglishAndRussian) {
    // One pair of translators serves all the cases; t is callable on const objects.
    const I18n en("en"), ru("ru");
    struct Case {
        std::string key;
        orthavel::i18n::Values values;
        std::string en, ru;
    };
    // The number for unit.mb is a text with leading spaces, and those spaces must survive the
    // filling: "   42" becomes "   42 MB".
    for (const Case& c : std::vector<Case>{
             {"device.channels", {{"n", 2}}, "2 ch.", "2 кан."},
             {"device.default", {}, "default", "по умолчанию"},
             {"unit.mb", {{"n", "   42"}}, "   42 MB", "   42 МБ"},
             {"models.progress",
              {{"done", 5}, {"total", 10}, {"speed", "2.5"}},
              "(5 / 10 MB, 2.5 MB/s)",
              "(5 / 10 МБ, 2.5 МБ/с)"},
             {"error.unknown", {}, "unknown error", "неизвестная ошибка"},
             {"system.no_loopback",
              {},
              "System sound recording is unavailable: no PortAudio with WASAPI loopback support.",
              "Запись системного звука недоступна: нет PortAudio с поддержкой WASAPI loopback."}}) {
        EXPECT_EQ(en.t(c.key, c.values), c.en) << c.key;
        EXPECT_EQ(ru.t(c.key, c.values), c.ru) << c.key;
    }
}
