// What an interrupted take left: found by the names the program gives a take's files, and
// completed as the take's end would have.
#include "orthavel/core/history/take_journal.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace orthavel::take_journal {

namespace {

// The size of the plain PCM WAV header: 12 bytes for RIFF and WAVE, 24 for the format chunk and 8
// for the head of the data chunk. Samples start right after it.
constexpr std::uint64_t HEADER_BYTES = 44;

// "<prefix>_<stamp>" and what follows it, for the names of a take's own files only.
const std::regex& take_name() {
    // Compiled once, on first use. Group 1 is the prefix, 2 the stamp and 3 the ending:
    // "mic_20250309_140307_2.wav.part" gives "mic", "20250309_140307_2" and ".wav.part". Only the
    // shape of the stamp is checked, not whether the date exists.
    static const std::regex pattern(
        R"(^(mic|system)_(\d{8}_\d{6}(?:_\d+)?)(\.txt\.part|\.wav\.part|\.cleanup-[0-9a-f]{16}\.wav)$)");
    return pattern;
}

std::string problem(const fs::path& path, const std::error_code& code) {
    return utf8text::from_path(path) + ": " + code.message();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "20250309_140307" (and "_2" and so on after it) as the history's local time.
std::optional<std::string> created_at(const std::string& stamp) {
    // Only the first 15 characters are used, so "20250309_140307_2" becomes "2025-03-09T14:03:07"
    // and takes of one second share a time.
    if (stamp.size() < 15)
        return std::nullopt;
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

// With the defaults a second takes 16000 * 1 * 2 = 32000 bytes, so 64000 bytes last 2.0 seconds.
// repair_header keeps rate, channels and width at 1 or more, so the division never meets a zero.
struct Sound {
    std::uint64_t data_bytes = 0;
    int rate = 16000;
    int channels = 1;
    int width = 2;
    double seconds() const {
        return static_cast<double>(data_bytes) / (static_cast<double>(rate) * channels * width);
    }
};

// Little-endian, so the loop starts with the highest byte: 80 3E 00 00 gives 0x3E80, which is
// 16000. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The recording's sizes set from its length, as the writer's own close would; no value when
// it holds no sound (a header without samples, or not even that). The writer's header is
// the canonical one, so its format fields are read from where it puts them.
std::optional<Sound> repair_header(const fs::path& part, std::error_code& error) {
    // No value has two meanings here. With `error` set, something went wrong and the file should
    // stay; with it clear, there is no sound in the file. The caller has to look at `error` first,
    // since it deletes the file in the second case.
    const std::uint64_t size = fs::file_size(part, error);
    if (error)
        return std::nullopt;
    if (size <= HEADER_BYTES)
        return std::nullopt;
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        error = std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    }
    std::string head(HEADER_BYTES, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!file || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    Sound sound;
    // A zero in any of these fields would make the frame size below zero and the division invalid,
    // so each is raised to at least 1.
    sound.channels = std::max<int>(1, u16_at(head, 22));
    sound.rate = std::max<int>(1, static_cast<int>(u32_at(head, 24)));
    sound.width = std::max<int>(1, u16_at(head, 34) / 8);
    const std::uint64_t align = static_cast<std::uint64_t>(sound.channels) * sound.width;
    // Rounded down to whole frames: for 16-bit mono, a file of 1049 bytes has 1005 after the
    // header, and 1005 / 2 * 2 = 1004 count as sound. The odd byte stays in the file, outside the
    // stated size.
    sound.data_bytes = (size - HEADER_BYTES) / align * align;
    const std::string fixed =
        audio_sink::_wav_header(sound.rate, sound.channels, sound.width, sound.data_bytes);
    // Only the two size fields are overwritten, the RIFF size at offset 4 and the data size at
    // offset 40. The rest of the header and the samples are left as recorded.
    file.seekp(4);
    file.write(fixed.data() + 4, 4);
    file.seekp(40);
    file.write(fixed.data() + 40, 4);
    // Flushed before the test, so that a write which fails only on leaving the buffer is noticed
    // too.
    file.flush();
    if (!file) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return sound;
}

// The paths of one take, all built from a base without an ending: "mic_20250309_140307" leads to
// ".txt", ".txt.part" and the two names of the recording.
struct Files {
    fs::path base;
    fs::path txt() const { return fs::path(base) += ".txt"; }
    fs::path journal() const { return journal_path(txt()); }
    fs::path wav() const { return fs::path(base) += ".wav"; }
    fs::path part() const { return wav() += std::string(audio_sink::PART_SUFFIX); }
};

// Leaves done.audio at whichever name the sound ended up under, and unset when there is none or
// the header could not be repaired. `seconds` is written only when the recording was repaired
// here.
void complete_recording(const Files& files, Recovered& done, double& seconds) {
    std::error_code error;
    const fs::path part = files.part();
    if (fs::exists(files.wav(), error)) {
        // The clean-up had put its result in place; only its source was still there.
        fs::remove(part, error);
        done.audio = files.wav();
        return;
    }
    const std::optional<Sound> sound = repair_header(part, error);
    // Tested before the missing sound, because on an error the file must be kept and reported, not
    // deleted.
    if (error) {
        done.problems.push_back(problem(part, error));
        return;
    }
    if (!sound) {
        fs::remove(part, error); // no sound in it: nothing to keep
        return;
    }
    fs::rename(part, files.wav(), error);
    if (error) {
        done.problems.push_back(problem(part, error));
        // The sound is whole even though it kept its temporary name, so the history row can still
        // point to it.
        done.audio = part;
        seconds = sound->seconds();
        return;
    }
    done.audio = files.wav();
    seconds = sound->seconds();
}

// Returns the text for the history row, also when saving it failed; done.text is set only when the
// text file really exists.
std::optional<std::string> complete_text(const Files& files, Recovered& done,
                                         const std::optional<std::string>& mode) {
    std::error_code error;
    const fs::path journal = files.journal();
    if (fs::exists(files.txt(), error)) {
        // The text file was in place; only its journal was still there.
        std::string text = read_all(files.txt());
        // Takes off the line end that save_text adds, so the row gets the same text as when it is
        // built from the journal.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        fs::remove(journal, error);
        done.text = files.txt();
        return text;
    }
    const std::vector<std::string> phrases = read_phrases(journal);
    std::string raw;
    // Phrases are joined by single spaces: "one" and "two" give "one two". The mode below receives
    // both this string and the separate list.
    for (const std::string& phrase : phrases)
        raw += (raw.empty() ? "" : " ") + phrase;
    std::string text = raw;
    try {
        text = postprocess::get_mode(mode)->apply(raw, phrases);
    } catch (const std::exception&) {
        // An unknown mode keeps the words as they were heard.
    }
    try {
        save_text(files.txt(), text);
    } catch (const fs::filesystem_error& e) {
        // The journal has not been touched yet, so the words remain on disk for another attempt.
        done.problems.push_back(problem(files.txt(), e.code()));
        return text;
    }
    // Deleted only after save_text has returned, when the text is synced under its final name. The
    // other order could lose the words.
    fs::remove(journal, error);
    done.text = files.txt();
    return text;
}

void complete_row(const Leftover& take, const Files& files, Recovered& done,
                  const std::optional<std::string>& text, double seconds, const fs::path& db) {
    const std::string part = utf8text::from_path(files.part());
    const std::string wav = utf8text::from_path(files.wav());
    const std::string txt = utf8text::from_path(files.txt());
    try {
        storage::Storage store(db);
        // A row may know the take by its text file or by either name of the recording, so all
        // three are looked up; the lowest id wins.
        const storage::Value found = store._read([&](storage::Connection& conn) {
            return conn.scalar("SELECT id FROM transcriptions WHERE output_path = ? OR "
                               "audio_path = ? OR audio_path = ? ORDER BY id LIMIT 1",
                               {txt, part, wav});
        });
        if (!found.is_null()) {
            // The row exists, so no second one is added. Its audio path is moved only when the
            // recording really stands under its final name.
            if (done.audio && *done.audio == files.wav())
                store.repoint_audio(part, wav);
            return;
        }
        storage::Entry entry;
        // Taken from the file name, so it is "mic" or "system".
        entry.kind = take.prefix;
        entry.text = text.value_or("");
        entry.created_at = created_at(take.stamp);
        if (done.audio)
            entry.audio_path = utf8text::from_path(*done.audio);
        if (done.text)
            entry.output_path = txt;
        entry.audio_s = seconds;
        store.add(entry);
        done.row_added = true;
    } catch (const std::exception& e) {
        // A history failure becomes a reported problem and does not stop the remaining takes; the
        // files completed before it stay in place.
        done.problems.push_back(utf8text::from_path(db) + ": " + e.what());
    }
}

} // namespace

// Gathers the files of one take, which the folder may list in any order, into a single Leftover by
// stamp, prefix and folder. Nothing is changed on disk; complete does that.
Found find_leftovers(const std::vector<fs::path>& dirs) {
    Found found;
    std::set<fs::path> seen;
    std::map<std::tuple<std::string, std::string, fs::path>, Leftover> takes;
    for (const fs::path& dir : dirs) {
        std::error_code error;
        // Resolved so that two spellings of one folder are scanned once. Without this, its takes
        // would be listed twice under different keys.
        const fs::path key = fs::weakly_canonical(dir, error);
        if (error || !seen.insert(key).second)
            continue;
        for (const fs::directory_entry& item : fs::directory_iterator(dir, error)) {
            std::error_code kind;
            if (!item.is_regular_file(kind))
                continue;
            const std::string name = utf8text::from_path(item.path().filename());
            // The ending is 11 characters long, so the name must have something before it. Names
            // that are no take's count here too, as long as they end this way.
            if (name.size() > 11 && name.ends_with(".txt" + std::string(SAVING_SUFFIX))) {
                found.unfinished_saves.push_back(item.path());
                continue;
            }
            std::smatch m;
            if (!std::regex_match(name, m, take_name()))
                continue;
            // The stamp leads the key, so the map hands the takes over by date and time whatever
            // their folder. The comparison is by text, so "_10" comes before "_2".
            Leftover& take = takes[{m[2].str(), m[1].str(), dir}];
            take.dir = dir;
            take.prefix = m[1].str();
            take.stamp = m[2].str();
            const std::string ending = m[3].str();
            if (ending == ".txt.part")
                take.journal = true;
            else if (ending == ".wav.part")
                take.recording = true;
            else
                take.scratch.push_back(item.path());
        }
    }
    for (auto& [key, take] : takes)
        found.takes.push_back(std::move(take));
    std::sort(found.unfinished_saves.begin(), found.unfinished_saves.end());
    return found;
}

// Works through each take in a fixed order: scratch files, recording, text, then the history row,
// which needs the outcome of the two before it. A failure is noted in that take's problems and the
// next take still runs.
std::vector<Recovered> complete(const Found& found, const std::optional<fs::path>& history_db,
                                const std::optional<std::string>& postprocess) {
    std::vector<Recovered> all;
    // A temporary still under its ".saving" name was never renamed, so the target was not touched
    // by it and the temporary can go.
    for (const fs::path& save : found.unfinished_saves) {
        std::error_code ignored;
        fs::remove(save, ignored);
    }
    for (const Leftover& take : found.takes) {
        Recovered done;
        done.prefix = take.prefix;
        done.stamp = take.stamp;
        const Files files{take.dir / utf8text::to_path(take.prefix + "_" + take.stamp)};
        for (const fs::path& scratch : take.scratch) {
            std::error_code ignored;
            fs::remove(scratch, ignored);
        }
        double seconds = 0.0;
        // Must come before the text: whether sound was kept decides below if an empty journal is
        // dropped or still gets a text file.
        if (take.recording)
            complete_recording(files, done, seconds);
        std::optional<std::string> text;
        std::error_code error;
        // Applies only when there are no phrases, no sound and no text file. If sound was kept, an
        // empty journal goes on to complete_text instead, and the take gets an empty text beside
        // its recording.
        if (take.journal && read_phrases(files.journal()).empty() && !done.audio &&
            !fs::exists(files.txt(), error)) {
            // Nothing was heard and nothing recorded: there are no words to keep.
            fs::remove(files.journal(), error);
        } else if (take.journal || fs::exists(files.txt(), error)) {
            // A text saved whose journal is already gone still names the take's words: the
            // process may have ended before the history row it had queued was written.
            text = complete_text(files, done, postprocess);
        }
        // A take with a problem is still returned, even with neither text nor sound, so that the
        // caller can report it.
        if (!done.text && !done.audio && done.problems.empty())
            continue; // nothing was left to keep: a scratch file, or a recording without sound
        // Without a database the files are still completed; a row is written only for a take that
        // kept its text or its sound.
        if (history_db && (done.text || done.audio))
            complete_row(take, files, done, text, seconds, *history_db);
        all.push_back(std::move(done));
    }
    return all;
}

} // namespace orthavel::take_journal
