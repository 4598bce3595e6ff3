/*
 * Turns recordings into text with word times and confidences. A source that is not yet 16 kHz mono
 * 16-bit WAV goes through ffmpeg into a temporary copy, which a WavScope owns and deletes, so the
 * scope must outlive the reading. PcmChunks then hands the samples out block by block,
 * recognize_file feeds them to the engine, and _read_report collects the words of its JSON reports
 * in a Capture. At the end Capture::timed_text cuts those words into cues. On long recordings
 * EngineRenewal finalizes the engine now and then, at a quiet moment, and its text joins the other
 * segments.
 */
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/speech/transcribe_platform.h"

#include "orthavel/core/platform/brand.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <system_error>
#include <type_traits>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <nlohmann/json.hpp>

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/jsonread.h"
#include "orthavel/core/text/utf8text.h"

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

double TimedSegment::duration_s() const {
    // Times that run backwards count as no length, so the sums in _has_room cannot shrink through
    // a negative value.
    return std::max(0.0, end_s - start_s);
}

double Capture::avg_conf() const {
    // _read_report counts a word only when its confidence is above 0, so this is the mean over
    // scored words; with none of them it is 0.0 and not a division by zero.
    return words != 0 ? conf_sum / words : 0.0;
}

void Capture::add_segment(const std::string& text) {
    segments.push_back(text);
}

std::int64_t Result::chars() const {
    return code_points(text);
}

// ---- Cue building ----------------------------------------------------------------------

TimedSegment _as_cue(const std::vector<Word>& words) {
    // words must not be empty, as front and back are taken unasked. timed_text checks this before
    // the call, and _joined passes the words of two cues that were built here.
    TimedSegment cue{words.front().start_s, words.back().end_s, {}, words};
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            cue.text += ' ';
        cue.text += words[i].text;
    }
    return cue;
}

bool _is_fragment(const TimedSegment& cue) {
    // A single word is a fragment however long it lasts.
    return cue.duration_s() < MIN_CUE_S || cue.words.size() <= 1;
}

bool _has_room(const TimedSegment& left, const TimedSegment& right) {
    // The limit lies MIN_CUE_S above the one timed_text cuts at, so a cue that is already full can
    // still take in a fragment shorter than MIN_CUE_S. The pause between the two is not counted.
    return left.duration_s() + right.duration_s() <= MAX_CUE_S + CUE_GRACE_S + MIN_CUE_S;
}

TimedSegment _joined(const TimedSegment& left, const TimedSegment& right) {
    std::vector<Word> words = left.words;
    words.insert(words.end(), right.words.begin(), right.words.end());
    TimedSegment cue = _as_cue(words);
    cue.start_s = left.start_s;
    cue.end_s = right.end_s;
    return cue;
}

std::vector<TimedSegment> _fold_fragments(const std::vector<TimedSegment>& cues,
                                          const std::vector<std::string_view>& cuts) {
    // cuts[i] tells why cue i was closed, so both lists must have the same length. A fragment
    // moves forward into the cue after it, unless it ended a sentence.
    std::vector<TimedSegment> folded;
    std::optional<TimedSegment> pending;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // The joined cue is not tested again, so at most two cues merge. With fragments A, B and C
        // in a row, A and B become one cue and C is judged afresh.
        if (pending) {
            folded.push_back(_joined(*pending, cues[i]));
            pending.reset();
            continue;
        }
        // The test for a following cue also makes sure that pending is used up in the next round;
        // without it the last fragment would be lost when the loop ends.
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

    // cues and cuts grow only here and together, which keeps their indexes in step for
    // _fold_fragments. Closing with no words collected adds nothing.
    auto close = [&](std::string_view cut) {
        if (!current.empty()) {
            cues.push_back(_as_cue(current));
            cuts.push_back(cut);
        }
        current.clear();
        chars = 0;
    };

    for (const Word& word : timed) {
        // The pause runs from the end of the previous word, even if that word closed its cue. The
        // first word has none before it and gets 0.
        const double gap = previous_end ? word.start_s - *previous_end : 0.0;
        if (!current.empty() && gap >= CUE_PAUSE_S)
            close(CUT_PAUSE);
        const std::int64_t length = code_points(word.text);
        // The budget is checked before the word is added, so the word that would break it opens
        // the next cue. An empty cue is exempt: a single word over the limit still gets a cue of
        // its own.
        if (!current.empty()) {
            const bool too_long = word.end_s - current.front().start_s > MAX_CUE_S + CUE_GRACE_S;
            const bool too_wide = chars + length + 1 > MAX_CUE_CHARS;
            if (too_long || too_wide)
                close(CUT_BUDGET);
        }
        current.push_back(word);
        // The extra 1 stands for the blank after the word. Words of 5 and 4 letters count as 11,
        // while their cue text has 10 characters.
        chars += length + 1;
        previous_end = word.end_s;
        if (!word.text.empty()) {
            // One byte is enough here: in UTF-8 the bytes of a longer character are all 0x80 or
            // above and cannot be mistaken for these marks.
            const char last = word.text.back();
            if (last == '.' || last == '!' || last == '?')
                close(CUT_SENTENCE);
        }
    }
    // Words after the last mark form the final cue. Its cut does not matter for folding, since no
    // cue follows it.
    close(CUT_SENTENCE);
    return _fold_fragments(cues, cuts);
}

