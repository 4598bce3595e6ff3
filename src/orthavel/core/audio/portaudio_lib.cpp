#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/portaudio_lib_platform.h"

#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/dynlib.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace orthavel::portaudio_lib {

namespace {

std::mutex g_mutex;
std::string g_file = LIBRARY_FILE;
std::optional<Api> g_api;
// Whether the bound library is in a session of ours (initialised by api()).
bool g_initialised = false;
// Streams open now, of any of the library's bindings.
int g_streams = 0;

// A stream about to be opened holds the session from here: one that a rest ended since its
// caller called api() starts again, so no rest can come between the lookup and the open.
void stream_opening(const Api& api) {
    std::lock_guard lock(g_mutex);
    if (g_api && &api == &*g_api && !g_initialised) {
        check(api, api.initialize());
        g_initialised = true;
    }
    ++g_streams;
}

void stream_closed() {
    std::lock_guard lock(g_mutex);
    --g_streams;
}

// Gives the stream's hold back when its opening fails.
struct OpeningHold {
    bool opened = false;
    ~OpeningHold() {
        if (!opened)
            stream_closed();
    }
};

} // namespace

PortAudioError::PortAudioError(const std::string& message, int code)
    : PortAudioError(message, code, cause_of_code(code)) {}

PortAudioError::PortAudioError(const std::string& message, int code, errors::Cause cause)
    : std::runtime_error(message), errors::Error(cause), _code(code) {}

errors::Cause cause_of_code(PaError code, bool running) {
    using C = errors::Cause;
    switch (code) {
    case paDeviceUnavailable: // another program holds it
        return C::sound_busy;
    case paNoDevice:      // no device at all
    case paInvalidDevice: // a device no longer in the list
    case paBadIODeviceCombination:
    case paInvalidChannelCount: // channels the device no longer has
    case paInvalidSampleRate:   // a rate the device no longer has
        return C::sound_device_gone;
    case paUnanticipatedHostError: // the host's own failure: mid-stream, its source went away
    case paTimedOut:
    case paInternalError:
        return running ? C::sound_source_removed : C::sound_failed;
    default:
        return C::sound_failed;
    }
}

errors::Cause cause_of(PaError code, bool running) {
    return with_server(cause_of_code(code, running));
}

Server sound_server() {
    const std::optional<bool> answers = platform::sound_server_answers();
    if (!answers)
        return Server::unknown;
    return *answers ? Server::answers : Server::silent;
}

errors::Cause with_server(errors::Cause seen) {
    return sound_server() == Server::silent ? errors::Cause::sound_no_server : seen;
}

Api bind(const dynlib::Library& lib) {
    Api a{};
    lib.bind(a.initialize, "Pa_Initialize");
    lib.bind(a.terminate, "Pa_Terminate");
    lib.bind(a.get_error_text, "Pa_GetErrorText");
    lib.bind(a.get_device_count, "Pa_GetDeviceCount");
    lib.bind(a.get_device_info, "Pa_GetDeviceInfo");
    lib.bind(a.get_default_input_device, "Pa_GetDefaultInputDevice");
    lib.bind(a.get_default_output_device, "Pa_GetDefaultOutputDevice");
    lib.bind(a.get_host_api_info, "Pa_GetHostApiInfo");
    lib.bind(a.host_api_type_id_to_host_api_index, "Pa_HostApiTypeIdToHostApiIndex");
    lib.bind(a.host_api_device_index_to_device_index, "Pa_HostApiDeviceIndexToDeviceIndex");
    lib.bind(a.open_stream, "Pa_OpenStream");
    lib.bind(a.start_stream, "Pa_StartStream");
    lib.bind(a.stop_stream, "Pa_StopStream");
    lib.bind(a.close_stream, "Pa_CloseStream");
    lib.bind(a.read_stream, "Pa_ReadStream");
    return a;
}

const Api& api() {
    std::lock_guard lock(g_mutex);
    if (!g_api) {
        platform::silence_back_ends();
        dynlib::Library lib(g_file, "аудиобиблиотека PortAudio",
                            "Установите её: sudo apt install libportaudio2");
        g_api = bind(lib);
        g_initialised = false;
    }
    if (!g_initialised) {
        check(*g_api, g_api->initialize());
        g_initialised = true;
    }
    return *g_api;
}

