/*
 * Checks a small speech model whose words are plain tones, by turning scripted tones and silences
 * into PCM, feeding them to the real engine and comparing the recognised words with the script.
 * The parameterised engine tests load the model anew in SetUp under one of three locales and send
 * most scripts through run_script, which also checks that the JSON parses. Other groups damage or
 * cut private copies of the model, compare generated files byte for byte, and check the WAV,
 * ffmpeg and pipe helpers the audio tests lean on. The locale belongs to the whole process, so a
 * test that changes it must put it back before it ends.
 */
#include "orthavel/core/speech/engine.h"
#include "support/case_names.h"
#include "support/env.h"
#include "support/piped_graph.h"
#include "support/recognition_fixture.h"
#include "support/speech_model.h"
#include "support/wav.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace orthavel::testkit;

namespace {

// Seconds by which a word edge may differ from the script, 50 ms either way.
constexpr double TOLERANCE = 0.05;

// Reads the i-th 16-bit sample in the machine's byte order; i counts samples, not bytes. The
// memcpy avoids an unaligned read through a cast pointer. There is no bounds check, so the caller
// must keep 2 * i + 2 within the string.
std::int16_t sample_at(const std::string& pcm, std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    return v;
}

// Drops times and confidence so that a whole sequence can be compared in one assertion. Tests do
// this with ASSERT before they index into the words.
std::vector<std::string> words_only(const std::vector<RecognisedWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(w.word);
    return out;
}

} // namespace

class SpeechModelTest : public RecognitionTest {};

// Every engine behaviour is shown under a locale with a decimal point and under two with a
// decimal comma: the engine prints its JSON through the C library, and the wrapper keeps
// that JSON valid whatever the program's locale is.
class SpeechEngineTest : public RecognitionTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The order matters: LANG is set first, setlocale then reads it, and the model is loaded last.
    // A failed ASSERT here makes GoogleTest skip the test body, though TearDown still runs.
    void SetUp() override {
        _lang.emplace("LANG", std::string(GetParam()));
        // The empty name tells setlocale to take the locale from the environment, and a null
        // return means the system does not have it.
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << GetParam() << " is not installed";
        char buf[16];
        // An LC_ALL or LC_NUMERIC variable in the environment would override LANG without any
        // error, so the decimal sign is probed by printing: 1.5 must come out as "1,5" for the
        // Russian and German locales.
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        const bool comma = std::string(GetParam()) != "C.UTF-8";
        ASSERT_STREQ(buf, comma ? "1,5" : "1.5") << "the locale is not in force";
        // Loaded under the locale, so model parsing is covered as well.
        _loaded = engine::new_model(model().dir.string());
        ASSERT_TRUE(_loaded);
    }
    void TearDown() override {
        // Later tests in the same process would otherwise inherit the decimal comma.
        std::setlocale(LC_ALL, "C");
        _lang.reset();
    }

    // Decodes a script with word times on and hands back the results for further checks. The chunk
    // is in bytes: 3200 bytes are 1600 samples, or 100 ms of audio at 16 kHz.
    Decoded run_script(const std::vector<Segment>& script, int chunk = 3200) const {
        Decoded d = decode_pcm(_loaded, pcm(script), chunk);
        // With exceptions turned off, parse returns a discarded value for bad JSON, so the failure
        // message can show the raw text instead of the test ending in an exception.
        for (const auto& r : d.results)
            EXPECT_FALSE(nlohmann::json::parse(r, nullptr, false).is_discarded()) << r;
        for (const auto& p : d.partials)
            EXPECT_FALSE(nlohmann::json::parse(p, nullptr, false).is_discarded()) << p;
        return d;
    }

    // Loaded afresh for each test, because the model has to be parsed under that test's locale.
    engine::ModelPtr _loaded;

private:
    // Optional because the value comes from GetParam in SetUp, and because TearDown has to end it
    // at a chosen moment, after the C locale is back.
    std::optional<ScopedEnv> _lang;
};