// ---- Engine results --------------------------------------------------------------------

namespace {

using nlohmann::json;

// A value the engine's report holds where a number belongs; missing, null or 0 is 0.0.
double number_of(const json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return 0.0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_boolean())
        return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_string()) {
        // The whole string has to be a number: " 0.5 " gives 0.5, while "0.5s" leaves a letter
        // unread and ends in the exception below.
        const std::string text(utf8text::strip(it->get_ref<const std::string&>()));
        std::size_t used = 0;
        double value = 0.0;
        try {
            value = std::stod(text, &used);
        } catch (const std::exception&) {
            // stod throws on text without a number and on values out of range; a count of 0 sends
            // both to the common error.
            used = 0;
        }
        if (!text.empty() && used == text.size())
            return value;
    }
    throw std::invalid_argument("could not convert " + it->dump() + " to float");
}

// The word of an entry as text; missing, null or empty gives the empty text.
std::string word_of(const json& entry) {
    const auto it = entry.find("word");
    if (it == entry.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    // A word of another JSON type is kept as its JSON text, so the number 5 becomes "5".
    return it->dump();
}

} // namespace

std::string _take_result(engine::VoskRecognizer* rec, Capture* capture, bool final) {
    // The plain result belongs after feed has reported a finished phrase; the final one makes the
    // engine close what it still holds. With a null capture only the text is read and the words
    // are dropped.
    return _read_report(final ? engine::final_result(rec) : engine::result(rec), capture);
}

namespace {
// 0 means that no value is set. Atomic, because the setter and a running recognition may be on
// different threads.
std::atomic<double> g_renew_after_for_tests{0.0};
} // namespace

double EngineRenewal::_renew_after_s() {
    const double set = g_renew_after_for_tests.load();
    return set > 0.0 ? set : RENEW_AFTER_S;
}

void EngineRenewal::_set_after_for_tests(double seconds) {
    g_renew_after_for_tests.store(seconds);
}

// accepted divides by the rate, so a rate of 0 or less is replaced here.
EngineRenewal::EngineRenewal(int sample_rate, double after_s)
    : _rate(sample_rate > 0 ? sample_rate : SAMPLE_RATE), _after_s(after_s) {}

void EngineRenewal::accepted(std::string_view block) {
    // Two bytes make a sample: a block of 32000 bytes at 16000 Hz adds 1.0 s.
    _heard_s += static_cast<double>(block.size() / 2) / static_cast<double>(_rate);
}

std::optional<std::string> EngineRenewal::renew_if_due(engine::VoskRecognizer* rec,
                                                       Capture* capture, std::string_view block) {
    // The block is counted here, so a caller uses either accepted or this method for a block, not
    // both. No value means the engine was left alone; an empty text means it was finalized and had
    // nothing to say.
    accepted(block);
    if (_heard_s < _after_s)
        return std::nullopt;
    // Finalizing in the middle of a word would cut it; the next pause comes soon enough.
    if (pcm_rms(block) > RENEW_QUIET_RMS || !_read_partial(engine::partial_result(rec)).empty())
        return std::nullopt;
    _heard_s = 0.0;
    return _take_result(rec, capture, true);
}

