/*
 * Exercises the listing and resolving of output devices, the PCM conversions and the life of a
 * capture stream. The row and conversion tests work on plain values, while the device tests ask a
 * real PortAudio about ALSA devices defined for a private sound server. The stream tests hand a
 * FakeLoopback to SystemStream, which opens either a real input or an idle one through it; blocks
 * then pass from the callback into a bounded queue and leave through read(). A shared count of
 * live instances shows whether a stream, opened or failed, gave its PortAudio instance back.
 */
#include "orthavel/core/audio/system_capture.h"

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/platform/dynlib.h"
#include "support/env.h"
#include "support/sound_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace orthavel::system_capture;
using portaudio_lib::DeviceInfo;

namespace {

// A private sound server whose default source is a 440 Hz sine (what "plays" here), and ALSA
// devices named like the outputs and inputs of a real machine, set up before PortAudio's
// first use in this process.
const char* const kAlsaDevices = R"alsa(
pcm."Speakers (Example Audio)" { type null }
pcm."speakers  (EXAMPLE audio)" { type null }
pcm."Microphone Boom" { type null }
pcm."Line In (Example)" { type null }
pcm."Tuner Card" { type null }
pcm."DAX Output" { type null }
pcm."Headphones with microphone" { type asym playback.pcm { type null } }
pcm."Stereo Mix (Example)" { type asym capture.pcm { type null } }
pcm."Стерео микшер (Пример)" { type null }
pcm."Mirror (Loopback)" { type pulse }
)alsa";

// GoogleTest takes ownership of the environment, so this new has no matching delete. Registering
// from a static initialiser puts the server in place before the test run begins.
const auto* const g_server = ::testing::AddGlobalTestEnvironment(
    new testkit::SoundServer({kAlsaDevices,
                              {"module-sine-source source_name=playing rate=48000 frequency=440"},
                              std::nullopt}));

// Compares the whole name, case and spacing included, which keeps "Speakers (Example Audio)" apart
// from its differently written twin. A missing name marks the test as failed but still returns an
// empty record, because ADD_FAILURE does not leave the function.
DeviceInfo info_of(const std::string& name) {
    for (const auto& d : portaudio_lib::device_list(system_capture::_sd()))
        if (d.name == name)
            return d;
    ADD_FAILURE() << "PortAudio does not list " << name;
    return {};
}

DeviceInfo out_dev(int index, std::optional<std::string> name, int outputs, int inputs = 0,
                   double rate = 44100.0) {
    DeviceInfo d;
    d.index = index;
    d.name = std::move(name);
    d.max_output_channels = outputs;
    d.max_input_channels = inputs;
    d.default_samplerate = rate;
    return d;
}

LoopbackRecord loop(std::optional<int> index, std::optional<std::string> name,
                    std::optional<int> channels = 2, std::optional<double> rate = 48000.0) {
    return {index, std::move(name), channels, rate};
}