INSTANTIATE_TEST_SUITE_P(Locales, SpeechEngineTest,
                         ::testing::Values("C.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the part from the dot on is cut: "ru_RU.UTF-8" becomes
                             // "ru_RU".
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// --- through the real engine ---------------------------------------------------------------

TEST_P(SpeechEngineTest, SilenceWordSilenceWordGivesBothWithScriptTimes) {
    // A tone lasts 0.4 s unless told otherwise, so "low" fills 0.5 to 0.9 s. After 0.6 s of
    // silence "high" fills 1.5 to 1.9 s.
    const auto d = run_script(
        {silence(0.5), model().tone("low"), silence(0.6), model().tone("high"), silence(1.0)});
    const auto words = d.words();
    ASSERT_EQ(words_only(words), (std::vector<std::string>{"low", "high"})) << d.text();
    EXPECT_NEAR(words[0].start, 0.5, TOLERANCE);
    EXPECT_NEAR(words[0].end, 0.9, TOLERANCE);
    EXPECT_NEAR(words[1].start, 1.5, TOLERANCE);
    EXPECT_NEAR(words[1].end, 1.9, TOLERANCE);
    for (const auto& w : words)
        EXPECT_EQ(w.conf, 1.0) << w.word;
    // The last result covers just the trailing silence, so both words must already have come in
    // earlier results. Comparing parsed JSON ignores how the engine lays out its whitespace.
    EXPECT_EQ(nlohmann::json::parse(d.results.back()), nlohmann::json::parse(R"({"text": ""})"));
}

TEST_P(SpeechEngineTest, EveryWordIsHeardInItsOwnBandLatinAndCyrillic) {
    std::vector<std::string> all;
    for (const auto& w : model().words)
        all.push_back(w.word);
    // The numbers are the leading silence, the tone length and the pause, in seconds. One word and
    // its pause take 0.9 s, so the third word (i = 2) starts at 0.5 + 2 * 0.9 = 2.3 s.
    const auto script = say(all, 0.5, 0.4, 0.5);
    const auto words = run_script(script).words();
    ASSERT_EQ(words_only(words), all);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double start = 0.5 + static_cast<double>(i) * 0.9;
        EXPECT_NEAR(words[i].start, start, TOLERANCE) << words[i].word;
        EXPECT_NEAR(words[i].end, start + 0.4, TOLERANCE) << words[i].word;
        EXPECT_EQ(words[i].conf, 1.0);
    }
}

TEST_P(SpeechEngineTest, SilenceAndQuietTonesGiveNoWords) {
    EXPECT_EQ(run_script({silence(3.0)}).text(), "");
    // Below the threshold a tone scores under silence in every frame, however long it is.
    for (double amplitude : {model().threshold * 0.75, model().threshold * 0.5, 20.0}) {
        // With the threshold of 200 the tones have amplitudes 150, 100 and 20. Each lasts 2 s,
        // five times the usual word, to show that length does not make up for loudness.
        std::vector<Segment> script{silence(0.5)};
        for (const auto& w : model().words) {
            script.push_back(Segment{2.0, w.freq_hz, amplitude});
            script.push_back(silence(0.5));
        }
        const auto d = run_script(script);
        EXPECT_EQ(d.text(), "") << "amplitude " << amplitude;
        EXPECT_TRUE(d.words().empty());
    }
}

TEST_P(SpeechEngineTest, TonesWellAboveTheThresholdAreHeardInEveryBand) {
    std::vector<std::string> all;
    for (const auto& w : model().words)
        all.push_back(w.word);
    // Runs from 300, one and a half times the threshold, up to 30000, which is still below the
    // 16-bit limit of 32767 and so is not clipped.
    for (double amplitude : {model().threshold * 1.5, 1000.0, TONE_AMPLITUDE, 30000.0}) {
        std::vector<Segment> script{silence(0.5)};
        for (const auto& w : model().words) {
            script.push_back(Segment{0.4, w.freq_hz, amplitude});
            script.push_back(silence(0.5));
        }
        EXPECT_EQ(words_only(run_script(script).words()), all) << "amplitude " << amplitude;
    }
}

TEST_P(SpeechEngineTest, WordsWithoutPausesComeInOrder) {
    // Neighbouring words differ, so each word boundary is a change of tone with no silence to mark
    // it. At 0.3 s a word the starts fall at 0.5, 0.8, 1.1 s and so on.
    const std::vector<std::string> said = {"мир", "low", "high", "привет", "да", "world"};
    std::vector<Segment> script{silence(0.5)};
    for (const auto& w : said)
        script.push_back(model().tone(w, 0.3));
    script.push_back(silence(1.0));
    const auto words = run_script(script).words();
    ASSERT_EQ(words_only(words), said);
    for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_NEAR(words[i].start, 0.5 + 0.3 * static_cast<double>(i), TOLERANCE);
}

// Feeds the engine by hand instead of through decode_pcm, because the test needs to know at which
// chunk each kind of answer first appeared.
TEST_P(SpeechEngineTest, PartialResultsComeBeforeTheFinalOne) {
    auto rec = engine::new_recognizer(_loaded, WAV_RATE, true);
    ASSERT_TRUE(rec);
    // Partial results carry the "partial_result" word list read below only when this is switched
    // on.
    engine::api().recognizer_set_partial_words(rec.get(), 1);
    const std::string audio = pcm(say({"привет"}, 0.5, 0.6, 1.0));
    // These are chunk numbers, and -1 means it has not happened yet. Chunk i starts at sample i *
    // 800, since 1600 bytes are 800 samples, so a partial seen before 1.1 s (sample 17600) has to
    // come by chunk 21.
    int first_partial = -1, first_partial_words = -1, closed_at = -1;
    std::string closed;
    const int chunk = 1600; // 50 ms
    for (int i = 0; static_cast<std::size_t>(i) * chunk < audio.size(); ++i) {
        // The last piece may be shorter than a full chunk, and reading a full one would run past
        // the end of the audio.
        const int len = std::min<int>(chunk, static_cast<int>(audio.size()) - i * chunk);
        // The engine returns 1 when it has closed an utterance, 0 while it is still listening and
        // a negative number on failure.
        const int r = engine::accept(rec.get(), audio.data() + i * chunk, len);
        ASSERT_GE(r, 0);
        // The final result is fetched as soon as the phrase closes, and the loop ends there so
        // that later silence cannot overwrite closed_at.
        if (r == 1) {
            closed_at = i;
            closed = engine::result(rec.get());
            break;
        }
        const auto p = nlohmann::json::parse(engine::partial_result(rec.get()));
        if (first_partial < 0 && p.value("partial", std::string()) == "привет")
            first_partial = i;
        // The checks must stay in this order: p is const, and nlohmann's const operator[] must not
        // be given a key that is absent, nor may element 0 be read from an empty array.
        if (first_partial_words < 0 && p.contains("partial_result") &&
            !p["partial_result"].empty() && p["partial_result"][0]["word"] == "привет")
            first_partial_words = i;
    }
    ASSERT_GE(closed_at, 0) << "the pause never closed the phrase";
    EXPECT_EQ(nlohmann::json::parse(closed).at("text"), "привет");
    ASSERT_GE(first_partial, 0);
    ASSERT_GE(first_partial_words, 0);
    EXPECT_LT(first_partial, closed_at);
    EXPECT_LT(first_partial_words, closed_at);
    // The plain partial text starts while the tone still sounds (0.5 s to 1.1 s).
    EXPECT_LT(first_partial * chunk / 2, static_cast<int>(1.1 * WAV_RATE));
}

TEST_P(SpeechEngineTest, FiveSecondsOfSilenceCloseAnUtteranceWithEmptyText) {
    auto rec = engine::new_recognizer(_loaded, WAV_RATE, true);
    ASSERT_TRUE(rec);
    const std::string audio = pcm({silence(7.0)});
    const int chunk = 1600;
    double closed_at = -1;
    std::string closed;
    for (int i = 0; static_cast<std::size_t>(i) * chunk < audio.size(); ++i) {
        // Passes a full chunk each time without trimming the last one. That holds because 7 s are
        // 224000 bytes, exactly 140 chunks; a length that does not divide evenly would need the
        // std::min used in the partial results test.
        if (engine::accept(rec.get(), audio.data() + i * chunk, chunk) == 1) {
            // Audio time at the end of the chunk just fed, not wall-clock time: (i + 1) * 0.05 s,
            // so chunk 99 gives 5.0 s.
            closed_at = (i + 1) * chunk / 2.0 / WAV_RATE;
            closed = engine::result(rec.get());
            break;
        }
    }
    ASSERT_GT(closed_at, 0) << "silence never closed the utterance";
    EXPECT_GE(closed_at, 5.0);
    EXPECT_LE(closed_at, 5.5);
    const auto j = nlohmann::json::parse(closed);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"text": ""})"));
    EXPECT_FALSE(j.contains("result"));
}

