// The transcription commands: an audio file, the microphone and system audio.
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/utf8text.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

namespace fs = std::filesystem;

namespace orthavel::cli {

namespace {

std::string take_lang(const ParseResult& args, const config::Config& cfg) {
    const auto lang = _text_arg(args, "lang");
    return lang && !lang->empty() ? *lang : cfg.lang.value_or("ru");
}

models::ModelDirs as_dirs(const std::optional<fs::path>& dir) {
    if (!dir)
        return std::nullopt;
    return std::vector<fs::path>{*dir};
}

// The journal of a live take and the writer that keeps it off the recognising thread. A
// folder that cannot take the journal costs the take its safety net, never the take.
std::shared_ptr<take_writer::TakeWriter> take_writer_for(Io& io,
                                                         const take_journal::TakeInfo& info) {
    std::unique_ptr<take_journal::Journal> journal;
    try {
        journal = std::make_unique<take_journal::Journal>(info);
    } catch (const fs::filesystem_error& e) {
        io.out << "(!) журнал записи не создан ("
               << _path_text(take_journal::journal_path(info.text_file))
               << "): " << e.code().message() << "\n";
        io.out.flush();
    }
    take_writer::Listener listener;
    listener.journal_failed = [](const fs::path& path, const std::error_code& error) {
        console::line(console::Stream::out, "(!) журнал записи больше не пишется (" +
                                                utf8text::from_path(path) +
                                                "): " + error.message());
    };
    return std::make_shared<take_writer::TakeWriter>(std::move(journal), nullptr,
                                                     std::move(listener));
}

// The phrases of the live take into its journal.
transcribe::EventFn into(const std::shared_ptr<take_writer::TakeWriter>& writer) {
    return [writer](const transcribe::SpeechEvent& event) {
        if (event.kind == transcribe::FINAL)
            writer->phrase(event.text);
        else
            writer->hearing(event.text);
    };
}

// The end of a live take, as every take ends (take_end): the text file, the row, and the
// journal removed last; what could not be done stays in the journal for the window's next
// start. A text that could not be saved ends the command with its reason.
// What a live take heard, as the file jobs' results are: the text post-processed, with the
// capture's timings.
transcribe::Result live_result(const std::string& raw, const transcribe::Capture& capture,
                               const postprocess::PostProcessor& processor,
                               const std::string& lang) {
    transcribe::Result result{.text = processor.apply(raw, capture.segments)};
    result.audio_s = capture.audio_s;
    result.avg_conf = capture.avg_conf();
    result.segments = capture.segments;
    result.lang = lang;
    result.timed = capture.timed;
    result.marks = capture.timed_text();
    return result;
}

void end_live_take(Io& io, const HistoryRecord& record, take_journal::TakeInfo info,
                   take_writer::TakeWriter& writer, storage::StoreAhead* ahead) {
    if (ahead)
        ahead->publish();
    take_end::Take take;
    take.info = std::move(info);
    take.text = record.result.text;
    take.entry.kind = record.kind;
    take.entry.text = record.result.text;
    take.entry.lang = record.result.lang;
    take.entry.source = record.source;
    take.entry.model_size = record.size.value_or("auto");
    take.entry.device = record.device;
    take.entry.audio_s = record.result.audio_s;
    take.entry.created_at = take_end::now_created_at();
    // The first pass of the end is waited for; a pass after it (the writer tries again while
    // the process lives) only helps when the command is slow to end.
    auto first = std::make_shared<std::promise<take_end::Progress>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    const auto answer = [first, told](const take_end::Progress& progress) {
        if (progress.row != take_end::Progress::Row::waiting && !told->exchange(true))
            first->set_value(progress);
    };
    std::future<take_end::Progress> answered = first->get_future();
    writer.end(std::move(take), {}, answer, answer);
    const take_end::Progress progress = answered.get();
    if (progress.text_saved) {
        io.out << "\nСохранено: " << utf8text::from_path(record.output) << "\n";
        io.out.flush();
    }
    if (progress.row == take_end::Progress::Row::failed) {
        io.out << "(!) не удалось сохранить в историю: " << progress.row_error;
        if (!progress.journal_removed)
            io.out << " (запись останется в журнале и будет добавлена при следующем запуске окна)";
        io.out << "\n";
        io.out.flush();
    }
    if (!progress.text_saved)
        throw fs::filesystem_error("cannot write the transcript", record.output,
                                   progress.text_error);
}

take_journal::TakeInfo live_info(const ParseResult& args, const config::Config& cfg,
                                 const std::string& kind, const std::string& stamp,
                                 const fs::path& output, const std::string& lang,
                                 const std::optional<std::string>& size,
                                 const std::optional<std::string>& device,
                                 const std::string& mode) {
    take_journal::TakeInfo info;
    // The history as this run keeps it: the next start writes the row there, or not at all.
    info.history = _history_file(args, cfg);
    info.kind = kind;
    info.prefix = kind;
    info.stamp = stamp;
    info.text_file = output;
    info.lang = lang;
    info.model_size = size.value_or("auto");
    info.device = device;
    info.postprocess = mode;
    return info;
}

// The model of a take, opened while Ctrl+C still means "give up": a download stops at its
// next chunk and leaves no ".part" behind.
engine::ModelPtr open_model(const std::optional<fs::path>& model_dir, const std::string& lang,
                            const std::optional<std::string>& size,
                            models::EarlyModel* early = nullptr) {
    engine::ModelPtr model =
        models::load_model(as_dirs(model_dir), lang, size, true, {}, &interrupted(), early);
    _check_interrupt();
    return model;
}

} // namespace

void _check_audio_file(const fs::path& audio) {
    const std::string name = utf8text::from_path(audio);
    const std::string denied = "Нет доступа к аудиофайлу: " + name;
    std::error_code ec;
    const fs::file_status st = fs::status(audio, ec);
    if (ec == std::errc::permission_denied)
        throw Stop(denied);
    if (ec || st.type() == fs::file_type::not_found)
        throw Stop("Аудиофайл не найден: " + name);
    if (st.type() == fs::file_type::directory)
        throw Stop("Это папка, а не аудиофайл: " + name);
    errno = 0;
    if (!std::ifstream(audio, std::ios::binary))
        throw Stop(errno == EACCES || errno == EPERM ? denied
                                                     : "Аудиофайл не открывается: " + name);
}

void _cmd_file(const ParseResult& args, config::Config& cfg, Io& io) {
    const std::string lang = take_lang(args, cfg);
    if (lang != "auto")
        _validate_lang(lang);
    const auto size = _resolve_text(args, cfg, "size");
    const auto model_dir = _model_dir(args, cfg);
    const fs::path audio = utf8text::to_path(_text_arg(args, "audio").value_or(""));
    const fs::path output = _output_path(args, cfg, utf8text::from_path(audio.stem()));
    const std::string mode = _postprocess_mode(args, cfg);
    postprocess::get_mode(mode);

    io.out.flush();
    // The audio is prepared before any model is opened, so an unreadable file costs no
    // download, and Ctrl+C can be honoured between the steps. An installed small model is read
    // meanwhile: a conversion takes about as long.
    _check_audio_file(audio);
    // What a killed file job of an earlier run left in the temporary folder goes first.
    transcribe::_remove_orphaned_copies();
    // Before the model's thread, whose first step (the engine's library) holds the loader.
    const auto ahead = _store_ahead(args, cfg);
    std::unique_ptr<models::EarlyModel> early;
    if (lang != "auto")
        early = models::read_early(as_dirs(model_dir), lang, size);
    const transcribe::WavScope wav = transcribe::as_wav_16k(audio, &interrupted());
    _check_interrupt();
    transcribe::TranscribeOptions options{.lang = lang,
                                          .size = size,
                                          .model_dir = as_dirs(model_dir),
                                          .output = output,
                                          .words = _flag_arg(args, "words"),
                                          .postprocess = mode,
                                          .stop_event = &interrupted()};
    if (lang != "auto")
        options.model = open_model(model_dir, lang, size, early.get());
    const transcribe::Result result = transcribe::transcribe(wav.path(), options);
    _save_history(args, cfg, io,
                  {.kind = "file",
                   .result = result,
                   .output = output,
                   .source = utf8text::from_path(audio),
                   .size = size},
                  ahead.get());
}

void _cmd_mic(const ParseResult& args, config::Config& cfg, Io& io) {
    const std::string lang = take_lang(args, cfg);
    _validate_lang(lang);
    const auto size = _resolve_text(args, cfg, "size");
    const auto model_dir = _model_dir(args, cfg);
    const std::optional<int> device =
        devices::resolve_device(_resolve_text(args, cfg, "device").value_or(""));
    const std::string stamp = _stamp();
    const fs::path output = _output_path(args, cfg, "mic_" + stamp);
    const std::string mode = _postprocess_mode(args, cfg);
    const auto processor = postprocess::get_mode(mode);

    io.out.flush();
    const engine::ModelPtr model = open_model(model_dir, lang, size);
    const auto ahead = _store_ahead(args, cfg);
    const std::optional<std::string> device_text =
        device ? std::optional<std::string>(std::to_string(*device)) : std::nullopt;
    const take_journal::TakeInfo info =
        live_info(args, cfg, "mic", stamp, output, lang, size, device_text, mode);
    const auto writer = take_writer_for(io, info);
    transcribe::StopFlag take_stop{false};
    transcribe::Capture capture;
    std::string raw;
    {
        // From here on Ctrl+C ends the take, and the transcript is still written.
        LiveTake live(take_stop);
        console::line(console::Stream::out,
                      "Слушаю микрофон. Говорите. Ctrl+C — остановка и сохранение.");
        raw = transcribe::transcribe_mic(model, {.device = device,
                                                 .stop_event = &take_stop,
                                                 .on_event = into(writer),
                                                 .words = _flag_arg(args, "words"),
                                                 .capture = &capture});
    }
    const transcribe::Result result = live_result(raw, capture, *processor, lang);
    end_live_take(
        io,
        {.kind = "mic", .result = result, .output = output, .size = size, .device = device_text},
        info, *writer, ahead.get());
}

void _cmd_system(const ParseResult& args, config::Config& cfg, Io& io) {
    const std::string lang = take_lang(args, cfg);
    _validate_lang(lang);
    // Without loopback capture the take could never start: say so before any model is
    // looked up or downloaded.
    try {
        system_capture::_loopback_lib();
    } catch (const system_capture::SystemCaptureError& e) {
        throw Stop(e.what());
    }
    const auto size = _resolve_text(args, cfg, "size");
    const auto model_dir = _model_dir(args, cfg);
    const auto device_arg = _text_arg(args, "device");
    const std::optional<std::string> device =
        device_arg && !device_arg->empty() ? device_arg : cfg.system_device;
    const std::string stamp = _stamp();
    const fs::path output = _output_path(args, cfg, "system_" + stamp);
    const std::string mode = _postprocess_mode(args, cfg);
    const auto processor = postprocess::get_mode(mode);

    io.out.flush();
    const engine::ModelPtr model = open_model(model_dir, lang, size);
    const auto ahead = _store_ahead(args, cfg);
    const take_journal::TakeInfo info =
        live_info(args, cfg, "system", stamp, output, lang, size, device, mode);
    const auto writer = take_writer_for(io, info);
    transcribe::Capture capture;
    transcribe::StopFlag take_stop{false};
    std::string raw;
    {
        LiveTake live(take_stop);
        raw = transcribe::transcribe_system(
            model, {.device = device ? devices::DeviceSpec(*device) : devices::DeviceSpec(),
                    .stop_event = &take_stop,
                    .on_event = into(writer),
                    .words = _flag_arg(args, "words"),
                    .capture = &capture});
    }
    const transcribe::Result result = live_result(raw, capture, *processor, lang);
    end_live_take(
        io, {.kind = "system", .result = result, .output = output, .size = size, .device = device},
        info, *writer, ahead.get());
}

} // namespace orthavel::cli
