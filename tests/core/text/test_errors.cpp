// The kind names a user reads in front of a failure's message.
#include "orthavel/core/text/errors.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/input/insert.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"

#include "support/thrown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace orthavel {
namespace {

namespace fs = std::filesystem;

// Each error keeps the standard kind its callers catch it as.
static_assert(std::is_base_of_v<std::invalid_argument, config::ConfigError>);
static_assert(std::is_base_of_v<std::invalid_argument, zipnames::UnsafeMember>);
static_assert(std::is_base_of_v<std::runtime_error, models::ModelNotAvailableError>);
static_assert(std::is_base_of_v<fs::filesystem_error, audio_sink::FileNotFound>);
static_assert(!std::is_base_of_v<std::runtime_error, transcribe::TranscribeError>);
// A request stop passes handlers of ordinary errors.
static_assert(!std::is_base_of_v<std::exception, errors::StopRequest>);

using testkit::thrown;

std::string kind_and_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errors::kind_and_message(e);
    }
}

TEST(ErrorKinds, OursNameTheirKindWhateverTheirClass) {
    const struct {
        std::function<void()> fn;
        std::string text;
    } cases[] = {
        {[] { throw config::ConfigError("Неверное значение"); }, "ConfigError: Неверное значение"},
        {[] { throw config::JsonParseError("x"); }, "JsonParseError: x"},
        {[] { throw models::ModelNotAvailableError("нет"); }, "ModelNotAvailableError: нет"},
        {[] { throw models::DownloadCancelled(); }, "DownloadCancelled: "},
        {[] { throw models::DownloadError("обрыв"); }, "DownloadError: обрыв"},
        {[] { throw models::ModelLoadError("m"); }, "ModelLoadError: m"},
        {[] { throw transcribe::TranscribeError("ffmpeg не смог прочитать a.mp3: x"); },
         "TranscribeError: ffmpeg не смог прочитать a.mp3: x"},
        {[] { throw transcribe::TranscribeCancelled("стоп"); }, "TranscribeCancelled: стоп"},
        {[] { throw transcribe::WavError("w"); }, "WavError: w"},
        {[] { throw devices::DeviceError("d"); }, "DeviceError: d"},
        {[] { throw system_capture::SystemCaptureError("s"); }, "SystemCaptureError: s"},
        {[] { throw updater::UpdateError("u"); }, "UpdateError: u"},
        {[] { throw dynlib::LibraryMissing("l"); }, "LibraryMissing: l"},
        {[] { throw zipnames::UnsafeMember("../a"); }, "UnsafeMember: ../a"},
        {[] { throw zipnames::BadZipFile("b"); }, "BadZipFile: b"},
        {[] { throw storage::DatabaseError("db"); }, "DatabaseError: db"},
        {[] { throw storage::LookupError("12"); }, "LookupError: 12"},
        {[] { throw brand::MissingAttribute("a"); }, "MissingAttribute: a"},
        {[] { throw insert::OsError("5"); }, "OsError: 5"},
        {[] { throw audio_sink::FileNotFound(fs::path("/x/take.wav.part")); },
         "FileNotFoundError: /x/take.wav.part"},
        // Wrapped with a cause, an error is still of its own kind.
        {[] {
             try {
                 throw std::runtime_error("cause");
             } catch (...) {
                 std::throw_with_nested(devices::DeviceError("нет PortAudio"));
             }
         },
         "DeviceError: нет PortAudio"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_and_message(thrown(c.fn)), c.text);
    EXPECT_EQ(errors::kind_and_message(portaudio_lib::PortAudioError("Invalid device", -9996))
                  .rfind("PortAudioError: Invalid device", 0),
              0u);
    EXPECT_EQ(errors::StopRequest("Нет ffmpeg").kind(), "StopRequest");
}

TEST(ErrorKinds, TheStandardLibrarysOwnHaveOneFixedNameEach) {
    const struct {
        std::function<void()> fn;
        std::string kind;
    } cases[] = {
        {[] {
             throw fs::filesystem_error("cannot open", fs::path("/x"),
                                        std::make_error_code(std::errc::permission_denied));
         },
         "OSError"},
        {[] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); },
         "OSError"},
        {[] { throw std::ios_base::failure("write"); }, "OSError"},
        {[] { throw std::bad_alloc(); }, "MemoryError"},
        {[] { throw std::invalid_argument("stoi"); }, "ValueError"},
        {[] { throw std::runtime_error("plain"); }, "RuntimeError"},
        {[] { throw std::range_error("r"); }, "RuntimeError"},
        {[] { throw std::out_of_range("o"); }, "Exception"},
        {[] { throw std::logic_error("l"); }, "Exception"},
        {[] { throw std::exception(); }, "Exception"},
    };
    for (const auto& c : cases) {
        try {
            c.fn();
            ADD_FAILURE() << c.kind << " not thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(errors::kind_of(e), c.kind) << e.what();
            EXPECT_EQ(errors::kind_and_message(e), c.kind + ": " + e.what());
        }
    }
}

} // namespace
} // namespace orthavel
