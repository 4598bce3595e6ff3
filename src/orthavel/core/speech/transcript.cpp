/*
 * Collects recognized text as closed phrases plus at most one open phrase, and renders either that
 * mix or a fixed text that overrides both. Setting the authoritative text leaves the closed
 * phrases stored but hidden until a reset clears everything.
 */
#include "orthavel/core/speech/transcript.h"

#include "orthavel/core/text/utf8text.h"

#include <cstddef>

namespace orthavel::transcript {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

} // namespace

void TranscriptBuffer::reset() {
    finals.clear();
    partial.reset();
    authoritative.reset();
}

void TranscriptBuffer::add_partial(const std::optional<std::string>& text) {
    std::string trimmed(utf8text::strip(text.value_or(std::string())));
    if (trimmed.empty())
        partial.reset();
    else
        partial = std::move(trimmed);
}

void TranscriptBuffer::add_final(const std::optional<std::string>& text) {
    // Cleared before the text is looked at, so a blank final also ends the open phrase.
    partial.reset();
    std::string trimmed(utf8text::strip(text.value_or(std::string())));
    if (!trimmed.empty())
        finals.push_back(std::move(trimmed));
}

void TranscriptBuffer::set_authoritative(const std::optional<std::string>& text) {
    // A missing text becomes a set but empty string, so the readers return empty text instead of
    // falling back to the phrases.
    authoritative = std::string(utf8text::strip(text.value_or(std::string())));
    partial.reset();
}

bool TranscriptBuffer::has_partial() const {
    return partial.has_value();
}

std::string TranscriptBuffer::body() const {
    if (authoritative)
        return *authoritative;
    return joined(finals, "\n");
}

std::pair<std::string, bool> TranscriptBuffer::render() const {
    // Tested first, so a partial added after the authoritative text is not shown.
    if (authoritative)
        return {*authoritative, false};
    std::string text = body();
    if (!partial)
        return {text, false};
    if (text.empty())
        return {*partial, true};
    return {text + "\n" + *partial, true};
}

std::string TranscriptBuffer::finalized() const {
    if (authoritative)
        return *authoritative;
    return std::string(utf8text::strip(joined(finals, " ")));
}

} // namespace orthavel::transcript
