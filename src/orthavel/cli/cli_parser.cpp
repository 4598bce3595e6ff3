/*
 * Turns the words of a command line into a map of named values, following a declared set of
 * options, positionals and sub-commands, and writes the usage and help text from the same
 * declarations. The add methods fill a Parser first; parse then runs parse_known, which labels
 * every word as option or value, walks the labels and passes values through convert. A command
 * word hands the rest of the input to that command's own Parser, whose values and leftovers are
 * merged back. Errors leave through fail as ParserExit with status 2, help and version with status
 * 0. Leftover words become an error only in parse.
 */
#include "orthavel/cli/cli_parser.h"

#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <sstream>
#include <string_view>

namespace orthavel::cli {

namespace {

// The column where help texts start; a name too long for it puts its help on the next line.
constexpr int kHelpColumn = 24;
// The longest line of usage and help, counted in code points.
constexpr int kWidth = 78;

// Compares against the plain ASCII range, so neither the locale nor bytes above 127 affect the
// answer.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "-12" or "-1.5" or "-.5": a minus, digits, and at most one point with digits after it.
bool is_negative_number(const std::string& w) {
    if (w.size() < 2 || w[0] != '-')
        return false;
    const std::size_t point = w.find('.');
    const std::string_view whole =
        std::string_view(w).substr(1, point == std::string::npos ? std::string::npos : point - 1);
    // An empty whole part passes, which is what admits "-.5". A second point is refused because
    // the fraction must be digits only, and "-1." fails for its empty fraction.
    if (!std::all_of(whole.begin(), whole.end(), is_digit))
        return false;
    if (point == std::string::npos)
        return !whole.empty();
    const std::string_view fraction = std::string_view(w).substr(point + 1);
    return !fraction.empty() && std::all_of(fraction.begin(), fraction.end(), is_digit);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digits with an optional sign, blanks around them allowed.
bool is_integer_word(const std::string& w) {
    std::size_t i = 0;
    while (i < w.size() && is_blank(w[i]))
        ++i;
    if (i < w.size() && (w[i] == '-' || w[i] == '+'))
        ++i;
    // Remembers where the digits begin, so that a lone sign or a blank word is refused.
    const std::size_t digits = i;
    while (i < w.size() && is_digit(w[i]))
        ++i;
    if (i == digits)
        return false;
    while (i < w.size() && is_blank(w[i]))
        ++i;
    // Anything left after the trailing blanks, as in "12abc" or "5 5", makes the word no integer.
    return i == w.size();
}

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// Counts code points and not bytes: a Cyrillic letter takes two bytes in UTF-8 but one column on
// screen.
size_t text_width(const std::string& s) {
    return utf8text::code_points(s).size();
}

// Lays the pieces out to the width, a space between them, every line after the first
// indented by `indent` spaces; a piece is never split.
std::string wrap_pieces(const std::vector<std::string>& pieces, size_t first_used, size_t indent) {
    // `first_used` is the number of columns already taken on the first line; that text itself is
    // not part of the result.
    std::string out;
    size_t col = first_used;
    bool first = true;
    for (const std::string& word : pieces) {
        const size_t w = text_width(word);
        // The 1 is the space before the piece. At column 70 a piece of 7 ends at 78 and stays,
        // while one of 8 would reach 79 and moves down. The first piece is never moved, and a
        // piece wider than the line runs past the edge.
        if (!first && col + 1 + w > static_cast<size_t>(kWidth)) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
        } else if (!first) {
            out += " ";
            ++col;
        }
        out += word;
        col += w;
        first = false;
    }
    return out;
}

// Wraps words to the width, every line after the first indented by `indent` spaces.
std::string wrap(const std::string& text, size_t first_used, size_t indent) {
    // Reading by words drops the original spacing, so line breaks and runs of blanks in the text
    // become single spaces.
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return wrap_pieces(words, first_used, indent);
}

} // namespace

// The separator goes between parts only; an empty list gives empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

// Tidies the path as text, without looking at the disk: empty parts and "." are dropped and ".."
// is kept. "a//b/./c/" becomes "a/b/c", "//x" becomes "/x", and an empty word or "./" becomes ".".
std::string normalise_path(const std::string& word) {
    if (word.empty())
        return ".";
    const bool absolute = word.front() == '/';
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(word);
    while (std::getline(in, part, '/'))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    std::string out = (absolute ? "/" : "") + join(parts, "/");
    return out.empty() ? "." : out;
}

Parser::Parser(std::string prog, std::string description)
    : _prog(std::move(prog)), _description(std::move(description)) {}

// At least one flag is needed, and the name taken from it must hold a character other than a dash.
// The stored entry is returned by reference so that further fields, such as choices or metavar,
// can be set on it.
Argument& Parser::add_option(std::vector<std::string> flags, Kind kind, std::string help) {
    Argument a;
    a.flags = std::move(flags);
    a.kind = kind;
    a.help = std::move(help);
    // The attribute is the long name without dashes, inner dashes as underscores.
    std::string name = a.flags.back();
    // The first long flag gives the name; without one, the last flag stays. {"-o", "--output-dir"}
    // gives "output_dir", and {"-o"} alone gives "o".
    for (const auto& f : a.flags)
        if (f.rfind("--", 0) == 0) {
            name = f;
            break;
        }
    name = name.substr(name.find_first_not_of('-'));
    std::replace(name.begin(), name.end(), '-', '_');
    a.dest = name;
    // A flag that was not typed is stored as false, which _resolve takes as a given value;
    // suppress_default keeps the key out of the result instead.
    a.default_value = kind == Kind::Flag ? Value(false) : Value();
    _args.push_back(std::move(a));
    return _args.back();
}

Argument& Parser::add_positional(std::string dest, Kind kind, std::string help) {
    Argument a;
    a.dest = std::move(dest);
    a.kind = kind;
    a.help = std::move(help);
    // A list may match no words at all, so it is never required and defaults to an empty list.
    // Every other positional is required unless the caller changes the field.
    a.required = kind != Kind::List;
    a.default_value = kind == Kind::List ? Value(std::vector<std::string>{}) : Value();
    _args.push_back(std::move(a));
    return _args.back();
}

void Parser::add_version(std::string text, std::string help) {
    _version = std::move(text);
    _version_help = std::move(help);
}

// The key under which the chosen command's name is stored; it is also the label in the message
// about an unknown command.
void Parser::add_commands(std::string dest) {
    _commands_dest = std::move(dest);
}

// The help text goes into a second list under the same index, so the two must grow together;
// format_help pairs them by position. The new Parser is held by a unique_ptr, so the returned
// reference stays valid when more commands are added.
Parser& Parser::add_command(const std::string& name, std::string help) {
    _commands.emplace_back(name, std::make_unique<Parser>(_prog + " " + name));
    _command_help.push_back(std::move(help));
    return *_commands.back().second;
}

// An explicit metavar wins, then the choices in braces, then the name in capitals: "output" gives
// "OUTPUT".
std::string Parser::value_placeholder(const Argument& a) const {
    if (!a.metavar.empty())
        return a.metavar;
    if (a.kind == Kind::Choice)
        return "{" + join(a.choices, ",") + "}";
    std::string up = a.dest;
    std::transform(up.begin(), up.end(), up.begin(), ::toupper);
    return up;
}

// Brackets mark what may be left out. An option is shown by its first flag only, while format_help
// lists all of its forms.
std::string Parser::option_usage(const Argument& a) const {
    if (a.positional()) {
        const std::string name = a.metavar.empty() ? a.dest : a.metavar;
        return a.kind == Kind::List ? "[" + name + " ...]" : name;
    }
    std::string s = a.flags.front();
    if (a.kind != Kind::Flag)
        s += " " + value_placeholder(a);
    return "[" + s + "]";
}

// Options come first, then positionals, then the commands, whatever order they were declared in.
std::string Parser::format_usage() const {
    std::vector<std::string> parts{"[-h]"};
    if (!_version.empty())
        parts.push_back("[--version]");
    for (const auto& a : _args)
        if (!a.positional())
            parts.push_back(option_usage(a));
    for (const auto& a : _args)
        if (a.positional())
            parts.push_back(option_usage(a));
    if (!_commands.empty()) {
        std::vector<std::string> names;
        for (const auto& c : _commands)
            names.push_back(c.first);
        parts.push_back("{" + join(names, ",") + "} ...");
    }
    const std::string head = "использование: " + _prog + " ";
    // An option and its placeholder stay on one line, as "[-o OUTPUT]".
    return head + wrap_pieces(parts, text_width(head), text_width(head)) + "\n";
}

std::string Parser::format_help() const {
    std::string out = format_usage();
    if (!_description.empty())
        out += "\n" + _description + "\n";
    // Builds one help entry. Two blanks at least must separate the name from its help: "  -h,
    // --help" is 12 wide and gets 12 more, a name that ends at 22 still fits, and one that ends at
    // 23 sends the help to the next line.
    auto entry = [&](const std::string& invocation, const std::string& help, size_t indent) {
        std::string line = std::string(indent, ' ') + invocation;
        if (help.empty())
            return line + "\n";
        const size_t used = text_width(line);
        if (used + 2 <= static_cast<size_t>(kHelpColumn))
            line += std::string(kHelpColumn - used, ' ');
        else
            line += "\n" + std::string(kHelpColumn, ' ');
        return line + wrap(help, kHelpColumn, kHelpColumn) + "\n";
    };
    std::string positionals;
    for (const auto& a : _args)
        if (a.positional())
            positionals += entry(a.metavar.empty() ? a.dest : a.metavar, a.help, 2);
    if (!_commands.empty()) {
        std::vector<std::string> names;
        for (const auto& c : _commands)
            names.push_back(c.first);
        // The commands are listed once together without help, then one by one, indented deeper to
        // show that they belong to that entry.
        positionals += entry("{" + join(names, ",") + "}", "", 2);
        for (size_t i = 0; i < _commands.size(); ++i)
            positionals += entry(_commands[i].first, _command_help[i], 4);
    }
    if (!positionals.empty())
        out += "\nпозиционные аргументы:\n" + positionals;
    std::string options = entry("-h, --help", "показать эту справку и выйти", 2);
    if (!_version.empty())
        options += entry("--version", _version_help, 2);
    for (const auto& a : _args) {
        if (a.positional())
            continue;
        std::vector<std::string> forms;
        for (const auto& f : a.flags)
            forms.push_back(a.kind == Kind::Flag ? f : f + " " + value_placeholder(a));
        options += entry(join(forms, ", "), a.help, 2);
    }
    out += "\nпараметры:\n" + options;
    return out;
}

// Never returns normally, and callers rely on that: the code after a call assumes that the bad
// case is gone. The usage shown is that of the parser that found the error, so a command's mistake
// shows the command's own usage.
void Parser::fail(const std::string& message, std::ostream& err) const {
    err << format_usage() << _prog << ": ошибка: " << message << "\n";
    err.flush();
    throw ParserExit{2};
}

// The option a word names at this level (exactly, or by a unique prefix of a long name);
// null for a word that names none. `attached` receives a value given in the same word.
const Argument* Parser::find_option(const std::string& word, std::string* attached,
                                    std::ostream& err) const {
    // Static, because a pointer to it is returned and must outlive the call. The version entry
    // below is built the same way but offered only when a version text was set.
    static const Argument help = [] {
        Argument a;
        a.flags = {"-h", "--help"};
        a.dest = "help";
        a.kind = Kind::Flag;
        return a;
    }();
    static const Argument version = [] {
        Argument a;
        a.flags = {"--version"};
        a.dest = "version";
        a.kind = Kind::Flag;
        return a;
    }();
    std::vector<const Argument*> options{&help};
    if (!_version.empty())
        options.push_back(&version);
    for (const auto& a : _args)
        if (!a.positional())
            options.push_back(&a);

    // Splits "--size=small" into the name "--size" and the value "small". Only the first "="
    // counts, so the value may hold others.
    std::string name = word, value;
    bool has_value = false;
    if (auto eq = word.find('='); eq != std::string::npos) {
        name = word.substr(0, eq);
        value = word.substr(eq + 1);
        has_value = true;
    }
    auto give = [&](const Argument* a, bool with_value, const std::string& v) {
        // "\x01" marks that no value came with the word. Empty text cannot serve for that, because
        // "--name=" does give a value, an empty one. The pointer is null when looks_like_option
        // only wants to know whether the word names an option.
        if (attached)
            *attached = with_value ? v : std::string("\x01");
        return a;
    };
    // Exact names are tried before prefixes, so a long name that is also the start of another can
    // still be chosen.
    for (const auto* a : options)
        for (const auto& f : a->flags)
            if (f == name)
                return give(a, has_value, value);
    if (name.rfind("--", 0) == 0) {
        std::vector<std::pair<const Argument*, std::string>> matches;
        for (const auto* a : options)
            for (const auto& f : a->flags)
                if (f.rfind("--", 0) == 0 && f.rfind(name, 0) == 0)
                    matches.emplace_back(a, f);
        // A single match is enough: "--vers" stands for "--version" when no other long flag begins
        // that way.
        if (matches.size() == 1)
            return give(matches.front().first, has_value, value);
        if (matches.size() > 1) {
            std::vector<std::string> names;
            for (const auto& m : matches)
                names.push_back(m.second);
            // Raised as soon as the word is looked at, which can already be while parse_known is
            // labelling the words.
            fail("неоднозначный параметр: " + name + " подходит к " + join(names, ", "), err);
        }
        return nullptr;
    }
    // A short option with its value in the same word: -oFILE.
    if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
        // Takes the value from the whole word and not from the split name, so "-oa=b" gives "a=b".
        // Flags are passed over, which means that joined short flags such as "-ab" are not taken
        // apart.
        const std::string flag = word.substr(0, 2);
        for (const auto* a : options)
            for (const auto& f : a->flags)
                if (f == flag && a->kind != Kind::Flag)
                    return give(a, true, word.substr(2));
    }
    return nullptr;
}

