// System audio: the outputs whose sound can be read back (each physical output once) and
// the loopback stream that delivers it as 16 kHz mono 16-bit blocks, like the microphone.
// Loopback exists on Windows only; elsewhere `available()` is false and the stream refuses.
#pragma once

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/text/errors.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::system_capture {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int BLOCK_SAMPLES = 6000;

using DeviceSpec = devices::DeviceSpec;

// Loopback is unavailable, or the chosen device refused to open.
class SystemCaptureError : public std::runtime_error, public errors::Error {
public:
    explicit SystemCaptureError(const std::string& message,
                                errors::Cause cause = errors::Cause::sound_failed)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "SystemCaptureError"; }
};

struct OutputDeviceRow {
    std::string key;
    int index = 0;
    std::string name;
    int channels = 0;
    int samplerate = 0;
    bool loopback = false;
    bool is_default = false;

    bool operator==(const OutputDeviceRow&) const = default;
};

// A device record of the loopback-capable PortAudio; every field may be absent.
struct LoopbackRecord {
    std::optional<int> index;
    std::optional<std::string> name;
    std::optional<int> max_input_channels;
    std::optional<double> default_samplerate;

    bool empty() const { return !index && !name && !max_input_channels && !default_samplerate; }
};

// A running callback-mode input of the loopback-capable PortAudio.
class LoopbackStream {
public:
    virtual ~LoopbackStream() = default;
    virtual void stop() = 0;
    virtual void close() = 0;
};

// One initialised instance of the loopback-capable PortAudio; destroying it terminates it.
class LoopbackInstance {
public:
    virtual ~LoopbackInstance() = default;
    // Visits the loopback devices in order; may fail midway (what was visited stays visited).
    virtual void enumerate_loopback(const std::function<void(const LoopbackRecord&)>& visit) = 0;
    // The default WASAPI output device (the output side).
    virtual LoopbackRecord default_wasapi_output() = 0;
    // The loopback device of the default output, or of the given output; none when absent.
    virtual std::optional<LoopbackRecord> default_wasapi_loopback() = 0;
    virtual std::optional<LoopbackRecord> loopback_analogue(int output_index) = 0;
    // Opens an input-only signed 16-bit stream; a refusal is a portaudio_lib::PortAudioError.
    virtual std::unique_ptr<LoopbackStream> open_input(int device, int channels, int rate,
                                                       int frames_per_buffer,
                                                       portaudio_lib::InputCallback callback) = 0;
};

// The loaded loopback-capable PortAudio.
class LoopbackVariant {
public:
    virtual ~LoopbackVariant() = default;
    // A new initialised instance; failures are the library's own errors.
    virtual std::unique_ptr<LoopbackInstance> create() const = 0;
};

// Whether this machine can capture system audio at all (never on Linux or macOS).
bool available() noexcept;

// The loopback-capable PortAudio, loaded once; SystemCaptureError with the install hint
// when it cannot be (always, outside Windows).
const LoopbackVariant& _loopback_lib();

// The ordinary PortAudio of the device lists; SystemCaptureError when not installed.
const portaudio_lib::Api& _sd();

std::vector<OutputDeviceRow> list_output_devices();
// The same list from a probe made elsewhere (portaudio_lib::probe_apart), where the system
// has no loopback capture to ask.
std::vector<OutputDeviceRow> list_output_devices(const portaudio_lib::Probe& probe);
std::optional<int> default_output_device();
std::optional<int> resolve_output_device(const DeviceSpec& setting = {});
std::string device_name(const DeviceSpec& setting = {});

// The name key of a device: folded, " [loopback]" removed for loopback names, white space
// normalised, the first 20 characters.
std::string _name_key(std::string_view name, bool loopback);

// The merge of the output list, on enumerations already made: the ordinary devices, the
// loopback records gathered (possibly cut short) and, asked only when needed, the name of
// the variant's default WASAPI output (no value when it could not be asked).
std::vector<OutputDeviceRow>
_build_output_rows(const std::vector<portaudio_lib::DeviceInfo>& devices,
                   std::optional<int> default_index, const std::vector<LoopbackRecord>& loopbacks,
                   const std::function<std::optional<std::string>()>& default_wasapi_output_name);

// Two interleaved channels averaged into one, the half-sum rounded down (-3 gives -2).
std::string _downmix_stereo(std::string_view data);
// Linear interpolation from one rate to another; std::domain_error for a zero rate.
std::string _resample_linear(std::string_view data, int in_rate, int out_rate);

// The bounded queue between the audio callback and the reader: putting never waits and
// drops the oldest block when full; taking waits at most the given time.
class BlockQueue {
public:
    explicit BlockQueue(size_t capacity) : _capacity(capacity) {}
    void put_dropping_oldest(std::string block);
    std::optional<std::string> take(std::chrono::milliseconds timeout);
    size_t size() const;
    // Bytes dropped so far because the reader did not come in time.
    std::uint64_t dropped() const;

private:
    size_t _capacity;
    std::uint64_t _dropped = 0;
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::string> _blocks;
};

// System audio as 16 kHz (or `sample_rate`) mono signed 16-bit blocks; an empty block
// means nothing arrived within 0.1 s. Constructed means capturing. One reading thread.
class SystemStream {
public:
    static constexpr size_t QUEUE_BLOCKS = 32;
    static constexpr std::chrono::milliseconds READ_TIMEOUT{100};

    explicit SystemStream(const DeviceSpec& device = {}, int sample_rate = SAMPLE_RATE,
                          int block = BLOCK_SAMPLES);
    // The same on a variant given by the caller instead of `_loopback_lib()`.
    SystemStream(const LoopbackVariant& variant, const DeviceSpec& device, int sample_rate,
                 int block);
    ~SystemStream();
    SystemStream(const SystemStream&) = delete;
    SystemStream& operator=(const SystemStream&) = delete;

    // `block` is ignored: the stream is read like the microphone.
    std::string read(int block = BLOCK_SAMPLES);
    void close() noexcept;

    // Seconds of sound dropped because the stream was not read in time.
    double lost_seconds() const;

    int in_rate() const { return _in_rate; }
    int out_rate() const { return _out_rate; }
    int channels() const { return _channels; }

    // Called on the audio library's thread once per buffer.
    void _callback(const void* data, unsigned long frames);

private:
    std::unique_ptr<LoopbackStream> _open(const LoopbackRecord& record, int sample_rate, int block);

    std::unique_ptr<LoopbackInstance> _p;
    int _in_rate;
    int _out_rate;
    int _channels = 1;
    BlockQueue _queue{QUEUE_BLOCKS};
    bool _closed = false;
    std::unique_ptr<LoopbackStream> _stream;
};

} // namespace orthavel::system_capture
