#include "orthavel/core/audio/devices.h"

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/platform/dynlib.h"
#include "support/env.h"
#include "support/sound_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace orthavel;
using devices::DeviceError;
using devices::InputDeviceRow;
using portaudio_lib::DeviceInfo;

namespace {

// A private sound server with a virtual microphone (a 440 Hz sine source), reached by
// PortAudio through ALSA's pulse plugin, and ALSA devices with the names of real hardware.
// Both are set up before PortAudio's first use, which builds its device list once.
const char* const kAlsaDevices = R"alsa(
pcm."Микрофон (USB(R) Audio)" { type pulse }
pcm."Microphone (USB(R) Audio)" { type pulse }
pcm."Microsoft Sound Mapper - Input" { type null }
pcm."DAX Microphone" { type null }
pcm."Headset (dax inside)" { type null }
pcm."Speakers only" { type asym playback.pcm { type null } }
)alsa";

const auto* const g_server = ::testing::AddGlobalTestEnvironment(
    new testkit::SoundServer({kAlsaDevices,
                              {"module-sine-source source_name=vmic rate=16000 frequency=440"},
                              std::nullopt}));

// PortAudio's own index of a device name.
int index_of(const std::string& name) {
    for (const auto& d : portaudio_lib::device_list(devices::_sd()))
        if (d.name == name)
            return d.index;
    ADD_FAILURE() << "PortAudio does not list " << name;
    return -1;
}

DeviceInfo info_of(const std::string& name) {
    for (const auto& d : portaudio_lib::device_list(devices::_sd()))
        if (d.name == name)
            return d;
    ADD_FAILURE() << "PortAudio does not list " << name;
    return {};
}

DeviceInfo dev(int index, std::optional<std::string> name, int inputs, double rate = 48000.0) {
    DeviceInfo d;
    d.index = index;
    d.name = std::move(name);
    d.max_input_channels = inputs;
    d.default_samplerate = rate;
    return d;
}

int zero_crossings(const std::string& pcm) {
    int count = 0;
    int16_t prev = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto s = static_cast<int16_t>(static_cast<unsigned char>(pcm[i]) |
                                            static_cast<unsigned char>(pcm[i + 1]) << 8);
        if (i > 0 && ((prev < 0) != (s < 0)))
            ++count;
        prev = s;
    }
    return count;
}

double rms(const std::string& pcm) {
    double sum = 0;
    const size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const auto s = static_cast<int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                            static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
        sum += static_cast<double>(s) * s;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

} // namespace

// How many plugin libraries of the sound system this process has mapped now.
int sound_plugins_mapped() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return -1;
    int count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, maps))
        if (std::strstr(line, "/alsa-lib/libasound_module_"))
            ++count;
    std::fclose(maps);
    return count;
}

// The window's probe, made in a process of the program started anew before this one ever used
// the library: nothing of the sound system is loaded here by it. Kept first, before the first
// use of the library here; the probe is compared with one made here further down.
std::optional<portaudio_lib::Probe> g_probe_apart;

TEST(DevicesApart, AProbeApartLoadsNothingHere) {
    g_probe_apart = portaudio_lib::probe_apart();
    ASSERT_TRUE(g_probe_apart);
    EXPECT_EQ(sound_plugins_mapped(), 0);
    EXPECT_FALSE(g_probe_apart->devices.empty());
}

// Kept first: PortAudio's first initialisation in this process happens here.
TEST(DevicesLibrary, FirstUseWritesNothingToStandardError) {
    fs::path log = testkit::home() / "stderr.txt";
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    std::string table;
    std::string audio;
    try {
        table = devices::format_devices_table();
        portaudio_lib::BlockingInput mic(devices::_sd(), devices::resolve_device("usb(r"), 1, 16000,
                                         6000);
        audio = mic.read(6000);
    } catch (...) {
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_THAT(table, testing::HasSubstr("Microphone (USB(R) Audio)"));
    EXPECT_EQ(audio.size(), 12000u);
    EXPECT_EQ(testkit::read_file(log), "");
}

// The program on a machine whose sound system has nothing to offer: ALSA's own configuration
// and a sound server that does not answer. The back-ends' complaints while PortAudio probes
// them (dozens of ALSA and JACK lines) must not reach standard error.
TEST(DevicesLibrary, ProgramWithoutSoundCardPrintsNothingOnStandardError) {
    const std::vector<std::string> env = {
        "ALSA_CONFIG_PATH", "PULSE_SERVER=unix:" + (testkit::home() / "no-server.sock").string()};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"devices"}, std::vector<std::string>{"devices", "--outputs"}}) {
        std::vector<std::string> argv = {testkit::program()};
        argv.insert(argv.end(), args.begin(), args.end());
        const testkit::RunResult r = testkit::run(argv, env);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (!fs::exists("/dev/snd")) {
            EXPECT_EQ(r.out, args.size() == 1 ? "Входные аудиоустройства не найдены.\n"
                                              : "Выходные аудиоустройства не найдены.\n");
        }
    }
    // With a runtime directory, as every session of ours has, the sound library keeps its
    // files there: nothing in the home, nothing in the temporary directory.
    EXPECT_FALSE(fs::exists(testkit::home() / ".config" / "pulse"));
}

