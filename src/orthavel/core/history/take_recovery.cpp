#include "orthavel/core/history/take_recovery.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/durable.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace orthavel::take_recovery {

using namespace take_journal;

namespace {

// "<prefix>_<stamp>" and what follows it, for the names of a take's own files only; the
// stamp is checked apart.
const std::regex& take_name() {
    static const std::regex pattern(
        R"(^(mic|system)_(\d{8}_\d{6}(?:_\d+)?)(\.txt\.part|\.wav\.part|\.wav|\.txt\.saving|\.cleanup-[0-9a-f]{16}\.wav)$)");
    return pattern;
}

// A name the rule above almost gives, with a stamp that is no time at all.
const std::regex& near_take_name() {
    static const std::regex pattern(
        R"(^(mic|system)_(\d+_\d+(?:_\d+)?)(\.txt\.part|\.wav\.part)$)");
    return pattern;
}

fs::path told_file() {
    return brand::app_home() / "leftovers-told";
}

// What identifies a file once told: its path, size and last change.
std::string told_key(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    const auto changed = fs::last_write_time(path, error);
    return std::to_string(error ? 0 : size) + "\t" +
           std::to_string(changed.time_since_epoch().count()) + "\t" + utf8text::from_path(path);
}

std::set<std::string> told_before() {
    std::set<std::string> told;
    std::ifstream in(told_file(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            told.insert(line);
    return told;
}

// "20250309_140307" (and "_2" and so on after it) as the history's local time.
std::string created_at(const std::string& stamp) {
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

// The length of a recording in seconds, from its header; 0 when it is no recording.
double wav_seconds(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::string head(44, '\0');
    if (!in.read(head.data(), 44) || head.compare(0, 4, "RIFF") != 0)
        return 0.0;
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[at]) |
                                     (static_cast<unsigned char>(head[at + 1]) << 8));
    };
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint64_t>(u16(at)) |
               (static_cast<std::uint64_t>(u16(at + 2)) << 16);
    };
    const double per_second =
        static_cast<double>(u32(24)) * std::max(1u, u16(22)) * std::max(1u, u16(34) / 8);
    return per_second > 0 ? static_cast<double>(u32(40)) / per_second : 0.0;
}

// The first line of a journal, when it is one of the program's.
std::optional<TakeInfo> read_header(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || in.eof())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return parse_header(line);
}

// Whether a file named like a journal is one: its first line marks it so, or (the older form)
// what its beginning holds is text alone. The whole file is read only when it is completed.
bool looks_ours(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.starts_with(HEADER_MARK))
        return true;
    // Only whole lines (and whole characters) count: the end of the piece may cut either.
    const std::size_t end = head.rfind('\n');
    const std::string_view lines(head.data(), end == std::string::npos ? 0 : end);
    if (head.size() < 64 * 1024 && end == std::string::npos)
        return utf8text::is_encodable(head) && std::none_of(head.begin(), head.end(), [](char c) {
                   const auto b = static_cast<unsigned char>(c);
                   return (b < 0x20 && b != '\t' && b != '\r') || b == 0x7F;
               });
    return utf8text::is_encodable(lines) && std::none_of(lines.begin(), lines.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
           });
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

struct Names {
    fs::path base;
    fs::path txt() const { return fs::path(base) += ".txt"; }
    fs::path journal() const { return journal_path(txt()); }
    fs::path wav() const { return fs::path(base) += ".wav"; }
    fs::path part() const { return wav() += std::string(audio_sink::PART_SUFFIX); }
};

} // namespace