std::string _read_report(std::string_view report, Capture* capture) {
    const json data = jsonread::parse(report);
    // Words are gathered only for a caller that passed a capture, and before the text is read, so
    // a malformed word entry throws even if the text is fine.
    if (capture && data.is_object()) {
        const auto result = data.find("result");
        if (result != data.end() && result->is_array()) {
            for (const json& entry : *result) {
                if (!entry.is_object())
                    throw std::invalid_argument("a word entry is not an object: " + entry.dump());
                std::string text = word_of(entry);
                // An entry without a word is dropped before its numbers are read, so bad numbers
                // in it do no harm.
                if (text.empty())
                    continue;
                // The three numbers are read before the capture is touched: an entry that throws
                // leaves no half-counted word, though entries before it stay.
                const double conf = number_of(entry, "conf");
                const double start = number_of(entry, "start");
                const double end = number_of(entry, "end");
                // A word without a confidence keeps its place in timed but does not pull the
                // average down.
                if (conf > 0) {
                    capture->words += 1;
                    capture->conf_sum += conf;
                }
                capture->timed.push_back(Word{start, end, std::move(text), conf});
            }
        }
    }
    if (!data.is_object())
        return {};
    const auto text = data.find("text");
    if (text == data.end() || !text->is_string())
        return {};
    return text->get<std::string>();
}

std::string _read_partial(std::string_view report) {
    const json data = jsonread::parse(report);
    if (!data.is_object())
        return {};
    // A report without this key, or with another type under it, reads as silence, which is what
    // renew_if_due looks for.
    const auto it = data.find("partial");
    if (it == data.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// ---- PCM levels ------------------------------------------------------------------------

namespace {

inline std::int32_t sample_at(std::string_view pcm, std::size_t i) {
    // Low byte first. FF FF makes 0xFFFF, which as a signed 16-bit value is -1. The caller keeps i
    // below half the size, so both bytes exist.
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// The largest magnitude a 16-bit sample can have, which puts both levels between 0 and 1.
constexpr double FULL_SCALE = 32768.0;

} // namespace

double pcm_rms(std::string_view pcm) {
    // An odd last byte is half a sample and is left out.
    const std::size_t n = pcm.size() / 2;
    if (n == 0)
        return 0.0;
    // A square is at most 2^30, so 64 bits hold the sum of billions of samples; 32 bits would
    // overflow after a few loud ones.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = sample_at(pcm, i);
        sum += v * v;
    }
    return std::sqrt(static_cast<double>(sum) / static_cast<double>(n)) / FULL_SCALE;
}

double pcm_peak(std::string_view pcm) {
    const std::size_t n = pcm.size() / 2;
    if (n == 0)
        return 0.0;
    std::int32_t peak = 0;
    // Samples are widened to 32 bits before abs, as 32768 does not fit in 16. A sample of -32768
    // gives exactly 1.0.
    for (std::size_t i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(sample_at(pcm, i)));
    return peak / FULL_SCALE;
}

// ---- WAV reader ------------------------------------------------------------------------

struct WavReader::File {
    std::ifstream in;
};

namespace {

std::uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // The top byte is made unsigned first, because as a plain int shifted by 24 it could reach the
    // sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint16_t le16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// The sub-format GUID of extensible PCM: 00000001-0000-0010-8000-00aa00389b71.
constexpr unsigned char PCM_GUID[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void read_exact(std::ifstream& in, char* buf, std::size_t n, const char* what) {
    in.read(buf, static_cast<std::streamsize>(n));
    // Fewer bytes than asked for means the file ends inside a header; what names the part for the
    // message.
    if (static_cast<std::size_t>(in.gcount()) != n)
        throw WavError(std::string("header cut short: ") + what);
}

} // namespace

WavReader::WavReader(const std::filesystem::path& path) : _file(std::make_unique<File>()) {
    // Asked first, because on some systems a directory can be opened and fails only when read,
    // which would then be reported as a missing RIFF id.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::filesystem::filesystem_error("cannot open WAV file", path,
                                                std::make_error_code(std::errc::is_a_directory));
    // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
    // If the open sets none, ENOENT stands in.
    errno = 0;
    _file->in.open(path, std::ios::binary);
    if (!_file->in.is_open()) {
        const int err = errno ? errno : ENOENT;
        throw std::filesystem::filesystem_error("cannot open WAV file", path,
                                                std::error_code(err, std::generic_category()));
    }
    auto& in = _file->in;
    char riff[12];
    in.read(riff, 12);
    // The two length checks name the first thing missing: a file of 8 bytes that begins with RIFF
    // passes this one and fails the next as not a WAVE file.
    if (in.gcount() < 4 || std::memcmp(riff, "RIFF", 4) != 0)
        throw WavError("file does not start with RIFF id");
    if (in.gcount() < 12 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw WavError("not a WAVE file");

    bool have_format = false;
    // Walks the chunks until the data chunk. The fmt chunk must come before it, since the frame
    // size is needed there; chunks of other kinds are skipped.
    while (true) {
        char head[8];
        in.read(head, 8);
        if (in.gcount() < 8) {
            if (!have_format)
                throw WavError("fmt chunk and/or data chunk missing");
            throw WavError("data chunk missing");
        }
        const std::uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16)
                throw WavError("fmt chunk too short");
            char fmt[16];
            read_exact(in, fmt, 16, "fmt chunk");
            const std::uint16_t tag = le16(fmt);
            const std::uint16_t bits = le16(fmt + 14);
            // Tag 1 is plain PCM. With 0xFFFE the real format is the GUID that starts at byte 8 of
            // the extension, so that decides instead.
            bool pcm = tag == 1;
            std::uint32_t rest = size - 16;
            if (tag == 0xFFFE) {
                if (rest < 24)
                    throw WavError("extensible fmt chunk too short");
                char ext[24];
                read_exact(in, ext, 24, "fmt chunk");
                rest -= 24;
                pcm = std::memcmp(ext + 8, PCM_GUID, 16) == 0;
            }
            if (!pcm)
                throw WavError("unknown format: " + std::to_string(tag));
            _header.channels = le16(fmt + 2);
            _header.sample_rate = le32(fmt + 4);
            // Bits are rounded up to whole bytes: 12 bits take 2 and 24 take 3. Only 0 bits gives
            // width 0, which is refused below.
            _header.sample_width = (bits + 7) / 8;
            if (_header.channels == 0)
                throw WavError("bad # of channels");
            if (_header.sample_width == 0)
                throw WavError("bad sample width");
            // Chunks are padded to an even length, so an odd size means one more byte to skip.
            // Without it the next chunk head would be read one byte off.
            in.seekg(static_cast<std::streamoff>(rest + (size & 1)), std::ios::cur);
            have_format = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_format)
                throw WavError("data chunk before fmt chunk");
            // Cannot be 0, as the fmt branch refuses 0 channels and width 0, so the division below
            // holds. Bytes that do not fill a whole frame are not counted.
            const std::int64_t frame = std::int64_t(_header.channels) * _header.sample_width;
            _header.frames = size / frame;
            // The stream now stands on the first sample, and read_frames goes on from there
            // without seeking.
            _data_left = size;
            return;
        } else {
            // Widened first: an odd size of 0xFFFFFFFF would wrap to a skip of nothing.
            in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
            // A skip beyond the end need not fail by itself; then the short read at the top of the
            // loop ends the walk.
            if (!in)
                throw WavError("fmt chunk and/or data chunk missing");
        }
    }
}