bool Parser::looks_like_option(const std::string& word, std::ostream& err) const {
    // A lone "-" is an ordinary value.
    if (word.size() < 2 || word[0] != '-')
        return false;
    if (find_option(word, nullptr, err))
        return true;
    // No option of ours looks like a negative number, so such a word is a value.
    if (is_negative_number(word))
        return false;
    // A word with a space in it is taken as text that happens to begin with a dash. Any other
    // unknown word with a dash counts as an option and ends up among the leftovers.
    if (word.find(' ') != std::string::npos)
        return false;
    return true;
}

Value Parser::convert(const Argument& a, const std::string& word, std::ostream& err) const {
    // Messages name a positional by its dest and an option by all its flags, as in "-h/--help".
    const std::string label = a.positional() ? a.dest : join(a.flags, "/");
    switch (a.kind) {
    case Kind::Integer: {
        // stoll alone would accept "12abc" and stop at the letters, so the whole word is checked
        // first. What is left for the catch is a number too large for long long, which gets the
        // same message.
        if (!is_integer_word(word))
            fail("аргумент " + label + ": не целое число: " + quote(word), err);
        try {
            return std::stoll(word);
        } catch (const std::exception&) {
            fail("аргумент " + label + ": не целое число: " + quote(word), err);
        }
    }
    case Kind::Choice: {
        if (std::find(a.choices.begin(), a.choices.end(), word) == a.choices.end()) {
            std::vector<std::string> q;
            for (const auto& c : a.choices)
                q.push_back(quote(c));
            fail("аргумент " + label + ": недопустимый выбор: " + quote(word) +
                     " (варианты: " + join(q, ", ") + ")",
                 err);
        }
        return word;
    }
    case Kind::Path:
        // Paths are tidied here, so every value of this kind reaches the commands in the
        // normalised form.
        return normalise_path(word);
    default:
        return word;
    }
}

