// File recognition through the real engine and the synthetic model, language detection and
// the entry point of the file command.
#include "orthavel/core/speech/transcribe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/private_tmp.h"
#include "support/recognition_fixture.h"
#include "support/wav.h"

namespace fs = std::filesystem;
namespace kit = orthavel::testkit;

namespace tr = orthavel::transcribe;
namespace errors = orthavel::errors;
using tr::Capture;
using tr::Result;
using tr::SpeechEvent;
using tr::TimedSegment;
using tr::Word;

// ---- File recognition through the real engine --------------------------------------------

namespace {

// Tests of this fixture drive recognition with a model already loaded, so neither model lookup nor
// console output plays a part in them.
class FileRecognition : public kit::RecognitionTest {
protected:
    // Records progress reports as pairs of frames done and frames in total, in the order they
    // arrive. The callback from fn() holds a pointer to this object, so the object has to outlive
    // the recognition call it is passed to.
    struct Progress {
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        tr::ProgressFn fn() {
            return
                [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
        }
    };
};

// Keeps the order of the words, so comparing the result with a literal list checks their number
// and sequence as well as their spelling.
std::vector<std::string> texts_of(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(w.text);
    return out;
}

} // namespace

TEST_F(FileRecognition, RecognisesWordsWithTimesAndCues) {
    const fs::path p = wav("two.wav", say({"привет", "мир"}));
    Progress progress;
    const Result r = tr::recognize_file(loaded_model(), p, true, nullptr, progress.fn());
    EXPECT_EQ(r.text, "привет мир");
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.lang.has_value());
    // The samples are 16-bit mono, two bytes to a frame, so half the byte count is the number of
    // frames that progress reports and audio_s are based on.
    const std::int64_t frames = static_cast<std::int64_t>(kit::read_wav(p).pcm.size() / 2);
    EXPECT_EQ(r.audio_s, static_cast<double>(frames) / 16000.0);
    ASSERT_EQ(texts_of(r.timed), (std::vector<std::string>{"привет", "мир"}));
    // The expected times follow from the script: 0.5 s of silence, a tone of 0.4 s, a gap of 0.5 s
    // and a second tone of 0.4 s. The first word therefore spans 0.5 to 0.9 and the second 1.4 to
    // 1.8, with 0.06 s allowed for the engine's own placement of the edges.
    EXPECT_NEAR(r.timed[0].start_s, 0.5, 0.06);
    EXPECT_NEAR(r.timed[0].end_s, 0.9, 0.06);
    EXPECT_NEAR(r.timed[1].start_s, 1.4, 0.06);
    EXPECT_NEAR(r.timed[1].end_s, 1.8, 0.06);
    EXPECT_EQ(r.avg_conf, 1.0);
    // Ties two fields of the result together: the segments joined by single spaces must give the
    // text, with no empty segment among them.
    std::string joined;
    for (const auto& s : r.segments) {
        EXPECT_FALSE(s.empty());
        joined += (joined.empty() ? "" : " ") + s;
    }
    EXPECT_EQ(joined, r.text);
    // The marks must be what a Capture renders from the same timed words, so the two ways to that
    // text cannot drift apart.
    Capture c;
    c.timed = r.timed;
    EXPECT_EQ(r.marks, c.timed_text());
    ASSERT_FALSE(r.marks.empty());
    // The last report has to reach the total, or a progress display would stop short of the end.
    EXPECT_EQ(progress.calls.back(), std::make_pair(frames, frames));
}

namespace {

// The speech of `minutes`: phrases of four of the model's words, each after a second of
// silence.
std::vector<kit::Segment> long_speech(const kit::SpeechModel& model, double minutes) {
    // A phrase takes 1.0 + 4 * 0.85 = 4.4 s, where 0.85 is a tone of 0.4 s and a gap of 0.45 s.
    // For 1.5 minutes the loop runs while `at` is below 90, which gives 21 phrases or 84 words.
    // The last phrase is not cut, so the script can run a little past the requested length.
    std::vector<kit::Segment> script;
    std::size_t next = 0;
    for (double at = 0.0; at < minutes * 60.0; at += 1.0 + 4 * 0.85) {
        std::vector<std::string> phrase;
        // `next` carries on from phrase to phrase and wraps round at the end of the model's word
        // list, so neighbouring phrases differ unless that list is very short.
        for (int i = 0; i < 4; ++i)
            phrase.push_back(model.words[next++ % model.words.size()].word);
        const auto said = model.say(phrase, 1.0, 0.4, 0.45);
        script.insert(script.end(), said.begin(), said.end());
    }
    return script;
}

// Resident memory of this process in MiB, read from the kernel's status text, or 0.0 when there is
// no VmRSS line. The value there is in kB: for "VmRSS:   20480 kB", substr(6) drops the label,
// stod skips the blanks and stops at the unit, and 20480 / 1024 gives 20.0.
double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

} // namespace

