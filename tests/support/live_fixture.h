// What the live recognition test files share: the private sound server of the run, the size
// of one block, and events as the stream delivers them.
#pragma once

#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/errors.h"

#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>

namespace orthavel::transcribe {
// Readable events in failure messages.
inline void PrintTo(const SpeechEvent& e, std::ostream* os) {
    *os << e.kind << "(" << e.text << ", " << e.source << ")";
}
} // namespace orthavel::transcribe

namespace live_fixture {

namespace fs = std::filesystem;
namespace kit = orthavel::testkit;
namespace tr = orthavel::transcribe;
namespace errors = orthavel::errors;
using tr::Capture;
using tr::SpeechEvent;

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new kit::SoundServer);

inline constexpr std::size_t BLOCK_BYTES = 2 * tr::BLOCK_SAMPLES;

inline SpeechEvent partial(const std::string& text, const std::string& source = "mic") {
    return SpeechEvent{std::string(tr::PARTIAL), text, source};
}
inline SpeechEvent final_(const std::string& text, const std::string& source = "mic") {
    return SpeechEvent{std::string(tr::FINAL), text, source};
}

} // namespace live_fixture
