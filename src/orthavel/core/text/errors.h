// The base of every error a user reads about, the one place that names an error's kind, and
// what failed as a value.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orthavel::errors {

// What failed, as the place that raised the error knew it (a system error code, a library's
// own code, an HTTP status, a check of its own). The window turns it into its sentence; the
// console shows the kind's name and the message instead. Never read back out of a text.
enum class Cause {
    // Nothing tells what failed.
    unknown,
    // The system's own codes, whatever the call was doing.
    no_such_file,
    access_denied,
    read_only,
    disk_full,
    is_directory,
    busy,
    // Sound.
    sound_no_server,
    sound_device_gone,
    sound_source_removed,
    sound_busy,
    sound_failed,
    // System sound cannot be captured here (no loopback on this system or in this build).
    no_loopback,
    // Speech models and their archives.
    model_missing,
    archive_damaged,
    model_cannot_load,
    // The history database.
    history_corrupt,
    history_locked,
    history_read_only,
    history_full,
    history_failed,
    // Audio files.
    not_audio,
    no_converter,
    // The network: no connection, an untrusted certificate, a request the server refused, the
    // server's request limit, an answer that cannot be used, nothing at the address, a
    // connection broken on the way.
    net_offline,
    net_untrusted,
    net_refused,
    net_rate_limited,
    net_bad_answer,
    net_not_found,
    net_failed,
    // A settings file or value that cannot be used.
    settings_invalid,
    // A library the program loads when it needs it is not installed.
    library_missing,
    // Ctrl+C, or the user's own stop.
    interrupted,
    cancelled,
};

// Every cause, in the order above.
const std::vector<Cause>& all_causes();
// The cause's name as written above ("sound_no_server"), for diagnostics and tests.
std::string_view name_of(Cause cause);

// Every error of ours derives from this besides its standard base. The standard base is the
// kind its callers catch it as (a runtime error, an invalid value, a file-system error, a
// general error) and holds the user's message, what(); kind() is the name the user reads in
// front of that message. It is fixed text, so renaming or moving a class changes nothing a
// user reads. cause() is what failed, set where the error was raised.
class Error {
public:
    virtual ~Error() = default;
    virtual std::string_view kind() const noexcept = 0;
    Cause cause() const noexcept { return _cause; }

protected:
    explicit Error(Cause cause = Cause::unknown) : _cause(cause) {}
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

private:
    Cause _cause;
};

// A general error, neither a runtime nor an invalid-value one: its message and nothing else.
class GeneralError : public std::exception, public Error {
public:
    GeneralError() = default;
    explicit GeneralError(std::string message, Cause cause = Cause::unknown)
        : Error(cause), _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

// Ctrl+C reached an operation that waits on something outside (a child process): the wait
// ends at once. The command line then ends with status 130.
class Interrupted : public GeneralError {
public:
    Interrupted() : GeneralError("прервано с клавиатуры", Cause::interrupted) {}
    std::string_view kind() const noexcept override { return "KeyboardInterrupt"; }
};

// A request that cannot go on, with the user's message (the command line prints it and ends
// with status 1; a task reports it unchanged). Deliberately outside the std::exception
// hierarchy, so that handlers of ordinary errors let it pass.
class StopRequest : public Error {
public:
    explicit StopRequest(std::string message, Cause cause = Cause::unknown)
        : Error(cause), _message(std::move(message)) {}
    const char* what() const noexcept { return _message.c_str(); }
    const std::string& message() const noexcept { return _message; }
    std::string_view kind() const noexcept override { return "StopRequest"; }

private:
    std::string _message;
};

// An invalid settings file or value; the message reaches the user unchanged. The settings
// unit's error, kept here because the post-processing modes below the settings raise it too.
class ConfigError : public std::invalid_argument, public Error {
public:
    explicit ConfigError(const std::string& message)
        : std::invalid_argument(message), Error(Cause::settings_invalid) {}
    std::string_view kind() const noexcept override { return "ConfigError"; }
};

// A runtime error that says what failed, for a failure the standard library's own runtime
// error would leave unnamed; its kind's name is the standard one.
class RuntimeError : public std::runtime_error, public Error {
public:
    RuntimeError(const std::string& message, Cause cause)
        : std::runtime_error(message), Error(cause) {}
    std::string_view kind() const noexcept override { return "RuntimeError"; }
};

// The name of an error's kind: kind() for ours; for the standard library's own errors one
// fixed name each, tried in this order:
//   std::system_error (std::filesystem::filesystem_error included)  "OSError"
//   std::bad_alloc                                                   "MemoryError"
//   std::invalid_argument                                            "ValueError"
//   std::runtime_error                                               "RuntimeError"
//   any other exception                                              "Exception"
std::string_view kind_of(const std::exception& error);

// The kind, ": " and the message, the way a failure is shown with its kind.
std::string kind_and_message(const std::exception& error);

// What a system error code says failed (errno values, and the system's own codes where they
// differ, such as Windows'); unknown for a code that names nothing of the causes above.
Cause cause_of(const std::error_code& code);
// cause() for ours; a system error's code; unknown for anything else.
Cause cause_of(const std::exception& error);

// A failure as it leaves the work that failed, to be reported elsewhere (another thread).
struct Failure {
    Cause cause = Cause::unknown;
    // The name of the error's kind; empty for a request stop, which has only its message.
    std::string kind;
    std::string message;

    // The kind, ": " and the message, or the message alone without a kind.
    std::string text() const;
    bool operator==(const Failure&) const = default;
};

// The failure in flight; a thrown value that is no exception has the kind "Exception" and no
// message.
Failure failure_of(std::exception_ptr error);

} // namespace orthavel::errors