TEST_P(SpeechEngineTest, WordsWithoutTimesWhenNotAsked) {
    // The final false leaves word details off: the text still arrives, but there is no word list
    // for words() to collect.
    const auto d = decode_pcm(_loaded, pcm(say({"hello", "world"})), 3200, false);
    EXPECT_EQ(d.text(), "hello world");
    EXPECT_TRUE(d.words().empty());
}

TEST_P(SpeechEngineTest, ChunkSizeDoesNotChangeTheResult) {
    const std::string audio = pcm(say({"нет", "да", "low"}));
    // Goes from one sample per call up to the whole recording in a single call. The rounding below
    // turns an odd size into an even one so that no 16-bit sample is split between calls.
    for (int chunk : {2, 320, 8000, static_cast<int>(audio.size())}) {
        const auto d = decode_pcm(_loaded, audio, chunk + chunk % 2);
        EXPECT_EQ(d.text(), "нет да low") << "chunk " << chunk;
    }
}

TEST_P(SpeechEngineTest, HigherDeviceRatesAreDownsampledLikeWithARealModel) {
    for (int rate : {22050, 44100, 48000}) {
        const std::string audio = pcm_from_script(say({"low", "мир", "high"}), rate);
        // The recogniser is told the rate of the audio and resamples it itself. 8820 bytes are 0.2
        // s at 22050 Hz and 0.1 s at 44100 Hz, so the chunks differ in duration between passes.
        const auto words = decode_pcm(_loaded, audio, 8820, true, static_cast<float>(rate)).words();
        ASSERT_EQ(words_only(words), (std::vector<std::string>{"low", "мир", "high"})) << rate;
        // Times are in seconds of audio, so the second word stays at 1.4 to 1.8 s whatever the
        // sample rate.
        EXPECT_NEAR(words[1].start, 1.4, TOLERANCE) << rate;
        EXPECT_NEAR(words[1].end, 1.8, TOLERANCE) << rate;
    }
}

