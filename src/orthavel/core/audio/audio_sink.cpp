#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/audio_sink_platform.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/durable.h"
#include "orthavel/core/text/utf8text.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::audio_sink {

namespace {

fs::path with_part_suffix(const fs::path& path) {
    if (path.filename().empty())
        throw std::invalid_argument("Имя файла записи пусто: " + utf8text::from_path(path));
    fs::path part = path;
    part += std::string(PART_SUFFIX);
    return part;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Moves the untouched recording to its final name, over whatever is there.
void rename_over(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
}

void remove_if_present(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("Не удалось удалить файл", p, ec);
}

// "<stem>.cleanup-<unique>.wav" beside `target`, created empty so no other run takes the
// same name; no value when none can be made. The name keeps ".wav": ffmpeg picks its
// output format from it.
std::optional<fs::path> reserve_cleanup_name(const fs::path& target) {
    const std::string stem = utf8text::from_path(target.stem());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString unique =
            QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0');
        const fs::path candidate =
            target.parent_path() /
            utf8text::to_path(stem + ".cleanup-" + unique.toStdString() + ".wav");
        QFile file(QString::fromStdString(utf8text::from_path(candidate)));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            return candidate;
        }
        if (!file.exists())
            return std::nullopt; // not a name clash: the directory refuses new files
    }
    return std::nullopt;
}