// The engine is renewed at a pause every so often: the phrases are those of a recognition
// that never renews it, their times within one of the engine's frames (its grid starts anew).
TEST_F(FileRecognition, RenewingTheEngineChangesNoPhraseOrTime) {
    const fs::path p = wav("long.wav", long_speech(model(), 1.5));
    // The first pass is the reference: the threshold is far beyond what a clip of about a minute
    // and a half can reach. The second pass, at 4.0, has to renew the engine repeatedly over the
    // same file.
    tr::EngineRenewal::_set_after_for_tests(1e9);
    const Result whole = tr::recognize_file(loaded_model(), p, true);
    tr::EngineRenewal::_set_after_for_tests(4.0);
    const Result renewed = tr::recognize_file(loaded_model(), p, true);
    // The setting belongs to the class and not to this test, so it is put back before the
    // assertions. A failed ASSERT returns from the test at once and would otherwise leave 4.0 in
    // force for the tests after it.
    tr::EngineRenewal::_set_after_for_tests(0.0);
    // Guards the comparison itself: two results with hardly a phrase in them would agree without
    // showing anything about renewal at pauses.
    ASSERT_GT(whole.segments.size(), 10u);
    EXPECT_EQ(renewed.text, whole.text);
    EXPECT_EQ(renewed.segments, whole.segments);
    // This has to be an ASSERT, because the loop below indexes both lists by the length of one of
    // them.
    ASSERT_EQ(texts_of(renewed.timed), texts_of(whole.timed));
    for (std::size_t i = 0; i < whole.timed.size(); ++i) {
        // The margin is one engine frame and a little for rounding. After a renewal the frame grid
        // starts at a new offset, so an exact comparison would fail although the word is the same.
        EXPECT_NEAR(renewed.timed[i].start_s, whole.timed[i].start_s, 0.031) << i;
        EXPECT_NEAR(renewed.timed[i].end_s, whole.timed[i].end_s, 0.031) << i;
    }
    EXPECT_EQ(renewed.avg_conf, whole.avg_conf);
}

// The engine's features of ten minutes of speech stay bounded: without the renewal they grow
// the process by about a megabyte a minute.
TEST_F(FileRecognition, TenMinutesOfSpeechKeepTheEngineSmall) {
    // The long clip is built and written before memory is first measured. Ten minutes of samples
    // come to about 19 MB at 32000 bytes a second, and making them between the two readings would
    // blur the figure.
    const fs::path p = wav("ten.wav", long_speech(model(), 10.0));
    // A first pass leaves every buffer the engine reuses in place.
    tr::recognize_file(loaded_model(), wav("warm.wav", long_speech(model(), 0.5)), true);
    const double before = rss_mib();
    const Result r = tr::recognize_file(loaded_model(), p, true);
    const double grown = rss_mib() - before;
    // Makes sure the whole clip was really processed, since a run that ended early would also show
    // little growth.
    ASSERT_GT(r.audio_s, 590.0);
    // By the rate given above, ten minutes without renewal would add about 10 MB, so a limit of 5
    // tells the two cases apart while leaving room for noise in the allocator.
    EXPECT_LT(grown, 5.0) << "the process grew by " << grown << " MiB";
}

TEST_F(FileRecognition, ProgressOncePerChunk) {
    // 0.3 s of silence, a tone of 0.4 s and 0.6 s of silence make 1.3 s, which is 20800 frames at
    // 16 kHz. The length is chosen so that it is not a whole number of chunks.
    const fs::path p = wav("short.wav", {kit::silence(0.3), model().tone("да"), kit::silence(0.6)});
    ASSERT_EQ(kit::read_wav(p).pcm.size(), 2u * 20800);
    Progress progress;
    const Result r = tr::recognize_file(loaded_model(), p, true, nullptr, progress.fn());
    // Reports are cumulative and count frames, not bytes. A chunk is 8000 frames or half a second,
    // so the last one brings the remaining 4800 and its report equals the total.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                  {8000, 20800}, {16000, 20800}, {20800, 20800}}));
    EXPECT_DOUBLE_EQ(r.audio_s, 1.3);
    EXPECT_EQ(r.text, "да");
}

TEST_F(FileRecognition, EmptyFileOnlyFlushes) {
    const fs::path p = kit::home() / "empty.wav";
    kit::write_wav(p, "");
    Progress progress;
    // The flag is already set and the result must still not be cancelled: the flag is tested on
    // the way to a chunk, and a file without samples has none. Such a file is a valid input with
    // an empty result, not an error.
    tr::StopFlag stop{true}; // never looked at: there is no chunk
    const Result r = tr::recognize_file(loaded_model(), p, true, &stop, progress.fn());
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(r.audio_s, 0.0);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.cancelled);
}

// The flag is examined before the first chunk is fed, so the result is marked cancelled with
// nothing in it. audio_s is 0 although the file holds speech, because it measures what was fed and
// not the length of the file.
TEST_F(FileRecognition, StopBeforeTheRunFeedsNothing) {
    const fs::path p = wav("two.wav", say({"привет", "мир"}));
    Progress progress;
    tr::StopFlag stop{true};
    const Result r = tr::recognize_file(loaded_model(), p, true, &stop, progress.fn());
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(r.audio_s, 0.0);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.timed.empty());
    EXPECT_TRUE(r.marks.empty());
    EXPECT_TRUE(stop.load()); // the run never clears it
}

