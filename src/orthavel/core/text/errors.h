// The base of every error a user reads about, and the one place that names an error's kind.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orthavel::errors {

// Every error of ours derives from this besides its standard base. The standard base is the
// kind its callers catch it as (a runtime error, an invalid value, a file-system error, a
// general error) and holds the user's message, what(); kind() is the name the user reads in
// front of that message. It is fixed text, so renaming or moving a class changes nothing a
// user reads.
class Error {
public:
    virtual ~Error() = default;
    virtual std::string_view kind() const noexcept = 0;

protected:
    Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
};

// A general error, neither a runtime nor an invalid-value one: its message and nothing else.
class GeneralError : public std::exception, public Error {
public:
    GeneralError() = default;
    explicit GeneralError(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

// Ctrl+C reached an operation that waits on something outside (a child process): the wait
// ends at once. The command line then ends with status 130.
class Interrupted : public GeneralError {
public:
    Interrupted() : GeneralError("прервано с клавиатуры") {}
    std::string_view kind() const noexcept override { return "KeyboardInterrupt"; }
};

// A request that cannot go on, with the user's message (the command line prints it and ends
// with status 1; a task reports it unchanged). Deliberately outside the std::exception
// hierarchy, so that handlers of ordinary errors let it pass.
class StopRequest : public Error {
public:
    explicit StopRequest(std::string message) : _message(std::move(message)) {}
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
    using std::invalid_argument::invalid_argument;
    std::string_view kind() const noexcept override { return "ConfigError"; }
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

} // namespace orthavel::errors