// --- the model files ----------------------------------------------------------------------

class BrokenModelTest : public RecognitionTest,
                        public ::testing::WithParamInterface<ModelDamage> {};

TEST_P(BrokenModelTest, LoadingFailsWithoutACrash) {
    // Damage goes into a private copy, because the shared model is used by other tests. Loading
    // the copy once before the damage shows that the later failure comes from the damage and not
    // from copying.
    const SpeechModel copy = install_model(make_temp_dir("models"));
    ASSERT_TRUE(engine::new_model(copy.dir.string())) << "an intact copy must load";
    damage_model(copy.dir, GetParam());
    EXPECT_EQ(engine::new_model(copy.dir.string()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damage, BrokenModelTest,
                         ::testing::Values(ModelDamage::missing_acoustic_model,
                                           ModelDamage::truncated_graph,
                                           ModelDamage::missing_model_conf),
                         orthavel::testkit::named_by([](ModelDamage damage) {
                             // The names become part of the test names. A new kind of damage needs
                             // its own case here, or it would be listed as "unknown".
                             switch (damage) {
                             case ModelDamage::missing_acoustic_model:
                                 return "missing_acoustic_model";
                             case ModelDamage::truncated_graph:
                                 return "truncated_graph";
                             case ModelDamage::missing_model_conf:
                                 return "missing_model_conf";
                             }
                             return "unknown";
                         }));

TEST_F(SpeechModelTest, GraphCutAnywhereIsRefused) {
    const SpeechModel copy = install_model(make_temp_dir("models"));
    const auto size = static_cast<long>(fs::file_size(copy.dir / "graph" / "HCLG.fst"));
    // The cuts leave an empty file, a piece of the four-byte magic number, a little more than the
    // opening fields, and a graph lacking just its last four bytes. The untouched copy serves to
    // measure the full size.
    for (long keep : {0L, 3L, 40L, size - 4}) {
        // A new copy for each pass, since a file that is already cut cannot give the longer
        // lengths that follow.
        const SpeechModel again = install_model(make_temp_dir("cut"));
        truncate_graph(again.dir, keep);
        EXPECT_EQ(fs::file_size(again.dir / "graph" / "HCLG.fst"),
                  static_cast<std::uintmax_t>(keep));
        EXPECT_EQ(engine::new_model(again.dir.string()), nullptr) << "kept " << keep;
    }
}

TEST_F(SpeechModelTest, GenerationIsIdenticalOnEveryRun) {
    const fs::path a = make_temp_dir("a"), b = make_temp_dir("b");
    const SpeechModel ma = make_speech_model(a), mb = make_speech_model(b);
    for (const fs::path& f : model_files())
        EXPECT_EQ(read_file(ma.dir / f), read_file(mb.dir / f)) << f;
    // Comparing by the list alone would miss an extra file, so the files on disk are counted and
    // must match the list in number.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(ma.dir))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, model_files().size());
    // The shared model of the suite is the same bytes too.
    for (const fs::path& f : model_files())
        EXPECT_EQ(read_file(ma.dir / f), read_file(model().dir / f)) << f;
    // So is one written under a locale with a decimal comma.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // Numbers printed with a decimal comma would change the text files, so the bytes must equal
    // those written under the earlier locale.
    const SpeechModel mc = make_speech_model(make_temp_dir("c"));
    // Back to the C locale before the comparisons, so the rest of the process does not keep the
    // German one.
    std::setlocale(LC_ALL, "C");
    for (const fs::path& f : model_files())
        EXPECT_EQ(read_file(ma.dir / f), read_file(mc.dir / f)) << f;
}

TEST_F(SpeechModelTest, DirectoryIsNamedLikeAnInstalledModel) {
    EXPECT_EQ(model().dir.filename(), "vosk-model-small-ru-0.22");
    EXPECT_NE(model().dir.string().find(fs::temp_directory_path().string()), std::string::npos);
    // Outside the per-test home, which is removed after every test.
    EXPECT_EQ(model().dir.string().find(home().string()), std::string::npos);
    const SpeechModel named =
        make_speech_model(make_temp_dir("models"), "vosk-model-small-en-us-0.15");
    EXPECT_EQ(named.dir.filename(), "vosk-model-small-en-us-0.15");
    EXPECT_TRUE(engine::new_model(named.dir.string()));
}

TEST_F(SpeechModelTest, FilesHaveTheEngineLayout) {
    const fs::path d = model().dir;
    const std::string mdl = read_file(d / "am" / "final.mdl");
    // Searching backwards from position 0 can match only at the very start, so this is a plain
    // "starts with" test.
    EXPECT_EQ(mdl.rfind("<TransitionModel> ", 0), 0u) << "text form, no binary marker";
    const std::string graph = read_file(d / "graph" / "HCLG.fst");
    std::int32_t magic;
    std::memcpy(&magic, graph.data(), 4);
    EXPECT_EQ(magic, 2125659606);
    // After the magic number comes a four-byte little-endian length, 6, and then the word
    // "vector". The explicit size of 10 is needed because the literal contains zero bytes.
    EXPECT_EQ(graph.substr(4, 10), std::string("\x06\0\0\0vector", 10));
    // Two numberings run side by side: word ids start at 1 because 0 is <eps>, and phone ids of
    // words start at 2 because 1 is the nonword phone. The first word is therefore word 1 and
    // phone 2.
    std::string words = "<eps> 0\n", boundary = "1 nonword\n";
    for (std::size_t i = 0; i < model().words.size(); ++i) {
        words += model().words[i].word + " " + std::to_string(i + 1) + "\n";
        boundary += std::to_string(i + 2) + " singleton\n";
    }
    EXPECT_EQ(read_file(d / "graph" / "words.txt"), words);
    EXPECT_EQ(read_file(d / "graph" / "phones" / "word_boundary.int"), boundary);
    EXPECT_NE(read_file(d / "conf" / "model.conf").find("--frame-subsampling-factor=3\n"),
              std::string::npos);
    EXPECT_NE(read_file(d / "conf" / "mfcc.conf").find("--dither=0\n"), std::string::npos);
    // Adds up the sizes to hold the model under 64 KiB.
    std::uintmax_t total = 0;
    for (const fs::path& f : model_files())
        total += fs::file_size(d / f);
    EXPECT_LT(total, 64u * 1024u);
}

TEST_F(SpeechModelTest, SideFileTellsTheSnappedFrequenciesAndTheThreshold) {
    const auto side = nlohmann::json::parse(read_file(model().dir / "tones.json"));
    EXPECT_EQ(side.at("threshold").get<double>(), 200.0);
    EXPECT_EQ(model().threshold, 200.0);
    ASSERT_EQ(side.at("words").size(), model().words.size());
    // Starting at 0 means the first frequency need only be positive; after that each must exceed
    // 1.3 times the one before, so the words also have to be listed in rising order.
    double previous = 0;
    for (std::size_t i = 0; i < model().words.size(); ++i) {
        const auto& w = side["words"][i];
        EXPECT_EQ(w.at("word").get<std::string>(), model().words[i].word);
        EXPECT_EQ(w.at("freq_hz").get<double>(), model().words[i].freq_hz);
        EXPECT_EQ(w.at("band").get<int>(), model().words[i].band);
        EXPECT_GT(model().words[i].freq_hz, previous * 1.3) << "bands well apart";
        previous = model().words[i].freq_hz;
    }
    EXPECT_EQ(model().words.front().word, "low");
    EXPECT_EQ(model().words.back().word, "high");
    EXPECT_EQ(freq_of("привет"), model().words[1].freq_hz);
    // Asking for a word the model does not have throws instead of returning some default
    // frequency.
    EXPECT_THROW((void)freq_of("nothing"), std::out_of_range);
}

TEST_F(SpeechModelTest, WordsOfOurChoosing) {
    const SpeechModel custom = make_speech_model(
        make_temp_dir("models"), "vosk-model-small-uk-v3-nano", {"один", "два", "три"});
    ASSERT_EQ(custom.words.size(), 3u);
    const engine::ModelPtr loaded = engine::new_model(custom.dir.string());
    ASSERT_TRUE(loaded);
    // "один" is said twice, which shows that a word may recur in speech although the word list
    // itself may not repeat it.
    EXPECT_EQ(decode_pcm(loaded, pcm(custom.say({"три", "один", "два", "один"}))).text(),
              "три один два один");
}

TEST_F(SpeechModelTest, UnusableWordListsAreRefused) {
    const fs::path parent = make_temp_dir("models");
    std::vector<std::string> many;
    // Seventeen words are one more than the limit. Dropping the last one at the end of the test
    // gives 16, which must be accepted.
    for (int i = 0; i < 17; ++i)
        many.push_back("w" + std::to_string(i));
    // The words go into words.txt as "word id" lines, so a blank or tab inside a word, or an empty
    // word, would make a line ambiguous. "<eps>" is already taken by id 0, and a repeated word
    // would have two ids.
    const std::vector<std::vector<std::string>> bad = {{},   many,      {"a", "a"},   {"two words"},
                                                       {""}, {"<eps>"}, {"tab\tword"}};
    for (const auto& words : bad)
        EXPECT_THROW(make_speech_model(parent, "m", words), std::invalid_argument);
    many.pop_back();
    EXPECT_EQ(make_speech_model(parent, "m16", many).words.size(), 16u);
}

TEST_F(SpeechModelTest, ToolWritesTheSameModel) {
    const fs::path out = make_temp_dir("tool") / DEFAULT_MODEL_NAME;
    // With just an output path the tool uses the default words, so its files must equal those of
    // the shared model.
    const auto r = run({std::string(ORTHAVEL_TEST_BIN_DIR) + "/make_test_model", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fs::path& f : model_files())
        EXPECT_EQ(read_file(out / f), read_file(model().dir / f)) << f;
    EXPECT_NE(r.out.find("привет "), std::string::npos) << r.out;

    const fs::path custom = make_temp_dir("tool") / "custom";
    // Arguments after the path replace the default words, and ids follow the order in which they
    // are given.
    const auto c = run(
        {std::string(ORTHAVEL_TEST_BIN_DIR) + "/make_test_model", custom.string(), "да", "нет"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(read_file(custom / "graph" / "words.txt"), "<eps> 0\nда 1\nнет 2\n");
    // Without an output path the tool must exit with status 2.
    const auto bad = run({std::string(ORTHAVEL_TEST_BIN_DIR) + "/make_test_model"});
    EXPECT_EQ(bad.status, 2);
}

// --- test audio ---------------------------------------------------------------------------

TEST(ToneWav, ScriptGivesSampleExactPcm) {
    // At 16 kHz the script is 4000 samples of silence, 8000 of tone and 4000 of silence, which is
    // where the loop bounds below come from.
    const std::string pcm =
        pcm_from_script({silence(0.25), Segment{0.5, 1000.0, 1000.0}, silence(0.25)});
    ASSERT_EQ(pcm.size(), 2u * 16000u);
    for (std::size_t i = 0; i < 4000; ++i)
        ASSERT_EQ(sample_at(pcm, i), 0);
    for (std::size_t i = 12000; i < 16000; ++i)
        ASSERT_EQ(sample_at(pcm, i), 0);
    std::int16_t peak = 0;
    for (std::size_t i = 4000; i < 12000; ++i)
        peak = std::max<std::int16_t>(peak, sample_at(pcm, i));
    EXPECT_EQ(peak, 1000);
    // 1 kHz at 16 kHz: a quarter period is 4 samples.
    EXPECT_EQ(sample_at(pcm, 4000), 0);
    EXPECT_EQ(sample_at(pcm, 4004), 1000);
    // Twelve samples are three quarters of the 16-sample period, where a sine that started at zero
    // reaches its trough.
    EXPECT_EQ(sample_at(pcm, 4012), -1000);
    // Lengths round to whole samples without drifting.
    std::vector<Segment> thirds(30, silence(1.0 / 3.0));
    // One third of a second is 5333.33 samples. Rounding each segment by itself would give 30 *
    // 5333 = 159990, so the exact 160000 shows that the fraction is carried along.
    EXPECT_EQ(pcm_from_script(thirds).size(), 2u * 160000u);
    EXPECT_DOUBLE_EQ(script_seconds({silence(0.5), Segment{1.25, 440.0}}), 1.75);
    // At 500 Hz a period is 32 samples, so sample 8 is the peak. An amplitude of 90000 must be
    // held at the 16-bit maximum instead of wrapping round.
    EXPECT_EQ(sample_at(pcm_from_script({Segment{0.01, 500.0, 90000.0}}), 8), 32767);
}

TEST(ToneWav, WritesACanonicalHeader) {
    const fs::path p = home() / "one.wav";
    write_wav(p, std::string("\x01\x02\x03\x04", 4), 16000, 1);
    // A 44-byte header and 4 bytes of data. The fields are little-endian: the RIFF size 0x28 is 36
    // + 4, the rate 0x3e80 is 16000, and the byte rate 0x7d00 is 32000 for two bytes per sample.
    // The size is passed explicitly because of the zero bytes.
    const std::string expected("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0"
                               "\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0\x01\x02\x03\x04",
                               48);
    EXPECT_EQ(read_file(p), expected);
    const WavData w = read_wav(p);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.pcm, std::string("\x01\x02\x03\x04", 4));
    // The RIFF tag is right but the form type is WAVX instead of WAVE, so the reader has to look
    // beyond the first four bytes.
    write_file(home() / "bad.wav", "RIFF....WAVX");
    EXPECT_THROW(read_wav(home() / "bad.wav"), std::runtime_error);
}

TEST_F(SpeechModelTest, WavFileDecodesLikeItsScript) {
    const auto script = say({"world", "мир"});
    const fs::path p = wav("said.wav", script);
    EXPECT_EQ(p, home() / "said.wav");
    const WavData w = read_wav(p);
    // The samples must survive writing and reading unchanged, so what the engine hears from the
    // file is exactly what the script produces.
    EXPECT_EQ(w.pcm, pcm(script));
    EXPECT_EQ(decode_pcm(loaded_model(), w.pcm).text(), "world мир");
}

TEST_F(SpeechModelTest, FfmpegConversionsKeepTheWords) {
    const fs::path src = wav("src.wav", say({"low", "привет", "high"}));
    // Pairs a file name with the function that makes it; ffmpeg takes the container from the
    // extension unless told otherwise.
    struct Case {
        const char* name;
        void (*convert)(const fs::path&, const fs::path&);
    };
    for (const Case& c : {Case{"said.mp3", to_mp3}, Case{"said.ogg", to_ogg},
                          Case{"said44.wav", to_44k_stereo_wav}}) {
        const fs::path dst = home() / c.name;
        c.convert(src, dst);
        const auto probe =
            run({"ffprobe", "-v", "error", "-show_entries",
                 "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", dst.string()});
        ASSERT_EQ(probe.status, 0) << probe.err;
        const fs::path back = home() / (std::string(c.name) + ".16k.wav");
        // Brings each format back to 16 kHz mono 16-bit PCM, the form decode_pcm is given
        // elsewhere at its default rate. Lossy codecs change the samples, so the words are
        // compared and not the bytes.
        convert_with_ffmpeg(dst, back, {"-ar", "16000", "-ac", "1", "-codec:a", "pcm_s16le"});
        EXPECT_EQ(decode_pcm(loaded_model(), read_wav(back).pcm).text(), "low привет high")
            << c.name << " " << probe.out;
        if (std::string(c.name) == "said44.wav") {
            // ffprobe prints codec, rate and channel count on one line, which shows the file
            // really is 44.1 kHz stereo before it is converted back.
            EXPECT_EQ(probe.out, "pcm_s16le,44100,2\n");
            const WavData w = read_wav(dst);
            EXPECT_EQ(w.rate, 44100);
            EXPECT_EQ(w.channels, 2);
        }
    }
    EXPECT_NE(run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                   (home() / "said.mp3").string()})
                  .out.find("mp3"),
              std::string::npos);
    // Ogg is just a container, so the codec inside is checked too: it has to be Vorbis.
    EXPECT_NE(run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                   (home() / "said.ogg").string()})
                  .out.find("vorbis"),
              std::string::npos);
    EXPECT_THROW(convert_with_ffmpeg(home() / "missing.wav", home() / "x.mp3"), std::runtime_error);
}