// Defined here because deleting the File behind the pointer needs its full type.
WavReader::~WavReader() = default;

std::string WavReader::read_frames(std::int64_t frames) {
    const std::int64_t frame = std::int64_t(_header.channels) * _header.sample_width;
    // Capped by what the data chunk still holds, so chunks behind it are not read as sound. A
    // negative request counts as 0.
    const std::int64_t want = std::min(_data_left, std::max<std::int64_t>(frames, 0) * frame);
    if (want <= 0)
        return {};
    std::string buf(static_cast<std::size_t>(want), '\0');
    _file->in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::int64_t>(_file->in.gcount());
    // Reaching the end early is no error and returns what was there; only a failing device throws.
    if (got < want && _file->in.bad())
        throw std::filesystem::filesystem_error("cannot read WAV data",
                                                std::make_error_code(std::errc::io_error));
    buf.resize(static_cast<std::size_t>(got));
    // Data cut short ends the sequence where the file ends.
    _data_left = got < want ? 0 : _data_left - got;
    return buf;
}

// ---- Audio preparation -----------------------------------------------------------------

namespace {

const char* const FFMPEG_MISSING =
    "Файл не 16 кГц mono WAV, а ffmpeg не найден.\n"
    "Установите ffmpeg (sudo apt install ffmpeg) или сконвертируйте файл в 16 кГц mono WAV "
    "вручную.";

bool fits(const std::filesystem::path& src) {
    try {
        // A file that cannot be read as WAV just does not fit, so ffmpeg gets to try it and
        // supplies the reason if it fails too.
        WavReader reader(src);
        const WavHeader& h = reader.header();
        return h.sample_rate == SAMPLE_RATE && h.channels == 1 && h.sample_width == 2;
    } catch (const WavError&) {
        return false;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Native wide names (Windows) convert as they are; native byte names are the system's
// encoding of the text.
constexpr bool WIDE_NAMES = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

QString qpath(const std::filesystem::path& p) {
    // Outside a template both branches of if constexpr are still compiled in full, so each has to
    // be valid on every platform.
    if constexpr (WIDE_NAMES)
        return QString::fromStdWString(p.wstring());
    else
        return QFile::decodeName(QByteArray::fromStdString(p.string()));
}

std::filesystem::path fspath(const QString& p) {
    if constexpr (WIDE_NAMES)
        return std::filesystem::path(p.toStdWString());
    else
        return std::filesystem::path(QFile::encodeName(p).toStdString());
}

// The last component of a path, trailing separators disregarded.
std::string file_name_of(std::filesystem::path p) {
    // "a/b/" has an empty last component; its parent "a/b" then gives "b". The test for a relative
    // part stops at the root, whose parent is itself and would loop forever.
    while (!p.empty() && p.filename().empty() && p.has_relative_path())
        p = p.parent_path();
    return p.filename().string();
}

void remove_quietly(const std::filesystem::path& p) {
    // Errors are dropped: this runs in destructors and error paths, where a copy that cannot be
    // removed must not hide the real outcome.
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// Kills and reaps the child when leaving by an error.
struct ChildGuard {
    QProcess& process;
    ~ChildGuard() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
        }
    }
};

} // namespace

std::filesystem::path _convert_to_wav_16k(const std::filesystem::path& src, const StopFlag* stop) {
    // The name is checked first, so other files are not opened here. Returning src itself is the
    // sign for WavScope that there is no copy to delete.
    if (lower_ascii(src.extension().string()) == ".wav" && fits(src))
        return src;

    // Looked up only when a conversion is needed, so a fitting WAV works on a machine without
    // ffmpeg.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        throw errors::StopRequest(FFMPEG_MISSING, errors::Cause::no_converter);

    std::filesystem::path tmp;
    {
        // Named with this process's number: a copy whose process is gone is removed at the
        // next start (_remove_orphaned_copies).
        QTemporaryFile file(QDir::tempPath() + "/" +
                            QString::fromStdString(brand::NAME()).toLower() + "-" +
                            QString::number(platform::own_process()) + "-XXXXXX.wav");
        // The copy has to outlive this object, so deleting it is now up to the code below and,
        // after a success, to WavScope.
        file.setAutoRemove(false);
        if (!file.open())
            throw std::filesystem::filesystem_error("cannot create a temporary file: " +
                                                        file.errorString().toStdString(),
                                                    std::make_error_code(std::errc::io_error));
        tmp = fspath(file.fileName());
        file.close();
    }

    // Kept outside the try block, since the process is already gone when they are used.
    QByteArray diagnostics;
    int status = 0;
    try {
        QProcess process;
        // Declared after process and so destroyed before it, while the QProcess can still be
        // killed and waited for.
        ChildGuard guard{process};
        process.setProgram(ffmpeg);
        // "file:" keeps a source name from selecting another ffmpeg protocol.
        const QString input = QStringLiteral("file:") + qpath(std::filesystem::absolute(src));
        // -y is needed because the temporary file already exists: ffmpeg would otherwise ask
        // before overwriting it, and it has no input to answer from.
        process.setArguments({QStringLiteral("-y"), QStringLiteral("-i"), input,
                              QStringLiteral("-ar"), QString::number(SAMPLE_RATE),
                              QStringLiteral("-ac"), QStringLiteral("1"),
                              QStringLiteral("-sample_fmt"), QStringLiteral("s16"),
                              QStringLiteral("-f"), QStringLiteral("wav"), qpath(tmp)});
        // Only standard error stays connected, as _ffmpeg_reason needs it. ffmpeg also takes
        // commands from its standard input, which must not be this program's.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardInputFile(QProcess::nullDevice());
        console::apply_subprocess_options(process, console::hidden_subprocess_kwargs());
        process.start();
        if (!process.waitForStarted(-1))
            throw std::runtime_error("ffmpeg: " + process.errorString().toStdString());
        // Looked at often, so that a stop ends the wait at once: ffmpeg may be reading a long
        // file or an input that never ends (a pipe fed slowly).
        while (!process.waitForFinished(50)) {
            // The wait also returns false when the process has already ended, so the state is
            // asked before the error. A timeout just means another round of 50 ms.
            if (process.state() == QProcess::NotRunning)
                break;
            if (process.error() != QProcess::Timedout)
                throw std::runtime_error("ffmpeg: " + process.errorString().toStdString());
            if (stop && stop->load())
                throw errors::Interrupted(); // the guard kills ffmpeg, the copy goes below
        }
        diagnostics = process.readAllStandardError();
        // After a crash the exit code means nothing, so -1 sends it down the failure path below.
        status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    } catch (...) {
        // The guard has run by now, so ffmpeg no longer writes to the copy when it is removed.
        remove_quietly(tmp);
        throw;
    }
    // ffmpeg may leave a partial file behind when it fails, so the copy goes before the error is
    // raised.
    if (status != 0) {
        remove_quietly(tmp);
        throw TranscribeError(
            "ffmpeg не смог прочитать " + file_name_of(src) + ": " +
                _ffmpeg_reason(std::string_view(diagnostics.constData(), diagnostics.size())),
            _unreadable_cause(src));
    }
    return tmp;
}

void _remove_orphaned_copies() noexcept {
    // The function is noexcept, so an exception that got out would end the program. Clearing up is
    // not worth that, and whatever is left waits for another run.
    try {
        // Must match the name pattern in _convert_to_wav_16k: name, process number, six
        // characters. At most ten digits are accepted, so stoll below cannot overflow.
        const std::regex own("^" + QString::fromStdString(brand::NAME()).toLower().toStdString() +
                             "-([0-9]{1,10})-[A-Za-z0-9]{6}\\.wav$");
        // With this argument a directory that cannot be opened gives an empty loop instead of an
        // exception.
        std::error_code error;
        for (const auto& item :
             std::filesystem::directory_iterator(fspath(QDir::tempPath()), error)) {
            std::smatch m;
            const std::string name = item.path().filename().string();
            if (!std::regex_match(name, m, own))
                continue;
            const std::int64_t owner = std::stoll(m[1].str());
            // A copy of this process or of a running one may be in use. If the number now belongs
            // to an unrelated process, the file is merely kept until that one has ended.
            if (owner == platform::own_process() || platform::process_runs(owner))
                continue;
            remove_quietly(item.path());
        }
    } catch (...) {
    }
}

errors::Cause _unreadable_cause(const std::filesystem::path& src) {
    std::error_code error;
    // Called after ffmpeg has failed, to find out why. The checks go from the file's status to its
    // kind and then to opening it, so each one rests on the one before.
    const std::filesystem::file_status status = std::filesystem::status(src, error);
    if (error)
        return errors::cause_of(error);
    if (std::filesystem::is_directory(status))
        return errors::Cause::is_directory;
    if (!std::ifstream(src, std::ios::binary))
        return errors::Cause::access_denied;
    // The file is there and can be read: what it holds is no sound ffmpeg knows.
    return errors::Cause::not_audio;
}

// _owned is worked out from the members, because the parameters have been moved from by then; this
// needs both paths to be declared before it. Equal paths mean that the caller's own file was used,
// which must not be deleted.
WavScope::WavScope(std::filesystem::path source, std::filesystem::path prepared)
    : _source(std::move(source)), _prepared(std::move(prepared)), _owned(_prepared != _source) {}

WavScope::WavScope(WavScope&& other) noexcept
    : _source(std::move(other._source)), _prepared(std::move(other._prepared)),
      _owned(other._owned) {
    // Otherwise both scopes would delete the copy, the moved-from one while the new one still
    // needs it.
    other._owned = false;
}

WavScope::~WavScope() {
    if (_owned)
        remove_quietly(_prepared);
}

WavScope as_wav_16k(const std::filesystem::path& src, const StopFlag* stop) {
    // The copy lasts as long as the returned scope, so hold on to the scope until the file has
    // been read.
    return WavScope(src, _convert_to_wav_16k(src, stop));
}

std::string _ffmpeg_reason(std::string_view err) {
    static const std::string NONE = "причина не сообщена";
    if (err.empty())
        return NONE;
    // Decoded first, so that wide line separators are found and the cut at 200 below cannot split
    // a character.
    const std::u32string text = postprocess::_decode(err);
    std::vector<std::u32string_view> lines;
    const std::u32string_view all(text);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const char32_t c = all[i];
        const bool boundary = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C ||
                              c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!boundary)
            continue;
        lines.push_back(all.substr(start, i - start));
        // "\r\n" is one break; a lone "\r" is one too, as ffmpeg uses it to redraw its progress
        // line.
        if (c == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n')
            ++i;
        start = i + 1;
    }
    if (start < all.size())
        lines.push_back(all.substr(start));
    // Read from the end, because ffmpeg states its failure last.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::u32string_view line = *it;
        std::size_t b = 0, e = line.size();
        while (b < e && utf8text::is_space(line[b]))
            ++b;
        while (e > b && utf8text::is_space(line[e - 1]))
            --e;
        if (b == e || b > 0)
            continue; // blank, or an indented continuation
        const std::u32string_view trimmed = line.substr(0, e);
        // ffmpeg's "Last message repeated" line tells nothing itself; the message it refers to
        // stands further up.
        if (trimmed.starts_with(U"Last message"))
            continue;
        return postprocess::_encode(trimmed.substr(0, 200));
    }
    return NONE;
}