TEST(DevicesLibrary, MissingLibraryIsDeviceErrorAndRetried) {
    portaudio_lib::_set_library_file_for_tests("libportaudio-absent.so.2");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            devices::_sd();
            ADD_FAILURE() << "no error";
        } catch (const DeviceError& e) {
            EXPECT_STREQ(e.what(),
                         "Аудиобиблиотека PortAudio не установлена, без неё микрофон недоступен. "
                         "Установите её: sudo apt install libportaudio2");
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause attached";
            } catch (const dynlib::LibraryMissing& cause) {
                EXPECT_THAT(cause.what(), testing::HasSubstr("libportaudio-absent.so.2"));
            }
        }
    }
    EXPECT_THROW(devices::list_input_devices(), DeviceError);
    EXPECT_THROW(devices::resolve_device(), DeviceError);
    EXPECT_THROW(devices::format_devices_table(), DeviceError);
    portaudio_lib::_set_library_file_for_tests(portaudio_lib::LIBRARY_FILE);
    EXPECT_NO_THROW(devices::_sd());
    EXPECT_FALSE(devices::list_input_devices().empty());
}

TEST(DevicesReal, ListFoldsSkipsAndMarksTheDefault) {
    const DeviceInfo ru = info_of("Микрофон (USB(R) Audio)");
    const DeviceInfo headset = info_of("Headset (dax inside)");
    const DeviceInfo pulse = info_of("pulse");
    const DeviceInfo def = info_of("default");
    ASSERT_EQ(devices::default_input_device(), def.index);
    const std::vector<InputDeviceRow> expected = {
        {ru.index, "Microphone (USB(R) Audio)", ru.max_input_channels,
         static_cast<int>(ru.default_samplerate), false},
        {headset.index, "Headset (dax inside)", headset.max_input_channels,
         static_cast<int>(headset.default_samplerate), false},
        {pulse.index, "pulse", pulse.max_input_channels, static_cast<int>(pulse.default_samplerate),
         false},
        {def.index, "default", def.max_input_channels, static_cast<int>(def.default_samplerate),
         true},
    };
    EXPECT_EQ(devices::list_input_devices(), expected);

    std::string table = "Входные устройства (микрофоны):";
    for (const auto& row : expected) {
        char index[8];
        std::snprintf(index, sizeof index, "%2d", row.index);
        table += std::string("\n ") + (row.is_default ? "*" : " ") + " [" + index + "] " +
                 row.name + "  (" + std::to_string(row.channels) + " кан., " +
                 std::to_string(row.samplerate) + " Гц)";
    }
    table += "\n\n* — устройство по умолчанию. Выбрать: --device <индекс|фрагмент имени>";
    EXPECT_EQ(devices::format_devices_table(), table);
}

TEST(DevicesReal, VirtualMicrophoneDeliversItsTone) {
    const std::optional<int> index = devices::resolve_device("MICROPHONE (usb");
    ASSERT_EQ(index, index_of("Микрофон (USB(R) Audio)"));
    portaudio_lib::BlockingInput mic(devices::_sd(), index, 1, 16000, 6000);
    const std::string block = mic.read(6000);
    ASSERT_EQ(block.size(), 12000u);
    // 440 Hz for 0.375 s: 330 zero crossings.
    EXPECT_NEAR(zero_crossings(block), 330, 4);
    EXPECT_GT(rms(block), 1000.0);
    mic.close();
    mic.close();
}

