// Post-processing: bare engine text into sentences, behind a replaceable backend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::postprocess {

using Segments = std::vector<std::string>;

// The one operation every post-processor offers: raw text and its phrases in, text out.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual std::string apply(const std::string& text, const Segments& segments = {}) const = 0;
};

// Leaves the text exactly as the engine recognised it.
class IdentityPostProcessor : public PostProcessor {
public:
    std::string apply(const std::string& text, const Segments& segments = {}) const override;
};

// Wraps a function (text, segments) -> text into the interface.
class FunctionPostProcessor : public PostProcessor {
public:
    using Fn = std::function<std::string(const std::string&, const Segments&)>;

    // The name only feeds the debugging text form; without one a placeholder stands in.
    explicit FunctionPostProcessor(Fn fn, std::string name = {});
    std::string apply(const std::string& text, const Segments& segments = {}) const override;
    // "FunctionPostProcessor(<name>)".
    std::string repr() const;

private:
    Fn _fn;
    std::string _name;
};

using ProcessorPtr = std::shared_ptr<const PostProcessor>;

// Mode name to post-processor ("heuristic", "off"), fixed for the whole process.
const std::map<std::string, ProcessorPtr>& MODES();

// The extension point: a process-wide backend reached only through the unit-level apply.
void set_backend(ProcessorPtr processor);
ProcessorPtr get_backend();

// text unchanged when not enabled, else the backend's result.
std::string apply(const std::string& text, const Segments& segments = {}, bool enabled = true);

// The post-processor of a mode; the name is matched in lower case, empty or none is
// "heuristic". Throws the settings' ConfigError for an unknown name.
ProcessorPtr get_mode(std::optional<std::string_view> name);

// Every phrase a sentence with a capital first letter, joined by ". ", ending in a mark.
std::string heuristic(const std::string& text, const Segments& segments = {});

// The text a mode ("heuristic" or "off") makes of phrases handed over one at a time: the
// same as its apply of their joined text and the phrases, without holding either beside the
// result (a very long take's recovery). An unknown mode is the settings' ConfigError.
class Joiner {
public:
    explicit Joiner(std::optional<std::string_view> mode);
    void add(std::string_view phrase);
    // Room for a text of about `bytes`, so that it does not grow by copies.
    void reserve(std::size_t bytes) { _text.reserve(bytes); }
    // The text so far, ended as the mode ends a text; the joiner is empty afterwards.
    std::string take();

private:
    bool _heuristic;
    // "off": the phrases joined by blanks; "heuristic": the sentences joined by ". ".
    std::string _text;
    // Whether a phrase came at all, and the raw text while every phrase is blank (which the
    // heuristic gives back unchanged).
    bool _any = false;
    std::string _blank;
};

// The first letter of the sentence in upper case (full mapping: "ß" gives "SS").
std::string _capitalize(const std::string& sentence);

// The text of a dictation still running, in one line and without its final mark.
std::string live(const Segments& segments, const std::string& partial = {},
                 std::string_view mode = "heuristic");

// The text less one final ".", "!", "?" or "…".
std::string _without_final_period(const std::string& text);

// Code points and back, shared with the recognition unit; invalid UTF-8 decodes to U+FFFD.
std::u32string _decode(std::string_view text);
std::string _encode(std::u32string_view text);

} // namespace orthavel::postprocess