std::filesystem::path _ensure_parent(const std::filesystem::path& p) {
    // A bare file name has no parent and needs no directory. Directories that exist are no error,
    // while one that cannot be created throws.
    const std::filesystem::path parent = p.parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent);
    return p;
}

double wav_duration_s(const std::filesystem::path& wav_path) {
    try {
        // Goes by the header alone, without reading samples: 48000 frames at 16000 Hz give 3.0 s.
        // A rate of 0 is replaced to avoid a division by zero, and a file that cannot be read
        // gives 0.0.
        WavReader reader(wav_path);
        const std::int64_t rate =
            reader.header().sample_rate ? reader.header().sample_rate : SAMPLE_RATE;
        return static_cast<double>(reader.header().frames) / static_cast<double>(rate);
    } catch (const std::exception&) {
        return 0.0;
    }
}

// ---- File recognition ------------------------------------------------------------------

PcmChunks::PcmChunks(std::filesystem::path wav_path, std::int64_t chunk_bytes)
    : _path(std::move(wav_path)), _frames_per_read(std::max<std::int64_t>(chunk_bytes / 2, 1)) {}

std::optional<PcmChunk> PcmChunks::next() {
    if (_done)
        return std::nullopt;
    try {
        // The file is opened on the first call, so a missing or malformed one throws from here and
        // not from iter_pcm.
        if (!_reader)
            _reader = std::make_unique<WavReader>(_path);
        // The constructor makes sure that at least one frame is asked for, so an empty answer
        // means the end of the data and not an empty request.
        std::string pcm = _reader->read_frames(_frames_per_read);
        if (pcm.empty()) {
            _done = true;
            _reader.reset();
            return std::nullopt;
        }
        // Two bytes to a frame, which holds for mono 16-bit sound. The total comes from the
        // header, so in a file cut short the count stays below it.
        _frames_read += static_cast<std::int64_t>(pcm.size() / 2);
        return PcmChunk{std::move(pcm), _frames_read, _reader->header().frames};
    } catch (...) {
        // An error ends the sequence: the file is closed and a later call returns no value instead
        // of trying again.
        _done = true;
        _reader.reset();
        throw;
    }
}

