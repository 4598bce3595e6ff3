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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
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
// A handler for std::runtime_error lets this one through, so code that must stop it has to name it
// or catch std::exception.
static_assert(!std::is_base_of_v<std::runtime_error, transcribe::TranscribeError>);
// A request stop passes handlers of ordinary errors.
static_assert(!std::is_base_of_v<std::exception, errors::StopRequest>);

using testkit::thrown;

// Rethrows the captured error so that it can be caught by reference with its dynamic type intact.
// The pointer must not be null, as std::rethrow_exception requires. Control leaves only by the
// return in the handler or by an exception: a thrown value that is no std::exception escapes and
// fails the test.
std::string kind_and_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The errors:: qualifier is needed, since the plain name finds this helper, which takes an
        // exception_ptr.
        return errors::kind_and_message(e);
    }
}

// Each row throws inside its own callable, and the captured error must read as kind, colon, space,
// message. The kind is a fixed text and need not equal the class name: audio_sink::FileNotFound
// reads "FileNotFoundError". An empty message keeps the separator, as in "DownloadCancelled: ".
TEST(ErrorKinds, OursNameTheirKindWhateverTheirClass) {
    const struct {
        // Each lambda has a type of its own, so std::function gives the rows one common type.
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
             // std::throw_with_nested picks up the exception being handled, so it has to run
             // inside a catch block. What it throws is a library-made type derived from both
             // DeviceError and std::nested_exception, so a kind taken from the dynamic type's name
             // would not match here.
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
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise. Whatever follows the prefix in the message is left open.
    EXPECT_EQ(errors::kind_and_message(portaudio_lib::PortAudioError("Invalid device", -9996))
                  .rfind("PortAudioError: Invalid device", 0),
              0u);
    // StopRequest is no std::exception, so the helper above could not catch it and its kind is
    // asked for directly.
    EXPECT_EQ(errors::StopRequest("Нет ffmpeg").kind(), "StopRequest");
}

// The expected name follows the closest listed base. std::system_error itself derives from
// std::runtime_error, so it has to be recognised first or the three OSError rows would read
// "RuntimeError". std::range_error falls under std::runtime_error, while std::out_of_range is a
// std::logic_error but no std::invalid_argument and so ends as plain "Exception".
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
            // Reached only when the callable returns normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << c.kind << " not thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(errors::kind_of(e), c.kind) << e.what();
            // The message is taken from what() because the library composes it for system errors,
            // adding the code's text or the path; only the prefix is fixed here.
            EXPECT_EQ(errors::kind_and_message(e), c.kind + ": " + e.what());
        }
    }
}

// What failed is set where the error is raised: each of ours names its own cause by default,
// and a thrower that knows better gives it.
TEST(ErrorCauses, EachErrorNamesWhatFailed) {
    using C = errors::Cause;
    const struct {
        std::function<void()> fn;
        C cause;
    } cases[] = {
        {[] { throw config::ConfigError("Неверное значение"); }, C::settings_invalid},
        {[] { throw config::JsonParseError("x"); }, C::settings_invalid},
        {[] { throw models::ModelNotAvailableError("нет"); }, C::model_missing},
        {[] { throw models::DownloadCancelled(); }, C::cancelled},
        {[] { throw models::DownloadError("обрыв"); }, C::net_failed},
        {[] { throw models::ModelLoadError("m"); }, C::model_cannot_load},
        {[] { throw transcribe::TranscribeError("x"); }, C::not_audio},
        {[] { throw transcribe::TranscribeCancelled(); }, C::cancelled},
        {[] { throw transcribe::WavError("w"); }, C::not_audio},
        {[] { throw devices::DeviceError("d"); }, C::sound_device_gone},
        {[] { throw system_capture::SystemCaptureError("s"); }, C::sound_failed},
        {[] { throw updater::UpdateError("u"); }, C::net_failed},
        {[] { throw updater::UpdateError("u", C::net_rate_limited); }, C::net_rate_limited},
        {[] { throw dynlib::LibraryMissing("l"); }, C::library_missing},
        {[] { throw zipnames::UnsafeMember("../a"); }, C::archive_damaged},
        {[] { throw zipnames::BadZipFile("b"); }, C::archive_damaged},
        {[] { throw storage::DatabaseError("db"); }, C::history_failed},
        {[] { throw storage::LookupError("12"); }, C::history_failed},
        {[] { throw audio_sink::FileNotFound(fs::path("/x/take.wav.part")); }, C::no_such_file},
        {[] { throw errors::Interrupted(); }, C::interrupted},
        {[] { throw errors::StopRequest("Нет ffmpeg", C::no_converter); }, C::no_converter},
        {[] { throw errors::StopRequest("что-то"); }, C::unknown},
        {[] { throw errors::RuntimeError("Failed to create a recognizer", C::model_cannot_load); },
         C::model_cannot_load},
        {[] { throw std::runtime_error("plain"); }, C::unknown},
        {[] { throw 7; }, C::unknown},
    };
    for (const auto& c : cases) {
        // failure_of takes the exception_ptr itself, so it also covers what is no std::exception,
        // such as StopRequest and the thrown int 7.
        const errors::Failure failure = errors::failure_of(thrown(c.fn));
        EXPECT_EQ(failure.cause, c.cause) << failure.text();
    }
    // SQLite's own code says what failed.
    EXPECT_EQ(storage::DatabaseError("database is locked", 5).cause(), C::history_locked);
    // A code given as second argument replaces history_failed, the cause that the table above
    // expects from a DatabaseError without one.
    EXPECT_EQ(storage::DatabaseError("file is not a database", 26).cause(), C::history_corrupt);
    EXPECT_EQ(storage::DatabaseError("database or disk is full", 13).cause(), C::history_full);
    EXPECT_EQ(storage::DatabaseError("attempt to write a readonly database", 8).cause(),
              C::history_read_only);
    // The record keeps the kind's name and the message apart, and joins them as the console does.
    const errors::Failure update =
        errors::failure_of(thrown([] { throw updater::UpdateError("u"); }));
    EXPECT_EQ(update.kind, "UpdateError");
    EXPECT_EQ(update.message, "u");
    EXPECT_EQ(update.text(), "UpdateError: u");
    const errors::Failure stop = errors::failure_of(thrown([] { throw errors::StopRequest("s"); }));
    // The record leaves the kind empty for a stop request, although its kind() returns
    // "StopRequest". text() then gives the bare message, without a leading ": ".
    EXPECT_EQ(stop.kind, "");
    EXPECT_EQ(stop.text(), "s");
}