TEST(DevicesReal, ARestEndsTheSessionWhileNoStreamIsOpen) {
    const std::vector<InputDeviceRow> before = devices::list_input_devices();
    ASSERT_FALSE(before.empty());
    ASSERT_GT(sound_plugins_mapped(), 0) << "the probe loads the sound server's plugin";

    const portaudio_lib::Api& held = devices::_sd();
    const std::optional<int> mic_index = devices::resolve_device("MICROPHONE (usb");
    {
        portaudio_lib::BlockingInput mic(held, mic_index, 1, 16000, 6000);
        EXPECT_FALSE(portaudio_lib::rest_if_idle()) << "a stream is open";
        EXPECT_EQ(mic.read(6000).size(), 12000u);
    }
    EXPECT_TRUE(portaudio_lib::rest_if_idle());
    EXPECT_EQ(sound_plugins_mapped(), 0);
    EXPECT_FALSE(portaudio_lib::rest_if_idle()) << "no session left to end";
    // What was handed out before stays callable and says it is not initialised.
    EXPECT_EQ(held.get_device_count(), paNotInitialized);

    // A stream opened with it starts a new session: a rest between a caller's lookup and its
    // open costs nothing but the time to probe again.
    {
        portaudio_lib::BlockingInput mic(held, mic_index, 1, 16000, 6000);
        EXPECT_GT(rms(mic.read(6000)), 1000.0);
    }
    // The next listing finds the same devices.
    const std::vector<InputDeviceRow> after = devices::list_input_devices();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].index, before[i].index);
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].is_default, before[i].is_default);
    }
}

// The lists of the probe apart are those of a probe here; and once the library served this
// process, its own answers are at hand.
TEST(DevicesReal, AProbeApartListsWhatAProbeHereLists) {
    // Run alone (one test to a process), the library has not served this process yet.
    const std::optional<portaudio_lib::Probe> probe =
        g_probe_apart ? g_probe_apart : portaudio_lib::probe_apart();
    ASSERT_TRUE(probe) << "no probe apart: the library served this process before the first test";
    const std::vector<InputDeviceRow> apart = devices::list_input_devices(*probe);
    const auto outputs = system_capture::list_output_devices(*probe);
    const std::vector<InputDeviceRow> here = devices::list_input_devices();
    const auto outputs_here = system_capture::list_output_devices();
    ASSERT_GT(here.size(), 1u);
    ASSERT_EQ(apart.size(), here.size());
    for (std::size_t i = 0; i < here.size(); ++i) {
        EXPECT_EQ(apart[i].index, here[i].index);
        EXPECT_EQ(apart[i].name, here[i].name);
        EXPECT_EQ(apart[i].channels, here[i].channels);
        EXPECT_EQ(apart[i].samplerate, here[i].samplerate);
        EXPECT_EQ(apart[i].is_default, here[i].is_default);
    }
    ASSERT_EQ(outputs.size(), outputs_here.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].index, outputs_here[i].index);
        EXPECT_EQ(outputs[i].name, outputs_here[i].name);
        EXPECT_EQ(outputs[i].is_default, outputs_here[i].is_default);
    }
    EXPECT_FALSE(portaudio_lib::probe_apart());
    ASSERT_TRUE(portaudio_lib::rest_if_idle());
    // Once the session here rests, the probe goes apart again: the sound server's client
    // loaded here now is nothing to a process started anew.
    const auto again = portaudio_lib::probe_apart();
    ASSERT_TRUE(again);
    EXPECT_EQ(devices::list_input_devices(*again).size(), here.size());
}

