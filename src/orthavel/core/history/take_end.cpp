/*
 * Finishes a recorded take so that an interruption at almost any point can be made good by running
 * the steps again. run() drives the steps in order, and they communicate only through Progress,
 * whose flags say what to skip and what to retry. The steps also look at the disk before acting,
 * because a fresh Progress knows nothing of what an earlier process did. record_of and take_of
 * carry a take through one JSON line in the journal, so a take can be rebuilt and put through the
 * same steps. The journal goes last, after complete() holds, since until then it is what a repeat
 * can start from.
 */
#include "orthavel/core/history/take_end.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/platform/durable.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace orthavel::take_end {

namespace {

using nlohmann::json;

// Length of the canonical WAV header. The offsets used in mend_header (4, 8, 22, 24, 34, 36, 40)
// hold for that layout only.
constexpr std::uint64_t HEADER_BYTES = 44;

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// A missing key, a null and a value of another type all come back as no value, so the nulls
// written by text_or_null read back as empty optionals.
std::optional<std::string> text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Anything that is no number counts as 0.0. That includes the null which the JSON library writes
// for NaN or infinity.
double number_of(const json& value) {
    return value.is_number() ? value.get<double>() : 0.0;
}

// Uses += and not /=, since the suffix has to join the file name itself and not become a new path
// element.
fs::path part_of(const fs::path& recording) {
    fs::path part = recording;
    part += std::string(audio_sink::PART_SUFFIX);
    return part;
}

// Little-endian, read from the highest byte down: 80 BB 00 00 gives 0x0000BB80, that is 48000. The
// caller makes sure that four bytes exist at `at`. The cast to unsigned char keeps bytes from 0x80
// up from being sign-extended over the others.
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

// The recording's sizes set from its length, as the writer's own close would; false when it
// holds no sound (a header without samples, or not even that). The writer's header is the
// canonical one, so its format fields are read from where it puts them; a file that is no
// such recording is `error` invalid_argument.
bool mend_header(const fs::path& part, std::error_code& error) {
    const std::uint64_t size = fs::file_size(part, error);
    if (error)
        return false;
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        error = std::make_error_code(std::errc::permission_denied);
        return false;
    }
    // The read may come up short, so the buffer is cut to what arrived. A short read also sets the
    // stream's fail state, and clear() is needed before the later seeks and writes can work.
    std::string head(HEADER_BYTES, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    file.clear();
    // What the writer puts first, as far as the file got; anything else is no recording of
    // this program's.
    const std::string_view riff = "RIFF";
    const std::string_view wave = "WAVE";
    // Each mark is compared only as far as the file reaches, so a header cut off midway still
    // counts as own. With 10 bytes, "RIFF" is checked in full and bytes 8 and 9 against "WA"; an
    // empty file passes too and then leaves below as one without sound.
    const bool own =
        std::string_view(head).substr(0, 4) ==
            riff.substr(0, std::min<std::size_t>(4, head.size())) &&
        (head.size() <= 8 || std::string_view(head).substr(8, 4) ==
                                 wave.substr(0, std::min<std::size_t>(4, head.size() - 8))) &&
        (head.size() < HEADER_BYTES || head.compare(36, 4, "data") == 0);
    if (!own) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (size <= HEADER_BYTES)
        return false; // a header without sound, or not even that
    // The floors of 1 keep `align` from being zero in the division below, whatever the header
    // says. A rate too large for int turns negative in the cast and also ends up as 1.
    const int channels = std::max<int>(1, u16_at(head, 22));
    const int rate = std::max<int>(1, static_cast<int>(u32_at(head, 24)));
    const int width = std::max<int>(1, u16_at(head, 34) / 8);
    const std::uint64_t align = static_cast<std::uint64_t>(channels) * width;
    // Rounds down to whole frames. With 1047 bytes, two channels and 16 bits, align is 4 and (1047
    // - 44) / 4 * 4 gives 1000; the last 3 bytes stay in the file but are not counted.
    const std::uint64_t data = (size - HEADER_BYTES) / align * align;
    const std::string fixed = audio_sink::_wav_header(rate, channels, width, data);
    // Only the two size fields are compared and replaced, and the rest of the header is left
    // alone. When they are right already nothing is written, which makes a second call on the same
    // file harmless.
    if (head.compare(4, 4, fixed, 4, 4) == 0 && head.compare(40, 4, fixed, 40, 4) == 0)
        return data > 0;
    file.seekp(4);
    file.write(fixed.data() + 4, 4);
    file.seekp(40);
    file.write(fixed.data() + 40, 4);
    // Pushes the buffered bytes out now, so that a failed write shows in the stream state tested
    // next.
    file.flush();
    if (!file) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    // False without an error when less than one whole frame follows the header; prepare_recording
    // then treats the file as silent.
    return data > 0;
}

// Whether the text file holds exactly `text` and its line end, as save_text writes them (a
// line end may be the platform's "\r\n").
bool holds(const fs::path& file, const std::string& text) {
    // Compares block by block, so the file is never held in memory whole. A "\r" is held back
    // until the next byte is known: before "\n" it is dropped, before anything else the text must
    // have it too. For the text "a", both "a\n" and "a\r\n" match. `after_cr` lives outside the
    // loop, so a pair split between two blocks is still recognised.
    std::error_code error;
    // Dropping "\r" can only shorten what is compared, so a file smaller than the text and one
    // line end cannot match and need not be opened.
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size < text.size() + 1)
        return false;
    std::ifstream in(file, std::ios::binary);
    std::string block(1 << 16, '\0');
    std::size_t at = 0;
    bool after_cr = false;
    const std::string wanted = text + "\n";
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (after_cr) {
                after_cr = false;
                if (c != '\n' && (at >= wanted.size() || wanted[at++] != '\r'))
                    return false;
            }
            if (c == '\r') {
                after_cr = true;
                continue;
            }
            if (at >= wanted.size() || wanted[at++] != c)
                return false;
        }
    }
    // Refuses a file that ends in a held-back "\r" or that stops before the whole text was seen.
    return !after_cr && at == wanted.size();
}