TEST_F(FileRecognition, StopAfterThirdChunkKeepsOnlyClosedPhrases) {
    // "да" closes within the first 1.5 s; "нет" lies beyond the stop.
    const fs::path p = wav("stop.wav", {kit::silence(0.2), model().tone("да"), kit::silence(0.9),
                                        model().tone("нет"), kit::silence(1.0)});
    tr::StopFlag stop{false};
    int calls = 0;
    const Result r =
        tr::recognize_file(loaded_model(), p, true, &stop, [&](std::int64_t, std::int64_t) {
            // Progress is reported after a chunk has been fed, so a flag set in the third call
            // takes effect before the fourth chunk. That leaves three chunks of 0.5 s, hence 1.5 s
            // of audio and no further call.
            if (++calls == 3)
                stop = true;
        });
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(r.cancelled);
    EXPECT_DOUBLE_EQ(r.audio_s, 1.5);
    EXPECT_EQ(r.text, "да");
    EXPECT_EQ(texts_of(r.timed), std::vector<std::string>{"да"});
}

TEST_F(FileRecognition, StopCutsAnOpenPhrase) {
    // The phrase still open at the stop is lost: no final flush.
    const fs::path p = wav("open.wav", {kit::silence(0.6), model().tone("да"), kit::silence(2.0)});
    tr::StopFlag stop{false};
    const Result r =
        tr::recognize_file(loaded_model(), p, true, &stop, [&](std::int64_t done, std::int64_t) {
            if (done >= 16000)
                stop = true;
        });
    EXPECT_TRUE(r.cancelled);
    EXPECT_DOUBLE_EQ(r.audio_s, 1.0);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.timed.empty());
}

// Confidence comes with the word output, so without words the average is 0.0 even though the text
// is complete. A caller must not read that 0.0 as a poor recognition. The text itself does not
// depend on the flag, which the last two checks confirm for transcribe_file.
TEST_F(FileRecognition, WithoutWordsNothingIsTimed) {
    const fs::path p = wav("two.wav", say({"да", "нет"}));
    const Result r = tr::recognize_file(loaded_model(), p, false);
    EXPECT_EQ(r.text, "да нет");
    EXPECT_TRUE(r.timed.empty());
    EXPECT_TRUE(r.marks.empty());
    EXPECT_EQ(r.avg_conf, 0.0);
    EXPECT_EQ(tr::transcribe_file(loaded_model(), p), "да нет");
    EXPECT_EQ(tr::transcribe_file(loaded_model(), p, true), r.text);
}

TEST_F(FileRecognition, EmptyPhrasesAddNothing) {
    // Long silence makes the engine close phrases with an empty text.
    const fs::path p = wav("gaps.wav", {kit::silence(6.0), model().tone("да"), kit::silence(6.0),
                                        model().tone("нет"), kit::silence(6.0)});
    const Result r = tr::recognize_file(loaded_model(), p);
    EXPECT_EQ(r.text, "да нет");
    // A phrase with an empty text must be dropped before it reaches the segments. Kept, it would
    // put doubled or stray spaces into the joined text.
    EXPECT_EQ(r.segments, (std::vector<std::string>{"да", "нет"}));
}

TEST_F(FileRecognition, PreparedMp3IsRecognised) {
    const fs::path src = wav("speech.wav", say({"hello", "world"}));
    const fs::path mp3 = kit::home() / "speech.mp3";
    kit::to_mp3(src, mp3);
    // Declared outside the block so that the result outlives the converted copy, which exists for
    // as long as `scope` does.
    Result r{.text = ""};
    {
        tr::WavScope scope = tr::as_wav_16k(mp3);
        r = tr::recognize_file(loaded_model(), scope.path());
    }
    EXPECT_EQ(r.text, "hello world");
}