PcmChunks iter_pcm(const std::filesystem::path& wav_path, std::int64_t chunk_bytes) {
    return PcmChunks(wav_path, chunk_bytes);
}

namespace {

engine::RecognizerPtr make_recognizer(const engine::ModelPtr& model, int rate, bool words) {
    engine::RecognizerPtr rec = engine::new_recognizer(model, static_cast<float>(rate), words);
    // A null recognizer becomes an exception here, so the callers can use the pointer without a
    // check.
    if (!rec)
        throw errors::RuntimeError("Failed to create a recognizer",
                                   errors::Cause::model_cannot_load);
    return rec;
}

bool feed(engine::VoskRecognizer* rec, std::string_view pcm) {
    // The engine takes the length as an int, which is why sound is fed in blocks. An answer of 1
    // means a phrase has ended and its result can be taken.
    const int answer = engine::accept(rec, pcm.data(), static_cast<int>(pcm.size()));
    if (answer < 0)
        throw std::runtime_error("Failed to process waveform");
    return answer == 1;
}

std::string joined_trimmed(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            text += ' ';
        text += parts[i];
    }
    return std::string(utf8text::strip(text));
}

} // namespace

Result recognize_file(const engine::ModelPtr& model, const std::filesystem::path& wav_path,
                      bool words, const StopFlag* stop_event, const ProgressFn& on_progress) {
    // The rate is fixed and the file's header is not compared with it, so wav_path has to be in
    // the form that as_wav_16k provides.
    engine::RecognizerPtr rec = make_recognizer(model, SAMPLE_RATE, words);
    Capture capture;
    std::vector<std::string> segments;
    std::int64_t frames_fed = 0;
    EngineRenewal renewal(SAMPLE_RATE);

    PcmChunks chunks = iter_pcm(wav_path);
    while (auto chunk = chunks.next()) {
        // Looked at once per block and before feeding, so a stop takes effect within one block,
        // and the block just read counts neither as fed nor as progress.
        if (stop_event && stop_event->load()) {
            capture.cancelled = true;
            break;
        }
        if (feed(rec.get(), chunk->pcm)) {
            // One branch counts the block here and the other inside renew_if_due, so each block
            // adds to the renewal time once.
            renewal.accepted(chunk->pcm);
            std::string text = _take_result(rec.get(), &capture);
            if (!text.empty())
                segments.push_back(std::move(text));
        } else if (auto text = renewal.renew_if_due(rec.get(), &capture, chunk->pcm);
                   text && !text->empty()) {
            segments.push_back(std::move(*text));
        }
        frames_fed = chunk->frames_read;
        if (on_progress)
            on_progress(chunk->frames_read, chunk->total_frames);
    }
    // Time that was fed to the engine, which after a stop is less than the length of the file.
    capture.audio_s = static_cast<double>(frames_fed) / 16000.0;

    // After a stop the words the engine still holds are not asked for; the phrases finished so far
    // are returned with cancelled set.
    if (!capture.cancelled) {
        std::string text = _take_result(rec.get(), &capture, true);
        if (!text.empty())
            segments.push_back(std::move(text));
    }
    // The text is joined from segments before they are moved into the result below.
    Result result{.text = joined_trimmed(segments)};
    result.audio_s = capture.audio_s;
    result.avg_conf = capture.avg_conf();
    result.segments = std::move(segments);
    result.cancelled = capture.cancelled;
    // Has to come before the next line: timed_text reads capture.timed, and once that is moved out
    // there would be no cues.
    result.marks = capture.timed_text();
    result.timed = std::move(capture.timed);
    return result;
}

