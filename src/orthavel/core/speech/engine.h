// The speech engine's C interface, bound at run time from libvosk.so (no header ships with it).
#pragma once

#include <memory>
#include <string>

namespace orthavel::engine {

struct VoskModel;
struct VoskRecognizer;

struct Api {
    void (*set_log_level)(int level);
    VoskModel* (*model_new)(const char* path);
    void (*model_free)(VoskModel* model);
    VoskRecognizer* (*recognizer_new)(VoskModel* model, float sample_rate);
    void (*recognizer_set_words)(VoskRecognizer* rec, int words);
    void (*recognizer_set_partial_words)(VoskRecognizer* rec, int partial_words);
    int (*recognizer_accept_waveform)(VoskRecognizer* rec, const char* data, int length);
    const char* (*recognizer_result)(VoskRecognizer* rec);
    const char* (*recognizer_partial_result)(VoskRecognizer* rec);
    const char* (*recognizer_final_result)(VoskRecognizer* rec);
    void (*recognizer_reset)(VoskRecognizer* rec);
    void (*recognizer_free)(VoskRecognizer* rec);
};

inline constexpr const char* LIBRARY_FILE = "libvosk.so";

// The bound interface; loads the library on first call (thread-safe) and silences its log.
// Throws dynlib::LibraryMissing with a Russian message and the install hint.
const Api& api();

// Absolute path of the loaded library, empty when it was never loaded (or failed).
std::string loaded_path();

// The engine prints its JSON through the C library, so a decimal comma in the thread's
// numeric locale would corrupt it. Every call that parses or prints numbers runs inside
// this guard, which switches only the current thread to the "C" numeric locale.
class CNumericScope {
public:
    CNumericScope();
    ~CNumericScope();
    CNumericScope(const CNumericScope&) = delete;
    CNumericScope& operator=(const CNumericScope&) = delete;

private:
    void* _previous = nullptr;
};

// Keeps LC_NUMERIC at "C" for the whole process; call again after the toolkit set the locale.
void keep_c_numeric();

struct ModelDeleter {
    void operator()(VoskModel* m) const;
};
struct RecognizerDeleter {
    void operator()(VoskRecognizer* r) const;
};
using ModelPtr = std::shared_ptr<VoskModel>;
using RecognizerPtr = std::unique_ptr<VoskRecognizer, RecognizerDeleter>;

// Loads a model directory; empty pointer when the engine refuses it.
ModelPtr new_model(const std::string& dir);

// A recogniser for the sample rate; empty pointer when the engine refuses.
RecognizerPtr new_recognizer(const ModelPtr& model, float sample_rate, bool words);

// Feeds PCM bytes: 1 = a phrase closed, 0 = it goes on, negative = error.
int accept(VoskRecognizer* rec, const char* data, int length);
std::string result(VoskRecognizer* rec);
std::string partial_result(VoskRecognizer* rec);
std::string final_result(VoskRecognizer* rec);

} // namespace orthavel::engine