// A system error's cause is read from its code, made by the real call that fails where this
// machine can make it fail.
TEST(ErrorCauses, ASystemErrorIsReadFromItsCode) {
    using C = errors::Cause;
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const fs::path dir = fs::temp_directory_path() / ("causes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Runs a call that is expected to throw and returns the code it carried. fs::filesystem_error
    // derives from std::system_error, so one handler serves both; other exceptions escape and fail
    // the test.
    const auto code_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::system_error& e) {
            return e.code();
        }
        // Reports a call that returned normally. The empty code handed back maps to unknown, so
        // the caller's own comparison fails too instead of passing by chance.
        ADD_FAILURE() << "the call did not fail";
        return std::error_code();
    };
    // The system call is written as the argument, so it has already run when the body reads errno.
    // Put no other call that may set errno between the two, or a wrong code is reported. If the
    // call succeeded, errno is stale and the expectation above it has already failed.
    const auto errno_of = [](bool failed) {
        EXPECT_TRUE(failed);
        return std::error_code(errno, std::generic_category());
    };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the calls below use it.
    std::ofstream(dir / "plain") << "x";
    EXPECT_EQ(errors::cause_of(code_of([&] { static_cast<void>(fs::file_size(dir / "none")); })),
              C::no_such_file);
    // "plain" is a regular file, so no directory can be made beneath it. That failure shares its
    // cause with a path that does not exist.
    EXPECT_EQ(errors::cause_of(code_of([&] { fs::create_directories(dir / "plain" / "sub"); })),
              C::no_such_file);
    // Opening a directory for writing is refused even to root, so this holds whoever runs the
    // test.
    EXPECT_EQ(errors::cause_of(errno_of(::open(dir.c_str(), O_WRONLY) < 0)), C::is_directory);
    {
        // On Linux each write to this device fails for lack of space, so no real disk has to be
        // filled. errno is turned into a code before close runs, which could otherwise change it.
        const int full = ::open("/dev/full", O_WRONLY);
        EXPECT_EQ(errors::cause_of(errno_of(::write(full, "x", 1) < 0)), C::disk_full);
        ::close(full);
    }
    // The running program's own file is not to be written while it runs.
    EXPECT_EQ(errors::cause_of(errno_of(::open("/proc/self/exe", O_WRONLY) < 0)), C::busy);
    // What this machine cannot be made to refuse (it may run as root), by the codes themselves.
    for (const auto& [code, cause] :
         {std::pair{EACCES, C::access_denied}, std::pair{EPERM, C::access_denied},
          std::pair{EROFS, C::read_only}, std::pair{EDQUOT, C::disk_full},
          std::pair{ENOSPC, C::disk_full}, std::pair{EBUSY, C::busy},
          std::pair{EINVAL, C::unknown}})
        EXPECT_EQ(errors::cause_of(std::error_code(code, std::generic_category())), cause) << code;
    // A default error_code has value 0, meaning no error, and it still yields a cause rather than
    // failing.
    EXPECT_EQ(errors::cause_of(std::error_code()), C::unknown);
    // The same code, thrown by the file system, gives the same cause.
    EXPECT_EQ(errors::failure_of(thrown([&] {
                  // This goes the whole way through failure_of, from the captured exception to its
                  // code, where the checks above hand the code to cause_of directly.
                  throw fs::filesystem_error(
                      "x", dir, std::make_error_code(std::errc::read_only_file_system));
              })).cause,
              C::read_only);
    // Failed EXPECT checks do not leave the test, so this cleanup still runs after them; an
    // escaping exception would skip it.
    fs::remove_all(dir);
}

} // namespace
} // namespace orthavel