bool busy(const storage::DatabaseError& error) {
    // SQLite's extended codes keep the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF is 5, SQLITE_BUSY.
    const int code = error.code() & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Cues and words are stored by position, not by key: [start, end, text, words], each word as
// [start, end, text, conf]. cues_of reads the same positions, so a change of order here must be
// made there too.
json cues_json(const std::vector<transcribe::TimedSegment>& cues) {
    json all = json::array();
    for (const transcribe::TimedSegment& cue : cues) {
        json words = json::array();
        for (const transcribe::Word& w : cue.words)
            words.push_back(json::array({w.start_s, w.end_s, w.text, w.conf}));
        all.push_back(json::array({cue.start_s, cue.end_s, cue.text, std::move(words)}));
    }
    return all;
}

// A malformed cue or word is skipped by itself and the rest is kept. The words of a cue and the
// confidence of a word may be absent; the confidence is then 0.0.
std::vector<transcribe::TimedSegment> cues_of(const json& all) {
    std::vector<transcribe::TimedSegment> cues;
    if (!all.is_array())
        return cues;
    for (const json& cue : all) {
        if (!cue.is_array() || cue.size() < 3 || !cue[2].is_string())
            continue;
        transcribe::TimedSegment segment{number_of(cue[0]), number_of(cue[1]),
                                         cue[2].get<std::string>()};
        if (cue.size() > 3 && cue[3].is_array())
            for (const json& w : cue[3])
                if (w.is_array() && w.size() >= 3 && w[2].is_string())
                    segment.words.push_back(transcribe::Word{number_of(w[0]), number_of(w[1]),
                                                             w[2].get<std::string>(),
                                                             w.size() > 3 ? number_of(w[3]) : 0.0});
        cues.push_back(std::move(segment));
    }
    return cues;
}

} // namespace

std::string problem(const fs::path& path, const std::string& words) {
    return utf8text::from_path(path) + ": " + words;
}

