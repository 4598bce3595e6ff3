#include "support/speech_model.h"

#include "support/env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <numbers>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// Feature front end, as written into conf/mfcc.conf.
constexpr int RATE = 16000;
constexpr int BINS = 40;
constexpr double LOW_FREQ = 20.0;
constexpr double HIGH_FREQ = 7600.0;
constexpr int FRAME = 400; // 25 ms
constexpr int FFT = 512;
constexpr double PREEMPH = 0.97;

// Bands words may take: the lowest ones are too narrow for a 25 ms frame to resolve.
constexpr int LOWEST_BAND = 6;
constexpr int HIGHEST_BAND = 37;
constexpr std::size_t MAX_WORDS = 16;

// Graph costs: a word must outweigh its entry cost, so a tone has to be both above the
// threshold and long enough; silence costs little so pauses cost nothing noticeable.
constexpr double SILENCE_COST = 1.0;
constexpr double WORD_COST = 4.0;
constexpr double LOOP_COST = 0.1;

double mel(double f) {
    return 1127.0 * std::log(1.0 + f / 700.0);
}
double mel_to_hz(double m) {
    return 700.0 * (std::exp(m / 1127.0) - 1.0);
}

double mel_delta() {
    return (mel(HIGH_FREQ) - mel(LOW_FREQ)) / (BINS + 1);
}

double band_centre_hz(int band) {
    return mel_to_hz(mel(LOW_FREQ) + (band + 1) * mel_delta());
}

// Triangular weight of band `band` for FFT bin `i`, as the engine's mel bank computes it.
double band_weight(int band, int i) {
    const double left = mel(LOW_FREQ) + band * mel_delta();
    const double centre = left + mel_delta();
    const double right = centre + mel_delta();
    const double m = mel(RATE / static_cast<double>(FFT) * i);
    if (m <= left || m >= right)
        return 0.0;
    return m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
}

// Log energy of one band for one 25 ms frame of a tone, through the engine's frame
// pipeline: DC removal, pre-emphasis, Povey window, 512-point DFT power, mel triangle.
double band_log_energy(int band, double freq, double amplitude, double phase) {
    std::vector<double> w(FRAME);
    for (int n = 0; n < FRAME; ++n)
        w[n] = amplitude * std::sin(2.0 * std::numbers::pi * freq * n / RATE + phase);
    double mean = 0.0;
    for (double v : w)
        mean += v;
    mean /= FRAME;
    for (double& v : w)
        v -= mean;
    for (int n = FRAME - 1; n > 0; --n)
        w[n] -= PREEMPH * w[n - 1];
    w[0] -= PREEMPH * w[0];
    for (int n = 0; n < FRAME; ++n)
        w[n] *= std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (FRAME - 1)), 0.85);
    double energy = 0.0;
    for (int k = 0; k < FFT / 2; ++k) {
        const double weight = band_weight(band, k);
        if (weight == 0.0)
            continue;
        double re = 0.0, im = 0.0;
        for (int n = 0; n < FRAME; ++n) {
            const double a = 2.0 * std::numbers::pi * k * n / FFT;
            re += w[n] * std::cos(a);
            im -= w[n] * std::sin(a);
        }
        energy += weight * (re * re + im * im);
    }
    return std::log(std::max(energy, 1.1920928955078125e-07));
}

// Threshold log energy of a band: a tone at its centre, averaged over frame phases.
double band_bias(int band, double freq) {
    constexpr int PHASES = 8;
    double sum = 0.0;
    for (int i = 0; i < PHASES; ++i)
        sum += band_log_energy(band, freq, MODEL_THRESHOLD, 2.0 * std::numbers::pi * i / PHASES);
    return sum / PHASES;
}

// The orthonormal DCT-II the features use; with 40 cepstra of 40 bands it is invertible by
// its transpose, so band log energies are a fixed linear map of the features.
double dct(int k, int n) {
    const double norm = std::sqrt((k == 0 ? 1.0 : 2.0) / BINS);
    return norm * std::cos(std::numbers::pi / BINS * (n + 0.5) * k);
}

std::string num(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s.precision(9);
    s << v;
    std::string t = s.str();
    return t == "-0" ? "0" : t;
}

void check_words(const std::vector<std::string>& words) {
    if (words.empty())
        throw std::invalid_argument("a model needs at least one word");
    if (words.size() > MAX_WORDS)
        throw std::invalid_argument("a model holds at most 16 words");
    std::set<std::string> seen;
    for (const std::string& w : words) {
        if (w.empty() || w == "<eps>")
            throw std::invalid_argument("not a usable word: '" + w + "'");
        for (unsigned char c : w)
            if (c <= ' ')
                throw std::invalid_argument("a word must not contain white space: '" + w + "'");
        if (!seen.insert(w).second)
            throw std::invalid_argument("duplicate word: '" + w + "'");
    }
}

