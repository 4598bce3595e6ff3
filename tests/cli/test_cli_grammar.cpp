/*
 * Feeds word lists to the command-line parser and checks what comes back, without running any
 * command. The parse helper turns each list into an Outcome that holds a status, the printed text
 * and the parsed values. Status -1 means that parsing went through, 0 that help or the version was
 * printed, and 2 that the words were refused. The table covers accepted and refused lists, and the
 * other tests look at the wording and the line wrapping of the help.
 */
#include "orthavel/cli/cli.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/models.h"

#include "support/parse_outcome.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <sstream>

using namespace orthavel;
using namespace orthavel::cli;

namespace {

using Outcome = orthavel::testkit::ParseOutcome;

// Each call builds a new parser, so values from one list cannot show up in the next.
Outcome parse(const std::vector<std::string>& words) {
    return orthavel::testkit::parse_outcome(build_parser(), words);
}

// Help text with its wrapping undone: line breaks and runs of spaces become one space.
std::string unwrapped(const std::string& help) {
    std::string out;
    for (char c : help) {
        if (c == '\n')
            c = ' ';
        // A space is dropped when the output already ends in one: "a", line break, three spaces,
        // "b" becomes "a b". Tabs are left alone.
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    }
    return out;
}

} // namespace

// Argument lists with their parsed values, or the status-2 level that refuses them.
TEST(CliGrammar, ArgumentTable) {
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, Value> expect; // empty: a usage error
        std::string error_prog;              // the level whose usage line is printed
    };
    using L = std::vector<std::string>;
    // Rows name only the values they care about; other keys are not compared. "--no-p" is enough
    // for --no-punct because --no-history parts from it at that letter, "-2" is read as an id and
    // not as an option, and "m/" loses its slash. In the refused rows the level matters: "--limit"
    // after "show 1" is left over for the top level to reject.
    const std::vector<Case> cases = {
        {{"list"}, {{"command", std::string("list")}}, ""},
        {{"devices", "--out"}, {{"outputs", true}}, ""},
        {{"history"},
         {{"history_cmd", Value()}, {"limit", 20LL}, {"search", Value()}, {"db", Value()}},
         ""},
        {{"history", "--db", "x.db", "clear", "--yes"},
         {{"db", std::string("x.db")}, {"yes", true}, {"history_cmd", std::string("clear")}},
         ""},
        {{"history", "--limit", "5", "delete", "-2", "--db", "y.db"},
         {{"limit", 5LL}, {"id", -2LL}, {"db", std::string("y.db")}},
         ""},
        {{"config", "lang=uk", "device="},
         {{"assignments", L{"lang=uk", "device="}}, {"reset", false}, {"ask_language", false}},
         ""},
        {{"download", "--lang", "uk", "--size", "large"},
         {{"lang", std::string("uk")}, {"size", std::string("large")}, {"model_dir", Value()}},
         ""},
        {{"file", "a b.mp3", "--words", "--no-p", "-o", "out/x.txt"},
         {{"audio", std::string("a b.mp3")},
          {"words", true},
          {"no_punct", true},
          {"no_history", false},
          {"output", std::string("out/x.txt")},
          {"lang", Value()},
          {"size", Value()}},
         ""},
        {{"mic", "--device", "3", "--model-dir", "m/"},
         {{"device", std::string("3")}, {"model_dir", std::string("m")}},
         ""},
        {{"system"}, {{"device", Value()}, {"output_dir", Value()}}, ""},
        {{"file"}, {}, "orthavel file"},
        {{"file", "a.wav", "--size", "auto"}, {}, "orthavel file"},
        {{"mic", "--no"}, {}, "orthavel mic"},
        {{"system", "--out", "x"}, {}, "orthavel system"},
        {{"history", "--kind", "system"}, {}, "orthavel history"},
        {{"history", "show"}, {}, "orthavel history show"},
        {{"history", "show", "one"}, {}, "orthavel history show"},
        {{"history", "show", "1", "--limit", "2"}, {}, "orthavel"},
        {{"config", "a=1", "--reset", "b=2"}, {}, "orthavel"},
        {{"list", "--version"}, {}, "orthavel"},
        {{"--selftest"}, {}, "orthavel"},
        {{"gui"}, {}, "orthavel"},
    };
    for (const auto& c : cases) {
        Outcome o = parse(c.words);
        std::string label;
        for (const auto& w : c.words)
            label += w + " ";
        if (c.expect.empty()) {
            EXPECT_EQ(o.status, 2) << label;
            // The prefix alone is not enough: "orthavel " also begins the usage line of "orthavel
            // history". The second check settles the level, since "orthavel: ошибка: " has the
            // colon right after the name.
            EXPECT_EQ(o.err.rfind("использование: " + c.error_prog + " ", 0), 0u) << label << o.err;
            EXPECT_NE(o.err.find(c.error_prog + ": ошибка: "), std::string::npos) << label << o.err;
            continue;
        }
        ASSERT_EQ(o.status, -1) << label << o.err;
        for (const auto& [k, v] : c.expect) {
            // A key has to be present even when its value is the empty Value(), and at() would
            // throw on a missing one, so the count is asserted first.
            ASSERT_TRUE(o.result.count(k)) << label << k;
            EXPECT_EQ(o.result.at(k), v) << label << k;
        }
    }
}

TEST(CliGrammar, VersionAndHelpTexts) {
    // The version ends parsing on the spot: "file" after it lacks its audio argument, yet there is
    // no usage error.
    Outcome o = parse({"--version", "file"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, brand::NAME() + " " + brand::VERSION() + "\n");

    o = parse({"file", "-h"});
    EXPECT_EQ(o.status, 0);
    // The help is wrapped to a line width, so a long phrase can be searched for only after the
    // breaks are undone.
    const std::string help = unwrapped(o.out);
    EXPECT_NE(help.find(SIZE_HELP), std::string::npos) << o.out;
    // The model-directory help names the places models are read from, as they are now.
    std::string dirs;
    for (const auto& d : models::model_dirs())
        dirs += (dirs.empty() ? "" : ", ") + d.string();
    EXPECT_NE(help.find("каталог моделей (по умолчанию из настроек, иначе все места, где они "
                        "лежат: " +
                        dirs + ")"),
              std::string::npos)
        << o.out;

    o = parse({"-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("\nРаспознавание речи в текст (VOSK, офлайн, много языков)\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("{list,devices,gui-qt,history,config,download,file,mic,system}"),
              std::string::npos);
}

TEST(CliGrammar, UsageLinesNeverBreakInsideAnOption) {
    for (const std::string cmd : {"file", "mic", "system", "history", "config"}) {
        const Outcome o = parse({cmd, "-h"});
        ASSERT_EQ(o.status, 0);
        // The usage block ends at the first empty line; what follows is descriptive help with
        // rules of its own.
        const std::string usage = o.out.substr(0, o.out.find("\n\n"));
        std::istringstream lines(usage);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            // An option split across lines, such as "[-o" on one and "OUTPUT]" on the next, would
            // leave one opening and no closing bracket on the first.
            EXPECT_EQ(std::count(line.begin(), line.end(), '['),
                      std::count(line.begin(), line.end(), ']'))
                << cmd << ": " << line;
            // Counted in QString units because std::string counts bytes: "использование" is 13
            // letters but 26 bytes in UTF-8, and Russian lines would seem too long.
            EXPECT_LE(QString::fromStdString(line).size(), 78) << line;
        }
        // Guards the test itself: a usage that fits on one line would pass the checks above
        // without any wrapping.
        EXPECT_GT(count, 1) << cmd << " usage is long enough to wrap";
    }
}