Parser::Parsed Parser::parse_known(const std::vector<std::string>& input, std::ostream& out,
                                   std::ostream& err) const {
    // Everything after a lone "--" is a value.
    std::vector<std::string> words;
    std::vector<char> kinds;    // 'O' option, 'A' value
    std::vector<size_t> origin; // index of each word in the input
    bool rest_are_values = false;
    for (size_t k = 0; k < input.size(); ++k) {
        const std::string& w = input[k];
        // Only the first "--" is dropped; a later one is kept as a value. The words are therefore
        // numbered differently from the input, which is why origin records where each came from.
        if (!rest_are_values && w == "--") {
            rest_are_values = true;
            continue;
        }
        words.push_back(w);
        origin.push_back(k);
        // All words are labelled before any is used, because the loop below must know where a run
        // of values ends and whether the word after an option can be its value.
        kinds.push_back(!rest_are_values && looks_like_option(w, err) ? 'O' : 'A');
    }

    Parsed parsed;
    std::vector<const Argument*> positionals;
    for (const auto& a : _args)
        if (a.positional())
            positionals.push_back(&a);
    size_t next_positional = 0;
    // Names filled at this level, consulted by the check for required arguments at the end.
    std::vector<std::string> seen;
    const size_t n = words.size();
    size_t i = 0;
    bool command_taken = false;

    // Index just past the run of values that begins at `from`, or `from` itself when no value
    // stands there.
    auto run_end = [&](size_t from) {
        size_t j = from;
        while (j < n && kinds[j] == 'A')
            ++j;
        return j;
    };

    // Takes values for positionals from the run of values at `from`; answers where it stopped.
    auto consume_positionals = [&](size_t from) -> size_t {
        const size_t end = run_end(from);
        size_t j = from;
        while (next_positional < positionals.size()) {
            const Argument& a = *positionals[next_positional];
            // A list takes everything left in this run, even nothing, and is then finished: values
            // that come after a later option no longer reach it.
            if (a.kind == Kind::List) {
                std::vector<std::string> list(words.begin() + static_cast<long>(j),
                                              words.begin() + static_cast<long>(end));
                parsed.values[a.dest] = list;
                j = end;
            } else {
                if (j >= end)
                    break;
                parsed.values[a.dest] = convert(a, words[j], err);
                ++j;
            }
            seen.push_back(a.dest);
            ++next_positional;
        }
        // A command is looked for only once every positional of this level has been filled, and at
        // most once.
        if (next_positional == positionals.size() && !_commands.empty() && !command_taken &&
            j < end) {
            // The command word: every later word belongs to the command.
            const std::string& name = words[j];
            auto it = std::find_if(_commands.begin(), _commands.end(),
                                   [&](const auto& c) { return c.first == name; });
            if (it == _commands.end()) {
                std::vector<std::string> q;
                for (const auto& c : _commands)
                    q.push_back(quote(c.first));
                fail("аргумент " + _commands_dest + ": недопустимый выбор: " + quote(name) +
                         " (варианты: " + join(q, ", ") + ")",
                     err);
            }
            command_taken = true;
            parsed.values[_commands_dest] = name;
            // Cut from the input and not from `words`, so that a "--" after the command is still
            // there for the command's parser. In "config -- -x=1" that parser gets "--" and "-x=1"
            // and so reads the last word as a value.
            std::vector<std::string> rest(input.begin() + static_cast<long>(origin[j] + 1),
                                          input.end());
            Parsed sub = it->second->parse_known(rest, out, err);
            // On a shared name the command's value replaces the one set here, and this includes
            // the command's defaults, unless its argument suppresses them.
            for (auto& [k, v] : sub.values)
                parsed.values[k] = v;
            parsed.extras.insert(parsed.extras.end(), sub.extras.begin(), sub.extras.end());
            // Reports all words as used, which ends the loop below.
            return n;
        }
        return j;
    };

    while (i < n) {
        if (kinds[i] == 'A') {
            const size_t stop = consume_positionals(i);
            // Either the last run was used up or a command took the rest; nothing remains to be
            // read.
            if (stop == n)
                break;
            const size_t end = run_end(i);
            // Values that no positional took are left over.
            for (size_t j = stop; j < end; ++j)
                parsed.extras.push_back(words[j]);
            i = end;
            continue;
        }
        std::string attached;
        const Argument* a = find_option(words[i], &attached, err);
        // An unknown option is set aside without failing, so that parse can name all unknown words
        // in one message. The word after it is handled as if it stood alone.
        if (!a) {
            parsed.extras.push_back(words[i]);
            ++i;
            continue;
        }
        const bool has_attached = attached != "\x01";
        // Help and version act as soon as they are met, ahead of the check for required arguments,
        // so they work on an otherwise incomplete line.
        if (a->dest == "help" && a->flags.front() == "-h") {
            out << format_help();
            out.flush();
            throw ParserExit{0};
        }
        if (a->dest == "version" && a->flags.front() == "--version" && !_version.empty()) {
            out << _version << "\n";
            out.flush();
            throw ParserExit{0};
        }
        const std::string label = join(a->flags, "/");
        if (a->kind == Kind::Flag) {
            // A flag takes no value, so "--flag=x" is refused, and so is "--flag=" with nothing
            // after the sign.
            if (has_attached)
                fail("аргумент " + label + ": значение не допускается: " + quote(attached), err);
            parsed.values[a->dest] = true;
            ++i;
        } else if (has_attached) {
            parsed.values[a->dest] = convert(*a, attached, err);
            ++i;
        } else {
            // The next word must be labelled a value. "-5" is, by the rule for negative numbers,
            // but a word that looks like an option is not and has to be joined to the flag with
            // "=".
            if (i + 1 >= n || kinds[i + 1] != 'A')
                fail("аргумент " + label + ": ожидается одно значение", err);
            parsed.values[a->dest] = convert(*a, words[i + 1], err);
            i += 2;
        }
        seen.push_back(a->dest);
    }
    // Reached when the input is empty or the loop ran to its end. A list still waiting gets its
    // empty value here; a single positional stays unfilled and is reported below.
    if (i >= n && next_positional < positionals.size())
        consume_positionals(n);

    std::vector<std::string> missing;
    for (const auto& a : _args)
        if (a.required && std::find(seen.begin(), seen.end(), a.dest) == seen.end())
            missing.push_back(a.dest);
    if (!missing.empty())
        fail("не заданы обязательные аргументы: " + join(missing, ", "), err);

    // Defaults come last and fill only the gaps, so they never replace a typed value. A suppressed
    // one leaves no key at all.
    for (const auto& a : _args)
        if (!parsed.values.count(a.dest) && !a.suppress_default)
            parsed.values[a.dest] = a.default_value;
    // A missing command is not an error at this point. The key is stored without a value, and the
    // caller decides: main prints the help, and _cmd_history shows the listing.
    if (!_commands.empty() && !parsed.values.count(_commands_dest))
        parsed.values[_commands_dest] = std::monostate{};
    return parsed;
}

ParseResult Parser::parse(const std::vector<std::string>& words, std::ostream& out,
                          std::ostream& err) const {
    Parsed parsed = parse_known(words, out, err);
    // The leftovers of every level have been collected by now, so a word that a command did not
    // know is reported here too, with the top parser's usage.
    if (!parsed.extras.empty())
        fail("неизвестные аргументы: " + join(parsed.extras, " "), err);
    // A member of a local object is not moved on return by itself; without std::move the whole map
    // would be copied.
    return std::move(parsed.values);
}

} // namespace orthavel::cli
