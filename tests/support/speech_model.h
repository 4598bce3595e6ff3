// A tiny synthetic speech model that the real engine loads: every word is bound to one mel
// band, so a tone at the word's frequency decodes as that word and silence or quiet tones
// decode as nothing. It tests the plumbing (loading, streaming, endpoints, JSON, times).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/wav.h"

namespace orthavel::testkit {

struct ToneWord {
    std::string word;
    double freq_hz = 0.0; // centre of the word's mel band
    int band = 0;         // mel band index (0..39)
};

struct SpeechModel {
    std::filesystem::path dir;
    std::vector<ToneWord> words;
    // Peak amplitude below which a tone scores under silence in every band.
    double threshold = 0.0;

    // Frequency of a word of the model; throws std::out_of_range for an unknown word.
    double freq_of(const std::string& word) const;

    // A tone saying `word` (default length and loudness reliably recognised).
    Segment tone(const std::string& word, double seconds = 0.4,
                 double amplitude = TONE_AMPLITUDE) const;

    // A script saying the words one after another: `lead` of silence, then for each word a
    // tone of `tone_seconds` followed by `gap` seconds of silence.
    std::vector<Segment> say(const std::vector<std::string>& words, double lead = 0.5,
                             double tone_seconds = 0.4, double gap = 0.5) const;
};

inline constexpr const char* DEFAULT_MODEL_NAME = "vosk-model-small-ru-0.22";

// Threshold peak amplitude of every generated model.
inline constexpr double MODEL_THRESHOLD = 200.0;

// Latin and Cyrillic words, from the lowest band to the highest: "low" is the lowest tone
// and "high" the highest.
const std::vector<std::string>& default_words();

// Writes the model into `dir` (created; files in it are overwritten) and returns it.
// Throws std::invalid_argument for no words, more than 16, an empty or duplicate word or
// one with white space; std::runtime_error when a file cannot be written.
SpeechModel write_speech_model(const std::filesystem::path& dir,
                               const std::vector<std::string>& words = default_words());

// The model in `parent / dir_name`, named like an installed registry model.
SpeechModel make_speech_model(const std::filesystem::path& parent,
                              const std::string& dir_name = DEFAULT_MODEL_NAME,
                              const std::vector<std::string>& words = default_words());

// The files of a model, relative to its directory, in a fixed order.
std::vector<std::filesystem::path> model_files();

// A copy of the model in `parent / dir_name` (same words and frequencies).
SpeechModel copy_speech_model(const SpeechModel& model, const std::filesystem::path& parent,
                              const std::string& dir_name = DEFAULT_MODEL_NAME);

// Ways to break a copy of the model so that loading it must fail.
enum class ModelDamage {
    missing_acoustic_model, // am/final.mdl removed
    truncated_graph,        // graph/HCLG.fst cut in the middle of its arcs
    missing_model_conf,     // conf/model.conf removed
};

// Damages the model directory in place.
void damage_model(const std::filesystem::path& dir, ModelDamage damage);

// Removes one file of a model (a path relative to the model directory).
void remove_model_file(const std::filesystem::path& dir, const std::filesystem::path& relative);

// Cuts graph/HCLG.fst to `keep_bytes` (default: half of it).
void truncate_graph(const std::filesystem::path& dir, long keep_bytes = -1);

// Removes conf/model.conf.
void remove_model_conf(const std::filesystem::path& dir);

} // namespace orthavel::testkit