bool rest_if_idle() {
    std::lock_guard lock(g_mutex);
    if (!g_api || !g_initialised || g_streams > 0)
        return false;
    g_api->terminate();
    g_initialised = false;
    return true;
}

void check(const Api& api, PaError code, bool running) {
    if (code >= 0)
        return;
    const char* text = api.get_error_text ? api.get_error_text(code) : nullptr;
    throw PortAudioError(std::string(text ? text : "PortAudio error") + " [PaErrorCode " +
                             std::to_string(code) + "]",
                         code, cause_of(code, running));
}

std::vector<DeviceInfo> device_list(const Api& api) {
    const PaDeviceIndex count = api.get_device_count();
    check(api, count);
    std::vector<DeviceInfo> out;
    out.reserve(static_cast<size_t>(count));
    for (PaDeviceIndex i = 0; i < count; ++i) {
        DeviceInfo d;
        d.index = i;
        if (const PaDeviceInfo* info = api.get_device_info(i)) {
            if (info->name)
                d.name = info->name;
            d.max_input_channels = info->maxInputChannels;
            d.max_output_channels = info->maxOutputChannels;
            d.default_samplerate = info->defaultSampleRate;
            d.host_api = info->hostApi;
        }
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

void put_number(std::string& out, long long value) {
    out += std::to_string(value);
    out += '\n';
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, static_cast<long long>(text.size()));
    out += text;
}

// Reads what put_number and put_text wrote; false at the first damaged field.
class ProbeReader {
public:
    explicit ProbeReader(std::string_view text) : _rest(text) {}
    bool number(long long& value) {
        const std::size_t end = _rest.find('\n');
        if (end == std::string_view::npos)
            return false;
        const auto [ptr, ec] = std::from_chars(_rest.data(), _rest.data() + end, value);
        if (ec != std::errc() || ptr != _rest.data() + end)
            return false;
        _rest.remove_prefix(end + 1);
        return true;
    }
    bool text(std::string& value) {
        long long size = 0;
        if (!number(size) || size < 0 || static_cast<unsigned long long>(size) > _rest.size())
            return false;
        value.assign(_rest.substr(0, static_cast<std::size_t>(size)));
        _rest.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool done() const { return _rest.empty(); }

private:
    std::string_view _rest;
};

} // namespace

std::string _probe_text(const Probe& probe) {
    std::string out;
    put_number(out, probe.default_input);
    put_number(out, probe.default_output);
    put_number(out, static_cast<long long>(probe.devices.size()));
    for (const DeviceInfo& d : probe.devices) {
        put_number(out, d.index);
        put_number(out, d.max_input_channels);
        put_number(out, d.max_output_channels);
        // The rate as the bits of its double: nothing of it is lost on the way.
        long long bits = 0;
        static_assert(sizeof bits == sizeof d.default_samplerate);
        std::memcpy(&bits, &d.default_samplerate, sizeof bits);
        put_number(out, bits);
        put_number(out, d.host_api);
        put_number(out, d.name ? 1 : 0);
        put_text(out, d.name.value_or(std::string()));
    }
    return out;
}

std::optional<Probe> _probe_of(std::string_view text) {
    ProbeReader in(text);
    Probe probe;
    long long input = 0, output = 0, count = 0;
    if (!in.number(input) || !in.number(output) || !in.number(count) || count < 0)
        return std::nullopt;
    probe.default_input = static_cast<int>(input);
    probe.default_output = static_cast<int>(output);
    for (long long i = 0; i < count; ++i) {
        DeviceInfo d;
        long long index = 0, in_ch = 0, out_ch = 0, bits = 0, host = 0, named = 0;
        std::string name;
        if (!in.number(index) || !in.number(in_ch) || !in.number(out_ch) || !in.number(bits) ||
            !in.number(host) || !in.number(named) || !in.text(name))
            return std::nullopt;
        d.index = static_cast<int>(index);
        d.max_input_channels = static_cast<int>(in_ch);
        d.max_output_channels = static_cast<int>(out_ch);
        std::memcpy(&d.default_samplerate, &bits, sizeof bits);
        d.host_api = static_cast<int>(host);
        if (named)
            d.name = std::move(name);
        probe.devices.push_back(std::move(d));
    }
    if (!in.done())
        return std::nullopt;
    return probe;
}

std::string _probe_here(const std::string& file) {
    platform::silence_back_ends();
    const dynlib::Library lib(file, "аудиобиблиотека PortAudio", "");
    const Api a = bind(lib);
    check(a, a.initialize());
    Probe probe;
    probe.devices = device_list(a);
    probe.default_input = a.get_default_input_device();
    probe.default_output = a.get_default_output_device();
    // Nothing of it is cleaned up: the process ends with the job.
    return _probe_text(probe);
}

std::optional<Probe> probe_apart() {
    std::string file;
    {
        std::lock_guard lock(g_mutex);
        // A session of this process's own has its answers here.
        if (g_api && g_initialised)
            return std::nullopt;
        file = g_file;
    }
    // A process that hangs in the sound system is ended soon; the probe is then made here.
    const auto text = apart::run(PROBE_JOB, {file}, std::chrono::seconds(5));
    if (!text)
        return std::nullopt;
    return _probe_of(*text);
}

namespace {

PaStreamParameters input_parameters(const Api& api, PaDeviceIndex device, int channels) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    const PaDeviceInfo* info = device >= 0 ? api.get_device_info(device) : nullptr;
    p.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

} // namespace

namespace {

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

BlockingInput::BlockingInput(const Api& api, std::optional<int> device, int channels, double rate,
                             unsigned long frames_per_buffer)
    : _api(&api), _channels(channels), _rate(rate > 0 ? rate : 1.0) {
    stream_opening(api);
    OpeningHold hold;
    PaDeviceIndex index = device ? *device : api.get_default_input_device();
    if (index < 0)
        check(api, paNoDevice);
    if (index >= api.get_device_count())
        check(api, paInvalidDevice);
    const PaStreamParameters p = input_parameters(api, index, channels);
    check(api, api.open_stream(&_stream, &p, nullptr, rate, frames_per_buffer, paClipOff, nullptr,
                               nullptr));
    if (PaError e = api.start_stream(_stream); e < 0) {
        api.close_stream(_stream);
        _stream = nullptr;
        check(api, e);
    }
    hold.opened = true;
    _started = monotonic_s();
}

BlockingInput::~BlockingInput() {
    close();
}

std::string BlockingInput::read(unsigned long frames) {
    if (!_stream)
        check(*_api, paBadStreamPtr);
    std::string out(frames * static_cast<unsigned long>(_channels) * 2, '\0');
    const double asked = monotonic_s();
    const PaError e = _api->read_stream(_stream, out.data(), frames);
    if (e != paInputOverflowed)
        check(*_api, e, true);
    _account(frames, monotonic_s() - asked, e == paInputOverflowed);
    return out;
}

double BlockingInput::_behind() const {
    return (monotonic_s() - _started) * _rate - _delivered;
}

void BlockingInput::_account(unsigned long frames, double waited, bool overflowed) {
    _delivered += static_cast<double>(frames);
    if (overflowed) {
        // From here the reads drain what the device still held; the gap that remains once
        // they wait again is what it dropped.
        _catching_up = true;
        return;
    }
    // A read that had to wait found the device's buffer empty: the reads are level with it.
    if (waited < 0.5 * static_cast<double>(frames) / _rate)
        return;
    if (_catching_up) {
        _lost += std::max(0.0, _behind() - _behind_before);
        _catching_up = false;
    }
    _behind_before = _behind();
}

double BlockingInput::lost_seconds() const {
    double lost = _lost;
    if (_catching_up)
        lost += std::max(0.0, _behind() - _behind_before);
    return lost / _rate;
}

void BlockingInput::close() {
    if (!_stream)
        return;
    _api->stop_stream(_stream);
    _api->close_stream(_stream);
    _stream = nullptr;
    stream_closed();
}

CallbackInput::CallbackInput(const Api& api, int device, int channels, double rate,
                             unsigned long frames_per_buffer, InputCallback callback)
    : _api(&api), _callback(std::move(callback)) {
    stream_opening(api);
    OpeningHold hold;
    if (device < 0 || device >= api.get_device_count())
        check(api, paInvalidDevice);
    const PaStreamParameters p = input_parameters(api, device, channels);
    check(api, api.open_stream(&_stream, &p, nullptr, rate, frames_per_buffer, paClipOff,
                               &CallbackInput::_trampoline, this));
    if (PaError e = api.start_stream(_stream); e < 0) {
        api.close_stream(_stream);
        _stream = nullptr;
        check(api, e);
    }
    hold.opened = true;
}

CallbackInput::~CallbackInput() {
    if (_stream) {
        _api->stop_stream(_stream);
        _api->close_stream(_stream);
        stream_closed();
    }
}

int CallbackInput::_trampoline(const void* input, void*, unsigned long frames,
                               const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    // Nothing may be thrown into PortAudio's thread; a failing block is lost, the stream
    // keeps running.
    try {
        auto* me = static_cast<CallbackInput*>(self);
        if (input && me->_callback)
            me->_callback(input, frames);
    } catch (...) {
    }
    return paContinue;
}

void CallbackInput::stop() {
    if (_stream)
        check(*_api, _api->stop_stream(_stream));
}

void CallbackInput::close() {
    if (!_stream)
        return;
    PaStream* s = _stream;
    _stream = nullptr;
    stream_closed();
    check(*_api, _api->close_stream(s));
}

void _set_library_file_for_tests(const std::string& file_name) {
    std::lock_guard lock(g_mutex);
    // Our session ends with the binding, so the library's own count of them stays even.
    if (g_api && g_initialised && g_streams == 0)
        g_api->terminate();
    g_file = file_name;
    g_api.reset();
    g_initialised = false;
}

#ifndef _WIN32
// Windows has its own file name and no back ends to quiet (portaudio_lib_win.cpp).
} // namespace orthavel::portaudio_lib

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace orthavel::portaudio_lib {
const char* const LIBRARY_FILE = "libportaudio.so.2";

// Without a sound card, ALSA and JACK print dozens of lines while PortAudio probes them.
// Standard error is ours, so their handlers are replaced by silent ones for good; this is
// process-wide and needs no fiddling with file descriptors that other threads write to.
namespace {

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

// Whether something accepts a connection on the local socket.
bool accepts(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

std::optional<bool> platform::sound_server_answers() {
    std::vector<std::string> sockets;
    // The address the sound server's clients are given: they use it and nothing else.
    if (const char* named = std::getenv("PULSE_SERVER"); named && *named) {
        std::istringstream words(named);
        for (std::string word; words >> word;) {
            // "{machine}" limits an entry to one machine; "unix:" names a local socket.
            if (word.front() == '{')
                if (const std::size_t end = word.find('}'); end != std::string::npos)
                    word.erase(0, end + 1);
            if (word.rfind("unix:", 0) == 0)
                word.erase(0, 5);
            if (word.empty() || word.front() != '/')
                return std::nullopt; // a network address: only the client can tell
            sockets.push_back(word);
        }
        for (const std::string& socket : sockets)
            if (accepts(socket))
                return true;
        return false;
    }
    // The servers' usual sockets; one that is there and takes no connection was left behind.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::nullopt;
    const std::filesystem::path dir(runtime);
    std::error_code ignored;
    for (const std::filesystem::path& socket : {dir / "pulse" / "native", dir / "pipewire-0"})
        if (std::filesystem::exists(socket, ignored))
            sockets.push_back(socket.string());
    if (sockets.empty())
        return std::nullopt;
    for (const std::string& socket : sockets)
        if (accepts(socket))
            return true;
    return false;
}

void platform::silence_back_ends() {
    try {
        dynlib::Library alsa("libasound.so.2", "библиотека ALSA", "");
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        int (*set_handler)(Handler) = nullptr;
        alsa.bind(set_handler, "snd_lib_error_set_handler");
        set_handler(&alsa_silent);
    } catch (const dynlib::LibraryMissing&) {
        // No ALSA, no ALSA noise.
    }
    try {
        dynlib::Library jack("libjack.so.0", "библиотека JACK", "");
        void (*set_error)(void (*)(const char*)) = nullptr;
        void (*set_info)(void (*)(const char*)) = nullptr;
        jack.bind(set_error, "jack_set_error_function");
        jack.bind(set_info, "jack_set_info_function");
        set_error(&jack_silent);
        set_info(&jack_silent);
    } catch (const dynlib::LibraryMissing&) {
    }
}
#endif

} // namespace orthavel::portaudio_lib
