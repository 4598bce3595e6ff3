/*
 * Binds the speech engine's C functions at run time and wraps them so that callers get owning
 * pointers and copied strings. The calls go through one function table, filled on first use under
 * a mutex and then kept. A model must be made first and a recognizer from it; audio is then fed in
 * and results are read as text. Creating, feeding and reading run under a guard that gives the
 * calling thread the "C" number format.
 */
#include "orthavel/core/speech/engine.h"

#include "orthavel/core/platform/dynlib.h"

#include <clocale>
#include <locale.h>
#include <mutex>

namespace orthavel::engine {

namespace {

std::mutex g_mutex;
std::string g_path;

// Runs with g_mutex already held by api(), so it must not call api() or loaded_path(), which would
// lock it again.
Api load() {
    dynlib::Library lib(LIBRARY_FILE, "библиотека распознавания речи libvosk",
                        "Установите её: scripts/bootstrap (кладёт libvosk.so рядом с программой).");
    Api a{};
    lib.bind(a.set_log_level, "vosk_set_log_level");
    lib.bind(a.model_new, "vosk_model_new");
    lib.bind(a.model_free, "vosk_model_free");
    lib.bind(a.recognizer_new, "vosk_recognizer_new");
    lib.bind(a.recognizer_set_words, "vosk_recognizer_set_words");
    lib.bind(a.recognizer_set_partial_words, "vosk_recognizer_set_partial_words");
    lib.bind(a.recognizer_accept_waveform, "vosk_recognizer_accept_waveform");
    lib.bind(a.recognizer_result, "vosk_recognizer_result");
    lib.bind(a.recognizer_partial_result, "vosk_recognizer_partial_result");
    lib.bind(a.recognizer_final_result, "vosk_recognizer_final_result");
    lib.bind(a.recognizer_reset, "vosk_recognizer_reset");
    lib.bind(a.recognizer_free, "vosk_recognizer_free");
    a.set_log_level(-1);
    // Set last: if the library or one of its functions is missing, the exception leaves the path
    // empty.
    g_path = lib.path();
    return a;
}

locale_t c_numeric_locale() {
    // The copy of the global locale is handed over to newlocale, which replaces its number
    // category and keeps the others. It is made once and never freed, as threads may be using it.
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", duplocale(LC_GLOBAL_LOCALE));
    return loc;
}

} // namespace

const Api& api() {
    // A failed load is retried on the next call, so installing the library later works.
    static Api bound{};
    static bool ready = false;
    std::lock_guard lock(g_mutex);
    if (!ready) {
        bound = load();
        ready = true;
    }
    return bound;
}

std::string loaded_path() {
    std::lock_guard lock(g_mutex);
    return g_path;
}

CNumericScope::CNumericScope() {
    // Without that locale the thread is left as it was, and the null _previous tells the
    // destructor to restore nothing.
    if (locale_t c = c_numeric_locale())
        _previous = uselocale(c);
}

CNumericScope::~CNumericScope() {
    if (_previous)
        uselocale(static_cast<locale_t>(_previous));
}

void keep_c_numeric() {
    std::setlocale(LC_NUMERIC, "C");
}

void ModelDeleter::operator()(VoskModel* m) const {
    if (m)
        api().model_free(m);
}

void RecognizerDeleter::operator()(VoskRecognizer* r) const {
    if (r)
        api().recognizer_free(r);
}

ModelPtr new_model(const std::string& dir) {
    const Api& a = api();
    CNumericScope c;
    VoskModel* m = a.model_new(dir.c_str());
    if (!m)
        return {};
    // A shared_ptr does not carry its deleter in its type, so it has to be named here;
    // RecognizerPtr has it built in.
    return ModelPtr(m, ModelDeleter{});
}

RecognizerPtr new_recognizer(const ModelPtr& model, float sample_rate, bool words) {
    if (!model)
        return {};
    const Api& a = api();
    CNumericScope c;
    RecognizerPtr rec(a.recognizer_new(model.get(), sample_rate));
    if (rec && words)
        a.recognizer_set_words(rec.get(), 1);
    return rec;
}

int accept(VoskRecognizer* rec, const char* data, int length) {
    CNumericScope c;
    return api().recognizer_accept_waveform(rec, data, length);
}

namespace {
std::string text_of(const char* s) {
    // Copied, so the caller's string does not depend on the engine's memory; null becomes empty
    // text.
    return s ? std::string(s) : std::string();
}
} // namespace

std::string result(VoskRecognizer* rec) {
    CNumericScope c;
    return text_of(api().recognizer_result(rec));
}

std::string partial_result(VoskRecognizer* rec) {
    CNumericScope c;
    return text_of(api().recognizer_partial_result(rec));
}

std::string final_result(VoskRecognizer* rec) {
    CNumericScope c;
    return text_of(api().recognizer_final_result(rec));
}

} // namespace orthavel::engine