// Real speech: espeak-ng's voice, in the forms users bring. The synthetic model hears it as
// some run of its band words, so what is certain is checked: ffmpeg made a 16 kHz mono copy,
// words came back inside the audio, and the copy is gone with its scope.
TEST_F(FileRecognition, SpokenAudioThroughEveryConversion) {
    const fs::path said = kit::home() / "said.wav";
    const kit::RunResult espeak = kit::run(
        {"espeak-ng", "-v", "ru", "-w", said.string(), "Привет, это проверка распознавания речи."});
    // The tool's error output is attached to the failure, as the rest of the test rests on this
    // recording.
    ASSERT_EQ(espeak.status, 0) << espeak.err;
    const double spoken_s = tr::wav_duration_s(said);
    ASSERT_GT(spoken_s, 1.0);
    const fs::path tmp = kit::make_temp_dir("systmp");
    // Temporary files now go to a directory that starts empty and belongs to this test. That is
    // what makes the later check for leftovers meaningful, and it also lets the location of the
    // copy be checked.
    kit::ScopedEnv tmpdir("TMPDIR", tmp.string());
    std::set<std::string> vocabulary;
    for (const auto& w : model().words)
        vocabulary.insert(w.word);

    // Two forms differ from the needed input by their container and codec. The third is already a
    // WAV but at 44.1 kHz in stereo, so the file extension alone cannot decide whether a
    // conversion is needed.
    const struct {
        const char* name;
        void (*convert)(const fs::path&, const fs::path&);
    } forms[] = {{"said.mp3", kit::to_mp3},
                 {"said.ogg", kit::to_ogg},
                 {"said44.wav", kit::to_44k_stereo_wav}};
    for (const auto& form : forms) {
        const fs::path src = kit::home() / form.name;
        form.convert(said, src);
        fs::path prepared;
        Result r{.text = ""};
        {
            tr::WavScope scope = tr::as_wav_16k(src);
            // The path is kept beyond the scope so that the disappearance of the copy can be
            // checked afterwards.
            prepared = scope.path();
            ASSERT_NE(prepared, src) << form.name;
            EXPECT_EQ(prepared.parent_path(), tmp) << form.name;
            const kit::WavData data = kit::read_wav(prepared);
            EXPECT_EQ(data.rate, 16000) << form.name;
            EXPECT_EQ(data.channels, 1) << form.name;
            // The argument for word output is left at its default, and the checks below rely on
            // that default producing timed words.
            r = tr::recognize_file(loaded_model(), prepared);
        }
        EXPECT_FALSE(fs::exists(prepared)) << form.name;
        EXPECT_TRUE(fs::is_empty(tmp)) << form.name;
        // The clean-up must take the copy and leave the user's own file where it was.
        EXPECT_TRUE(fs::exists(src)) << form.name;

        // Lossy codecs pad the sound at its ends and resampling rounds the length, so the duration
        // is compared loosely.
        EXPECT_NEAR(r.audio_s, spoken_s, 0.15) << form.name;
        ASSERT_FALSE(r.timed.empty()) << form.name;
        for (const Word& w : r.timed) {
            EXPECT_TRUE(vocabulary.count(w.text)) << form.name << ": " << w.text;
            EXPECT_GE(w.start_s, 0.0) << form.name;
            EXPECT_LE(w.start_s, w.end_s) << form.name;
            // The last word may end right at the end of the audio, and the small margin absorbs
            // rounding there.
            EXPECT_LE(w.end_s, r.audio_s + 0.01) << form.name;
        }
        std::string words;
        for (const Word& w : r.timed)
            words += (words.empty() ? "" : " ") + w.text;
        EXPECT_EQ(r.text, words) << form.name;
    }
}
TEST_F(FileRecognition, ErrorsPassOn) {
    EXPECT_THROW(tr::recognize_file(loaded_model(), kit::home() / "missing.wav"),
                 fs::filesystem_error);
    // A file that exists but is not a WAV gives a different error type from a missing one, so
    // callers can tell the two apart.
    kit::write_file(kit::home() / "text.wav", "not a wav");
    EXPECT_THROW(tr::recognize_file(loaded_model(), kit::home() / "text.wav"), tr::WavError);
    try {
        // Both arguments are bad here, the model being null and the file not a WAV. The
        // recognizer's error is the one expected, which fixes the order: the recognizer is created
        // before the file's contents are judged.
        tr::recognize_file(orthavel::engine::ModelPtr(), kit::home() / "text.wav");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create a recognizer");
    }
    const fs::path p = wav("two.wav", say({"да", "нет"}));
    int calls = 0;
    // An exception from the progress callback must reach the caller unchanged and end the run at
    // once. The clip spans several chunks, so a count of 1 shows that no further chunk was
    // reported after the throw.
    EXPECT_THROW(tr::recognize_file(loaded_model(), p, true, nullptr,
                                    [&](std::int64_t, std::int64_t) {
                                        ++calls;
                                        throw std::logic_error("progress failed");
                                    }),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
}

TEST_F(FileRecognition, PcmBufferInMemory) {
    EXPECT_EQ(tr::recognize_pcm(loaded_model(), pcm(say({"да", "нет", "мир"}))), "да нет мир");
    // An empty buffer and pure silence both give an empty string and raise no error.
    EXPECT_EQ(tr::recognize_pcm(loaded_model(), ""), "");
    EXPECT_EQ(tr::recognize_pcm(loaded_model(), pcm({kit::silence(2.5)})), "");
    // 0.3 + 0.4 + 0.85 = 1.55 s, which is 49600 bytes. Three slices of 16000 bytes leave 1600
    // over, and those must be fed as well.
    const std::string odd_size = pcm({kit::silence(0.3), model().tone("high"), kit::silence(0.85)});
    EXPECT_NE(odd_size.size() % 16000, 0u); // the last slice is a short one
    EXPECT_EQ(tr::recognize_pcm(loaded_model(), odd_size), "high");
}

// Feeds the recognizer by hand, the way the file functions do it inside, to look at the step that
// moves a finished phrase into a Capture.
TEST_F(FileRecognition, TakeResultFillsTheCapture) {
    auto rec = orthavel::engine::new_recognizer(loaded_model(), 16000.0f, true);
    ASSERT_TRUE(rec);
    const std::string audio = pcm(say({"low", "high"}));
    Capture c;
    std::vector<std::string> texts;
    // 3200 bytes are 0.1 s of audio. accept returns 1 when a phrase has closed, and its result is
    // taken at that point, before more audio is fed.
    for (std::size_t at = 0; at < audio.size(); at += 3200) {
        const std::string piece = audio.substr(at, 3200);
        if (orthavel::engine::accept(rec.get(), piece.data(), static_cast<int>(piece.size())) == 1)
            texts.push_back(tr::_take_result(rec.get(), &c));
    }
    // The final flag flushes the phrase that is still open at the end of the audio; without this
    // call its words would be lost.
    texts.push_back(tr::_take_result(rec.get(), &c, true));
    EXPECT_EQ(texts_of(c.timed), (std::vector<std::string>{"low", "high"}));
    // The Capture adds up over the calls: two words with a confidence of 1.0 each give a sum of
    // 2.0, from which an average can be taken. The segments stay empty because the phrase text is
    // returned, and collecting it is left to the caller.
    EXPECT_EQ(c.words, 2);
    EXPECT_EQ(c.conf_sum, 2.0);
    EXPECT_TRUE(c.segments.empty());
}

// ---- Language detection --------------------------------------------------------------------

namespace {

// Language detection is tested with two models that differ in what they can hear. The deaf one
// gives a pass with no words, so the expected winner is known in advance.
class Detection : public kit::RecognitionTest {
public:
    // A model that hears nothing of the default words' lowest tone.
    static orthavel::engine::ModelPtr deaf_model() {
        // Both objects are made on first use and shared by later calls, which saves building and
        // loading the model again. Their order matters, as the second is loaded from the directory
        // of the first.
        static const kit::SpeechModel m = kit::make_speech_model(
            kit::make_temp_dir("deaf"), "vosk-model-small-en-us-0.15", {"middle"});
        static const orthavel::engine::ModelPtr loaded =
            orthavel::engine::new_model(m.dir.string());
        return loaded;
    }

protected:
    // Counts the passes by their first chunk, and sets the stop flag as pass `stop_in` starts.
    struct Passes {
        // Passes are numbered from 1, so the default `stop_in` of 0 matches none of them and the
        // flag stays clear.
        int count = 0;
        int stop_in = 0;
        tr::StopFlag stop{false};
        tr::ProgressFn fn() {
            return [this](std::int64_t done, std::int64_t) {
                // The frame count of one full chunk turns up once in a pass, as its first report,
                // provided the file is at least that long. The count is raised only then, thanks
                // to the order of the two conditions. The flag is set after that chunk has been
                // fed, so the pass breaks off before its second one.
                if (done == tr::FILE_CHUNK_BYTES / 2 && ++count == stop_in)
                    stop = true;
            };
        }
    };
};

} // namespace

TEST_F(Detection, HigherConfidenceWinsWhateverTheOrder) {
    const fs::path p = wav("low.wav", say({"low", "low"}, 0.5, 0.4, 1.0));
    // Checks the premise: the first candidate really hears nothing in this clip. It therefore
    // scores 0.0 against the 1.0 of the second, which must win despite coming later.
    ASSERT_EQ(tr::recognize_file(deaf_model(), p).text, "");
    const auto [lang, result] =
        tr::detect_language({{"en", deaf_model()}, {"ru", loaded_model()}}, p);
    EXPECT_EQ(lang, "ru");
    EXPECT_EQ(result.lang, std::optional<std::string>("ru"));
    EXPECT_EQ(result.text, "low low");
    EXPECT_EQ(result.avg_conf, 1.0);
    EXPECT_EQ(result.timed.size(), 2u); // word output in every pass
    EXPECT_FALSE(result.cancelled);
}

TEST_F(Detection, TieKeepsTheEarlierLanguage) {
    const fs::path p = wav("hello.wav", say({"hello"}));
    // Both candidates use the same model and so score the same. A later language has to be
    // strictly better to take the lead, which makes the order of the candidates the tie-breaker.
    EXPECT_EQ(tr::detect_language({{"uk", loaded_model()}, {"ru", loaded_model()}}, p).first, "uk");
}

TEST_F(Detection, NothingRecognisedGivesTheFirstLanguage) {
    const fs::path p = wav("quiet.wav", {kit::silence(1.0)});
    const auto [lang, result] =
        tr::detect_language({{"de", deaf_model()}, {"ru", loaded_model()}}, p);
    EXPECT_EQ(lang, "de");
    // 0.0 is the score of a completed pass that found no words. It differs from the -1.0 that the
    // tests below expect when no pass has completed.
    EXPECT_EQ(result.avg_conf, 0.0);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.lang, std::optional<std::string>("de"));
}