// Stores each sample as two bytes, low byte first. Going through uint16_t keeps the shift on a
// non-negative value: -2 becomes 0xFFFE and is written as FE FF.
std::string pcm(std::initializer_list<int> samples) {
    std::string out;
    for (int s : samples) {
        const auto u = static_cast<uint16_t>(static_cast<int16_t>(s));
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// Reverses pcm(). The casts to unsigned char stop a byte such as 0xFE from being sign-extended and
// spoiling the other half, and the bound i + 1 leaves out an odd last byte.
std::vector<int> samples_of(const std::string& bytes) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

auto no_default_name = [] { return std::optional<std::string>(); };

// The loopback-capable PortAudio exists on Windows only. This stand-in offers its operations
// on the real PortAudio here: its "loopback device" is a real capture device that hears the
// sine the sound server plays, and it refuses the rates a WASAPI endpoint would refuse.
struct FakeLoopback : LoopbackVariant {
    // The one answer to enumeration, to the default loopback query and to the analogue query. Left
    // empty, it stands for a machine with no loopback device.
    std::optional<LoopbackRecord> record;
    std::set<int> refused_rates;
    // Mutable because an Instance sees its variant through a const reference. A rate is noted
    // before it is checked for refusal, so failed attempts appear here too, in the order they were
    // made.
    mutable std::vector<int> asked_rates;
    // Shared by all FakeLoopback objects, so a test that leaks an instance would also upset the
    // count in later tests.
    inline static std::atomic<int> alive{0};
    // When false, open_input gives a stream that delivers nothing, and the test can push its own
    // blocks through _callback without a device thread mixing in others.
    bool real_stream = true;

    struct IdleStream : LoopbackStream {
        void stop() override {}
        void close() override {}
    };
    struct RealStream : LoopbackStream {
        RealStream(int device, int channels, int rate, int frames, portaudio_lib::InputCallback cb)
            : input(portaudio_lib::api(), device, channels, rate,
                    static_cast<unsigned long>(frames), std::move(cb)) {}
        void stop() override { input.stop(); }
        void close() override { input.close(); }
        portaudio_lib::CallbackInput input;
    };
    struct Instance : LoopbackInstance {
        // Takes one PortAudio initialisation, which the destructor pairs with terminate(). If
        // check() throws, the destructor does not run and the count has not yet been raised, so
        // the two stay in step.
        explicit Instance(const FakeLoopback& v) : variant(v) {
            portaudio_lib::check(portaudio_lib::api(), portaudio_lib::api().initialize());
            ++alive;
        }
        ~Instance() override {
            portaudio_lib::api().terminate();
            --alive;
        }
        void enumerate_loopback(const std::function<void(const LoopbackRecord&)>& visit) override {
            if (variant.record)
                visit(*variant.record);
        }
        LoopbackRecord default_wasapi_output() override { return {}; }
        std::optional<LoopbackRecord> default_wasapi_loopback() override { return variant.record; }
        // The index is ignored: whichever output a test names, it gets the same record.
        std::optional<LoopbackRecord> loopback_analogue(int) override { return variant.record; }
        std::unique_ptr<LoopbackStream> open_input(int device, int channels, int rate, int frames,
                                                   portaudio_lib::InputCallback cb) override {
            variant.asked_rates.push_back(rate);
            // Refusal comes before the choice of stream, so it works for idle and real streams
            // alike, and it raises the error type a real PortAudio failure would have.
            if (variant.refused_rates.contains(rate))
                throw portaudio_lib::PortAudioError("Invalid sample rate [PaErrorCode -9997]",
                                                    paInvalidSampleRate);
            if (!variant.real_stream)
                return std::make_unique<IdleStream>();
            return std::make_unique<RealStream>(device, channels, rate, frames, std::move(cb));
        }
        // Only a reference, so the FakeLoopback must outlive the stream made from it. The tests
        // declare the variant first, which makes it the last to be destroyed.
        const FakeLoopback& variant;
    };
    std::unique_ptr<LoopbackInstance> create() const override {
        return std::make_unique<Instance>(*this);
    }
};

// The index belongs to a real pulse device, so opening it does deliver sound. The channel count
// and rate are just what the record claims, which lets a test pick them freely.
LoopbackRecord mirror_record(std::optional<int> channels = 2, double rate = 48000.0) {
    return {info_of("Mirror (Loopback)").index, "Mirror (Loopback) [Loopback]", channels, rate};
}

} // namespace

TEST(SystemCaptureFoundations, UnavailableHereAndSaysSo) {
    EXPECT_FALSE(available());
    const char* expected =
        "Запись системного звука недоступна: для неё нужна библиотека PortAudio с поддержкой "
        "WASAPI loopback (portaudio.dll), которая работает только в Windows. Установите "
        "программу в Windows или выберите микрофон.";
    // The second round shows that a failed load does not change what the next call reports.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            _loopback_lib();
            ADD_FAILURE() << "no error";
        } catch (const SystemCaptureError& e) {
            EXPECT_STREQ(e.what(), expected);
        }
    }
    try {
        SystemStream stream;
        ADD_FAILURE() << "a stream opened";
    } catch (const SystemCaptureError& e) {
        EXPECT_STREQ(e.what(), expected);
    }
    EXPECT_EQ(SAMPLE_RATE, 16000);
    // At 16000 samples a second, 6000 samples are 0.375 s of sound.
    EXPECT_EQ(BLOCK_SAMPLES, 6000);
}