TEST(DevicesProbe, TheTextOfAProbeReadsBackWhole) {
    portaudio_lib::Probe probe;
    probe.default_input = 2;
    probe.default_output = -1;
    for (const auto& [name, rate] : std::vector<std::pair<std::optional<std::string>, double>>{
             {"default", 44100.0},
             {std::string("two\nlines\tand a tab", 19), 48000.5},
             {std::string("nul\0inside", 11), 1e-300},
             {std::nullopt, 0.0},
             {"Микрофон (USB(R) Audio)", 16000.0}}) {
        portaudio_lib::DeviceInfo d;
        d.index = static_cast<int>(probe.devices.size());
        d.name = name;
        d.max_input_channels = 2;
        d.max_output_channels = d.index;
        d.default_samplerate = rate;
        d.host_api = 0;
        probe.devices.push_back(d);
    }
    const std::string text = portaudio_lib::_probe_text(probe);
    const auto back = portaudio_lib::_probe_of(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->default_input, 2);
    EXPECT_EQ(back->default_output, -1);
    ASSERT_EQ(back->devices.size(), probe.devices.size());
    for (std::size_t i = 0; i < probe.devices.size(); ++i) {
        EXPECT_EQ(back->devices[i].name, probe.devices[i].name) << i;
        EXPECT_EQ(back->devices[i].default_samplerate, probe.devices[i].default_samplerate) << i;
        EXPECT_EQ(back->devices[i].max_output_channels, probe.devices[i].max_output_channels);
    }
    // A text cut short or with more after it is no probe.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, text.size() / 2, text.size() - 1})
        EXPECT_FALSE(portaudio_lib::_probe_of(text.substr(0, cut))) << cut;
    EXPECT_FALSE(portaudio_lib::_probe_of(text + "1\n"));
}

TEST(DevicesReal, ResolveSettings) {
    const int def = index_of("default");
    const int headset = index_of("Headset (dax inside)");
    EXPECT_EQ(devices::resolve_device(), def);
    EXPECT_EQ(devices::resolve_device(""), def);
    EXPECT_EQ(devices::resolve_device("   "), def);
    EXPECT_EQ(devices::resolve_device(headset), headset);
    EXPECT_EQ(devices::resolve_device(" " + std::to_string(headset) + " "), headset);
    EXPECT_EQ(devices::resolve_device("  HEADSET "), headset);
}

TEST(DevicesReal, ResolveErrors) {
    struct Case {
        devices::DeviceSpec setting;
        std::string message;
    };
    const std::string folded = std::to_string(index_of("Microphone (USB(R) Audio)"));
    const std::string skipped = std::to_string(index_of("Speakers only"));
    const std::string inputs = [] {
        std::string out;
        for (const auto& row : devices::list_input_devices())
            out += (out.empty() ? "" : ", ") + std::to_string(row.index) + ":" + row.name;
        return out;
    }();
    const Case cases[] = {
        {"-1", "Устройство с индексом -1 не является входным каналом"},
        {-1, "Устройство с индексом -1 не является входным каналом"},
        {folded, "Устройство с индексом " + folded + " не является входным каналом"},
        {std::stoi(skipped), "Устройство с индексом " + skipped + " не является входным каналом"},
        {"999", "Устройство с индексом 999 не является входным каналом"},
        {"--3", "Устройство с индексом --3 не является входным каналом"},
        {" studio ", "Устройство ' studio ' не найдено. Доступные входы: " + inputs},
        {"it's", "Устройство \"it's\" не найдено. Доступные входы: " + inputs},
        {"Sound Mapper", "Устройство 'Sound Mapper' не найдено. Доступные входы: " + inputs},
        {"nb\u00a0sp", "Устройство 'nb\\xa0sp' не найдено. Доступные входы: " + inputs},
        // Broken bytes read as U+FFFD: a stray one is neither blank nor shown as it is.
        {"a\xff", "Устройство 'a\xEF\xBF\xBD' не найдено. Доступные входы: " + inputs},
        {"\xa0", "Устройство '\xEF\xBF\xBD' не найдено. Доступные входы: " + inputs},
    };
    for (const auto& c : cases) {
        try {
            devices::resolve_device(c.setting);
            ADD_FAILURE() << c.message;
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

namespace {

// A local socket at `path`, listening while the object lives; closed, it leaves its file behind
// as a server that died does.
class LocalSocket {
public:
    explicit LocalSocket(const fs::path& path) : _fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        fs::create_directories(path.parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path) << path;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(_fd, 4), 0);
    }
    ~LocalSocket() { close(); }
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

} // namespace

// Whether the sound server answers decides what a device that is not there means: with the
// server there it is the device that is gone, with the server silent no device can be there.
TEST(DevicesServer, AMissingDeviceIsTheServersWhenTheServerIsSilent) {
    const auto cause_of_missing = [] {
        try {
            devices::resolve_device(devices::DeviceSpec{999});
        } catch (const DeviceError& e) {
            return e.cause();
        }
        ADD_FAILURE() << "device 999 was found";
        return errors::Cause::unknown;
    };
    // The private server the clients are given answers.
    EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::answers);
    EXPECT_EQ(cause_of_missing(), errors::Cause::sound_device_gone);
    const fs::path dir = testkit::make_temp_dir("server");
    {
        const testkit::ScopedEnv gone("PULSE_SERVER", "unix:" + (dir / "gone.sock").string());
        EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::silent);
        EXPECT_EQ(cause_of_missing(), errors::Cause::sound_no_server);
        EXPECT_EQ(portaudio_lib::cause_of(paUnanticipatedHostError, true),
                  errors::Cause::sound_no_server);
    }
    {
        // A server over the network: only its own client can tell.
        const testkit::ScopedEnv far("PULSE_SERVER", "tcp:192.0.2.1:4713");
        EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::unknown);
    }
    // No address given: the servers' usual sockets in the runtime directory, whose path is
    // short enough for a socket's.
    std::string short_dir = (fs::temp_directory_path() / "rt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(short_dir.data()), nullptr);
    const testkit::ScopedEnv unnamed("PULSE_SERVER", std::nullopt);
    const testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", short_dir);
    EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::unknown) << "none there";
    LocalSocket native(fs::path(short_dir) / "pulse" / "native");
    EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::answers);
    EXPECT_EQ(portaudio_lib::cause_of(paUnanticipatedHostError, true),
              errors::Cause::sound_source_removed);
    native.close();
    EXPECT_EQ(portaudio_lib::sound_server(), portaudio_lib::Server::silent) << "left behind";
    fs::remove_all(short_dir);
}