std::vector<ToneWord> assign_bands(const std::vector<std::string>& words) {
    std::vector<ToneWord> out;
    const auto n = static_cast<int>(words.size());
    for (int i = 0; i < n; ++i) {
        const int band =
            n == 1 ? (LOWEST_BAND + HIGHEST_BAND) / 2
                   : LOWEST_BAND +
                         static_cast<int>(std::lround(static_cast<double>(i) *
                                                      (HIGHEST_BAND - LOWEST_BAND) / (n - 1)));
        // Snapped to a hundredth of a hertz so the side file and the tests agree exactly.
        const double freq = std::round(band_centre_hz(band) * 100.0) / 100.0;
        out.push_back(ToneWord{words[i], freq, band});
    }
    return out;
}

// am/final.mdl in text form: a one-state transition model shared by all phones (phone 1 is
// silence, phone k+1 word k), then a network of one fixed affine layer scoring every word
// as its band's log energy above the threshold; silence scores 0.
std::string acoustic_model(const std::vector<ToneWord>& words) {
    const auto phones = static_cast<int>(words.size()) + 1;
    std::string m;
    m += "<TransitionModel> \n<Topology> \n<TopologyEntry> \n<ForPhones> \n";
    for (int p = 1; p <= phones; ++p)
        m += std::to_string(p) + " ";
    m += "\n</ForPhones> \n";
    m += "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State> \n";
    m += "<State> 1 </State> \n";
    m += "</TopologyEntry> \n</Topology> \n";
    m += "<Triples> " + std::to_string(phones) + " \n";
    for (int p = 1; p <= phones; ++p)
        m += std::to_string(p) + " 0 " + std::to_string(p - 1) + " \n";
    m += "</Triples> \n<LogProbs> \n [ 0 ";
    for (int i = 0; i < 2 * phones; ++i)
        m += num(std::log(0.5)) + " ";
    m += "]\n</LogProbs> \n</TransitionModel> \n";

    m += "<Nnet3> \n";
    m += "input-node name=input dim=" + std::to_string(BINS) + "\n";
    m += "component-node name=bands component=bands input=input\n";
    m += "output-node name=output input=bands objective=linear\n";
    m += "\n";
    m += "<NumComponents> 1 \n<ComponentName> bands <FixedAffineComponent> <LinearParams> [";
    std::vector<double> bias(phones, 0.0);
    for (int p = 0; p < phones; ++p) {
        m += "\n  ";
        for (int k = 0; k < BINS; ++k)
            m += (p == 0 ? std::string("0") : num(dct(k, words[p - 1].band))) + " ";
        if (p > 0)
            bias[p] = -band_bias(words[p - 1].band, words[p - 1].freq_hz);
    }
    m += "]\n<BiasParams> [ ";
    for (double b : bias)
        m += num(b) + " ";
    m += "]\n</FixedAffineComponent> \n</Nnet3> \n";
    m += "<LeftContext> 0 <RightContext> 0 <Priors> [ ]\n";
    return m;
}

template <typename T> void put(std::string& s, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    s.append(b, sizeof v);
}

void put_string(std::string& s, const std::string& v) {
    put<std::int32_t>(s, static_cast<std::int32_t>(v.size()));
    s += v;
}

// graph/HCLG.fst as a binary vector FST: state 0 and one state per phone; every state enters
// phone p on its exit transition (2p) emitting the word, and each phone state loops on its
// self-loop transition (2p - 1). The exit comes first, as in a graph with reordered loops.
std::string decoding_graph(int phones) {
    const int states = phones + 1;
    const long arcs = static_cast<long>(states) * phones + phones;
    std::string g;
    put<std::int32_t>(g, 2125659606);
    put_string(g, "vector");
    put_string(g, "standard");
    put<std::int32_t>(g, 2);    // version
    put<std::int32_t>(g, 0);    // flags: no symbol tables
    put<std::uint64_t>(g, 0x3); // properties: expanded, mutable
    put<std::int64_t>(g, 0);    // start state
    put<std::int64_t>(g, states);
    put<std::int64_t>(g, arcs);
    for (int s = 0; s < states; ++s) {
        put<float>(g, 0.0f); // every state is final
        put<std::int64_t>(g, s == 0 ? phones : phones + 1);
        for (int p = 1; p <= phones; ++p) {
            put<std::int32_t>(g, 2 * p);
            put<std::int32_t>(g, p - 1);
            put<float>(g, static_cast<float>(p == 1 ? SILENCE_COST : WORD_COST));
            put<std::int32_t>(g, p);
        }
        if (s > 0) {
            put<std::int32_t>(g, 2 * s - 1);
            put<std::int32_t>(g, 0);
            put<float>(g, static_cast<float>(LOOP_COST));
            put<std::int32_t>(g, s);
        }
    }
    return g;
}

const char* const MFCC_CONF = "--sample-frequency=16000\n"
                              "--use-energy=false\n"
                              "--num-mel-bins=40\n"
                              "--num-ceps=40\n"
                              "--low-freq=20\n"
                              "--high-freq=7600\n"
                              "--cepstral-lifter=0\n"
                              "--dither=0\n"
                              "--allow-downsample=true\n";