Found find_leftovers(const std::vector<fs::path>& dirs) {
    Found found;
    const std::set<std::string> told = told_before();
    const auto stray = [&](const fs::path& path, Stray::Why why, std::string detail = {}) {
        if (!told.contains(told_key(path)))
            found.strays.push_back({path, why, std::move(detail)});
    };

    // Journals listed as open: their folders are read too, wherever they are. A listing
    // whose folder is there and whose journal is not names nothing any more.
    std::vector<fs::path> places = dirs;
    std::vector<fs::path> listed;
    for (const fs::path& journal : listed_open()) {
        std::error_code error;
        if (fs::exists(journal, error)) {
            places.push_back(journal.parent_path());
            listed.push_back(journal);
        } else if (fs::is_directory(journal.parent_path(), error)) {
            unlist_open(journal);
        }
    }

    std::set<fs::path> seen;
    std::set<fs::path> journals;
    // Takes of a process still running (this one's too): their files are all left to it.
    std::set<std::tuple<std::string, std::string, fs::path>> busy;
    std::map<std::tuple<std::string, std::string, fs::path>, Leftover> takes;
    const auto take_of = [&](const fs::path& dir, const std::string& prefix,
                             const std::string& stamp) -> Leftover& {
        Leftover& take = takes[{stamp, prefix, dir}];
        take.dir = dir;
        take.prefix = prefix;
        take.stamp = stamp;
        return take;
    };
    for (const fs::path& dir : places) {
        std::error_code error;
        const fs::path key = fs::weakly_canonical(dir, error);
        if (error || !seen.insert(key).second)
            continue;
        std::vector<Leftover*> finals;
        for (const fs::directory_entry& item : fs::directory_iterator(dir, error)) {
            std::error_code kind;
            if (!item.is_regular_file(kind))
                continue;
            const std::string name = utf8text::from_path(item.path().filename());
            std::smatch m;
            if (!std::regex_match(name, m, take_name())) {
                if (std::regex_match(name, m, near_take_name()))
                    stray(item.path(), Stray::Why::not_ours);
                continue;
            }
            const std::string prefix = m[1].str();
            const std::string stamp = m[2].str();
            const std::string ending = m[3].str();
            if (!valid_stamp(stamp)) {
                if (ending == ".txt.part" || ending == ".wav.part")
                    stray(item.path(), Stray::Why::not_ours);
                continue;
            }
            if (ending == ".txt.saving") {
                found.unfinished_saves.push_back(item.path());
                continue;
            }
            if (ending == ".wav")
                continue; // a finished recording: looked at only beside a take's journal
            if (ending == ".txt.part") {
                if (in_use(item.path())) {
                    busy.insert({stamp, prefix, dir});
                    continue;
                }
                if (!looks_ours(item.path())) {
                    stray(item.path(), Stray::Why::not_ours);
                    continue;
                }
                std::error_code same;
                journals.insert(fs::weakly_canonical(item.path(), same));
                take_of(dir, prefix, stamp).journal = item.path();
            } else if (ending == ".wav.part") {
                if (told.contains(told_key(item.path())))
                    continue; // beyond repair, and said so before
                take_of(dir, prefix, stamp).recording = true;
            } else {
                take_of(dir, prefix, stamp).scratch.push_back(item.path());
            }
        }
    }
    // A listed journal under a name of the command line's own (its first line says whose).
    for (const fs::path& journal : listed) {
        std::error_code same;
        if (journals.contains(fs::weakly_canonical(journal, same)) || in_use(journal))
            continue;
        const std::optional<TakeInfo> info = read_header(journal);
        if (!info) {
            stray(journal, Stray::Why::not_ours);
            continue;
        }
        Leftover& take = take_of(journal.parent_path(), info->prefix,
                                 info->stamp + "\t" + utf8text::from_path(journal));
        take.stamp = info->stamp;
        take.journal = journal;
    }
    for (auto& [key, take] : takes)
        if (!busy.contains(key))
            found.takes.push_back(std::move(take));
    std::sort(found.unfinished_saves.begin(), found.unfinished_saves.end());
    return found;
}

