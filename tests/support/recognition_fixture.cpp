/*
 * Generates one synthetic model for the whole test program and decodes PCM with it. The model's
 * files belong to a function static and the engine's handle to another, and both are made on first
 * use and then reused by every suite. A script is turned into PCM, cut into chunks for a fresh
 * recognizer, and the JSON strings that come back are kept raw in Decoded. They are parsed only
 * when its words or text are asked for.
 */
#include "support/recognition_fixture.h"

#include "support/env.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// Lives outside every per-test HOME (those are deleted after each test) and goes with the
// program.
class SharedModel {
public:
    SharedModel() {
        // mkdtemp writes the chosen name over the X's in place, so the template has to be a
        // writable string; afterwards it holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "orthavel-model-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot create the test model directory");
        _root = tmpl;
        model = make_speech_model(_root);
    }
    ~SharedModel() {
        // With an error_code the removal cannot throw out of a destructor that runs at program
        // exit.
        std::error_code ec;
        fs::remove_all(_root, ec);
    }
    SharedModel(const SharedModel&) = delete;
    SharedModel& operator=(const SharedModel&) = delete;

    SpeechModel model;

private:
    fs::path _root;
};

// The static is built by the first call, and callers on other threads wait for it. If the
// constructor throws, the next call tries again.
SharedModel& shared() {
    static SharedModel instance;
    return instance;
}

} // namespace

const SpeechModel& shared_speech_model() {
    return shared().model;
}

std::vector<RecognisedWord> words_of_result(const std::string& json) {
    std::vector<RecognisedWord> out;
    const auto j = nlohmann::json::parse(json);
    // A result without the array gives an empty list, while an entry that lacks one of the four
    // fields makes at() throw.
    if (!j.contains("result"))
        return out;
    for (const auto& w : j.at("result"))
        out.push_back(RecognisedWord{w.at("word").get<std::string>(), w.at("start").get<double>(),
                                     w.at("end").get<double>(), w.at("conf").get<double>()});
    return out;
}

std::vector<RecognisedWord> Decoded::words() const {
    std::vector<RecognisedWord> out;
    for (const std::string& r : results) {
        auto w = words_of_result(r);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

std::string Decoded::text() const {
    std::string out;
    for (const std::string& r : results) {
        const auto j = nlohmann::json::parse(r);
        const std::string t = j.value("text", std::string());
        if (t.empty())
            continue;
        // The space goes in only before a later non-empty text, so "a", "", "b" gives "a b".
        if (!out.empty())
            out += ' ';
        out += t;
    }
    return out;
}

Decoded decode_pcm(const engine::ModelPtr& model, const std::string& pcm, int chunk_bytes,
                   bool words, float rate) {
    // A sample takes two bytes, so an odd chunk would split one between two calls.
    if (chunk_bytes <= 0 || chunk_bytes % 2 != 0)
        throw std::invalid_argument("chunk size must be a positive even byte count");
    engine::RecognizerPtr rec = engine::new_recognizer(model, rate, words);
    if (!rec)
        throw std::runtime_error("the engine refused the test model");
    Decoded d;
    // The last chunk may be shorter: 7000 bytes in chunks of 3200 go in as 3200, 3200 and 600.
    // Empty PCM skips the loop and still gets a final result.
    for (std::size_t at = 0; at < pcm.size(); at += static_cast<std::size_t>(chunk_bytes)) {
        const auto len = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(chunk_bytes), pcm.size() - at));
        const int closed = engine::accept(rec.get(), pcm.data() + at, len);
        if (closed < 0)
            throw std::runtime_error("the engine failed to accept audio");
        if (closed == 1)
            d.results.push_back(engine::result(rec.get()));
        else
            d.partials.push_back(engine::partial_result(rec.get()));
    }
    d.results.push_back(engine::final_result(rec.get()));
    return d;
}

void RecognitionTest::SetUpTestSuite() {
    // Makes the model before the suite's first test; for later suites this is only a lookup.
    shared_speech_model();
}

const SpeechModel& RecognitionTest::model() {
    return shared_speech_model();
}

engine::ModelPtr RecognitionTest::loaded_model() {
    static std::mutex mutex;
    static engine::ModelPtr loaded;
    std::lock_guard lock(mutex);
    // The lock keeps two threads from loading twice. A refused load leaves the handle null, so the
    // next call tries again.
    if (!loaded) {
        loaded = engine::new_model(model().dir.string());
        if (!loaded)
            throw std::runtime_error("the engine refused the test model at " +
                                     model().dir.string());
    }
    return loaded;
}

double RecognitionTest::freq_of(const std::string& word) {
    return model().freq_of(word);
}

SpeechModel RecognitionTest::install_model(const fs::path& parent, const std::string& dir_name) {
    return copy_speech_model(model(), parent, dir_name);
}

std::vector<Segment> RecognitionTest::say(const std::vector<std::string>& words, double lead,
                                          double tone_seconds, double gap) {
    return model().say(words, lead, tone_seconds, gap);
}

std::string RecognitionTest::pcm(const std::vector<Segment>& script) {
    return pcm_from_script(script);
}

fs::path RecognitionTest::wav(const std::string& name, const std::vector<Segment>& script) {
    return write_script_wav(home() / name, script);
}

Decoded RecognitionTest::decode(const std::vector<Segment>& script, int chunk_bytes) {
    return decode_pcm(loaded_model(), pcm(script), chunk_bytes);
}

} // namespace orthavel::testkit