TEST(SystemCaptureFoundations, MissingAudioLibraryIsSystemCaptureError) {
    // The replaced file name stays in force after this call. The real one has to be put back at
    // the end of the test, otherwise later tests would look for the absent library as well.
    portaudio_lib::_set_library_file_for_tests("libportaudio-absent.so.2");
    try {
        system_capture::_sd();
        ADD_FAILURE() << "no error";
    } catch (const devices::DeviceError&) {
        ADD_FAILURE() << "the microphone side's error";
    } catch (const SystemCaptureError& e) {
        EXPECT_STREQ(e.what(),
                     "Аудиобиблиотека PortAudio не установлена, без неё устройства вывода "
                     "недоступны. Установите её: sudo apt install libportaudio2");
        // The original cause must travel inside the new error. With nothing nested,
        // rethrow_if_nested would simply return and the expectation would fail.
        EXPECT_THROW(std::rethrow_if_nested(e), dynlib::LibraryMissing);
    }
    EXPECT_THROW(list_output_devices(), SystemCaptureError);
    EXPECT_THROW(default_output_device(), SystemCaptureError);
    EXPECT_THROW(resolve_output_device("Speakers"), SystemCaptureError);
    // Unlike the three calls above, naming a device must work without the library. It falls back
    // to the setting itself: text stays as it is, 5 becomes "5", and a missing or blank setting
    // gets the label for the default device.
    EXPECT_EQ(device_name("Speakers"), "Speakers");
    EXPECT_EQ(device_name(5), "5");
    EXPECT_EQ(device_name(), "по умолчанию");
    EXPECT_EQ(device_name("  "), "по умолчанию");
    portaudio_lib::_set_library_file_for_tests(portaudio_lib::LIBRARY_FILE);
    EXPECT_NO_THROW(system_capture::_sd());
}

TEST(PcmConversion, Downmix) {
    EXPECT_EQ(_downmix_stereo(""), "");
    // A stereo frame takes four bytes, so three bytes hold no whole frame and give nothing. In the
    // next line the stray "xyz" after a full frame is dropped for the same reason.
    EXPECT_EQ(_downmix_stereo("abc"), "");
    EXPECT_EQ(samples_of(_downmix_stereo(pcm({3, 4}) + "xyz")), (std::vector<int>{3}));
    // The mean is rounded down, not towards zero: (-1, 0) gives -0.5 and so -1, and (-3, -4) gives
    // -3.5 and so -4. The pairs of extremes show that the sum needs more than 16 bits, as 32767 +
    // 32767 is 65534.
    EXPECT_EQ(samples_of(_downmix_stereo(
                  pcm({1, 0, -1, 0, 3, 4, -3, -4, 32767, 32767, -32768, -32768, 32767, -32768}))),
              (std::vector<int>{0, -1, 3, -4, 32767, -32768, -1}));
}

TEST(PcmConversion, Resample) {
    struct Case {
        std::vector<int> in;
        int from, to;
        std::vector<int> out;
    };
    // Output sample i is read at position i * from / to. Going from 8000 to 16000 the positions
    // are 0, 0.5, 1, 1.5, 2 and 2.5, and the last one, past the end, repeats 200. One sample at
    // 48000 would shrink to a third of a sample, yet one is still produced. In the last case -2.67
    // becomes -2, so fractions are cut towards zero.
    const Case cases[] = {
        {{0, 100, 200}, 8000, 16000, {0, 50, 100, 150, 200, 200}},
        {{0, 300, 600, 900, 1200, 1500}, 48000, 16000, {0, 900}},
        {{5}, 48000, 16000, {5}},
        {{5}, 8000, 16000, {5, 5}},
        {{-3, -2}, 1, 3, {-3, -2, -2, -2, -2, -2}},
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (int s : c.in)
            bytes += pcm({s});
        EXPECT_EQ(samples_of(_resample_linear(bytes, c.from, c.to)), c.out)
            << c.from << "->" << c.to;
    }
    // Equal rates return the input untouched, even its odd last byte. With different rates a
    // single byte holds no whole sample and the result is empty.
    const std::string odd = pcm({1, 2}) + "z";
    EXPECT_EQ(_resample_linear(odd, 16000, 16000), odd);
    EXPECT_EQ(_resample_linear("", 8000, 16000), "");
    EXPECT_EQ(_resample_linear("z", 8000, 16000), "");
    // The length is cut down, not rounded: 12000 bytes are 6000 samples, and 6000 * 16000 / 44100
    // is 2176.87, which gives 2176.
    EXPECT_EQ(_resample_linear(std::string(12000, '\0'), 44100, 16000).size(), 2176u * 2);
    EXPECT_EQ(_resample_linear(std::string(8820, '\0'), 44100, 16000).size(), 1600u * 2);
    EXPECT_EQ(_resample_linear(std::string(12000, '\0'), 48000, 16000).size(), 2000u * 2);
    EXPECT_THROW(_resample_linear(pcm({1}), 0, 16000), std::domain_error);
    EXPECT_THROW(_resample_linear(pcm({1}), 16000, 0), std::domain_error);
}

