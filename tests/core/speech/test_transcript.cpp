/*
 * Checks how a transcript buffer turns recognition events into text. Final lines pile up in order,
 * a partial is a single replaceable tail, and an authoritative text, once set, hides both until it
 * is replaced or the buffer is reset. The tests feed events through the add and set calls, then
 * read the result back through render, which pairs the text with a flag for a partial on show, and
 * through body and finalized, which leave the partial out.
 */
#include "orthavel/core/speech/transcript.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

using orthavel::transcript::TranscriptBuffer;
namespace tt = orthavel::transcript;

using Rendered = std::pair<std::string, bool>;

TEST(TranscriptBuffer, NewBufferIsEmpty) {
    const TranscriptBuffer b;
    EXPECT_EQ(b.render(), Rendered("", false));
    EXPECT_EQ(b.body(), "");
    EXPECT_EQ(b.finalized(), "");
    EXPECT_FALSE(b.has_partial());
    EXPECT_TRUE(b.finals.empty());
    EXPECT_FALSE(b.partial.has_value());
    EXPECT_FALSE(b.authoritative.has_value());
}

TEST(TranscriptBuffer, BuffersDoNotShareTheirLines) {
    TranscriptBuffer a, b;
    a.add_final("one");
    EXPECT_TRUE(b.finals.empty());
}

TEST(TranscriptBuffer, PartialIsTrimmedAndReplaced) {
    TranscriptBuffer b;
    b.add_partial("  привет \t");
    EXPECT_EQ(b.render(), Rendered("привет", true));
    EXPECT_EQ(b.partial, std::optional<std::string>("привет"));
    b.add_partial("second");
    EXPECT_EQ(b.render(), Rendered("second", true));
    EXPECT_EQ(b.body(), "");
    EXPECT_EQ(b.finalized(), "");
}

TEST(TranscriptBuffer, BlankOrMissingPartialClearsIt) {
    // The last value holds only non-ASCII spaces, so trimming has to recognise whole UTF-8
    // characters and not just single ASCII bytes.
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(" \n\t "), std::optional<std::string>(),
          std::optional<std::string>(""), std::optional<std::string>("\u3000\u00a0\u2028")}) {
        TranscriptBuffer b;
        b.add_final("A");
        b.add_partial("B");
        b.add_partial(blank);
        EXPECT_FALSE(b.has_partial());
        EXPECT_EQ(b.render(), Rendered("A", false));
    }
}

TEST(TranscriptBuffer, BlankFinalEndsThePhraseAndAddsNoLine) {
    TranscriptBuffer b;
    b.add_final("A");
    b.add_partial("pending");
    // A blank final still drops the partial; otherwise "pending" would stay on the screen after
    // its phrase had ended.
    b.add_final("   ");
    EXPECT_EQ(b.finals, std::vector<std::string>{"A"});
    EXPECT_FALSE(b.has_partial());
    b.add_partial("x");
    b.add_final(std::nullopt);
    EXPECT_EQ(b.finals, std::vector<std::string>{"A"});
    EXPECT_EQ(b.render(), Rendered("A", false));
}

TEST(TranscriptBuffer, LinesForTheScreenBlanksForTheText) {
    TranscriptBuffer b;
    b.add_final(" A ");
    b.add_final("B");
    b.add_partial("C");
    EXPECT_EQ(b.render(), Rendered("A\nB\nC", true));
    EXPECT_EQ(b.body(), "A\nB");
    EXPECT_EQ(b.finalized(), "A B");
    EXPECT_TRUE(b.has_partial());
}

TEST(TranscriptBuffer, InnerWhiteSpaceStays) {
    TranscriptBuffer b;
    b.add_final("\n first  line\nsecond\t ");
    // Only the ends are trimmed. The inner line break reaches finalized() too, so a break there
    // does not mark a border between two finals.
    EXPECT_EQ(b.finals, std::vector<std::string>{"first  line\nsecond"});
    EXPECT_EQ(b.finalized(), "first  line\nsecond");
}

TEST(TranscriptBuffer, AuthoritativeTextReplacesEverything) {
    TranscriptBuffer b;
    b.add_final("A");
    b.add_partial("B");
    // This clears the partial "B" but leaves the finals alone, which is why "A" is still there
    // beside "late" further down.
    b.set_authoritative("  Saved text.  ");
    EXPECT_EQ(b.render(), Rendered("Saved text.", false));
    EXPECT_EQ(b.body(), "Saved text.");
    EXPECT_EQ(b.finalized(), "Saved text.");
    EXPECT_FALSE(b.has_partial());

    // Events after it change the fields but not what is shown or given.
    b.add_final("late");
    b.add_partial("later");
    EXPECT_EQ(b.finals, (std::vector<std::string>{"A", "late"}));
    EXPECT_TRUE(b.has_partial());
    EXPECT_EQ(b.render(), Rendered("Saved text.", false));
    EXPECT_EQ(b.finalized(), "Saved text.");

    b.set_authoritative("second");
    EXPECT_EQ(b.render(), Rendered("second", false));
    EXPECT_FALSE(b.has_partial());

    b.reset();
    EXPECT_EQ(b.render(), Rendered("", false));
    EXPECT_TRUE(b.finals.empty());
    EXPECT_FALSE(b.authoritative.has_value());
}

TEST(TranscriptBuffer, EmptyAuthoritativeTextCountsAsAValue) {
    for (const std::optional<std::string>& empty :
         {std::optional<std::string>(""), std::optional<std::string>(),
          std::optional<std::string>("  ")}) {
        TranscriptBuffer b;
        b.add_final("A");
        b.set_authoritative(empty);
        // A missing text is stored as an empty string, not as no value; if it stayed null, render
        // would fall back to the final "A".
        EXPECT_EQ(b.authoritative, std::optional<std::string>(""));
        EXPECT_EQ(b.render(), Rendered("", false));
        EXPECT_EQ(b.body(), "");
        EXPECT_EQ(b.finalized(), "");
    }
}

TEST(TranscriptBuffer, TrimKeepsMalformedBytes) {
    tt::TranscriptBuffer b;
    // The byte ff cannot begin a UTF-8 character, and e2 80 is a three-byte character cut short.
    // Both must come through unchanged while the plain blanks around them go.
    b.add_partial(" \xff x \xe2\x80 ");
    EXPECT_EQ(b.partial, std::optional<std::string>("\xff x \xe2\x80"));
    // The literal is split because a hex escape takes in every hex digit that follows: joined, the
    // "a" would become part of \x1f.
    b.add_final("\x1c\x1f"
                "a\u2009");
    b.add_final("\u200b"); // a zero-width space is no white space
    b.add_final("");
    EXPECT_EQ(b.finals, (std::vector<std::string>{"a", "\u200b"}));
}