Completed complete(const Found& found, const std::optional<fs::path>& history_db,
                   const std::optional<std::string>& postprocess) {
    Completed done;
    done.strays = found.strays;
    for (const fs::path& save : found.unfinished_saves) {
        std::error_code ignored;
        fs::remove(save, ignored);
    }
    for (const Leftover& leftover : found.takes) {
        for (const fs::path& scratch : leftover.scratch) {
            std::error_code ignored;
            fs::remove(scratch, ignored);
        }
        const Names names{leftover.dir / utf8text::to_path(leftover.prefix + "_" + leftover.stamp)};
        Recovered told;
        told.prefix = leftover.prefix;
        told.stamp = leftover.stamp;
        told.journal = leftover.journal;

        // What the take was: its journal's first line, or what its names and the settings say.
        std::optional<Contents> contents;
        std::string heard_text;
        take_end::Take take;
        take.info.kind = leftover.prefix;
        take.info.prefix = leftover.prefix;
        take.info.stamp = leftover.stamp;
        take.info.text_file = names.txt();
        take.info.history = history_db;
        take.info.postprocess = postprocess;
        if (leftover.journal) {
            const std::optional<TakeInfo> header = read_header(*leftover.journal);
            if (header)
                take.info = *header;
            // The phrases are joined as they are read: memory holds the text once.
            std::optional<postprocess::Joiner> joiner;
            try {
                joiner.emplace(take.info.postprocess.value_or("heuristic"));
            } catch (const std::exception&) {
                joiner.emplace(std::string("off")); // an unknown mode keeps the words as heard
            }
            // The text is about as long as its journal: room for it once, not grown by copies.
            std::error_code size_error;
            joiner->reserve(static_cast<std::size_t>(fs::file_size(*leftover.journal, size_error)));
            contents = read_journal(*leftover.journal,
                                    [&](std::string_view phrase) { joiner->add(phrase); });
            if (!contents->ours) {
                // Text at first, other bytes further on: no take wrote it.
                done.strays.push_back({*leftover.journal, Stray::Why::not_ours, {}});
                continue;
            }
            if (contents->heard && !utf8text::strip(*contents->heard).empty())
                joiner->add(*contents->heard);
            heard_text = joiner->take();
        }
        if (!take.info.recording &&
            (leftover.recording || fs::exists(names.wav()) || fs::exists(names.part())))
            take.info.recording = names.wav();

        std::optional<take_end::Take> ended;
        if (contents && contents->end && contents->info)
            ended = take_end::take_of(take.info, *contents->end);
        // A take's files lie beside its journal, wherever the folder went since.
        const auto beside = [&](take_journal::TakeInfo& info) {
            if (!leftover.journal)
                return;
            const fs::path dir = leftover.journal->parent_path();
            info.text_file = dir / info.text_file.filename();
            if (info.recording)
                info.recording = dir / info.recording->filename();
        };
        beside(take.info);
        if (ended)
            beside(ended->info);
        std::error_code error;
        if (take.info.recording && (fs::exists(*take.info.recording, error) ||
                                    fs::exists(fs::path(*take.info.recording) += ".part", error)))
            take.part = fs::path(*take.info.recording) += std::string(audio_sink::PART_SUFFIX);
        take_end::Progress progress;
        if (ended) {
            told.ended_during_take = false;
            ended->part = take.part;
            take = std::move(*ended);
        } else {
            told.ended_during_take = leftover.journal.has_value();
            take.entry.kind = take.info.kind;
            take.entry.lang = take.info.lang;
            take.entry.model_size = take.info.model_size;
            take.entry.device = take.info.device;
            take.entry.created_at = created_at(take.info.stamp);
            // A text already in place names the words (an end of an older version got that
            // far); otherwise the journal's.
            take.text = fs::is_regular_file(take.info.text_file, error)
                            ? read_text(take.info.text_file)
                            : std::move(heard_text);
        }

        take_end::save_text(take, progress, false);
        take_end::finish_recording(take, progress);
        if (progress.audio && !ended)
            take.entry.audio_s = wav_seconds(*progress.audio);
        if (progress.audio_lost && take.part) {
            if (fs::is_regular_file(*take.part, error)) {
                // Beyond repair: left as it is and told once; the text and the row go on.
                done.strays.push_back(
                    {*take.part, Stray::Why::unrepairable,
                     progress.audio_lost->substr(utf8text::from_path(*take.part).size() + 2)});
            } else {
                // Gone for good: told, never tried again.
                told.lost.push_back(*progress.audio_lost);
            }
            progress.audio_lost.reset();
        }
        const bool has_text = !utf8text::strip(take.text).empty();
        if (!has_text && !progress.audio && !progress.audio_lost && !progress.text_error) {
            // Nothing was heard and nothing recorded: there are no words to keep, nor a row.
            if (leftover.journal) {
                fs::remove(*leftover.journal, error);
                durable::sync_folder(leftover.dir);
                unlist_open(*leftover.journal);
            }
            continue;
        }
        const fs::path text_file = take.info.text_file;
        const std::optional<fs::path> history = take.info.history;
        take_end::write_row(std::move(take), progress);

        if (progress.text_saved && has_text && fs::is_regular_file(text_file, error))
            told.text = text_file;
        told.audio = progress.audio;
        told.in_history = progress.row == take_end::Progress::Row::written;
        if (progress.text_error)
            told.problems.push_back(take_end::problem(text_file, progress.text_error.message()));
        if (progress.row == take_end::Progress::Row::failed && history)
            told.problems.push_back(take_end::problem(*history, progress.row_error));
        if (!told.problems.empty())
            told.journal.reset(); // kept for the next start
        else if (!told.journal)
            told.journal = names.journal();
        done.takes.push_back(std::move(told));
    }
    return done;
}

void settle(const Completed& completed) noexcept {
    try {
        for (const Recovered& take : completed.takes) {
            if (!take.journal || !take.problems.empty())
                continue;
            std::error_code error;
            if (fs::remove(*take.journal, error))
                durable::sync_folder(take.journal->parent_path());
            unlist_open(*take.journal);
        }
        if (completed.strays.empty())
            return;
        std::set<std::string> told = told_before();
        for (const Stray& stray : completed.strays)
            told.insert(told_key(stray.path));
        std::string all;
        for (const std::string& line : told) {
            // Only files that are still there stay remembered.
            const fs::path path = utf8text::to_path(line.substr(line.rfind('\t') + 1));
            std::error_code error;
            if (fs::exists(path, error))
                all += line + "\n";
        }
        if (!all.empty())
            all.pop_back();
        save_text(told_file(), all);
    } catch (...) {
    }
}

} // namespace orthavel::take_recovery