TEST_F(Detection, StopInTheSecondPassKeepsTheFirstResult) {
    const fs::path p = wav("two.wav", say({"low", "high"}, 0.5, 0.4, 1.0));
    Passes passes;
    passes.stop_in = 2;
    const auto [lang, result] =
        tr::detect_language({{"ru", loaded_model()}, {"en", deaf_model()}, {"uk", loaded_model()}},
                            p, &passes.stop, passes.fn());
    EXPECT_EQ(passes.count, 2); // the third language is never tried
    // The language and the text come from different passes here. The result names the language
    // being tried when the stop came, while its text is still that of the best completed pass, so
    // a cancelled result must not be read as a decision for that language.
    EXPECT_EQ(lang, "en");
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.lang, std::optional<std::string>("en"));
    EXPECT_EQ(result.text, "low high"); // the first pass's result
}

TEST_F(Detection, StopInTheFirstPassGivesThePlaceholder) {
    const fs::path p = wav("two.wav", say({"low", "high"}, 0.5, 0.4, 1.0));
    Passes passes;
    passes.stop_in = 1;
    const auto [lang, result] = tr::detect_language(
        {{"ru", loaded_model()}, {"en", loaded_model()}}, p, &passes.stop, passes.fn());
    EXPECT_EQ(lang, "ru");
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.avg_conf, -1.0);
    // One chunk of half a second had been fed before the stop, yet the duration is 0.0: nothing of
    // an interrupted pass is carried over.
    EXPECT_EQ(result.audio_s, 0.0);
    EXPECT_EQ(result.lang, std::optional<std::string>("ru"));
}

