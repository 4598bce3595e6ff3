/*
 * Follows a take from raw PCM blocks to a finished WAV file. AudioSink appends blocks to a ".part"
 * file beside the final name and keeps the header on disk current; finalize then has ffmpeg write
 * a cleaned copy, or moves the recording itself to the final name when ffmpeg is absent or fails.
 * The order is write, close, finalize. Tests for crashes fork a child, let it die and inspect the
 * files from the parent. Failures of ffmpeg come from shell scripts placed on PATH, while other
 * tests need the real ffmpeg and ffprobe installed.
 */
#include "orthavel/core/audio/audio_sink.h"

#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_recovery.h"

#include "support/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using audio_sink::AudioSink;
using testkit::read_file;
using testkit::write_file;

namespace {

// Reads a little-endian field: A0 03 02 00 gives 0x000203A0, or 132000. Without the casts to
// unsigned char, a byte such as A0 could be sign-extended and spoil the upper bits. The caller
// must make sure that four bytes exist at `at`.
uint32_t u32_at(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Signed 16-bit mono samples of a sine tone.
std::string tone(double seconds, double hz = 440.0, int rate = 16000, double amplitude = 8000.0) {
    // Whole samples only: 0.375 s at 16000 Hz gives 6000 samples, or 12000 bytes, a block size
    // several tests below count on.
    const auto n = static_cast<size_t>(seconds * rate);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(
            amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
        // Going through the unsigned type makes the shift below yield the plain high byte for
        // negative samples too. The low byte goes first, as WAV data requires.
        const auto u = static_cast<uint16_t>(v);
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// What ffprobe (a real WAV reader) sees in a file: "codec rate channels".
std::string probe(const fs::path& file) {
    auto r = testkit::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=codec_name,sample_rate,channels", "-of",
                           "default=noprint_wrappers=1:nokey=1", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    // ffprobe prints one value per line; the line ends become spaces and the last one is trimmed,
    // which gives for example "pcm_s16le 16000 1".
    for (char c : r.out)
        out += c == '\n' ? ' ' : c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Records all of pcm as one block at 16 kHz and returns the path of the part file; nothing is
// created under final_path. pcm must not be empty, because close() returns no path for a take
// without sound and the result is dereferenced.
fs::path write_recording(const fs::path& final_path, const std::string& pcm) {
    AudioSink sink(final_path, 16000);
    sink.write(pcm);
    auto part = sink.close();
    EXPECT_TRUE(part.has_value());
    return *part;
}

// A stand-in for ffmpeg on a private search path, for the failures real ffmpeg will not
// produce on demand. It receives the real command line; the target is its last argument.
fs::path fake_ffmpeg(const std::string& body) {
    fs::path dir = testkit::make_temp_dir("fakebin");
    fs::path exe = dir / "ffmpeg";
    // The empty loop runs over the arguments and leaves the last one in $target for the body to
    // use.
    write_file(exe, "#!/bin/sh\nfor target; do :; done\n" + body + "\n");
    // The execute bit is needed for the script to be found and started as a program.
    fs::permissions(exe, fs::perms::owner_all);
    return dir;
}

// Names of the entries of a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so without sorting the comparisons could fail at
    // random.
    std::sort(out.begin(), out.end());
    return out;
}

// Restores the working directory at the end of the scope.
class ScopedCwd {
public:
    // The old directory is saved in the initialiser, before the body changes it. The working
    // directory belongs to the whole process, so leaving it changed would affect later tests.
    explicit ScopedCwd(const fs::path& dir) : _old(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(_old); }

private:
    fs::path _old;
};

} // namespace

TEST(AudioSink, UnwrittenSinkTouchesNothing) {
    fs::path dir = testkit::home() / "rec";
    {
        // The inner scope makes the destructor run before the last check, so it too must leave the
        // disk alone.
        AudioSink sink(dir / "mic_1.wav", 16000);
        EXPECT_EQ(sink.seconds(), 0.0);
        EXPECT_EQ(sink.close(), std::nullopt);
        EXPECT_NO_THROW(sink.abort());
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(AudioSink, PartPathAppendsSuffixBesideTheFinalName) {
    AudioSink sink(testkit::home() / "rec" / "mic_1.wav", 16000);
    EXPECT_EQ(sink.path, testkit::home() / "rec" / "mic_1.wav");
    EXPECT_EQ(sink.part_path, testkit::home() / "rec" / "mic_1.wav.part");
}

TEST(AudioSink, PathWithoutFileNameIsRefused) {
    EXPECT_THROW(AudioSink(fs::path("/"), 16000), std::invalid_argument);
    // A path that ends in a slash has an empty filename(), so there would be no name to put the
    // suffix on.
    EXPECT_THROW(AudioSink(testkit::home() / "rec/", 16000), std::invalid_argument);
}

// The first write opens the file even when it brings no sound, and creates the missing parent
// directories. close() still returns nothing, as there is no audio to hand on, but the file stays.
TEST(AudioSink, EmptyFirstBlockMakesHeaderOnlyFile) {
    fs::path target = testkit::home() / "new" / "deeper" / "mic.wav";
    AudioSink sink(target, 16000);
    sink.write("");
    EXPECT_EQ(sink.close(), std::nullopt);
    const std::string bytes = read_file(sink.part_path);
    ASSERT_EQ(bytes.size(), 44u);
    // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36.
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST(AudioSink, HeaderIsCanonicalPcm) {
    fs::path target = testkit::home() / "mic.wav";
    const std::string pcm = tone(0.5);
    fs::path part = write_recording(target, pcm);
    const std::string bytes = read_file(part);
    std::string expected_header("RIFF", 4);
    // Appends the n low bytes of v, lowest first: put(16000, 4) adds 80 3E 00 00.
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            expected_header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Half a second is 8000 samples of 2 bytes, so 16000 bytes of data. That this equals the
    // sample rate further down is a coincidence of the length chosen.
    put(36 + 16000, 4);
    expected_header += "WAVEfmt ";
    put(16, 4);
    // Format 1 is plain PCM; the next 1 is the channel count.
    put(1, 2);
    put(1, 2);
    put(16000, 4);
    // Bytes per second: 16000 frames of 2 bytes. The two fields after it are the bytes per frame
    // and the bits per sample.
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    expected_header += "data";
    put(16000, 4);
    ASSERT_EQ(bytes.size(), 44u + pcm.size());
    EXPECT_EQ(bytes.substr(0, 44), expected_header);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of raw bytes.
    EXPECT_TRUE(bytes.substr(44) == pcm);
    EXPECT_EQ(probe(part), "pcm_s16le 16000 1");
}

TEST(AudioSink, SecondsCountsWrittenAudio) {
    AudioSink sink(testkit::home() / "mic.wav", 16000);
    // 64000 bytes / (16000 frames * 2 bytes) = 2 s. The stereo sink below has frames of 4 bytes,
    // so 192000 bytes at 48 kHz last 1 s.
    sink.write(std::string(64000, '\0'));
    EXPECT_DOUBLE_EQ(sink.seconds(), 2.0);
    AudioSink stereo(testkit::home() / "st.wav", 48000, 2, 2);
    stereo.write(std::string(48000 * 4, '\0'));
    EXPECT_DOUBLE_EQ(stereo.seconds(), 1.0);
}

TEST(AudioSink, FileOnDiskIsReadableWhileTheTakeRuns) {
    fs::path target = testkit::home() / "mic.wav";
    AudioSink sink(target, 16000);
    const std::string block = tone(0.375);
    ASSERT_EQ(block.size(), 12000u);
    for (int i = 0; i < 11; ++i)
        sink.write(block);
    // Read through a separate handle while the sink is still open, so the sink must have passed on
    // both the samples and the header already. 11 blocks of 12000 bytes make 132000.
    const std::string bytes = read_file(sink.part_path);
    ASSERT_EQ(bytes.size(), 44u + 132000u);
    EXPECT_EQ(u32_at(bytes, 40), 132000u);
    EXPECT_EQ(u32_at(bytes, 4), 132036u);
    EXPECT_EQ(probe(sink.part_path), "pcm_s16le 16000 1");
    for (int i = 0; i < 11; ++i)
        sink.write(block);
    EXPECT_EQ(u32_at(read_file(sink.part_path), 40), 264000u);
    EXPECT_EQ(sink.close(), sink.part_path);
}

TEST(AudioSink, HeaderOnDiskIsCurrentAfterEveryBlock) {
    AudioSink sink(testkit::home() / "mic.wav", 16000);
    uint64_t total = 0;
    // Whole blocks, a lone odd byte and a block that is not whole frames.
    for (const size_t size : {12000u, 12000u, 1u, 7001u, 12000u}) {
        SCOPED_TRACE(size);
        sink.write(std::string(size, '\x11'));
        total += size;
        // The totals run 12000, 24000, 24001, 31002 and 43002. The header gives the exact byte
        // count even while it is odd and the last sample is incomplete.
        const std::string bytes = read_file(sink.part_path);
        EXPECT_EQ(bytes.size(), 44 + total);
        EXPECT_EQ(u32_at(bytes, 40), total);
        EXPECT_EQ(u32_at(bytes, 4), 36 + total);
    }
    EXPECT_EQ(sink.close(), sink.part_path);
}

TEST(AudioSink, KilledWriterLeavesAPlayableFile) {
    // Blocks of 6000 samples; a push would follow only after 4 s of audio.
    for (const int blocks : {1, 5}) {
        SCOPED_TRACE(blocks);
        const fs::path target = testkit::make_temp_dir("take") / "mic_20250101_093000.wav";
        // The child reports over this pipe that its blocks are written, so the kill cannot come
        // too early.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test runner, which would then go on in two processes.
        // Hence the catch-all and _exit.
        if (child == 0) {
            close(ready[0]);
            try {
                AudioSink sink(target, 16000);
                const std::string block = tone(0.375);
                for (int i = 0; i < blocks; ++i)
                    sink.write(block);
                const char done = 'w';
                // After the report the child waits with the sink still open, so neither close()
                // nor the destructor runs. The loop covers a pause() ended by a signal.
                if (::write(ready[1], &done, 1) == 1)
                    for (;;)
                        pause();
            } catch (...) {
            }
            _exit(1);
        }
        // With the parent's copy of the write end closed, read() returns 0 if the child dies
        // without reporting; otherwise it would wait for ever.
        close(ready[1]);
        char done = 0;
        const bool written = read(ready[0], &done, 1) == 1;
        close(ready[0]);
        // SIGKILL cannot be caught, so data still held in the memory of the child would be lost
        // here.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(written) << "the child failed to write";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // += appends to the name itself, where /= would add a path component. It works on a copy,
        // since target is const.
        const fs::path part = fs::path(target) += ".part";
        const std::string bytes = read_file(part);
        const uint32_t data = 12000u * static_cast<uint32_t>(blocks);
        EXPECT_EQ(bytes.size(), 44u + data);
        EXPECT_EQ(u32_at(bytes, 40), data);
        EXPECT_EQ(probe(part), "pcm_s16le 16000 1");
        auto r = testkit::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", part.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_DOUBLE_EQ(std::stod(r.out), 0.375 * blocks);
    }
}

// Both size fields are 32 bits wide and stop at their maximum instead of wrapping. They reach it
// at different points, because the RIFF field is 36 larger than the data field.
TEST(AudioSink, HeaderSizesSaturatePastFourGibibytes) {
    const uint64_t max = 0xFFFFFFFFull;
    struct Case {
        uint64_t data;
        uint32_t riff_field;
        uint32_t data_field;
    };
    // With max - 36 bytes of data the RIFF field is exactly full; one byte more and it is capped
    // while the data field still counts. For UINT64_MAX even a 64-bit sum would wrap, to 35, so
    // the limit must be applied without relying on that sum.
    const Case cases[] = {
        {0, 36, 0},
        {132000, 132036, 132000},
        {max - 36, 0xFFFFFFFFu, 0xFFFFFFDBu},
        {max - 35, 0xFFFFFFFFu, 0xFFFFFFDCu},
        {max, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {max + 1, 0xFFFFFFFFu, 0xFFFFFFFFu}, // 4 GiB: a wrapped field would read 0
        {10 * (max + 1) + 5, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {UINT64_MAX, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const std::string h = audio_sink::_wav_header(16000, 1, 2, c.data);
        ASSERT_EQ(h.size(), 44u);
        EXPECT_EQ(h.substr(0, 4), "RIFF");
        EXPECT_EQ(u32_at(h, 4), c.riff_field);
        EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(h, 24), 16000u);
        EXPECT_EQ(u32_at(h, 28), 32000u);
        EXPECT_EQ(h.substr(36, 4), "data");
        EXPECT_EQ(u32_at(h, 40), c.data_field);
    }
}

TEST(AudioSink, CloseTwiceAndAfterTheFileMoved) {
    fs::path target = testkit::home() / "mic.wav";
    AudioSink sink(target, 16000);
    sink.write(tone(0.1));
    EXPECT_EQ(sink.close(), sink.part_path);
    EXPECT_EQ(sink.close(), sink.part_path);
    fs::rename(sink.part_path, target);
    // close() looks at the disk again: once the part file has been moved there is no path to
    // return.
    EXPECT_EQ(sink.close(), std::nullopt);
}

TEST(AudioSink, NoBlockAfterClose) {
    fs::path target = testkit::home() / "mic.wav";
    AudioSink sink(target, 16000);
    const std::string pcm = tone(0.1);
    sink.write(pcm);
    sink.close();
    EXPECT_THROW(sink.write(pcm), std::logic_error);
    // The refused block must not have reached the file, whose header already describes the
    // finished take.
    EXPECT_EQ(read_file(sink.part_path).size(), 44u + pcm.size());
}

TEST(AudioSink, RecordingPathNamesTheTake) {
    fs::path rec = testkit::home() / "rec";
    // Builds a name and touches no disk; the directory appears only with the first write of the
    // sink. Without a third argument the prefix is "mic".
    const fs::path p = audio_sink::recording_path(rec, "20250101_093000", "system");
    EXPECT_EQ(p, rec / "system_20250101_093000.wav");
    EXPECT_EQ(audio_sink::recording_path(rec, "20250101_093000"), rec / "mic_20250101_093000.wav");
    EXPECT_FALSE(fs::exists(rec));
    AudioSink sink(p, 16000);
    sink.write(tone(0.1));
    EXPECT_TRUE(fs::is_regular_file(rec / "system_20250101_093000.wav.part"));
    EXPECT_FALSE(fs::exists(p));
}

TEST(AudioSink, ScopeLeftByAnErrorClosesAndKeepsTheFile) {
    fs::path target = testkit::home() / "mic.wav";
    const std::string pcm = tone(0.2);
    try {
        AudioSink sink(target, 16000);
        sink.write(pcm);
        throw std::runtime_error("recogniser failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "recogniser failed");
    }
    // The sink is already destroyed here. Its destructor closes the take and, unlike abort(),
    // keeps the file, so an error elsewhere does not cost the recording.
    const std::string bytes = read_file(fs::path(target) += ".part");
    EXPECT_EQ(bytes.size(), 44u + pcm.size());
    EXPECT_EQ(u32_at(bytes, 40), pcm.size());
}

TEST(AudioSink, AbortDeletesThePartFile) {
    AudioSink sink(testkit::home() / "mic.wav", 16000);
    sink.write(tone(0.1));
    sink.abort();
    EXPECT_FALSE(fs::exists(sink.part_path));
    // After abort() there is no file to hand on, so close() returns nothing and a second abort()
    // has no effect.
    EXPECT_EQ(sink.close(), std::nullopt);
    EXPECT_NO_THROW(sink.abort());
}

TEST(AudioSink, FailedOpenIsReportedAndRetried) {
    fs::path blocker = testkit::home() / "out";
    // A plain file takes the place of the parent directory, so the sink can neither create the
    // directory nor open its part file.
    write_file(blocker, "a file where the directory should be");
    AudioSink sink(blocker / "mic.wav", 16000);
    EXPECT_THROW(sink.write(tone(0.1)), std::system_error);
    EXPECT_EQ(sink.seconds(), 0.0);
    fs::remove(blocker);
    // A failed open leaves the sink usable: the next write tries again. The refused block was not
    // counted, so the total is 0.1 s and not 0.2 s.
    sink.write(tone(0.1));
    EXPECT_DOUBLE_EQ(sink.seconds(), 0.1);
    EXPECT_EQ(sink.close(), sink.part_path);
}

TEST(Finalize, BuildCommandWithAndWithoutFilters) {
    using V = std::vector<std::string>;
    EXPECT_EQ(audio_sink::build_command("/usr/bin/ffmpeg", "a.wav.part", "a.wav"),
              (V{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                 "a.wav.part", "-af", "highpass=f=80,afftdn,loudnorm", "-ar", "16000", "-ac", "1",
                 "-c:a", "pcm_s16le", "a.wav"}));
    const V without = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                       "-i",     "a.wav.part",   "-ar",       "16000", "-ac",      "1",
                       "-c:a",   "pcm_s16le",    "a.wav"};
    // No filter and an empty filter give the same command: -af is left out altogether, not passed
    // with an empty value.
    EXPECT_EQ(audio_sink::build_command("ffmpeg", "a.wav.part", "a.wav", std::nullopt), without);
    EXPECT_EQ(audio_sink::build_command("ffmpeg", "a.wav.part", "a.wav", ""), without);
    EXPECT_EQ(without.size(), 15u);
    EXPECT_EQ(audio_sink::FILTERS, "highpass=f=80,afftdn,loudnorm");
}

TEST(Finalize, FfmpegPathFollowsTheSearchPath) {
    // Needs ffmpeg on the machine. The lookup follows PATH on each call, as the empty result after
    // the change of PATH shows.
    ASSERT_TRUE(audio_sink::ffmpeg_path().has_value());
    EXPECT_EQ(audio_sink::ffmpeg_path()->filename(), "ffmpeg");
    fs::path empty = testkit::make_temp_dir("nobin");
    testkit::ScopedEnv path("PATH", empty.string());
    EXPECT_EQ(audio_sink::ffmpeg_path(), std::nullopt);
}

TEST(Finalize, RealFfmpegCleansTheRecording) {
    fs::path target = testkit::home() / "rec" / "mic_20250101_093000.wav";
    const std::string pcm = tone(1.5);
    fs::path part = write_recording(target, pcm);
    // The final name is already taken, so finalize must replace an existing file.
    write_file(target, "an older file under the final name");
    EXPECT_EQ(audio_sink::finalize(part, target), target);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(probe(target), "pcm_s16le 16000 1");
    EXPECT_FALSE(read_file(target).substr(44) == pcm); // filtered, not a copy
    // Neither the part file nor any scratch file may be left beside the result.
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{target.filename().string()});
}

TEST(Finalize, RealFfmpegWithoutFiltersStillReencodes) {
    fs::path target = testkit::home() / "a.wav";
    // 48 kHz stereo in, 16 kHz mono out.
    AudioSink sink(target, 48000, 2, 2);
    sink.write(std::string(48000 * 4, '\x10'));
    fs::path part = *sink.close();
    EXPECT_EQ(probe(part), "pcm_s16le 48000 2");
    // Without filters ffmpeg still runs. The change from 48 kHz stereo to 16 kHz mono proves it,
    // since a mere rename would have kept the old format.
    audio_sink::finalize(part, target, std::nullopt);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(probe(target), "pcm_s16le 16000 1");
}

TEST(Finalize, FfmpegRefusingTheFilterLeavesTheRecordingUntouched) {
    fs::path target = testkit::home() / "a.wav";
    fs::path part = write_recording(target, tone(0.5));
    const std::string original = read_file(part);
    // ffmpeg rejects the unknown filter, and the recording takes the final name byte for byte.
    audio_sink::finalize(part, target, "nosuchfilter=1");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(read_file(target) == original) << "the recording changed";
}

TEST(Finalize, WithoutFfmpegTheRecordingIsRenamed) {
    fs::path target = testkit::home() / "a.wav";
    fs::path part = write_recording(target, tone(0.5));
    const std::string original = read_file(part);
    write_file(target, "stale");
    // PATH names one empty directory, so no ffmpeg is found and the part file is simply renamed
    // over the stale target.
    testkit::ScopedEnv path("PATH", testkit::make_temp_dir("nobin").string());
    EXPECT_EQ(audio_sink::finalize(part, target), target);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(read_file(target) == original) << "the recording changed";
}

TEST(Finalize, FailedFfmpegRunsFallBackToTheRecording) {
    // Each script stands for one way a run can go wrong. Several exit with status 0, so the status
    // alone cannot decide: the output must also exist, be a recording and be as long as the
    // source. PATH holds just the fake directory, so the scripts call other tools by full path. $7
    // is the input file, the argument after -i.
    struct Case {
        const char* what;
        const char* script;
    };
    const Case cases[] = {
        {"status 1 after a partial target", "printf 'RIFF-half' > \"$target\"; exit 1"},
        {"status 0 and an empty target", ": > \"$target\"; exit 0"},
        {"status 0 and no target", "/bin/rm -f \"$target\"; exit 0"},
        {"killed by a signal", "printf 'x' > \"$target\"; kill -9 $$"},
        // What ffmpeg leaves on a full disk: its header names all the sound, the file holds
        // what fitted, and the status is 0 all the same.
        {"status 0 and a copy the disk cut short",
         "/usr/bin/ffmpeg \"$@\"; /usr/bin/truncate -s 2048 \"$target\"; exit 0"},
        {"status 0 and a shorter recording",
         "/usr/bin/ffmpeg -nostdin -y -loglevel error -i \"$7\" -t 0.1 \"$target\"; exit 0"},
        {"status 0 and a copy that is no recording", "printf 'cleaned' > \"$target\"; exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path target = testkit::make_temp_dir("take") / "a.wav";
        // 0.3 s are 9600 bytes of sound, so both the cut at 2048 bytes and the 0.1 s copy fall
        // clearly short.
        fs::path part = write_recording(target, tone(0.3));
        const std::string original = read_file(part);
        write_file(target, "stale");
        testkit::ScopedEnv path("PATH", fake_ffmpeg(c.script).string());
        EXPECT_EQ(audio_sink::finalize(part, target), target);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_TRUE(read_file(target) == original) << "the recording changed";
        // The result stands alone: whatever the failed run wrote has been cleared away.
        EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"a.wav"});
    }
}

TEST(Finalize, FfmpegWritesBesideTheTargetFromAbsolutePaths) {
    const fs::path work = testkit::make_temp_dir("work");
    const fs::path log = work / "args.txt";
    // Records its own path, its arguments, its standard input and what the final name held
    // while it ran, then writes a result (the recording, unchanged) under the name it was given.
    const fs::path bin = work / "bin";
    write_file(bin / "ffmpeg", "#!/bin/sh\n"
                               "{ echo \"$0\"; for a; do echo \"$a\"; done; } > \"$LOG\"\n"
                               "/bin/readlink /proc/$$/fd/0 > \"$LOG.stdin\"\n"
                               "/bin/cat rec/mic.wav > \"$LOG.final\"\n"
                               "for target; do :; done\n"
                               "/bin/cp \"$7\" \"$target\"\n");
    // The script needs the execute bit, as in fake_ffmpeg.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const fs::path rec = work / "rec";
    fs::path part = write_recording(rec / "mic.wav", tone(0.2));
    const std::string original = read_file(part);
    write_file(rec / "mic.wav", "stale");
    ScopedCwd cwd(work);
    // Relative names everywhere: the search path, the recording and the target.
    testkit::ScopedEnv path("PATH", "bin");
    testkit::ScopedEnv log_env("LOG", log.string());
    // The path comes back as the caller gave it, still relative, although ffmpeg itself gets
    // absolute ones.
    EXPECT_EQ(audio_sink::finalize("rec/mic.wav.part", "rec/mic.wav"), "rec/mic.wav");
    EXPECT_TRUE(read_file(rec / "mic.wav") == original) << "not the result ffmpeg wrote";
    EXPECT_EQ(entries(rec), std::vector<std::string>{"mic.wav"});
    // While ffmpeg ran, the final name still held the old content, so a reader never meets a
    // half-written file there.
    EXPECT_EQ(read_file(fs::path(log) += ".final"), "stale") << "ffmpeg wrote the final name";
    // With /dev/null as standard input, ffmpeg cannot take keystrokes from the program's terminal.
    EXPECT_EQ(read_file(fs::path(log) += ".stdin"), "/dev/null\n");

    std::vector<std::string> args;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    // The script's own path plus 16 arguments, so args[i] matches index i of build_command, and
    // args[16] is the output.
    ASSERT_EQ(args.size(), 17u);
    // The entry on PATH was the relative "bin", yet the program is started by its absolute path.
    EXPECT_EQ(args[0], (work / "bin" / "ffmpeg").string());
    EXPECT_EQ(args[6], "-i");
    EXPECT_EQ(args[7], part.string());
    EXPECT_EQ(args[9], "highpass=f=80,afftdn,loudnorm");
    const fs::path scratch = args[16];
    EXPECT_TRUE(scratch.is_absolute());
    // The scratch file lies in the directory of the target, so the last step can be a rename
    // within one file system.
    EXPECT_EQ(scratch.parent_path(), rec);
    EXPECT_TRUE(std::regex_match(scratch.filename().string(),
                                 std::regex(R"(mic\.cleanup-[0-9a-f]{16}\.wav)")))
        << scratch;
}

TEST(Finalize, CrashDuringTheCleanUpLeavesNoHalfFileUnderTheFinalName) {
    const fs::path rec = testkit::make_temp_dir("rec");
    const fs::path target = rec / "mic_20250101_093000.wav";
    const fs::path part = write_recording(target, tone(0.3));
    const std::string original = read_file(part);
    // ffmpeg writes half a file, then the process running the clean-up dies.
    testkit::ScopedEnv path(
        "PATH", fake_ffmpeg("printf 'RIFF-half' > \"$target\"; kill -9 \"$VICTIM\"; exec sleep 5")
                    .string());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child after the fork, so $VICTIM is the process that runs finalize; ffmpeg
        // inherits it and kills its own parent.
        setenv("VICTIM", std::to_string(getpid()).c_str(), 1);
        try {
            audio_sink::finalize(part, target);
        } catch (...) {
        }
        // Reached only if the kill did not happen; the normal exit then fails the signal check
        // below.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the clean-up was not cut short";
    EXPECT_FALSE(fs::exists(target));
    // The part file may go only after the finished result is in place, so a crash before that
    // loses no sound.
    ASSERT_TRUE(fs::exists(part));
    EXPECT_TRUE(read_file(part) == original) << "the recording changed";
    // The half-written output stays under its scratch name only.
    for (const std::string& name : entries(rec)) {
        // Any name other than the part file must fit the scratch pattern, which marks it as a
        // leftover and not as a take.
        if (name != part.filename().string()) {
            EXPECT_TRUE(std::regex_match(
                name, std::regex(R"(mic_20250101_093000\.cleanup-[0-9a-f]{16}\.wav)")))
                << name;
        }
    }
}

TEST(Finalize, AKilledCleanUpTakesItsHelperAlongAndTheNextStartCompletesIt) {
    const fs::path rec = testkit::make_temp_dir("rec");
    const fs::path target = rec / "mic_20250101_093000.wav";
    const fs::path part = write_recording(target, tone(0.3));
    const std::string original = read_file(part);
    // Kept outside rec, so that it does not turn up in the directory listing checked at the end.
    const fs::path pid_file = testkit::make_temp_dir("pid") / "helper";
    // The helper notes its process, writes half a file, kills the program and lingers.
    testkit::ScopedEnv path(
        "PATH",
        fake_ffmpeg("echo $$ > '" + pid_file.string() +
                    "'; printf 'RIFF-half' > \"$target\"; kill -9 \"$VICTIM\"; exec /bin/sleep 30")
            .string());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("VICTIM", std::to_string(getpid()).c_str(), 1);
        try {
            audio_sink::finalize(part, target);
        } catch (...) {
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The script wrote its number before it killed the child, so the file is there once waitpid
    // returns. exec keeps that number for the sleep.
    const pid_t helper = std::stoi(read_file(pid_file));
    // Gone with the program (a zombie not yet collected counts as gone).
    const auto running = [helper] {
        const std::string stat = "/proc/" + std::to_string(helper) + "/stat";
        if (!fs::exists(stat))
            return false;
        const std::string line = read_file(stat);
        // The state letter follows the program name in brackets, as in "812 (sleep) S". The name
        // may contain brackets itself, so the search starts from the end, and the letter stands
        // two places after the last one.
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
    };
    // Waits at most 100 * 20 ms = 2 s, far less than the 30 s the helper would sleep, so a helper
    // that was not killed is still seen running.
    for (int i = 0; i < 100 && running(); ++i)
        usleep(20000);
    EXPECT_FALSE(running()) << "the helper outlived the program";

    // Does what the next start of the program would: looks for unfinished takes in rec and
    // completes them.
    const auto done =
        take_recovery::complete(take_recovery::find_leftovers({rec}), std::nullopt, std::nullopt)
            .takes;
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].audio, target);
    // No scratch file is left, and the recording is the one that was written.
    EXPECT_EQ(entries(rec), std::vector<std::string>{target.filename().string()});
    EXPECT_TRUE(read_file(target) == original);
}

TEST(AudioSink, AFirstBlockThatCannotBeWrittenLeavesNoFile) {
    const fs::path target = testkit::make_temp_dir("take") / "mic_20250101_093000.wav";
    // The limit would bind the whole process and, with its hard value lowered too, might not be
    // raised again, so it is set in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may not grow past 10 bytes: the header already fails.
        signal(SIGXFSZ, SIG_IGN);
        // The header needs 44 bytes. With SIGXFSZ ignored, the write reports an error instead of
        // ending the process.
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        AudioSink sink(target, 16000);
        bool failed = false;
        try {
            sink.write(tone(0.1));
        } catch (const std::system_error&) {
            failed = true;
        }
        // The exit status carries the verdict, since failed checks in the child would not reach
        // the parent. 0 means that write threw, failed() is set and close() has no path.
        _exit(failed && sink.failed() && !sink.close() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The few bytes that did fit must not stay behind as a broken part file.
    EXPECT_TRUE(entries(target.parent_path()).empty());
}

TEST(Finalize, FfmpegPastItsTimeLimitIsKilled) {
    fs::path target = testkit::home() / "a.wav";
    fs::path part = write_recording(target, tone(0.3));
    const std::string original = read_file(part);
    testkit::ScopedEnv path(
        "PATH", fake_ffmpeg("printf 'partial' > \"$target\"; exec /bin/sleep 600").string());
    // The script would sleep for ten minutes. Its exec turns the started process itself into the
    // sleep, so killing that process ends the run, and the recording is used as it is.
    EXPECT_EQ(audio_sink::_finalize(part, target, std::string(audio_sink::FILTERS), 300), target);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(read_file(target) == original) << "the recording changed";
}

TEST(Finalize, MissingPartFileIsNotFoundAndTargetStays) {
    fs::path target = testkit::home() / "a.wav";
    write_file(target, "keep me");
    const fs::path part = testkit::home() / "a.wav.part";
    try {
        audio_sink::finalize(part, target);
        FAIL() << "no error";
    } catch (const audio_sink::FileNotFound& e) {
        // The message is the bare path of the part file, and the error code lets callers treat it
        // as an ordinary missing file.
        EXPECT_EQ(std::string(e.what()), part.string());
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // The missing source is noticed before the target is touched, so an earlier result survives.
    EXPECT_EQ(read_file(target), "keep me");
}

TEST(Finalize, MissingTargetDirectoryIsAnError) {
    fs::path part = write_recording(testkit::home() / "a.wav", tone(0.2));
    testkit::ScopedEnv path("PATH", testkit::make_temp_dir("nobin").string());
    // Unlike the sink, finalize does not create directories. With no ffmpeg the rename fails, the
    // error reaches the caller and the part file stays, so the call can be repeated.
    EXPECT_THROW(audio_sink::finalize(part, testkit::home() / "missing" / "a.wav"),
                 std::system_error);
    EXPECT_TRUE(fs::exists(part));
}
