// The transcription entry point of the command line and the file task, and language
// detection among the installed models.
#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/transcribe.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/utf8text.h"

namespace orthavel::transcribe {

// Runs each candidate over the whole file and keeps the pass with the highest average confidence.
// With 0.71, 0.84 and 0.84 in that order, the second wins: the third is not strictly greater. With
// no candidates, the language comes back empty and the confidence stays -1.0.
std::pair<std::string, Result> detect_language(const ModelsByLang& models_by_lang,
                                               const std::filesystem::path& wav_path,
                                               const StopFlag* stop_event,
                                               const ProgressFn& on_progress) {
    std::string best_lang;
    // Starts below zero so that even a pass averaging 0.0 replaces it.
    Result best{.text = "", .audio_s = 0.0, .avg_conf = -1.0};
    for (const auto& [lang, model] : models_by_lang) {
        Result pass = recognize_file(model, wav_path, true, stop_event, on_progress);
        // The stopped pass's own partial text is dropped: `best` keeps the text and confidence of
        // an earlier full pass, and only its language is overwritten. A stop in the first pass
        // therefore gives empty text and -1.0.
        if (pass.cancelled) {
            best.lang = lang;
            best.cancelled = true;
            return {lang, std::move(best)};
        }
        if (pass.avg_conf > best.avg_conf) {
            best_lang = lang;
            best = std::move(pass);
        }
    }
    best.lang = best_lang;
    return {best_lang, std::move(best)};
}

std::optional<std::string> _auto_size(const models::ModelDirs& model_dir, const std::string& lang,
                                      const std::optional<std::string>& size) {
    // Without a requested size nothing is looked up; the empty value goes on to the model loader.
    if (!size)
        return size;
    if (models::find_model(model_dir, lang, size))
        return size;
    // Installed in the other size only, or the registry has no such size: the size it has,
    // never a download that cannot exist.
    for (const std::string& other : models::SIZES())
        if (models::find_model(model_dir, lang, other))
            return other;
    return size;
}

namespace {

// Only the text goes through the post-processor; segments and marks stay as recognition gave them.
// The cancelled flag is not carried over, so callers must check it on `raw` first.
Result processed(const postprocess::PostProcessor& pp, const Result& raw,
                 std::optional<std::string> lang) {
    Result r{.text = pp.apply(raw.text, raw.segments)};
    r.audio_s = raw.audio_s;
    r.avg_conf = raw.avg_conf;
    r.segments = raw.segments;
    r.lang = std::move(lang);
    r.timed = raw.timed;
    r.marks = raw.marks;
    return r;
}

} // namespace

void _write_transcript(const std::filesystem::path& output, const std::string& text) {
    _ensure_parent(output);
    // Cleared so that a stale value from an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    // Text mode: the platform's own line break.
    std::ofstream file(output, std::ios::out | std::ios::trunc);
    if (file)
        file << text << '\n';
    // Closing flushes the buffered text, so a full disk may show only here; the destructor would
    // swallow that error.
    if (file)
        file.close();
    if (!file) {
        // A stream can fail without setting errno; EIO then keeps the exception from carrying code
        // 0, which means success.
        const int err = errno ? errno : EIO;
        throw std::filesystem::filesystem_error("cannot write the transcript", output,
                                                std::error_code(err, std::generic_category()));
    }
}

Result transcribe(const std::optional<std::filesystem::path>& source, const TranscribeOptions& o) {
    const postprocess::ProcessorPtr pp = postprocess::get_mode(o.postprocess);
    Result result{.text = ""};

    if (!source) {
        engine::ModelPtr model =
            o.model ? o.model : models::load_model(o.model_dir, o.lang, o.size);
        // Filled through the pointer while the microphone runs, and read only after transcribe_mic
        // has returned.
        Capture capture;
        console::line(console::Stream::out,
                      "Слушаю микрофон. Говорите. Ctrl+C — остановка и сохранение.");
        const std::string raw = transcribe_mic(model, {.device = o.device,
                                                       .stop_event = o.stop_event,
                                                       .words = o.words,
                                                       .capture = &capture});
        result.text = pp->apply(raw, capture.segments);
        result.audio_s = capture.audio_s;
        result.avg_conf = capture.avg_conf();
        result.segments = capture.segments;
        result.lang = o.lang;
        result.timed = capture.timed;
        result.marks = capture.timed_text();
    } else {
        ModelsByLang candidates; // every model of a detection stays loaded until the end
        engine::ModelPtr loaded;
        {
            // Built by a lambda because WavScope has no default constructor and no move
            // assignment: a plain try block around the declaration would end its scope, and remove
            // a converted copy, before recognition.
            WavScope wav = [&] {
                try {
                    return as_wav_16k(*source, o.stop_event);
                } catch (const errors::Interrupted&) {
                    // A stop during the conversion ends the job like a stop between chunks.
                    throw TranscribeCancelled();
                }
            }();
            if (o.lang == "auto") {
                const std::vector<std::string> langs = models::installed_langs(o.model_dir);
                if (langs.empty())
                    throw errors::StopRequest(
                        "Для --lang auto нужна хотя бы одна установленная модель",
                        errors::Cause::model_missing);
                // All models load before the first pass, so memory grows with the number of
                // installed languages. A model given in the options is not used here.
                for (const std::string& lang : langs)
                    candidates.emplace_back(
                        lang, models::load_model(o.model_dir, lang,
                                                 _auto_size(o.model_dir, lang, o.size)));
                // Progress restarts with each candidate: three languages run from the beginning to
                // the total three times.
                auto [lang, detected] =
                    detect_language(candidates, wav.path(), o.stop_event, o.on_progress);
                if (detected.cancelled)
                    throw TranscribeCancelled();
                console::line(console::Stream::out, "Определён язык: " + lang);
                result = processed(*pp, detected, lang);
            } else {
                loaded = o.model ? o.model : models::load_model(o.model_dir, o.lang, o.size);
                const Result raw =
                    recognize_file(loaded, wav.path(), o.words, o.stop_event, o.on_progress);
                if (raw.cancelled)
                    throw TranscribeCancelled();
                result = processed(*pp, raw, o.lang);
            }
        } // a converted copy is gone before anything is printed
        // Only the file branch prints here; transcribe_mic has already printed its phrases as they
        // closed.
        console::line(console::Stream::out, result.text);
    }

    // Written last, so if the write throws, the recognised text has already been on the console.
    if (o.output) {
        _write_transcript(*o.output, result.text);
        console::line(console::Stream::out, "\nСохранено: " + utf8text::from_path(*o.output));
    }
    return result;
}

} // namespace orthavel::transcribe
