// Fixture for every test that recognises: the synthetic model (built once per test program,
// outside the per-test HOME), its word frequencies, WAV helpers and a plain engine decode.
#pragma once

#include "orthavel/core/speech/engine.h"
#include "support/speech_model.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::testkit {

// The model shared by the whole test program, generated on first use in a private temporary
// directory (named DEFAULT_MODEL_NAME inside it) that is removed when the program exits.
const SpeechModel& shared_speech_model();

// One word of a result as the engine reports it.
struct RecognisedWord {
    std::string word;
    double start = 0.0;
    double end = 0.0;
    double conf = 0.0;
};

// What the engine said while decoding a stream.
struct Decoded {
    std::vector<std::string> results;  // result() after every closed phrase, then final_result()
    std::vector<std::string> partials; // partial_result() after every chunk that closed nothing

    // Words of every result, in order.
    std::vector<RecognisedWord> words() const;
    // The non-empty "text" values of the results, joined by one space.
    std::string text() const;
};

// Feeds PCM to a fresh recogniser in chunks of `chunk_bytes` (an even count) through the
// engine wrapper. Throws std::runtime_error when the engine refuses the model.
Decoded decode_pcm(const engine::ModelPtr& model, const std::string& pcm, int chunk_bytes = 3200,
                   bool words = true, float rate = WAV_RATE);

// The words of one engine JSON result ("result" array; empty when absent).
std::vector<RecognisedWord> words_of_result(const std::string& json);

class RecognitionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();

    // The shared model and its loaded engine handle (loaded once per program).
    static const SpeechModel& model();
    static engine::ModelPtr loaded_model();
    static double freq_of(const std::string& word);

    // A fresh copy of the model in `parent / dir_name` (e.g. where the program looks for
    // installed models under the test's HOME).
    static SpeechModel install_model(const std::filesystem::path& parent,
                                     const std::string& dir_name = DEFAULT_MODEL_NAME);

    // model().say(words, ...).
    static std::vector<Segment> say(const std::vector<std::string>& words, double lead = 0.5,
                                    double tone_seconds = 0.4, double gap = 0.5);

    // PCM of a script; a WAV of it under the test's home (file name `name`).
    static std::string pcm(const std::vector<Segment>& script);
    static std::filesystem::path wav(const std::string& name, const std::vector<Segment>& script);

    // Decodes a script through the shared model.
    static Decoded decode(const std::vector<Segment>& script, int chunk_bytes = 3200);
};

} // namespace orthavel::testkit