std::string now_created_at() {
    return timefmt::local_now("%Y-%m-%dT%H:%M:%S");
}

// ---- The end's record -------------------------------------------------------------------------

std::string record_of(const Take& take) {
    // Of the entry, `source` and `model_name` are not recorded, nor are the take's `closed` and
    // `journal`. A take read back has the defaults there.
    const storage::Entry& e = take.entry;
    const json record = {
        {"text", take.text},
        {"text_file", utf8text::from_path(take.info.text_file)},
        {"kind", e.kind},
        {"created_at", text_or_null(e.created_at)},
        {"lang", text_or_null(e.lang)},
        {"model_size", text_or_null(e.model_size)},
        {"device", text_or_null(e.device)},
        {"audio_s", e.audio_s},
        {"part", take.part ? json(utf8text::from_path(*take.part)) : json(nullptr)},
        {"cues", cues_json(take.cues)},
    };
    // Indent -1 keeps the record on one line, with line breaks inside the text escaped. The
    // replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
    // and lose the record.
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `closed` stays false, so the recording's header gets checked and mended. `journal` stays empty:
// a caller whose journal is not named after the record's text file has to set it, or
// journal_file() looks in the wrong place.
std::optional<Take> take_of(const take_journal::TakeInfo& info, std::string_view line) {
    // With exceptions off, a line cut short parses to a discarded value, which is no object and so
    // gives no take.
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    const std::optional<std::string> text = text_of(record, "text");
    // The text is the one field a record must have; the others fall back to `info`, to no value or
    // to zero.
    if (!text)
        return std::nullopt;
    Take take;
    take.info = info;
    if (const auto file = text_of(record, "text_file"); file && !file->empty())
        take.info.text_file = utf8text::to_path(*file);
    take.text = *text;
    take.entry.kind = text_of(record, "kind").value_or(info.kind);
    take.entry.created_at = text_of(record, "created_at");
    take.entry.lang = text_of(record, "lang");
    take.entry.model_size = text_of(record, "model_size");
    take.entry.device = text_of(record, "device");
    // The contains() test comes first because [] on a const object requires the key to exist.
    take.entry.audio_s = record.contains("audio_s") ? number_of(record["audio_s"]) : 0.0;
    if (const auto part = text_of(record, "part"))
        take.part = utf8text::to_path(*part);
    if (record.contains("cues"))
        take.cues = cues_of(record["cues"]);
    return take;
}

// ---- The steps --------------------------------------------------------------------------------

bool Progress::complete() const {
    // A lost recording counts as final and does not hold the journal back. A row that is waiting
    // or failed does.
    return text_saved && recording_final && (row == Row::off || row == Row::written);
}

void save_text(const Take& take, Progress& progress, bool empty_allowed) {
    if (progress.text_saved)
        return;
    const fs::path& target = take.info.text_file;
    if (holds(target, take.text)) {
        // An earlier run of this step wrote it.
        progress.text_saved = true;
        progress.text_error.clear();
        return;
    }
    // Text of nothing but whitespace counts as empty here. The step is marked done with no file on
    // disk, which is why write_row_with looks for the file before naming it.
    if (!empty_allowed && utf8text::strip(take.text).empty()) {
        // No words to keep: no text file is made, and none is announced.
        progress.text_saved = true;
        return;
    }
    try {
        take_journal::save_text(target, take.text);
        progress.text_saved = true;
        progress.text_error.clear();
    } catch (const fs::filesystem_error& e) {
        // `text_saved` stays false, so the next run tries again and the journal is kept until
        // then.
        progress.text_error = e.code();
    }
}

// Returns true only while a ".part" file waits, with `recording_final` still false, so it can be
// called again before the rename. run() relies on this: it calls it before the first row, and
// finish_recording calls it once more.
bool prepare_recording(const Take& take, Progress& progress) {
    if (progress.recording_final)
        return false;
    if (!take.info.recording) {
        progress.recording_final = true;
        return false;
    }
    const fs::path& target = *take.info.recording;
    const fs::path part = part_of(target);
    std::error_code error;
    const bool final_there = fs::is_regular_file(target, error);
    const bool part_there = fs::is_regular_file(part, error);
    if (final_there) {
        // Made final by an earlier run (a clean-up puts its result in place before the
        // source goes): only the source may still be there.
        if (part_there)
            fs::remove(part, error);
        progress.audio = target;
        progress.recording_final = true;
        return false;
    }
    // Neither file is there. That is a loss only if the take had noted a ".part" file; otherwise
    // there was no recording to keep.
    if (!part_there) {
        if (take.part)
            progress.audio_lost =
                problem(part, std::error_code(ENOENT, std::generic_category()).message());
        progress.audio.reset();
        progress.recording_final = true;
        return false;
    }
    // The file checks above may have left a code in `error`, and below it must tell only how
    // mend_header fared.
    error.clear();
    if (take.closed) {
        progress.audio = part;
        return true;
    }
    // False has two meanings, told apart by `error`: set, the file is kept and reported; not set,
    // it holds no sound and is removed. Either way there is nothing left to rename.
    if (!mend_header(part, error)) {
        progress.audio.reset();
        progress.recording_final = true;
        if (error) // not a recording this program can repair: it stays as it is
            progress.audio_lost = problem(part, error.message());
        else // no sound in it: nothing to keep
            fs::remove(part, error);
        return false;
    }
    progress.audio = part;
    return true;
}

void finish_recording(const Take& take, Progress& progress, const CleanUp& clean_up) {
    if (!prepare_recording(take, progress))
        return;
    const fs::path& target = *take.info.recording;
    const fs::path part = part_of(target);
    std::error_code error;
    if (clean_up) {
        try {
            // The path returned by the clean-up becomes `audio`, and so the one the row names
            // next.
            progress.audio = clean_up(part, target);
        } catch (const std::exception& e) {
            // The clean-up keeps the original under its ".part" name when it fails.
            if (!fs::exists(part, error)) {
                progress.audio_lost = problem(part, e.what());
                progress.audio.reset();
            }
            return;
        }
        // Comes before `recording_final` is set, and so before the journal can be removed: the new
        // name should be on disk by then.
        durable::sync_folder(target.parent_path());
        progress.audio_lost.reset();
        progress.recording_final = true;
        return;
    }
    fs::rename(part, target, error);
    // The recording keeps its ".part" name and `audio` still points to it. A later run that
    // succeeds clears the message.
    if (error) {
        progress.audio_lost = problem(part, error.message());
        return;
    }
    durable::sync_folder(target.parent_path());
    progress.audio = target;
    progress.audio_lost.reset();
    progress.recording_final = true;
}

namespace {

void write_row_with(const Take& take, std::string text, Progress& progress) {
    // With the history off no database is opened, and Row::off satisfies complete() as a written
    // row does.
    if (!take.info.history) {
        progress.row = Progress::Row::off;
        progress.row_audio = progress.audio;
        progress.row_text = true;
        return;
    }
    storage::Entry entry;
    entry.kind = take.entry.kind;
    entry.text = std::move(text);
    entry.created_at = take.entry.created_at;
    entry.source = take.entry.source;
    entry.lang = take.entry.lang;
    entry.model_size = take.entry.model_size;
    entry.model_name = take.entry.model_name;
    entry.device = take.entry.device;
    entry.audio_s = take.entry.audio_s;
    std::error_code error;
    // Both tests are needed: the step can be done without a file when there were no words, and a
    // saved file may have been moved or deleted since.
    if (progress.text_saved && fs::is_regular_file(take.info.text_file, error))
        entry.output_path = utf8text::from_path(take.info.text_file);
    else
        entry.output_path.reset();
    // Taken now because `entry` is moved into add_once below.
    const bool entry_names_text = entry.output_path.has_value();
    entry.audio_path.reset();
    if (progress.audio)
        entry.audio_path = utf8text::from_path(*progress.audio);
    // An earlier call may have written the row while the recording still had its ".part" name, so
    // both names go to add_once along with the text file.
    std::vector<std::string> own = {utf8text::from_path(take.info.text_file)};
    if (take.info.recording) {
        own.push_back(utf8text::from_path(*take.info.recording));
        own.push_back(utf8text::from_path(part_of(*take.info.recording)));
    }
    try {
        storage::Storage store(*take.info.history);
        const auto [id, added] = store.add_once(std::move(entry), take.cues, own);
        progress.row = Progress::Row::written;
        progress.row_audio = progress.audio;
        progress.row_text = entry_names_text;
        // Stays true once set: a second call in the same run may only find the row that the first
        // one added.
        progress.row_added = progress.row_added || added;
        progress.row_error.clear();
        progress.row_busy = false;
    } catch (const storage::DatabaseError& e) {
        progress.row = Progress::Row::failed;
        progress.row_error = e.what();
        progress.row_busy = busy(e);
    } catch (const std::exception& e) {
        progress.row = Progress::Row::failed;
        progress.row_error = e.what();
        progress.row_busy = false;
    }
}

} // namespace

void write_row(const Take& take, Progress& progress) {
    write_row_with(take, take.text, progress);
}

void write_row(Take&& take, Progress& progress) {
    // Leaves `take.text` moved from, so no step that needs the text, such as save_text or
    // record_of, may follow with this take.
    std::string text = std::move(take.text);
    write_row_with(take, std::move(text), progress);
}

fs::path Take::journal_file() const {
    return journal.empty() ? take_journal::journal_path(info.text_file) : journal;
}

void remove_journal(const Take& take, Progress& progress) {
    if (progress.journal_removed || !progress.complete())
        return;
    const fs::path journal = take.journal_file();
    std::error_code error;
    // A journal that is already gone is no error here, so a run cut short after the removal still
    // gets to take it off the list.
    fs::remove(journal, error);
    // The list entry is dropped only after the file is gone; the other way round, a journal left
    // on disk would no longer be listed.
    if (error)
        return;
    durable::sync_folder(journal.parent_path());
    take_journal::unlist_open(journal);
    progress.journal_removed = true;
}

void run(const Take& take, Progress& progress, take_journal::Journal* journal,
         const CleanUp& clean_up, const Told& told) {
    // `told` may be empty, and calling an empty std::function throws.
    const auto tell = [&] {
        if (told)
            told(progress);
    };
    if (journal && !progress.recorded) {
        try {
            journal->end(record_of(take));
            progress.recorded = true;
        } catch (const fs::filesystem_error&) {
            // The closed phrases are there; the steps below go on all the same, and the record
            // is tried again with them.
        }
    }
    if (!progress.text_saved) {
        save_text(take, progress);
        tell();
    }
    // With a clean-up the row comes first, naming the ".part" file: the history shows the take
    // while its recording is cleaned.
    if (clean_up && progress.row != Progress::Row::written && prepare_recording(take, progress)) {
        // Reached only when a ".part" file is waiting. With no recording, or one already final,
        // the single row further down is enough.
        write_row(take, progress);
        tell();
    }
    finish_recording(take, progress, clean_up);
    // Again when the row was written before the text file or the recording was where it is
    // now: the row names what exists.
    const bool text_since =
        progress.text_saved && !progress.row_text && fs::is_regular_file(take.info.text_file);
    // With a clean-up, the first row names "a.wav.part" and `audio` is then "a.wav", so the row is
    // written again. If the clean-up failed and the ".part" file remains, the two are equal and
    // the row is left as it is.
    if (progress.row != Progress::Row::written || progress.row_audio != progress.audio ||
        text_since) {
        write_row(take, progress);
        tell();
    }
    // The journal is closed first, as some platforms refuse to remove an open file. While anything
    // is unfinished it stays open, ready for the next run.
    if (progress.complete()) {
        if (journal)
            journal->close();
        remove_journal(take, progress);
    }
}

} // namespace orthavel::take_end
