// The transcription commands: an audio file, the microphone and system audio.
#include "orthavel/cli.h"

#include "orthavel/config.h"
#include "orthavel/devices.h"
#include "orthavel/models.h"
#include "orthavel/postprocess.h"
#include "orthavel/system_capture.h"
#include "orthavel/transcribe.h"

#include <fstream>

namespace fs = std::filesystem;

namespace orthavel::cli {

namespace {

// An absent key, an empty variant and a value of another type all give nullopt. A word given as ""
// is still returned, so callers test for empty text themselves.
std::optional<std::string> text_arg(const ParseResult& args, const std::string& key) {
    if (auto it = args.find(key); it != args.end())
        if (const auto* text = std::get_if<std::string>(&it->second))
            return *text;
    return std::nullopt;
}

// A flag that is absent or not stored as bool counts as false.
bool flag_arg(const ParseResult& args, const std::string& key) {
    if (auto it = args.find(key); it != args.end())
        if (const auto* flag = std::get_if<bool>(&it->second))
            return *flag;
    return false;
}

// A non-empty "lang" argument wins, then the config's language, then "ru". With an empty argument
// and "en" in the config the result is "en".
std::string take_lang(const ParseResult& args, const config::Config& cfg) {
    const auto lang = text_arg(args, "lang");
    return lang && !lang->empty() ? *lang : cfg.lang.value_or("ru");
}

// No folder stays nullopt, not an empty list, so load_model can tell "not given" from a list of
// one.
models::ModelDirs as_dirs(const std::optional<fs::path>& dir) {
    if (!dir)
        return std::nullopt;
    return std::vector<fs::path>{*dir};
}

// The transcript: the text and one line end, replacing an older file.
void write_transcript(Io& io, const fs::path& output, const std::string& text) {
    // ofstream creates no folders, so this has to come before the open.
    transcribe::_ensure_parent(output);
    std::ofstream file(output, std::ios::trunc);
    if (file)
        file << text << "\n";
    // Buffered text may reach the disk only here, so a full disk can show up first at the close.
    // The stream is tested after it for that reason.
    file.close();
    if (!file)
        throw fs::filesystem_error("write", output,
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    io.out << "\nСохранено: " << output.string() << "\n";
    io.out.flush();
}

} // namespace

void _cmd_file(const ParseResult& args, config::Config& cfg, Io& io) {
    const std::string lang = take_lang(args, cfg);
    if (lang != "auto")
        _validate_lang(lang);
    const auto size = _resolve_text(args, cfg, "size");
    const auto model_dir = _model_dir(args, cfg);
    const fs::path audio = text_arg(args, "audio").value_or("");
    // stem() drops only the last extension: "talks/day.one.wav" suggests the name "day.one".
    const fs::path output = _output_path(args, cfg, audio.stem().string());
    const bool words = flag_arg(args, "words");
    const auto processor = postprocess::get_mode(_postprocess_mode(args, cfg));

    io.out.flush();
    // The audio is prepared before any model is opened, so an unreadable file costs no
    // download; Ctrl+C is watched between the steps.
    const transcribe::WavScope wav = transcribe::as_wav_16k(audio);
    // The conversion above is not handed the interrupt flag, so this check stands between it and
    // the model load.
    _check_interrupt();
    if (lang == "auto")
        throw Stop("Для --lang auto нужна хотя бы одна установленная модель");
    const engine::ModelPtr model =
        models::load_model(as_dirs(model_dir), lang, size, true, {}, &interrupted());
    _check_interrupt();
    // The audio is read through the path `wav` holds, so `wav` must stay in scope until this
    // returns.
    const transcribe::Result raw =
        transcribe::recognize_file(model, wav.path(), words, &interrupted());
    _check_interrupt();
    // Leaving here, before the write, keeps an older transcript intact and adds no history row.
    // 130 is the shell's status for Ctrl+C: 128 + SIGINT (2).
    if (raw.cancelled)
        throw Stop(130);
    // The copy keeps the segments and other fields of the recognition; only the text and language
    // are replaced.
    transcribe::Result result = raw;
    result.text = processor->apply(raw.text, raw.segments);
    result.lang = lang;
    io.out << result.text << "\n";
    write_transcript(io, output, result.text);
    // Comes after the write, which throws on failure, so a row is never saved for a transcript
    // that was not written.
    _save_history(args, cfg, io,
                  {.kind = "file", .result = result, .output = output,
                   .source = audio.string(), .size = size});
}

void _cmd_mic(const ParseResult& args, config::Config& cfg, Io&) {
    const std::string lang = take_lang(args, cfg);
    _validate_lang(lang);
    devices::resolve_device(_resolve_text(args, cfg, "device").value_or(""));
    throw Stop("Запись с микрофона пока не собрана в этой сборке.");
}

void _cmd_system(const ParseResult& args, config::Config& cfg, Io&) {
    const std::string lang = take_lang(args, cfg);
    _validate_lang(lang);
    // Without loopback capture the take could never start: say so before any model is
    // looked up or downloaded.
    try {
        // Called only for its exception, whose text becomes the command's own message.
        system_capture::_loopback_lib();
    } catch (const system_capture::SystemCaptureError& e) {
        throw Stop(e.what());
    }
    throw Stop("Запись системного звука пока не собрана в этой сборке.");
}

} // namespace orthavel::cli