TEST(DevicesFold, CopiesOfOneMicrophoneBecomeOneRow) {
    const std::vector<DeviceInfo> pair = {dev(1, "Микрофон (USB(R) Audio)", 1, 44100.0),
                                          dev(7, "Microphone (USB(R) Audio)", 2, 48000.0)};
    EXPECT_EQ(devices::_fold_input_devices(pair, std::nullopt),
              (std::vector<InputDeviceRow>{{1, "Microphone (USB(R) Audio)", 1, 44100, false}}));
    EXPECT_EQ(devices::_fold_input_devices(pair, 7),
              (std::vector<InputDeviceRow>{{7, "Microphone (USB(R) Audio)", 2, 48000, true}}));
    EXPECT_EQ(devices::_fold_input_devices(pair, 1),
              (std::vector<InputDeviceRow>{{1, "Microphone (USB(R) Audio)", 1, 44100, true}}));
}

TEST(DevicesFold, SkipsAndKeys) {
    const std::vector<DeviceInfo> list = {
        dev(0, "Microsoft Sound Mapper - Input", 2),
        dev(1, "PRIMARY SOUND CAPTURE DRIVER", 2),
        dev(2, "Speakers (Realtek)", 0),
        dev(3, "DAX Microphone", 2),
        dev(4, "Mic (dax inside)", 2),
        dev(5, "Микрофон", 1),
        dev(6, "Microphone", 1),
        dev(7, "Microphone Array (Digital Microphones Controller)", 4),
        dev(8, "Microphone Array (Digital Micro", 4),
        dev(9, std::nullopt, 1, 0.0),
        dev(10, "Studio  Mic   Deluxe Edition 2000 A", 1),
        dev(11, "studio mic deluxe edition 2000 B", 1),
        dev(12, "Mic", 1, 44100.9),
    };
    const std::vector<InputDeviceRow> expected = {
        {4, "Mic (dax inside)", 2, 48000, false},
        {5, "Microphone", 1, 48000, false},
        {7, "Microphone Array (Digital Microphones Controller)", 4, 48000, false},
        {9, "device-9", 1, 0, false},
        {10, "Studio  Mic   Deluxe Edition 2000 A", 1, 48000, false},
        {12, "Mic", 1, 44100, false},
    };
    EXPECT_EQ(devices::_fold_input_devices(list, 2), expected);
    // The default is a skipped device: nothing is marked.
    for (const auto& row : devices::_fold_input_devices(list, 0))
        EXPECT_FALSE(row.is_default);
    // The default folded away with its copy moves the row's index there.
    auto moved = devices::_fold_input_devices(list, 8);
    EXPECT_EQ(moved[2], (InputDeviceRow{8, "Microphone Array (Digital Microphones Controller)", 4,
                                        48000, true}));
}

TEST(DevicesFold, EmptyListAndTable) {
    EXPECT_TRUE(devices::_fold_input_devices({}, std::nullopt).empty());
    EXPECT_EQ(devices::_format_table({}), "Входные аудиоустройства не найдены.");
}

