// PortAudio bound at run time: the program starts and works without it, and only the
// audio features ask for it. Types come from the installed header; functions via dlsym.
#pragma once

#include "orthavel/core/text/errors.h"

#include <portaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::dynlib {
class Library;
}

namespace orthavel::portaudio_lib {

// The library's file name on this system ("portaudio.dll" on Windows).
extern const char* const LIBRARY_FILE;

struct Api {
    PaError (*initialize)();
    PaError (*terminate)();
    const char* (*get_error_text)(PaError code);
    PaDeviceIndex (*get_device_count)();
    const PaDeviceInfo* (*get_device_info)(PaDeviceIndex device);
    PaDeviceIndex (*get_default_input_device)();
    PaDeviceIndex (*get_default_output_device)();
    const PaHostApiInfo* (*get_host_api_info)(PaHostApiIndex host_api);
    PaHostApiIndex (*host_api_type_id_to_host_api_index)(PaHostApiTypeId type);
    PaDeviceIndex (*host_api_device_index_to_device_index)(PaHostApiIndex host_api, int index);
    PaError (*open_stream)(PaStream** stream, const PaStreamParameters* input,
                           const PaStreamParameters* output, double rate,
                           unsigned long frames_per_buffer, PaStreamFlags flags,
                           PaStreamCallback* callback, void* user_data);
    PaError (*start_stream)(PaStream* stream);
    PaError (*stop_stream)(PaStream* stream);
    PaError (*close_stream)(PaStream* stream);
    PaError (*read_stream)(PaStream* stream, void* buffer, unsigned long frames);
};

// An error that PortAudio itself reported (a refused open, a failed initialisation...).
// It plays the part of the audio library's operating-system error: callers pass it on
// unchanged, and the system-audio stream retries an open at the device's own rate on it.
class PortAudioError : public std::runtime_error, public errors::Error {
public:
    // Without a cause, what the code alone says (cause_of_code).
    PortAudioError(const std::string& message, int code);
    PortAudioError(const std::string& message, int code, errors::Cause cause);
    int code() const { return _code; }
    std::string_view kind() const noexcept override { return "PortAudioError"; }

private:
    int _code;
};

// Binds every function of the interface from an opened library (the system's PortAudio,
// or a compatible variant). A missing symbol is a dynlib::LibraryMissing.
Api bind(const dynlib::Library& library);

// The system's PortAudio, loaded and initialised once for the process (thread-safe).
// Throws dynlib::LibraryMissing when the library cannot be loaded and PortAudioError when
// it refuses to initialise; neither failure is remembered, the next call tries again.
// The sound back-ends' own diagnostics (ALSA, JACK) are silenced before initialising.
const Api& api();

// Ends the session api() started while no stream is open, which unloads the plugins the
// sound back ends loaded for their probe; the next api() starts a new session. The library
// itself stays bound, so an Api already handed out stays callable (it reports "not
// initialised" until then). For a caller that knows no other thread is about to open a
// stream. Whether it ended one.
bool rest_if_idle();

// Throws PortAudioError for a negative code: "<PortAudio's text> [PaErrorCode <code>]", with
// what failed (cause_of). `running`: the code came from a stream that was delivering sound.
void check(const Api& api, PaError code, bool running = false);

// What a PortAudio code says failed, the sound server asked (with_server) where the code alone
// cannot tell a server that went away from a device that did: a stream that stops delivering
// lost its source, an open that names no device found none.
errors::Cause cause_of(PaError code, bool running = false);
// The code alone, the server not asked.
errors::Cause cause_of_code(PaError code, bool running = false);

// Whether the sound server that the system's sound goes through answers now.
enum class Server {
    // None is known to this program (no server's address is set or in its usual place).
    unknown,
    answers,
    silent,
};
Server sound_server();

// `seen`, or sound_no_server when a known sound server does not answer: then no device can
// be there, whatever else the failure looked like.
errors::Cause with_server(errors::Cause seen);

// One entry of PortAudio's device list, copied out of the library.
struct DeviceInfo {
    int index = 0;
    std::optional<std::string> name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 0.0;
    int host_api = -1;
};

// PortAudio's device list in its own order. A failing count is a PortAudioError.
std::vector<DeviceInfo> device_list(const Api& api);

// What one initialisation of the library finds: its device list and default devices.
struct Probe {
    std::vector<DeviceInfo> devices;
    int default_input = -1;
    int default_output = -1;
};

// The probe made in a short-lived process of the program (apart.h), so that the sound back
// ends' plugins it loads never stay in this one; no value where that cannot be done or when
// it fails (said on the console), and while this process has a session of its own (its list is
// at hand then). Waits for that process up to a few seconds: never on the window's thread.
std::optional<Probe> probe_apart();

// The job of probe_apart in the program's process: the probe of the library `file`, as text.
inline constexpr const char* PROBE_JOB = "devices";
std::string _probe_here(const std::string& file);

// The text a probe travels in between processes, and back; no value for a damaged text.
std::string _probe_text(const Probe& probe);
std::optional<Probe> _probe_of(std::string_view text);

// A mono or multi-channel signed 16-bit input read in blocking mode (the microphone).
class BlockingInput {
public:
    // No device means PortAudio's default input. Throws PortAudioError when refused.
    BlockingInput(const Api& api, std::optional<int> device, int channels, double rate,
                  unsigned long frames_per_buffer);
    ~BlockingInput();
    BlockingInput(const BlockingInput&) = delete;
    BlockingInput& operator=(const BlockingInput&) = delete;

    // Reads `frames` frames; an input overflow is no error (the data still comes), but what
    // the device had to drop is counted.
    std::string read(unsigned long frames);
    // Stops and closes; errors are swallowed; safe to call again.
    void close();
    // Seconds of sound the device dropped because it was not read in time: after an
    // overflow, how far the reads fell behind the clock once they caught up again.
    double lost_seconds() const;

private:
    // One read's part in the count: `frames` came after `waited` seconds, overflowed or not.
    void _account(unsigned long frames, double waited, bool overflowed);
    double _behind() const;

    const Api* _api;
    PaStream* _stream = nullptr;
    int _channels;
    double _rate;
    double _started = 0.0;
    double _delivered = 0.0;
    // The frames read behind the clock before the last overflow, and those lost before it.
    double _behind_before = 0.0;
    double _lost = 0.0;
    bool _catching_up = false;
};

// Called on PortAudio's own thread with interleaved signed 16-bit frames.
using InputCallback = std::function<void(const void* data, unsigned long frames)>;

// A signed 16-bit input in callback mode; running once constructed.
class CallbackInput {
public:
    // Throws PortAudioError when the device or the host API refuses the parameters.
    CallbackInput(const Api& api, int device, int channels, double rate,
                  unsigned long frames_per_buffer, InputCallback callback);
    ~CallbackInput();
    CallbackInput(const CallbackInput&) = delete;
    CallbackInput& operator=(const CallbackInput&) = delete;

    void stop();  // throws PortAudioError
    void close(); // throws PortAudioError; nothing to do when already closed

private:
    static int _trampoline(const void* input, void* output, unsigned long frames,
                           const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                           void* self);

    const Api* _api;
    PaStream* _stream = nullptr;
    InputCallback _callback;
};

// Test hook: end the session, load another file name on the next call of api() and forget
// the bound library.
void _set_library_file_for_tests(const std::string& file_name);

} // namespace orthavel::portaudio_lib
