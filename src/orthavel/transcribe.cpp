/*
 * Groups timed words into cues and keeps simple totals for a capture. timed_text fills a cue word
 * by word and closes it at a pause, at the length or width limit, or after a sentence mark,
 * recording the reason for each cut. _fold_fragments then uses those reasons to merge very short
 * cues into the one that follows.
 */
#include "orthavel/transcribe.h"

#include <algorithm>

namespace orthavel::transcribe {

namespace {

// Code points of a UTF-8 text: every byte that is not a continuation byte starts one.
std::int64_t code_points(std::string_view text) {
    std::int64_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

// ---- Records ---------------------------------------------------------------------------

double TimedSegment::duration_s() const { return std::max(0.0, end_s - start_s); }

// Without words the average is 0.0, which avoids dividing by zero.
double Capture::avg_conf() const { return words != 0 ? conf_sum / words : 0.0; }

void Capture::add_segment(const std::string& text) { segments.push_back(text); }

std::int64_t Result::chars() const { return code_points(text); }

// ---- Cue building ----------------------------------------------------------------------

TimedSegment _as_cue(const std::vector<Word>& words) {
    // words must not be empty, since front and back are read; timed_text checks this before it
    // closes a cue.
    TimedSegment cue{words.front().start_s, words.back().end_s, {}, words};
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            cue.text += ' ';
        cue.text += words[i].text;
    }
    return cue;
}

bool _is_fragment(const TimedSegment& cue) {
    return cue.duration_s() < MIN_CUE_S || cue.words.size() <= 1;
}

// Adds the two durations only; a pause between the cues is not counted.
bool _has_room(const TimedSegment& left, const TimedSegment& right) {
    return left.duration_s() + right.duration_s() <= MAX_CUE_S + CUE_GRACE_S + MIN_CUE_S;
}

// Rebuilds the text from both word lists, so exactly one space falls at the seam.
TimedSegment _joined(const TimedSegment& left, const TimedSegment& right) {
    std::vector<Word> words = left.words;
    words.insert(words.end(), right.words.begin(), right.words.end());
    TimedSegment cue = _as_cue(words);
    cue.start_s = left.start_s;
    cue.end_s = right.end_s;
    return cue;
}

// cuts[i] tells why cues[i] ended, so both lists must have the same length. A fragment waits in
// pending and is joined to the next cue; the joined cue is not tested again. A fragment that ends
// a sentence stays alone, as does the last cue, so nothing is left pending after the loop.
std::vector<TimedSegment> _fold_fragments(const std::vector<TimedSegment>& cues,
                                          const std::vector<std::string_view>& cuts) {
    std::vector<TimedSegment> folded;
    std::optional<TimedSegment> pending;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (pending) {
            folded.push_back(_joined(*pending, cues[i]));
            pending.reset();
            continue;
        }
        if (_is_fragment(cues[i]) && i + 1 < cues.size() && cuts[i] != CUT_SENTENCE &&
            _has_room(cues[i], cues[i + 1])) {
            pending = cues[i];
            continue;
        }
        folded.push_back(cues[i]);
    }
    return folded;
}

std::vector<TimedSegment> Capture::timed_text() const {
    if (timed.empty())
        return {};
    std::vector<TimedSegment> cues;
    std::vector<std::string_view> cuts;
    std::vector<Word> current;
    std::int64_t chars = 0;
    std::optional<double> previous_end;

    auto close = [&](std::string_view cut) {
        if (!current.empty()) {
            cues.push_back(_as_cue(current));
            cuts.push_back(cut);
        }
        current.clear();
        chars = 0;
    };

    for (const Word& word : timed) {
        // The first word has no predecessor and counts as having no gap.
        const double gap = previous_end ? word.start_s - *previous_end : 0.0;
        if (!current.empty() && gap >= CUE_PAUSE_S)
            close(CUT_PAUSE);
        const std::int64_t length = code_points(word.text);
        if (!current.empty()) {
            const bool too_long = word.end_s - current.front().start_s > MAX_CUE_S + CUE_GRACE_S;
            // Every word is counted with one space, so "one two" comes to 4 + 4 = 8. A single word
            // over the limit still gets a cue, as an empty cue is not tested.
            const bool too_wide = chars + length + 1 > MAX_CUE_CHARS;
            if (too_long || too_wide)
                close(CUT_BUDGET);
        }
        current.push_back(word);
        chars += length + 1;
        previous_end = word.end_s;
        if (!word.text.empty()) {
            const char last = word.text.back();
            if (last == '.' || last == '!' || last == '?')
                close(CUT_SENTENCE);
        }
    }
    // Closes the words left after the last cut; if a sentence mark has just closed the cue, this
    // adds nothing.
    close(CUT_SENTENCE);
    return _fold_fragments(cues, cuts);
}

} // namespace orthavel::transcribe