TEST_F(Detection, NoCandidates) {
    const fs::path p = wav("two.wav", say({"low"}));
    const auto [lang, result] = tr::detect_language({}, p);
    EXPECT_EQ(lang, "");
    // The language is an empty string and not an absent value, and a caller that tests only
    // has_value() would take it for a detected one.
    EXPECT_EQ(result.lang, std::optional<std::string>(""));
    EXPECT_EQ(result.avg_conf, -1.0);
    EXPECT_EQ(result.text, "");
}

// ---- The entry point -----------------------------------------------------------------------

namespace {

using orthavel::testkit::ConsoleCapture;

// Runs the file command from end to end on a model directory that starts empty, so a test decides
// for itself which languages count as installed.
class EntryPoint : public kit::RecognitionTest {
protected:
    void SetUp() override {
        // Any download would fail: nothing listens there.
        _host = std::make_unique<kit::ScopedEnv>(orthavel::models::MODEL_HOST_ENV,
                                                 "https://127.0.0.1:9");
        orthavel::models::_reset_for_tests();
        _models = kit::home() / "models";
        fs::create_directories(_models);
        _tmp = std::make_unique<kit::PrivateTmp>("tmp");
    }

    orthavel::models::ModelDirs dirs() const { return std::vector<fs::path>{_models}; }
    void install(const std::string& name) const { install_model(_models, name); }
    // What is left in the private temporary directory; the tests expect it to be empty after
    // success, failure and cancellation alike.
    std::vector<fs::path> temp_files() const { return _tmp->files(); }

    fs::path _models;
    // Held by pointer because they are created in SetUp and must last through the test body. They
    // are released with the fixture, in the reverse of this order.
    std::unique_ptr<kit::ScopedEnv> _host;
    std::unique_ptr<kit::PrivateTmp> _tmp;
};

} // namespace