// The piped graph of the test support: a reader waiting in the pipe gets the graph when the
// test lets go, whether it fed the pipe or not, and a later reader finds the plain file.
TEST(PipedGraph, AWaitingReaderIsNeverLeftInThePipe) {
    const fs::path model = testkit::make_temp_dir("piped");
    testkit::write_file(model / "graph/HCLG.fst", "graph bytes");
    const auto read_it = [&] { return testkit::read_file(model / "graph/HCLG.fst"); };
    // In the first pass the test feeds the pipe itself; in the second the waiting reader is
    // released when the PipedGraph goes out of scope.
    for (const bool fed_by_the_test : {true, false}) {
        std::string got;
        // Declared outside the block so that it can be joined after the PipedGraph is gone. In the
        // pass without a feed, joining inside the block would wait forever, as the reader is
        // released only at the closing brace.
        std::thread reader;
        {
            const testkit::PipedGraph graph(model);
            EXPECT_TRUE(fs::is_fifo(graph.path));
            reader = std::thread([&] { got = read_it(); });
            // Opening a FIFO for reading blocks until a writer opens it. The pause gives the
            // thread time to reach that point; otherwise it might come late and find the plain
            // file.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (fed_by_the_test)
                graph.feed();
        }
        // The join also makes it right to read got here, since the other thread has finished
        // writing it.
        reader.join();
        EXPECT_EQ(got, "graph bytes") << fed_by_the_test;
        // The pipe must have been replaced by an ordinary file, or the read on the next line would
        // block with no one to feed it.
        EXPECT_TRUE(fs::is_regular_file(model / "graph/HCLG.fst"));
        EXPECT_EQ(read_it(), "graph bytes");
    }
    // Fed before anyone reads: nothing waits, the reader finds the file.
    {
        const testkit::PipedGraph graph(model);
        // The feed must return although no reader is waiting, and the read then happens while the
        // PipedGraph is still alive.
        graph.feed();
        EXPECT_EQ(read_it(), "graph bytes");
    }
}