TEST(OutputRows, NameKeys) {
    // The key is folded to lower case and cut to 20 characters, here right after "au". The flag
    // decides whether a closing [Loopback] mark, in whatever case, is removed first.
    EXPECT_EQ(_name_key("Speakers (Example Audio) [Loopback]", true), "speakers (example au");
    EXPECT_EQ(_name_key("Phones [LOOPBACK]", true), "phones");
    EXPECT_EQ(_name_key("Phones [LOOPBACK]", false), "phones [loopback]");
    // Outer spaces go, inner runs shrink to one space, and the folding turns ß into ss.
    EXPECT_EQ(_name_key("  Große   Boxen ", false), "grosse boxen");
    // The two names differ only after the twentieth character, so they share the key "realtek high
    // definit" and count as one device.
    EXPECT_EQ(_name_key("Realtek High Definition Audio A", false),
              _name_key("realtek high definition audio b", false));
}

// The output and both loopback records share one key, so a single row remains, with the index,
// channels and rate of the last record. Index 3, the default, is then no longer in the list, which
// is why the callback is asked for a name and the row is marked through it.
TEST(OutputRows, LastLoopbackWinsAndTakesTheDefault) {
    const std::vector<DeviceInfo> devs = {out_dev(3, "Speakers (Example Audio)", 2)};
    const std::vector<LoopbackRecord> loops = {
        loop(105, "Speakers (Example Audio) [Loopback]", 2, 44100.0),
        loop(107, "Speakers (Example Audio) [Loopback]", 6, 96000.0)};
    int asked = 0;
    auto rows = _build_output_rows(devs, 3, loops, [&] {
        ++asked;
        return std::optional<std::string>("Speakers (Example Audio)");
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(rows,
              (std::vector<OutputDeviceRow>{{"speakers (example au", 107,
                                             "Speakers (Example Audio)", 6, 96000, true, true}}));
}

TEST(OutputRows, FiltersAndStereoMix) {
    // Indexes 0 and 1 share a key and the first stays, so default index 1 matches no row.
    // Microphone, line-in, DAX and tuner names are left out, though "Headphones with microphone"
    // remains. Index 10 is a plain input and index 11 a stereo mix with no input channels, so
    // neither gets a row.
    const std::vector<DeviceInfo> devs = {
        out_dev(0, "Realtek High Definition Audio A", 2),
        out_dev(1, "realtek   high definition audio B", 2),
        out_dev(2, "Microphone Boom", 2),
        out_dev(3, "Headphones with microphone", 2),
        out_dev(4, "Line In (Example)", 2),
        out_dev(5, "DAX Output", 2),
        out_dev(6, "TV Tuner", 2),
        out_dev(7, "Стерео микшер (Пример)", 2, 2, 48000.0),
        out_dev(8, "Stereo Mix (Example)", 2, 2),
        out_dev(9, std::nullopt, 2, 0, 0.0),
        out_dev(10, "Just an input", 0, 2),
        out_dev(11, "STEREO MIX (Other)", 0, 0),
    };
    int asked = 0;
    auto rows = _build_output_rows(devs, 1, {}, [&] {
        ++asked;
        return std::optional<std::string>();
    });
    EXPECT_EQ(asked, 1); // the default index is no listed row
    // Index 7 follows index 9 because it enters with the stereo-mix inputs, which are added after
    // the ordinary outputs. Index 8 already holds a place among the outputs. A device with no name
    // is called after its index, and the key is cut by characters, not bytes, as the Cyrillic one
    // shows.
    EXPECT_EQ(
        rows,
        (std::vector<OutputDeviceRow>{
            {"realtek high definit", 0, "Realtek High Definition Audio A", 2, 44100, false, false},
            {"headphones with micr", 3, "Headphones with microphone", 2, 44100, false, false},
            {"stereo mix (example)", 8, "Stereo Mix (Example)", 2, 44100, false, false},
            {"device-9", 9, "device-9", 2, 0, false, false},
            {"стерео микшер (приме", 7, "Стерео микшер (Пример)", 2, 48000, false, false},
        }));
    // Default index 8 is a listed row this time, so it is marked even though the callback has no
    // name to offer.
    rows = _build_output_rows(devs, 8, {}, no_default_name);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.is_default; }), 1);
    EXPECT_TRUE(rows[2].is_default);
}