TEST_F(EntryPoint, FileIsRecognisedPostProcessedPrintedAndWritten) {
    install("vosk-model-small-ru-0.22");
    // The gap of 1.0 s makes the engine close a phrase after the first word. Post-processing then
    // turns two phrases into two sentences, "Привет. Мир.".
    const fs::path src = wav("talk.wav", say({"привет", "мир"}, 0.5, 0.4, 1.0));
    // Neither "new" nor "dir" exists yet, so the command has to create the parent directories of
    // the output itself.
    const fs::path out = kit::home() / "new" / "dir" / "talk.txt";
    ConsoleCapture console;
    const Result r = tr::transcribe(src, {.model_dir = dirs(), .output = out, .words = true});
    EXPECT_EQ(r.text, "Привет. Мир.");
    // The segments keep the raw words of the engine; capitals and full stops go into the text
    // alone.
    EXPECT_EQ(r.segments, (std::vector<std::string>{"привет", "мир"}));
    EXPECT_EQ(r.lang, std::optional<std::string>("ru"));
    EXPECT_EQ(r.avg_conf, 1.0);
    EXPECT_EQ(r.timed.size(), 2u);
    Capture c;
    c.timed = r.timed;
    EXPECT_EQ(r.marks, c.timed_text());
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(kit::read_file(out), "Привет. Мир.\n");
    const std::string text = console.out();
    EXPECT_TRUE(text.ends_with("\nПривет. Мир.\n\nСохранено: " + out.string() + "\n")) << text;
    EXPECT_TRUE(text.starts_with("Загружаю модель: vosk-model-small-ru-0.22")) << text;
    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(EntryPoint, PlainTextWithoutWords) {
    const fs::path src = wav("talk.wav", say({"привет", "мир"}, 0.5, 0.4, 1.0));
    const fs::path out = kit::home() / "talk.txt";
    // The old content is longer than the new text, so a write that did not truncate the file would
    // leave its tail behind.
    kit::write_file(out, "old content that is longer");
    ConsoleCapture console;
    const Result r =
        tr::transcribe(src, {.model = loaded_model(), .output = out, .postprocess = "off"});
    EXPECT_EQ(r.text, "привет мир");
    EXPECT_EQ(r.avg_conf, 0.0);
    EXPECT_TRUE(r.timed.empty());
    EXPECT_TRUE(r.marks.empty());
    EXPECT_EQ(kit::read_file(out), "привет мир\n");
    // The whole console output can be compared here: with a model passed in there is nothing to
    // load, and no loading line comes before the text.
    EXPECT_EQ(console.out(), "привет мир\n\nСохранено: " + out.string() + "\n");
}

TEST_F(EntryPoint, EmptyRecognitionWritesOnlyTheLineBreak) {
    const fs::path src = wav("quiet.wav", {kit::silence(1.0)});
    const fs::path out = kit::home() / "quiet.txt";
    ConsoleCapture console;
    // Post-processing is left at its default on purpose: an empty text must stay empty and not
    // gain a full stop.
    const Result r = tr::transcribe(src, {.model = loaded_model(), .output = out});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(kit::read_file(out), "\n");
    EXPECT_EQ(console.out(), "\n\nСохранено: " + out.string() + "\n");
}

TEST_F(EntryPoint, ConvertedCopyIsGoneBeforeTheTextIsPrinted) {
    const fs::path speech = wav("speech.wav", say({"да", "нет"}, 0.5, 0.4, 1.0));
    const fs::path mp3 = kit::home() / "speech.mp3";
    kit::to_mp3(speech, mp3);
    ConsoleCapture console;
    const Result r = tr::transcribe(mp3, {.model = loaded_model(), .postprocess = "off"});
    EXPECT_EQ(r.text, "да нет");
    // Without an output path the text line is all that is printed, and no line about saving
    // follows it.
    EXPECT_EQ(console.out(), "да нет\n");
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(fs::exists(mp3));
}

TEST_F(EntryPoint, BrokenModelFailsAndLeavesNothingBehind) {
    const kit::SpeechModel broken = install_model(_models, "vosk-model-small-ru-0.22");
    // The model's directory is still there, so the lookup finds it and the failure comes from
    // loading it, not from a missing model.
    kit::damage_model(broken.dir, kit::ModelDamage::truncated_graph);
    const fs::path mp3 = kit::home() / "talk.mp3";
    kit::to_mp3(wav("talk.wav", say({"да"})), mp3);
    const fs::path out = kit::home() / "talk.txt";
    ConsoleCapture console;
    try {
        tr::transcribe(mp3, {.model_dir = dirs(), .output = out});
        FAIL() << "a broken model was loaded";
    } catch (const orthavel::models::ModelLoadError& e) {
        EXPECT_STREQ(e.what(), "Failed to create a model");
    }
    // The loading line is printed before the load is tried, so the user can see which model
    // failed.
    EXPECT_EQ(console.out(), "Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temp_files().empty()); // the converted copy went with the failure
    EXPECT_TRUE(fs::exists(mp3));
}

TEST_F(EntryPoint, StopMeansCancelledWithNothingPrintedOrWritten) {
    // The "auto" turn works with installed models and not with the one passed in, so it needs this
    // one to get as far as recognition.
    install("vosk-model-small-ru-0.22");
    const fs::path src = wav("talk.wav", say({"привет", "мир"}));
    const fs::path mp3 = kit::home() / "talk.mp3";
    kit::to_mp3(src, mp3);
    const fs::path out = kit::home() / "talk.txt";
    tr::StopFlag stop{true};
    for (const std::string lang : {"ru", "auto"}) {
        ConsoleCapture console;
        // recognize_file reports a stop through a field of its result, whereas this entry point
        // throws. That keeps a cancelled run from reaching the code that prints and writes the
        // text.
        EXPECT_THROW(tr::transcribe(mp3, {.lang = lang,
                                          .model_dir = dirs(),
                                          .model = loaded_model(),
                                          .output = out,
                                          .stop_event = &stop}),
                     tr::TranscribeCancelled)
            << lang;
        EXPECT_EQ(console.out().find("привет"), std::string::npos);
        EXPECT_EQ(console.out().find("Определён"), std::string::npos);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(EntryPoint, AutoDetectsAmongInstalledLanguagesAndIgnoresAGivenModel) {
    install("vosk-model-small-ru-0.22");
    const fs::path src = wav("talk.wav", say({"low", "high"}, 0.5, 0.4, 1.0));
    // Shows that the model passed in would give an empty text, so the words expected below can
    // only have come from the installed one.
    ASSERT_EQ(tr::recognize_file(Detection::deaf_model(), src).text, "");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    ConsoleCapture console;
    const Result r = tr::transcribe(
        src, {.lang = "auto",
              .model_dir = dirs(),
              .model = Detection::deaf_model(),
              .on_progress = [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }});
    EXPECT_EQ(r.text, "Low. High.");
    EXPECT_EQ(r.lang, std::optional<std::string>("ru"));
    EXPECT_EQ(r.timed.size(), 2u); // detection passes always ask for words
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(console.out().ends_with("\nОпределён язык: ru\nLow. High.\n")) << console.out();
}

TEST_F(EntryPoint, AutoUsesTheSizeEachLanguageHas) {
    install("vosk-model-small-ru-0.22");
    install("vosk-model-small-pl-0.22"); // the registry has no large Polish model
    const fs::path src = wav("talk.wav", say({"low"}));
    ConsoleCapture console;
    // Large is asked for, but both installed models are small. The request has to give way to what
    // is on disk for each language, or the run would turn to a download that cannot succeed here.
    const Result r = tr::transcribe(src, {.lang = "auto", .size = "large", .model_dir = dirs()});
    EXPECT_EQ(r.lang, std::optional<std::string>("ru"));
    EXPECT_EQ(r.text, "Low.");
    EXPECT_EQ(console.out().find("скачиваю"), std::string::npos) << console.out();
}

TEST_F(EntryPoint, AutoSizeTable) {
    install("vosk-model-small-ru-0.22");
    install("vosk-model-en-us-0.22");
    install("vosk-model-small-pl-0.22");
    using S = std::optional<std::string>;
    // Each row gives a language, the size asked for and the size to use. An installed size wins
    // over the request: "en-us" asked for small has only the large model and gets "large". No
    // request stays no request, and a language with nothing installed keeps what was asked.
    const struct {
        std::string lang;
        S asked;
        S used;
    } cases[] = {
        {"ru", "small", "small"},           {"ru", "large", "small"},
        {"ru", std::nullopt, std::nullopt}, {"en-us", "small", "large"},
        {"en-us", "large", "large"},        {"pl", "large", "small"},
        {"de", "large", "large"}, // nothing installed: the loader decides
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr::_auto_size(dirs(), c.lang, c.asked), c.used) << c.lang;
}

TEST_F(EntryPoint, AutoWithoutInstalledModelsStops) {
    const fs::path src = wav("talk.wav", say({"low"}));
    ConsoleCapture console;
    try {
        tr::transcribe(src, {.lang = "auto", .model_dir = dirs()});
        FAIL() << "no stop request";
    } catch (const errors::StopRequest& e) {
        EXPECT_EQ(e.message(), "Для --lang auto нужна хотя бы одна установленная модель");
    }
    // The request to stop comes before anything is printed, so its message is all there is to
    // show.
    EXPECT_EQ(console.out(), "");
}

TEST_F(EntryPoint, UnknownModeFailsFirst) {
    ConsoleCapture console;
    // The file is missing as well, yet the configuration error is the one expected: the mode is
    // checked before the source is touched. Upper case is not the cause, as "OFF" is accepted
    // below.
    EXPECT_THROW(tr::transcribe(kit::home() / "missing.mp3",
                                {.model_dir = dirs(), .postprocess = "HEURISTICS"}),
                 orthavel::config::ConfigError);
    EXPECT_EQ(console.out(), "");
    // Mode names are compared in lower case.
    const fs::path src = wav("talk.wav", say({"да"}));
    EXPECT_EQ(tr::transcribe(src, {.model = loaded_model(), .postprocess = "OFF"}).text, "да");
}

TEST_F(EntryPoint, OutputThatCannotBeWrittenIsAFileSystemError) {
    // A regular file stands where the output path needs a directory, so the parent can be neither
    // created nor entered.
    const fs::path blocker = kit::home() / "file";
    kit::write_file(blocker, "x");
    const fs::path src = wav("talk.wav", say({"да"}));
    ConsoleCapture console;
    EXPECT_THROW(tr::transcribe(src, {.model = loaded_model(), .output = blocker / "t.txt"}),
                 std::filesystem::filesystem_error);
    // Printing before writing means that a failed save does not cost the user the recognised text.
    EXPECT_EQ(console.out(), "Да.\n"); // the text line came first
}

TEST_F(EntryPoint, RecognitionUnderARussianLocale) {
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied into a string before the locale is changed.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    kit::ScopedEnv lang("LANG", "ru_RU.UTF-8");
    // The Russian locale writes decimals with a comma. Number parsing that follows the locale
    // would read "0.5" as 0, which is why times and confidence are checked below and not just the
    // text.
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr);
    const fs::path src = wav("talk.wav", say({"привет", "мир"}, 0.5, 0.4, 1.0));
    ConsoleCapture console;
    const Result r = tr::transcribe(src, {.model = loaded_model(), .words = true});
    // Restored before the first assertion, since the locale is shared by the whole process and a
    // failed ASSERT would leave the test without undoing it.
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(r.text, "Привет. Мир.");
    ASSERT_EQ(r.timed.size(), 2u);
    EXPECT_NEAR(r.timed[0].start_s, 0.5, 0.06);
    // 0.5 s of silence, 0.4 s of tone, a gap of 1.0 s and 0.4 s of tone put the end of the second
    // word at 2.3 s. A fraction lost in parsing would miss this by far more than the margin.
    EXPECT_NEAR(r.timed[1].end_s, 2.3, 0.06);
    EXPECT_GT(r.avg_conf, 0.99);
}