// Beams as real small models have them; three feature frames per decoder frame, which the
// engine's word times assume; quick determinisation so partial results carry words early.
const char* const MODEL_CONF = "--min-active=200\n"
                               "--max-active=3000\n"
                               "--beam=10.0\n"
                               "--lattice-beam=2.0\n"
                               "--acoustic-scale=1.0\n"
                               "--frame-subsampling-factor=3\n"
                               "--determinize-max-delay=12\n"
                               "--determinize-min-chunk-size=6\n"
                               "--endpoint.silence-phones=1\n"
                               "--endpoint.rule2.min-trailing-silence=0.5\n"
                               "--endpoint.rule3.min-trailing-silence=1.0\n"
                               "--endpoint.rule4.min-trailing-silence=2.0\n";

} // namespace

double SpeechModel::freq_of(const std::string& word) const {
    for (const ToneWord& w : words)
        if (w.word == word)
            return w.freq_hz;
    throw std::out_of_range("no such word in the test model: " + word);
}

Segment SpeechModel::tone(const std::string& word, double seconds, double amplitude) const {
    return Segment{seconds, freq_of(word), amplitude};
}

std::vector<Segment> SpeechModel::say(const std::vector<std::string>& said, double lead,
                                      double tone_seconds, double gap) const {
    std::vector<Segment> script;
    if (lead > 0)
        script.push_back(silence(lead));
    for (const std::string& w : said) {
        script.push_back(tone(w, tone_seconds));
        if (gap > 0)
            script.push_back(silence(gap));
    }
    return script;
}

const std::vector<std::string>& default_words() {
    static const std::vector<std::string> words = {"low",   "привет", "мир", "hello",
                                                   "world", "да",     "нет", "high"};
    return words;
}

std::vector<fs::path> model_files() {
    return {"am/final.mdl",   "conf/mfcc.conf",  "conf/model.conf",
            "graph/HCLG.fst", "graph/words.txt", "graph/phones/word_boundary.int",
            "tones.json"};
}

SpeechModel write_speech_model(const fs::path& dir, const std::vector<std::string>& words) {
    check_words(words);
    SpeechModel model{dir, assign_bands(words), MODEL_THRESHOLD};
    const int phones = static_cast<int>(words.size()) + 1;

    std::string symbols = "<eps> 0\n";
    std::string boundary = "1 nonword\n";
    nlohmann::ordered_json side;
    side["threshold"] = MODEL_THRESHOLD;
    side["words"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < model.words.size(); ++i) {
        const ToneWord& w = model.words[i];
        symbols += w.word + " " + std::to_string(i + 1) + "\n";
        boundary += std::to_string(i + 2) + " singleton\n";
        side["words"].push_back({{"word", w.word}, {"freq_hz", w.freq_hz}, {"band", w.band}});
    }

    fs::create_directories(dir);
    write_file(dir / "am" / "final.mdl", acoustic_model(model.words));
    write_file(dir / "conf" / "mfcc.conf", MFCC_CONF);
    write_file(dir / "conf" / "model.conf", MODEL_CONF);
    write_file(dir / "graph" / "HCLG.fst", decoding_graph(phones));
    write_file(dir / "graph" / "words.txt", symbols);
    write_file(dir / "graph" / "phones" / "word_boundary.int", boundary);
    write_file(dir / "tones.json", side.dump(2) + "\n");
    return model;
}

SpeechModel make_speech_model(const fs::path& parent, const std::string& dir_name,
                              const std::vector<std::string>& words) {
    return write_speech_model(parent / dir_name, words);
}

SpeechModel copy_speech_model(const SpeechModel& model, const fs::path& parent,
                              const std::string& dir_name) {
    SpeechModel copy = model;
    copy.dir = parent / dir_name;
    fs::create_directories(copy.dir);
    fs::copy(model.dir, copy.dir,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return copy;
}

void remove_model_file(const fs::path& dir, const fs::path& relative) {
    if (!fs::remove(dir / relative))
        throw std::runtime_error("no such model file: " + (dir / relative).string());
}

void truncate_graph(const fs::path& dir, long keep_bytes) {
    const fs::path graph = dir / "graph" / "HCLG.fst";
    const auto size = static_cast<long>(fs::file_size(graph));
    const long keep = keep_bytes < 0 ? size / 2 : std::min(keep_bytes, size);
    fs::resize_file(graph, static_cast<std::uintmax_t>(keep));
}

void remove_model_conf(const fs::path& dir) {
    remove_model_file(dir, "conf/model.conf");
}

void damage_model(const fs::path& dir, ModelDamage damage) {
    switch (damage) {
    case ModelDamage::missing_acoustic_model:
        remove_model_file(dir, "am/final.mdl");
        return;
    case ModelDamage::truncated_graph:
        truncate_graph(dir);
        return;
    case ModelDamage::missing_model_conf:
        remove_model_conf(dir);
        return;
    }
}

} // namespace orthavel::testkit