TEST(OutputRows, LoopbackRecords) {
    const std::vector<DeviceInfo> devs = {out_dev(1, "Speakers", 2), out_dev(2, "Stereo Mix", 0, 2),
                                          out_dev(20, "Old Mix (Stereo Mix)", 0, 2)};
    // Records with no index or a negative one are skipped. A missing or zero channel count becomes
    // 2, and a missing or zero rate becomes 48000. The record without a name is called
    // "loopback-21", and the DAX name is filtered here as it is among the outputs.
    const std::vector<LoopbackRecord> loops = {
        loop(std::nullopt, "No Index [Loopback]"),
        loop(-1, "Negative [Loopback]"),
        loop(20, "Headset [Loopback]", std::nullopt, std::nullopt),
        loop(21, std::nullopt, 0, 0.0),
        loop(22, "DAX Virtual [Loopback]"),
        loop(23, "Phones [LOOPBACK]", 1, 44100.0),
    };
    auto rows = _build_output_rows(devs, std::nullopt, loops,
                                   [] { return std::optional<std::string>("headset"); });
    // The default is found by name alone, with case ignored. The input "Old Mix (Stereo Mix)" gets
    // no row beside the loopback record that has the same index 20. "Phones [LOOPBACK]" keeps its
    // mark in the name although its key loses it, so removing the mark from a name depends on
    // case.
    EXPECT_EQ(rows, (std::vector<OutputDeviceRow>{
                        {"speakers", 1, "Speakers", 2, 44100, false, false},
                        {"headset", 20, "Headset", 2, 48000, true, true},
                        {"loopback-21", 21, "loopback-21", 2, 48000, true, false},
                        {"phones", 23, "Phones [LOOPBACK]", 1, 44100, true, false},
                        {"stereo mix", 2, "Stereo Mix", 2, 44100, false, false},
                    }));
}

TEST(OutputRows, EmptyAndNoDefault) {
    EXPECT_TRUE(_build_output_rows({}, std::nullopt, {}, no_default_name).empty());
    // An empty default name counts as no answer and must not mark the only row.
    auto rows = _build_output_rows({out_dev(0, "A", 2)}, std::nullopt, {},
                                   [] { return std::optional<std::string>(""); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].is_default);
}

