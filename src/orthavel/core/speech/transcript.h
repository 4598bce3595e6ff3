// The live transcript the window shows: closed phrases as lines, the one unclosed phrase
// last, and, once a take is saved, exactly the saved text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orthavel::transcript {

// Every text kept is trimmed of Unicode white space at both ends; inner white space stays.
struct TranscriptBuffer {
    std::vector<std::string> finals = {};
    std::optional<std::string> partial = {};
    std::optional<std::string> authoritative = {};

    void reset();
    // Replaces the unclosed phrase; a blank text clears it.
    void add_partial(const std::optional<std::string>& text);
    // Ends the unclosed phrase; a non-blank text becomes a line.
    void add_final(const std::optional<std::string>& text);
    // The saved text; from now on the only thing shown and given (the empty text too).
    void set_authoritative(const std::optional<std::string>& text);

    bool has_partial() const;
    // The closed lines, joined by line feeds.
    std::string body() const;
    // The text to show, and whether its last line is the unclosed phrase.
    std::pair<std::string, bool> render() const;
    // The closed phrases joined by blanks: the text to save or to type elsewhere.
    std::string finalized() const;
};

} // namespace orthavel::transcript
