// Loopback capture exists on Windows only. This stand-in offers it on the real PortAudio:
// its loopback device is the default capture device, which hears the loudspeaker.
#pragma once

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orthavel::testkit {

struct LoudspeakerLoopback : system_capture::LoopbackVariant {
    struct Stream : system_capture::LoopbackStream {
        // A Stream does not keep its Instance alive, so whoever holds both has to keep the
        // Instance, and with it PortAudio's initialization, for as long as the stream is in use.
        Stream(int device, int channels, int rate, int frames, portaudio_lib::InputCallback cb)
            : input(portaudio_lib::api(), device, channels, rate,
                    static_cast<unsigned long>(frames), std::move(cb)) {}
        void stop() override { input.stop(); }
        void close() override { input.close(); }
        portaudio_lib::CallbackInput input;
    };
    // Pairs one initialize with one terminate over its lifetime. If the constructor throws, the
    // destructor does not run, so a failed start is not followed by a terminate.
    struct Instance : system_capture::LoopbackInstance {
        explicit Instance(system_capture::LoopbackRecord r) : record(std::move(r)) {
            portaudio_lib::check(portaudio_lib::api(), portaudio_lib::api().initialize());
        }
        ~Instance() override { portaudio_lib::api().terminate(); }
        // There is a single record, so the visitor is called exactly once, on the caller's thread
        // and before this returns.
        void enumerate_loopback(
            const std::function<void(const system_capture::LoopbackRecord&)>& visit) override {
            visit(record);
        }
        system_capture::LoopbackRecord default_wasapi_output() override { return {}; }
        std::optional<system_capture::LoopbackRecord> default_wasapi_loopback() override {
            return record;
        }
        // The output's index is ignored: whichever output is asked about, the answer is the same
        // capture device.
        std::optional<system_capture::LoopbackRecord> loopback_analogue(int) override {
            return record;
        }
        std::unique_ptr<system_capture::LoopbackStream>
        open_input(int device, int channels, int rate, int frames,
                   portaudio_lib::InputCallback cb) override {
            return std::make_unique<Stream>(device, channels, rate, frames, std::move(cb));
        }
        system_capture::LoopbackRecord record;
    };
    // The default input is looked up anew on each call, before the new Instance initializes
    // PortAudio. A missing index is passed on as it is, leaving a record that has a name, one
    // channel and 16000 Hz but no device.
    std::unique_ptr<system_capture::LoopbackInstance> create() const override {
        const std::optional<int> index = devices::default_input_device();
        return std::make_unique<Instance>(
            system_capture::LoopbackRecord{index, "Loudspeaker (Loopback) [Loopback]", 1, 16000.0});
    }
};

} // namespace orthavel::testkit