TEST(OutputDevicesReal, ListResolveAndName) {
    const DeviceInfo speakers = info_of("Speakers (Example Audio)");
    const DeviceInfo phones = info_of("Headphones with microphone");
    const DeviceInfo mix = info_of("Stereo Mix (Example)");
    const DeviceInfo ru_mix = info_of("Стерео микшер (Пример)");
    const DeviceInfo mirror = info_of("Mirror (Loopback)");
    const auto rows = list_output_devices();
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.name);
    // Ordinary outputs in index order, then the stereo-mix inputs; pulse and default come
    // from the system's own ALSA configuration.
    EXPECT_THAT(names, testing::IsSupersetOf({"Speakers (Example Audio)",
                                              "Headphones with microphone", "Mirror (Loopback)",
                                              "Stereo Mix (Example)", "Стерео микшер (Пример)"}));
    // Each of these exists in the ALSA configuration but must be missing from the rows: the first
    // shares its key with the speakers, the others are filtered by name.
    for (const char* gone : {"speakers  (EXAMPLE audio)", "Microphone Boom", "Line In (Example)",
                             "Tuner Card", "DAX Output"})
        EXPECT_THAT(names, testing::Not(testing::Contains(gone)));
    const auto at = [&](const std::string& name) {
        return std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.name == name; });
    };
    // Both iterators point into the same vector, so comparing them compares the positions of the
    // rows.
    EXPECT_GT(at("Stereo Mix (Example)"), at("Mirror (Loopback)")); // inputs after the outputs
    EXPECT_EQ(at("Speakers (Example Audio)")->channels, speakers.max_output_channels);
    EXPECT_EQ(at("Stereo Mix (Example)")->channels, mix.max_input_channels);
    EXPECT_EQ(*at("Стерео микшер (Пример)"),
              (OutputDeviceRow{"стерео микшер (приме", ru_mix.index, "Стерео микшер (Пример)",
                               ru_mix.max_input_channels,
                               static_cast<int>(ru_mix.default_samplerate), false, false}));
    for (const auto& r : rows)
        EXPECT_FALSE(r.loopback);

    const PaDeviceIndex pa_default = system_capture::_sd().get_default_output_device();
    ASSERT_GE(pa_default, 0);
    EXPECT_EQ(default_output_device(), pa_default);
    EXPECT_EQ(resolve_output_device(), pa_default);
    EXPECT_EQ(resolve_output_device("  "), pa_default);
    // A setting may be an index, an index written as text with spaces around it, or part of a name
    // in any case. "example" occurs in the speakers and in the Stereo Mix row, and the speakers
    // win because they come earlier.
    EXPECT_EQ(resolve_output_device(phones.index), phones.index);
    EXPECT_EQ(resolve_output_device(" " + std::to_string(phones.index) + " "), phones.index);
    EXPECT_EQ(resolve_output_device("HEADPHONES"), phones.index);
    EXPECT_EQ(resolve_output_device("example"), speakers.index);
    EXPECT_EQ(device_name(), "по умолчанию");
    EXPECT_EQ(device_name(phones.index), "Headphones with microphone");
    EXPECT_EQ(device_name("mirror"), "Mirror (Loopback)");
    // A setting that matches nothing is handed back as text here, whereas resolve_output_device
    // throws for it.
    EXPECT_EQ(device_name("nothing like it"), "nothing like it");
    EXPECT_EQ(device_name(9999), "9999");
    (void)mirror;

    // Rebuilds the list the error message ends with, as "index:name" pairs in row order.
    std::string outputs;
    for (const auto& r : rows)
        outputs += (outputs.empty() ? "" : ", ") + std::to_string(r.index) + ":" + r.name;
    // The text "-1" is read as an index, not searched for as a name. Microphone Boom is known to
    // PortAudio, but its index is refused because it has no row. The lone byte A0 is not valid
    // UTF-8, so the message shows U+FFFD (EF BF BD) in its place, and it does not count as a blank
    // setting.
    const std::pair<DeviceSpec, std::string> errors[] = {
        {"-1", "Устройство с индексом -1 не является выходным каналом"},
        {info_of("Microphone Boom").index, "Устройство с индексом " +
                                               std::to_string(info_of("Microphone Boom").index) +
                                               " не является выходным каналом"},
        {" Сабвуфер ", "Устройство вывода ' Сабвуфер ' не найдено. Доступные выходы: " + outputs},
        {"\xa0", "Устройство вывода '\xEF\xBF\xBD' не найдено. Доступные выходы: " + outputs},
    };
    for (const auto& [setting, message] : errors) {
        try {
            resolve_output_device(setting);
            ADD_FAILURE() << message;
        } catch (const SystemCaptureError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(BlockQueueTest, DropsTheOldestWhenFull) {
    BlockQueue q(32);
    // The 33rd block pushes out the first, so 2 to 33 remain and come out in the order they went
    // in. Once the queue is empty, take() waits out its time and returns no value.
    for (int i = 1; i <= 33; ++i)
        q.put_dropping_oldest(std::to_string(i));
    EXPECT_EQ(q.size(), 32u);
    for (int i = 2; i <= 33; ++i)
        EXPECT_EQ(q.take(std::chrono::milliseconds(0)), std::to_string(i));
    EXPECT_EQ(q.take(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(SystemStreamTest, RefusedRateFallsBackToTheDeviceRate) {
    FakeLoopback variant;
    variant.record = mirror_record(2, 48000.0);
    // With 16000 refused, the stream has to try again at the 48000 given in the record and convert
    // the sound down to 16000 itself.
    variant.refused_rates = {16000};
    {
        SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
        EXPECT_EQ(variant.asked_rates, (std::vector<int>{16000, 48000}));
        EXPECT_EQ(stream.in_rate(), 48000);
        EXPECT_EQ(stream.out_rate(), 16000);
        EXPECT_EQ(stream.channels(), 2);
        std::string block;
        // read() returns an empty string when no block arrives in time, so a slow start of the
        // sound server means more rounds, not a failure.
        for (int i = 0; i < 100 && block.empty(); ++i)
            block = stream.read(BLOCK_SAMPLES);
        // 6000 stereo frames at 48 kHz come out as 2000 mono samples at 16 kHz.
        ASSERT_EQ(block.size(), 4000u);
        const auto s = samples_of(block);
        int crossings = 0;
        // Counts the changes of sign. 2000 samples at 16000 Hz last 0.125 s, which holds 55
        // periods of 440 Hz with two crossings each, hence 110. The tolerance leaves room for
        // where in the wave the block begins and for the joined channels.
        for (size_t i = 1; i < s.size(); ++i)
            crossings += (s[i - 1] < 0) != (s[i] < 0);
        EXPECT_NEAR(crossings, 110, 6); // 440 Hz for 0.125 s
        // Closing twice must do no harm, and a closed stream answers reads with an empty string.
        stream.close();
        stream.close();
        EXPECT_EQ(stream.read(BLOCK_SAMPLES), "");
    }
    EXPECT_EQ(FakeLoopback::alive, 0);
}

TEST(SystemStreamTest, AcceptedRateAndChannelChoice) {
    struct Case {
        std::optional<int> channels;
        int expected;
    };
    // A missing channel count is taken as 2, mono stays mono, and 6 is limited to 2. Since 16000
    // is accepted at once, the 44100 of the record is not tried.
    for (const Case c : {Case{std::nullopt, 2}, Case{1, 1}, Case{6, 2}}) {
        FakeLoopback variant;
        variant.record = mirror_record(c.channels, 44100.0);
        SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
        EXPECT_EQ(variant.asked_rates, (std::vector<int>{16000}));
        EXPECT_EQ(stream.channels(), c.expected);
        EXPECT_EQ(stream.in_rate(), 16000);
        EXPECT_EQ(stream.out_rate(), 16000);
    }
    EXPECT_EQ(FakeLoopback::alive, 0);
}

TEST(SystemStreamTest, NativeRateRecordIsRetriedAtItsOwnRate) {
    FakeLoopback variant;
    variant.record = mirror_record(2, 44100.0);
    variant.refused_rates = {16000};
    SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
    EXPECT_EQ(stream.in_rate(), 44100);
}

TEST(SystemStreamTest, OpenFailures) {
    const std::string def = device_name();
    ASSERT_EQ(def, "по умолчанию");
    {
        FakeLoopback variant;
        // The record offers the very rate that was refused, so there is nothing else to try. The
        // attempt is made once and its error is wrapped with the device label in front.
        variant.record = mirror_record(2, 16000.0);
        variant.refused_rates = {16000};
        try {
            SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
            ADD_FAILURE() << "opened";
        } catch (const SystemCaptureError& e) {
            EXPECT_STREQ(e.what(), "Не удалось открыть системный звук (по умолчанию): Invalid "
                                   "sample rate [PaErrorCode -9997]");
            EXPECT_THROW(std::rethrow_if_nested(e), portaudio_lib::PortAudioError);
        }
        EXPECT_EQ(variant.asked_rates, (std::vector<int>{16000}));
    }
    {
        FakeLoopback variant; // no loopback device at all
        try {
            SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
            ADD_FAILURE() << "opened";
        } catch (const SystemCaptureError& e) {
            EXPECT_STREQ(e.what(), "Устройство по умолчанию не поддерживает loopback");
        }
        // A default-made record is treated like having no record at all. The setting "headphones"
        // is resolved first, so the message carries the full device name.
        variant.record = LoopbackRecord{};
        EXPECT_THROW(SystemStream(variant, DeviceSpec{"headphones"}, SAMPLE_RATE, BLOCK_SAMPLES),
                     SystemCaptureError);
        try {
            SystemStream stream(variant, DeviceSpec{"headphones"}, SAMPLE_RATE, BLOCK_SAMPLES);
        } catch (const SystemCaptureError& e) {
            EXPECT_STREQ(e.what(),
                         "Устройство Headphones with microphone не поддерживает loopback");
        }
    }
    {
        FakeLoopback variant;
        variant.record = mirror_record();
        try {
            SystemStream stream(variant, DeviceSpec{"Сабвуфер"}, SAMPLE_RATE, BLOCK_SAMPLES);
            ADD_FAILURE() << "opened";
        } catch (const SystemCaptureError& e) {
            // An unknown device fails while the setting is being resolved, and that error comes
            // through without the "could not open" prefix.
            EXPECT_THAT(
                e.what(),
                testing::StartsWith("Устройство вывода 'Сабвуфер' не найдено. Доступные выходы: "));
        }
        // A record that has a name but no index gets further than an empty one and ends as a
        // failure to open. The stream gives up before asking for any rate, as the empty list below
        // confirms.
        variant.record = LoopbackRecord{std::nullopt, "Broken", 2, 48000.0};
        try {
            SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
            ADD_FAILURE() << "opened";
        } catch (const SystemCaptureError& e) {
            EXPECT_THAT(e.what(),
                        testing::StartsWith("Не удалось открыть системный звук (по умолчанию): "));
        }
        EXPECT_TRUE(variant.asked_rates.empty());
    }
    // The constructors that threw must have released their instances too.
    EXPECT_EQ(FakeLoopback::alive, 0);
}

TEST(SystemStreamTest, FailingCallbackDropsItsBlockAndTheStreamGoesOn) {
    // An exception let out into the audio library's thread would end the process.
    std::atomic<int> calls{0};
    std::atomic<int> kept{0};
    auto callback = [&](const void*, unsigned long) {
        if (++calls <= 3)
            throw std::runtime_error("block refused");
        ++kept;
    };
    portaudio_lib::CallbackInput input(portaudio_lib::api(), info_of("Mirror (Loopback)").index, 1,
                                       16000, 1600, callback);
    // A block of 1600 frames at 16000 Hz lasts 0.1 s, so three refused and three kept blocks need
    // about 0.6 s. The loop allows roughly 5 s before the expectations decide.
    for (int i = 0; i < 500 && kept < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The input is stopped before the counters are compared; a callback running between the two
    // reads could otherwise make calls and kept disagree.
    input.stop();
    input.close();
    EXPECT_GE(kept, 3);
    EXPECT_EQ(calls, kept + 3);
}

TEST(SystemStreamTest, QueueOrderTimeoutAndClose) {
    FakeLoopback variant;
    variant.record = mirror_record(1, 16000.0);
    variant.real_stream = false;
    SystemStream stream(variant, DeviceSpec{}, SAMPLE_RATE, BLOCK_SAMPLES);
    EXPECT_EQ(stream.read(BLOCK_SAMPLES), ""); // nothing arrived within 0.1 s
    // One block more than the queue holds, so block 1 is lost and reading begins at 2. With one
    // channel at 16000 Hz no conversion is needed, and the samples come out as they went in.
    for (int i = 1; i <= 33; ++i) {
        const std::string block = pcm({i, -i});
        // The stream has to copy the bytes during the call, because the string behind them is gone
        // by the next round.
        stream._callback(block.data(), 2);
    }
    // A read returns one queued block as it is: two samples here, although 6000 were asked for.
    for (int i = 2; i <= 33; ++i)
        EXPECT_EQ(samples_of(stream.read(BLOCK_SAMPLES)), (std::vector<int>{i, -i}));
    // This block is still queued when the stream closes, and the read after closing must not
    // return it.
    stream._callback(pcm({7, 7}).data(), 2);
    stream.close();
    EXPECT_EQ(stream.read(BLOCK_SAMPLES), "");
    // The stream object still exists at this point, so zero shows that close() itself releases the
    // instance and does not leave it to the destructor.
    EXPECT_EQ(FakeLoopback::alive, 0);
}