std::string recognize_pcm(const engine::ModelPtr& model, std::string_view pcm, int sample_rate) {
    engine::RecognizerPtr rec = make_recognizer(model, sample_rate, true);
    std::vector<std::string> texts;
    // substr shortens the last block by itself. The block size has to be even, or a sample would
    // be split between two blocks.
    for (std::size_t at = 0; at < pcm.size(); at += FILE_CHUNK_BYTES) {
        if (feed(rec.get(), pcm.substr(at, FILE_CHUNK_BYTES))) {
            std::string text = _take_result(rec.get());
            if (!text.empty())
                texts.push_back(std::move(text));
        }
    }
    // Asked for even when the last block ended a phrase, since the engine may still hold sound
    // that came after it.
    std::string text = _take_result(rec.get(), nullptr, true);
    if (!text.empty())
        texts.push_back(std::move(text));
    return joined_trimmed(texts);
}

std::string transcribe_file(const engine::ModelPtr& model, const std::filesystem::path& wav_path,
                            bool words) {
    return recognize_file(model, wav_path, words).text;
}

#ifndef _WIN32
// Windows asks its own calls (transcribe_win.cpp).
std::int64_t platform::own_process() {
    return static_cast<std::int64_t>(::getpid());
}

bool platform::process_runs(std::int64_t process) {
    // kill takes 0 and negative numbers for process groups, so they are not passed on. Answering
    // true makes the clean-up keep the file.
    if (process <= 0)
        return true;
    // Signal 0 sends nothing and only checks. A process of another user fails with a different
    // error than ESRCH, and so still counts as running.
    return ::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH;
}
#endif

} // namespace orthavel::transcribe
