// Count fields of the dictionaries' templates, picked by the language's plural rules, and the
// isolation of outside text inside a line.
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/settings/i18n_parts.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orthavel::i18n {

namespace {

// The rules of a language, made once: ICU reads its data for each new set of rules.
const icu::PluralRules* rules_of(std::string_view lang) {
    // One lock covers both the search and the making, so two threads asking for a new language
    // cannot both build its rules. Entries are never erased and map nodes do not move, so the
    // returned pointer stays good after the lock is gone.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> made;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = made.find(lang); it != made.end())
        return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(std::string(lang).c_str()), status));
    // A failure is stored as a null entry. Later calls find it and return null without asking ICU
    // again, and both callers then fall back to "other".
    if (U_FAILURE(status))
        rules.reset();
    return made.emplace(std::string(lang), std::move(rules)).first->second.get();
}

[[noreturn]] void bad(const std::string& why) {
    throw std::invalid_argument(why);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool is_category(std::string_view word) {
    for (const char* known : {"zero", "one", "two", "few", "many", "other"})
        if (word == known)
            return true;
    return false;
}

struct Form {
    std::string selector;
    std::string text;
};

// "one {…} other {…}": each selector with the text between its balanced braces.
std::vector<Form> forms_of(std::string_view rest) {
    std::vector<Form> forms;
    std::size_t i = 0;
    while (true) {
        while (i < rest.size() && is_space(rest[i]))
            ++i;
        if (i == rest.size())
            break;
        // The selector ends at white space or at the brace, so "one{…}" and "one {…}" read the
        // same.
        const std::size_t start = i;
        while (i < rest.size() && !is_space(rest[i]) && rest[i] != '{')
            ++i;
        const std::string selector(rest.substr(start, i - start));
        while (i < rest.size() && is_space(rest[i]))
            ++i;
        if (selector.empty() || i == rest.size() || rest[i] != '{')
            bad("a plural form needs a selector and a text in braces");
        // Beyond the category words, "=" followed by digits is accepted: "=0" and "=12" pass,
        // while "=", "=-1" and "=1.5" are refused.
        if (!is_category(selector) &&
            (selector.size() < 2 || selector[0] != '=' ||
             selector.find_first_not_of("0123456789", 1) != std::string::npos))
            bad("unknown plural selector " + selector);
        // Counting depth lets a form hold fields of its own. In "one {{n} file}" the depth goes 1,
        // 2, 1, 0, so the last brace closes the form and its text is "{n} file".
        int depth = 0;
        const std::size_t open = i;
        for (; i < rest.size(); ++i) {
            if (rest[i] == '{')
                ++depth;
            else if (rest[i] == '}' && --depth == 0)
                break;
        }
        if (i == rest.size())
            bad("a plural form is not closed");
        forms.push_back({selector, std::string(rest.substr(open + 1, i - open - 1))});
        ++i;
    }
    return forms;
}

// The form with "#" outside its own fields replaced by `number`.
std::string with_number(const std::string& form, const std::string& number) {
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = form[i];
        // A doubled brace outside a field is copied as a pair and leaves the depth alone. Counted
        // singly, "{{" would raise the depth to 2 and a following "#" would be taken for part of a
        // field.
        if ((c == '{' || c == '}') && i + 1 < form.size() && form[i + 1] == c && depth == 0) {
            out += c;
            out += c;
            ++i;
            continue;
        }
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
        // A "#" inside a field belongs to that field and is copied as it stands.
        if (c == '#' && depth == 0)
            out += number;
        else
            out += c;
    }
    return out;
}

} // namespace

std::string plural_category(std::string_view lang, double number) {
    const icu::PluralRules* rules = rules_of(lang);
    if (!rules)
        return "other";
    std::string out;
    rules->select(number).toUTF8String(out);
    return out.empty() ? "other" : out;
}

std::set<std::string> plural_categories(std::string_view lang) {
    // "other" is there from the start, so the set is never empty, even when ICU has no rules for
    // the language or fails to list them.
    std::set<std::string> out{"other"};
    const icu::PluralRules* rules = rules_of(lang);
    if (!rules)
        return out;
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::StringEnumeration> words(rules->getKeywords(status));
    if (U_FAILURE(status) || !words)
        return out;
    while (const icu::UnicodeString* word = words->snext(status)) {
        if (U_FAILURE(status))
            break;
        std::string text;
        word->toUTF8String(text);
        out.insert(text);
    }
    return out;
}

std::optional<std::string> _plural_field(std::string_view field, const Values& values,
                                         std::string_view lang) {
    // The checks up to the parsing of the forms only decide whether this is a count field, and
    // answer with no value if not. For "n, plural, one {…}" the name is "n" and the word between
    // the first two commas is "plural". From there on, mistakes throw.
    const std::size_t comma = field.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = trimmed(field.substr(0, comma));
    std::string_view rest = field.substr(comma + 1);
    const std::size_t second = rest.find(',');
    if (second == std::string_view::npos || trimmed(rest.substr(0, second)) != "plural")
        return std::nullopt;
    // A name holding one of these characters means the commas belong to some other kind of field,
    // which is left to the caller.
    if (name.empty() || name.find_first_of("{}:!") != std::string_view::npos)
        return std::nullopt;
    // The forms are parsed before the value is looked up, so a malformed template is reported even
    // when the value is missing too.
    const std::vector<Form> forms = forms_of(rest.substr(second + 1));
    const auto found = values.find(std::string(name));
    if (found == values.end())
        bad("no value for " + std::string(name));

    // Stays empty for a text value. Such a value matches no exact selector and takes the "other"
    // form.
    std::optional<double> number;
    std::string shown;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                shown = v;
            } else if constexpr (std::is_same_v<T, bool>) {
                number = v ? 1.0 : 0.0;
                shown = v ? "1" : "0";
            } else if constexpr (std::is_same_v<T, long long>) {
                number = static_cast<double>(v);
                shown = std::to_string(v);
            } else {
                number = v;
                shown = float_repr(v);
            }
        },
        found->second.get());

    const Form* other = nullptr;
    const Form* chosen = nullptr;
    // Exact selectors are compared as text: the integer 5 gives "=5", which a form written "=05"
    // does not match.
    const std::string exact = "=" + shown;
    // The category comes from the language, not from the number alone: in Russian 21 is "one" and
    // 5 is "many".
    const std::string category = number ? plural_category(lang, *number) : "other";
    for (const Form& form : forms) {
        // Of repeated "other" forms the first counts; of repeated exact ones, the last.
        if (form.selector == "other" && !other)
            other = &form;
        if (number && form.selector == exact)
            chosen = &form;
    }
    // Required even when an exact form has already matched, so a template lacking it fails for any
    // number and not just for some.
    if (!other)
        bad("a plural field needs an \"other\" form");
    // An exact form goes before the category: with "=1 {…} one {…} other {…}" the number 1 takes
    // "=1". A category with no form of its own falls through to "other".
    if (!chosen)
        for (const Form& form : forms)
            if (form.selector == category) {
                chosen = &form;
                break;
            }
    if (!chosen)
        chosen = other;
    // "#" becomes the field itself, so the value is filled like any other and a text value
    // holding braces stays text.
    return format_template(with_number(chosen->text, "{" + std::string(name) + "}"), values, lang);
}

std::string isolate(std::string_view text) {
    // Empty text gets no marks, so the result stays empty. Other text is wrapped in first-strong
    // isolate and pop isolate, which keep its writing direction from reordering the line around
    // it.
    if (text.empty())
        return {};
    return "\u2068" + std::string(text) + "\u2069";
}

} // namespace orthavel::i18n
