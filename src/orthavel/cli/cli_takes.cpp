// The transcription commands: an audio file, the microphone and system audio.
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/utf8text.h"

#include <cerrno>
#include <fstream>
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

// The transcript written, then where it went.
void write_transcript(Io& io, const fs::path& output, const std::string& text) {
    transcribe::_write_transcript(output, text);
    io.out << "\nСохранено: " << utf8text::from_path(output) << "\n";
    io.out.flush();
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
    const fs::path output = _output_path(args, cfg, "mic_" + _stamp());
    const std::string mode = _postprocess_mode(args, cfg);
    postprocess::get_mode(mode);

    io.out.flush();
    const engine::ModelPtr model = open_model(model_dir, lang, size);
    const auto ahead = _store_ahead(args, cfg);
    transcribe::StopFlag take_stop{false};
    transcribe::Result result;
    {
        // From here on Ctrl+C ends the take, and the transcript is still written.
        LiveTake live(take_stop);
        result = transcribe::transcribe(std::nullopt, {.lang = lang,
                                                       .size = size,
                                                       .model_dir = as_dirs(model_dir),
                                                       .model = model,
                                                       .output = output,
                                                       .device = device,
                                                       .words = _flag_arg(args, "words"),
                                                       .postprocess = mode,
                                                       .stop_event = &take_stop});
    }
    _save_history(
        args, cfg, io,
        {.kind = "mic",
         .result = result,
         .output = output,
         .size = size,
         .device = device ? std::optional<std::string>(std::to_string(*device)) : std::nullopt},
        ahead.get());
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
    const fs::path output = _output_path(args, cfg, "system_" + _stamp());
    const auto processor = postprocess::get_mode(_postprocess_mode(args, cfg));

    io.out.flush();
    const engine::ModelPtr model = open_model(model_dir, lang, size);
    const auto ahead = _store_ahead(args, cfg);
    transcribe::Capture capture;
    transcribe::StopFlag take_stop{false};
    std::string raw;
    {
        LiveTake live(take_stop);
        raw = transcribe::transcribe_system(
            model, {.device = device ? devices::DeviceSpec(*device) : devices::DeviceSpec(),
                    .stop_event = &take_stop,
                    .words = _flag_arg(args, "words"),
                    .capture = &capture});
    }
    transcribe::Result result{.text = processor->apply(raw, capture.segments)};
    result.audio_s = capture.audio_s;
    result.avg_conf = capture.avg_conf();
    result.segments = capture.segments;
    result.lang = lang;
    result.timed = capture.timed;
    result.marks = capture.timed_text();
    write_transcript(io, output, result.text);
    _save_history(
        args, cfg, io,
        {.kind = "system", .result = result, .output = output, .size = size, .device = device},
        ahead.get());
}

} // namespace orthavel::cli
