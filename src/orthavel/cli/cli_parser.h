// A small command-line parser with nested commands, in the manner the command line needs:
// unique prefixes of long options, negative numbers as values, a lower level's results laid
// over the upper level's, help on every level and usage errors with status 2.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orthavel::cli {

// none, flag, integer, text or path, list of texts
using Value = std::variant<std::monostate, bool, long long, std::string, std::vector<std::string>>;
using ParseResult = std::map<std::string, Value>;

enum class Kind { Text, Integer, Path, Choice, Flag, List };

// Ends the parse: help or version printed (status 0) or a usage error (status 2).
struct ParserExit {
    int status;
};

struct Argument {
    std::vector<std::string> flags; // empty for a positional
    std::string dest;
    Kind kind = Kind::Text;
    std::vector<std::string> choices;
    std::string help;
    std::string metavar;
    Value default_value;           // used when not given
    bool suppress_default = false; // absent from the result unless given
    bool required = false;         // positionals with one value

    bool positional() const { return flags.empty(); }
};

class Parser {
public:
    Parser(std::string prog, std::string description = {});

    Argument& add_option(std::vector<std::string> flags, Kind kind, std::string help = {});
    Argument& add_positional(std::string dest, Kind kind, std::string help = {});
    void add_version(std::string text, std::string help);

    // The command group: one word from the parsers added below; all later words are theirs.
    void add_commands(std::string dest);
    Parser& add_command(const std::string& name, std::string help);

    const std::string& prog() const { return _prog; }

    ParseResult parse(const std::vector<std::string>& words, std::ostream& out,
                      std::ostream& err) const;

    std::string format_usage() const;
    std::string format_help() const;

private:
    struct Parsed {
        ParseResult values;
        std::vector<std::string> extras;
    };
    Parsed parse_known(const std::vector<std::string>& words, std::ostream& out,
                       std::ostream& err) const;
    [[noreturn]] void fail(const std::string& message, std::ostream& err) const;
    const Argument* find_option(const std::string& word, std::string* attached,
                                std::ostream& err) const;
    bool looks_like_option(const std::string& word, std::ostream& err) const;
    Value convert(const Argument& arg, const std::string& word, std::ostream& err) const;
    std::string option_usage(const Argument& a) const;
    std::string value_placeholder(const Argument& a) const;

    std::string _prog;
    std::string _description;
    std::vector<Argument> _args;
    std::string _version;
    std::string _version_help;
    std::string _commands_dest;
    std::vector<std::pair<std::string, std::unique_ptr<Parser>>> _commands;
    std::vector<std::string> _command_help;
};

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A path word in the normalised text form: repeated and trailing slashes and "." parts
// removed, ".." kept.
std::string normalise_path(const std::string& word);

} // namespace orthavel::cli