TEST(DevicesFold, TableLines) {
    const std::vector<InputDeviceRow> rows = {{3, "Microphone (USB Audio)", 1, 48000, true},
                                              {12, "Headset", 2, 44100, false},
                                              {123, "Far", 1, 0, false}};
    EXPECT_EQ(devices::_format_table(rows),
              "Входные устройства (микрофоны):\n"
              " * [ 3] Microphone (USB Audio)  (1 кан., 48000 Гц)\n"
              "   [12] Headset  (2 кан., 44100 Гц)\n"
              "   [123] Far  (1 кан., 0 Гц)\n"
              "\n"
              "* — устройство по умолчанию. Выбрать: --device <индекс|фрагмент имени>");
}

TEST(DevicesText, FoldingAndWhiteSpace) {
    EXPECT_EQ(devices::_casefold("Straße MICROPHONE Микрофон"), "strasse microphone микрофон");
    EXPECT_EQ(devices::_squeeze_spaces("  a \t\u00a0 b  "), "a b");
    EXPECT_EQ(devices::_head("микрофон usb(r) audio", 20), "микрофон usb(r) audi");
    EXPECT_EQ(devices::_length("Микрофон"), 8u);
}

// ---- A device that drops what nobody reads ---------------------------------------------------

namespace {

// A sound card whose buffer holds half a second: what it makes while nobody reads beyond that
// is dropped, and the next read says so (paInputOverflowed), as a real card does. The private
// sound server of these tests holds more than ten seconds and never drops, so this card stands
// in for one that does.
namespace overflowing {

constexpr double RATE = 16000.0;
constexpr double HOLDS = 0.5 * RATE;
std::chrono::steady_clock::time_point g_started;
double g_taken = 0.0;   // frames read or dropped
bool g_dropped = false; // since the last read

double made() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count() *
           RATE;
}

PaError open(PaStream** stream, const PaStreamParameters*, const PaStreamParameters*, double,
             unsigned long, PaStreamFlags, PaStreamCallback*, void*) {
    *stream = reinterpret_cast<PaStream*>(&g_taken);
    return paNoError;
}
PaError start(PaStream*) {
    g_started = std::chrono::steady_clock::now();
    g_taken = 0.0;
    g_dropped = false;
    return paNoError;
}
PaError done(PaStream*) {
    return paNoError;
}
PaError read(PaStream*, void* buffer, unsigned long frames) {
    if (made() - g_taken > HOLDS) {
        g_taken = made() - HOLDS;
        g_dropped = true;
    }
    while (made() - g_taken < static_cast<double>(frames))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::memset(buffer, 0, frames * 2);
    g_taken += static_cast<double>(frames);
    return std::exchange(g_dropped, false) ? paInputOverflowed : paNoError;
}
PaDeviceIndex one() {
    return 1;
}
PaDeviceIndex first() {
    return 0;
}
const PaDeviceInfo* info(PaDeviceIndex) {
    static const PaDeviceInfo card{2, "overflowing", 0, 1, 0, 0.01, 0.1, 0.1, 0.1, RATE};
    return &card;
}
const char* text(PaError) {
    return "error";
}

portaudio_lib::Api api() {
    portaudio_lib::Api a{};
    a.get_error_text = text;
    a.get_device_count = one;
    a.get_default_input_device = first;
    a.get_device_info = info;
    a.open_stream = open;
    a.start_stream = start;
    a.stop_stream = done;
    a.close_stream = done;
    a.read_stream = read;
    return a;
}

} // namespace overflowing

} // namespace

TEST(DevicesOverflow, SoundTheDeviceDroppedWhileNobodyReadItIsCounted) {
    const portaudio_lib::Api card = overflowing::api();
    portaudio_lib::BlockingInput mic(card, std::nullopt, 1, overflowing::RATE, 6000);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(mic.read(6000).size(), 12000u);
    EXPECT_NEAR(mic.lost_seconds(), 0.0, 0.01) << "read in time, nothing is lost";
    // The reader is held up for two seconds (a disk it waited on): the card keeps half a
    // second of it and drops the rest.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(mic.read(6000).size(), 12000u) << "an overflow is no error";
    EXPECT_NEAR(mic.lost_seconds(), 1.5, 0.15);
    mic.close();
}