// Removes the scratch output on every way out unless it became the final recording.
class ScratchFile {
public:
    explicit ScratchFile(fs::path p) : _path(std::move(p)) {}
    ~ScratchFile() { discard(); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    void discard() noexcept {
        if (_path.empty())
            return;
        std::error_code ec;
        fs::remove(_path, ec);
        _path.clear();
    }
    void release() noexcept { _path.clear(); }

private:
    fs::path _path;
};

// Runs `cmd` (the executable first) with no input and its output dropped; true when it
// started and ended by itself with status 0 within `timeout_ms` and before `stop` was set.
bool run_quietly(const std::vector<std::string>& cmd, int timeout_ms,
                 const std::atomic<bool>* stop) {
    QStringList args;
    for (size_t i = 1; i < cmd.size(); ++i)
        args << QString::fromStdString(cmd[i]);
    QProcess proc;
    proc.setProgram(QString::fromStdString(cmd[0]));
    proc.setArguments(args);
    // ffmpeg's messages are neither shown nor kept.
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    console::apply_subprocess_options(proc, console::hidden_subprocess_kwargs());
    proc.start();
    if (!proc.waitForStarted(-1))
        return false;
    // Short waits, so that a stop request is seen within a fraction of a second.
    constexpr int slice_ms = 50;
    for (int waited = 0;; waited += slice_ms) {
        if (stop && stop->load()) {
            proc.kill();
            proc.waitForFinished(-1);
            return false;
        }
        if (proc.waitForFinished(std::min(slice_ms, std::max(timeout_ms - waited, 1))))
            break;
        if (waited + slice_ms >= timeout_ms) {
            proc.kill();
            proc.waitForFinished(-1);
            return false;
        }
    }
    return proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

std::uint32_t le32(const char* bytes) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

// The seconds of sound a WAV file holds, from its header; none when it is no WAV or its sound
// is not all in the file (a run that could not write all of it). A size saturated past 4 GiB
// counts as the rest of the file.
std::optional<double> sound_seconds(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    char head[12];
    if (!in.read(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::uint32_t byte_rate = 0;
    for (std::uintmax_t at = sizeof head; at + 8 <= size;) {
        char chunk[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(chunk, sizeof chunk))
            return std::nullopt;
        const std::uint64_t length = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            char format[16];
            if (length < sizeof format || !in.read(format, sizeof format))
                return std::nullopt;
            byte_rate = le32(format + 8);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            const std::uint64_t data = length == 0xFFFFFFFFu ? size - at - 8 : length;
            if (byte_rate == 0 || at + 8 + data > size)
                return std::nullopt;
            return static_cast<double>(data) / byte_rate;
        }
        at += 8 + length + (length & 1);
    }
    return std::nullopt;
}

// How much shorter than the recording a cleaned copy may be (resampling rounds).
constexpr double CLEANED_SHORTER_S = 0.05;

// Whether the cleaned copy is a WAV that holds all of the recording's sound: ffmpeg that
// cannot write the whole of it (a full disk) still ends with status 0.
bool holds_all_of(const fs::path& cleaned, const fs::path& source) {
    const std::optional<double> got = sound_seconds(cleaned);
    if (!got)
        return false;
    const std::optional<double> wanted = sound_seconds(source);
    return !wanted || *got + CLEANED_SHORTER_S >= *wanted;
}

} // namespace

FileNotFound::FileNotFound(const fs::path& path)
    : fs::filesystem_error(utf8text::from_path(path), path,
                           std::make_error_code(std::errc::no_such_file_or_directory)),
      errors::Error(errors::Cause::no_such_file), _message(utf8text::from_path(path)) {}

AudioSink::AudioSink(fs::path path_, int sample_rate, int channels, int sample_width)
    : path(std::move(path_)), part_path(with_part_suffix(path)), _sample_rate(sample_rate),
      _channels(channels), _sample_width(sample_width) {}

AudioSink::~AudioSink() {
    try {
        close();
    } catch (...) {
    }
}

double AudioSink::seconds() const {
    return static_cast<double>(_written) / bytes_per_second();
}

double AudioSink::bytes_per_second() const {
    return static_cast<double>(_sample_rate) * _channels * _sample_width;
}

void AudioSink::_open() {
    const fs::path dir = path.parent_path();
    if (!dir.empty())
        fs::create_directories(dir);
    std::FILE* f = platform::open_for_writing(part_path);
    if (!f)
        throw_errno("Не удалось создать файл записи", part_path);
    // Unbuffered: every block and the header sizes that follow it reach the operating system
    // before write() returns, so a killed process leaves a file whose header is current.
    std::setvbuf(f, nullptr, _IONBF, 0);
    _wave = f;
    _header_written = false;
    _header_data_size = 0;
    _data_written = 0;
}

void AudioSink::_write_bytes(const void* data, size_t size) {
    if (size && std::fwrite(data, 1, size, _wave) != size)
        throw_errno("Не удалось записать звук", part_path);
}

void AudioSink::_patch_sizes(uint64_t data_bytes) {
    const std::string header = _wav_header(_sample_rate, _channels, _sample_width, data_bytes);
    if (std::fseek(_wave, 4, SEEK_SET) != 0)
        throw_errno("Не удалось обновить заголовок записи", part_path);
    _write_bytes(header.data() + 4, 4);
    if (std::fseek(_wave, 40, SEEK_SET) != 0)
        throw_errno("Не удалось обновить заголовок записи", part_path);
    _write_bytes(header.data() + 40, 4);
    if (std::fseek(_wave, 0, SEEK_END) != 0)
        throw_errno("Не удалось обновить заголовок записи", part_path);
    _header_data_size = data_bytes;
}

void AudioSink::write(std::string_view pcm) {
    // Reopening would empty the finished recording.
    if (_closed)
        throw std::logic_error("Запись уже закрыта: " + utf8text::from_path(part_path));
    try {
        _write_block(pcm);
    } catch (const std::system_error&) {
        _failed = true;
        throw;
    }
}

void AudioSink::_write_block(std::string_view pcm) {
    if (!_wave)
        _open();
    if (!_header_written) {
        const uint64_t align = static_cast<uint64_t>(_channels) * _sample_width;
        const uint64_t initial = align ? pcm.size() / align * align : 0;
        const std::string h = _wav_header(_sample_rate, _channels, _sample_width, initial);
        _write_bytes(h.data(), h.size());
        _header_written = true;
        _header_data_size = initial;
    }
    _write_bytes(pcm.data(), pcm.size());
    _data_written += pcm.size();
    if (_data_written != _header_data_size)
        _patch_sizes(_data_written);
    _written += pcm.size();
    const double per_second = static_cast<double>(_sample_rate) * _channels * _sample_width;
    _since_flush += static_cast<double>(pcm.size()) / per_second;
    if (_since_flush >= FLUSH_EVERY_S) {
        _since_flush = 0.0;
        _flush();
        _keep_named();
    }
}

void AudioSink::_keep_named() {
    if (!_wave || durable::still_named(_wave, part_path))
        return;
    std::FILE* old = std::exchange(_wave, nullptr);
    _wave = durable::write_again(old, part_path);
    std::setvbuf(_wave, nullptr, _IONBF, 0);
}

void AudioSink::_flush() {
    // A lost push costs at most a few seconds on a crash; it must never stop a recording.
    if (_wave)
        std::fflush(_wave);
}

std::optional<fs::path> AudioSink::close() {
    _closed = true;
    if (_wave) {
        std::error_code failure;
        try {
            _keep_named();
        } catch (const fs::filesystem_error& e) {
            // The old file is closed and the sound it held is out of reach.
            throw fs::filesystem_error("Не удалось закрыть файл записи", part_path, e.code());
        }
        std::FILE* f = _wave;
        try {
            if (_header_written && _data_written != _header_data_size)
                _patch_sizes(_data_written);
        } catch (const fs::filesystem_error& e) {
            failure = e.code();
        }
        if (std::fflush(f) != 0 && !failure)
            failure = std::error_code(errno, std::generic_category());
        _wave = nullptr;
        if (std::fclose(f) != 0 && !failure)
            failure = std::error_code(errno, std::generic_category());
        if (failure)
            throw fs::filesystem_error("Не удалось закрыть файл записи", part_path, failure);
    }
    std::error_code ec;
    if (_written == 0) {
        // A file the first block never reached (a full disk, say) holds no sound at all.
        if (_failed)
            fs::remove(part_path, ec);
        return std::nullopt;
    }
    if (!fs::exists(part_path, ec))
        return std::nullopt;
    return part_path;
}

void AudioSink::abort() {
    close();
    remove_if_present(part_path);
}

std::optional<fs::path> ffmpeg_path() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (found.isEmpty())
        return std::nullopt;
    return utf8text::to_path(found.toStdString());
}

std::vector<std::string> build_command(const std::string& ffmpeg, const fs::path& source,
                                       const fs::path& target,
                                       const std::optional<std::string>& filters) {
    std::vector<std::string> cmd = {
        ffmpeg,     "-hide_banner", "-loglevel", "error",
        "-nostdin", "-y",           "-i",        utf8text::from_path(source)};
    if (filters && !filters->empty()) {
        cmd.push_back("-af");
        cmd.push_back(*filters);
    }
    for (const char* a : {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"})
        cmd.push_back(a);
    cmd.push_back(utf8text::from_path(target));
    return cmd;
}

fs::path finalize(const fs::path& part_path, const fs::path& target,
                  const std::optional<std::string>& filters, const std::atomic<bool>* stop) {
    return _finalize(part_path, target, filters, FFMPEG_TIMEOUT_S * 1000, stop);
}

fs::path _finalize(const fs::path& part_path, const fs::path& target,
                   const std::optional<std::string>& filters, int timeout_ms,
                   const std::atomic<bool>* stop) {
    std::error_code ec;
    if (!fs::exists(part_path, ec))
        throw FileNotFound(part_path);
    const std::optional<fs::path> ffmpeg = ffmpeg_path();
    if (!ffmpeg) {
        rename_over(part_path, target);
        return target;
    }
    // ffmpeg writes beside the target and its result takes the final name only by a rename,
    // so a crash mid-run never leaves a half-written file under that name.
    const std::optional<fs::path> scratch = reserve_cleanup_name(fs::absolute(target));
    if (!scratch) {
        rename_over(part_path, target);
        return target;
    }
    ScratchFile guard(*scratch);
    const std::vector<std::string> cmd = build_command(utf8text::from_path(fs::absolute(*ffmpeg)),
                                                       fs::absolute(part_path), *scratch, filters);
    // The original goes only once the cleaned copy holds all of it and is on the device.
    if (!run_quietly(cmd, timeout_ms, stop) || !holds_all_of(*scratch, part_path) ||
        !durable::sync_file(*scratch)) {
        guard.discard();
        rename_over(part_path, target);
        return target;
    }
    fs::rename(*scratch, target, ec);
    if (ec) {
        guard.discard();
        rename_over(part_path, target);
        return target;
    }
    guard.release();
    durable::sync_folder(target.parent_path());
    remove_if_present(part_path);
    return target;
}

#ifndef _WIN32
// Windows opens files by their wide path (audio_sink_win.cpp).
std::FILE* platform::open_for_writing(const fs::path& path) {
    // Readable too: a file whose folder is taken away is written again from what it holds.
    return std::fopen(path.c_str(), "w+b");
}
#endif

} // namespace orthavel::audio_sink
