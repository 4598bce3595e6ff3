/*
 * Turns failures into plain values: a Cause for the program to act on, a fixed kind name and a
 * message. An exception caught in one place goes through failure_of, which takes its kind from
 * kind_of and its cause from cause_of; that one trusts a cause set at the throw first, and
 * otherwise reads the system error code. Codes pass through the platform's own table before the
 * portable conditions. The functions keep no state between calls apart from the constant list of
 * causes.
 */
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/errors_platform.h"

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace orthavel::errors {

// Built on the first call and shared by later ones, so the reference stays valid. The list is kept
// by hand: a new enumerator left out here still compiles and is simply absent from the result.
const std::vector<Cause>& all_causes() {
    using C = Cause;
    static const std::vector<Cause> causes = {
        C::unknown,
        C::no_such_file,
        C::access_denied,
        C::read_only,
        C::disk_full,
        C::is_directory,
        C::busy,
        C::sound_no_server,
        C::sound_device_gone,
        C::sound_source_removed,
        C::sound_busy,
        C::sound_failed,
        C::no_loopback,
        C::model_missing,
        C::archive_damaged,
        C::model_cannot_load,
        C::history_corrupt,
        C::history_locked,
        C::history_read_only,
        C::history_full,
        C::history_failed,
        C::not_audio,
        C::no_converter,
        C::net_offline,
        C::net_untrusted,
        C::net_refused,
        C::net_rate_limited,
        C::net_bad_answer,
        C::net_not_found,
        C::net_failed,
        C::settings_invalid,
        C::library_missing,
        C::interrupted,
        C::cancelled,
    };
    return causes;
}

// The views point at string literals, so they never dangle. The switch has no default, which lets
// a compiler warn about an enumerator without a name; the return after it serves a value outside
// the enumeration.
std::string_view name_of(Cause cause) {
    switch (cause) {
    case Cause::unknown:
        return "unknown";
    case Cause::no_such_file:
        return "no_such_file";
    case Cause::access_denied:
        return "access_denied";
    case Cause::read_only:
        return "read_only";
    case Cause::disk_full:
        return "disk_full";
    case Cause::is_directory:
        return "is_directory";
    case Cause::busy:
        return "busy";
    case Cause::sound_no_server:
        return "sound_no_server";
    case Cause::sound_device_gone:
        return "sound_device_gone";
    case Cause::sound_source_removed:
        return "sound_source_removed";
    case Cause::sound_busy:
        return "sound_busy";
    case Cause::sound_failed:
        return "sound_failed";
    case Cause::no_loopback:
        return "no_loopback";
    case Cause::model_missing:
        return "model_missing";
    case Cause::archive_damaged:
        return "archive_damaged";
    case Cause::model_cannot_load:
        return "model_cannot_load";
    case Cause::history_corrupt:
        return "history_corrupt";
    case Cause::history_locked:
        return "history_locked";
    case Cause::history_read_only:
        return "history_read_only";
    case Cause::history_full:
        return "history_full";
    case Cause::history_failed:
        return "history_failed";
    case Cause::not_audio:
        return "not_audio";
    case Cause::no_converter:
        return "no_converter";
    case Cause::net_offline:
        return "net_offline";
    case Cause::net_untrusted:
        return "net_untrusted";
    case Cause::net_refused:
        return "net_refused";
    case Cause::net_rate_limited:
        return "net_rate_limited";
    case Cause::net_bad_answer:
        return "net_bad_answer";
    case Cause::net_not_found:
        return "net_not_found";
    case Cause::net_failed:
        return "net_failed";
    case Cause::settings_invalid:
        return "settings_invalid";
    case Cause::library_missing:
        return "library_missing";
    case Cause::interrupted:
        return "interrupted";
    case Cause::cancelled:
        return "cancelled";
    }
    return "unknown";
}

// Error does not derive from std::exception, so the first cast goes sideways through the object's
// real type. It has to come first: a ConfigError is also a std::invalid_argument and would
// otherwise be called "ValueError".
std::string_view kind_of(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->kind();
    // std::system_error derives from std::runtime_error, so testing it after that base would name
    // file-system errors "RuntimeError".
    if (dynamic_cast<const std::system_error*>(&error))
        return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error))
        return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&error))
        return "RuntimeError";
    return "Exception";
}

// A std::invalid_argument holding "bad size" gives "ValueError: bad size"; an empty message still
// leaves the colon and space.
std::string kind_and_message(const std::exception& error) {
    std::string out(kind_of(error));
    out += ": ";
    out += error.what();
    return out;
}

Cause cause_of(const std::error_code& code) {
    // A zero value means success, so there is no failure to name.
    if (!code)
        return Cause::unknown;
    // The platform goes first because its answer is final: a Windows sharing violation becomes
    // busy here, before the portable mapping can class it as something else.
    if (const std::optional<Cause> own = platform::cause_of_code(code))
        return *own;
    // Maps the system's number to its portable counterpart, so one set of comparisons serves every
    // category that provides such a mapping. A code without one matches nothing below and ends as
    // unknown.
    const std::error_condition condition = code.default_error_condition();
    using E = std::errc;
    // not_a_directory means that a parent in the path is a file, so what was asked for cannot
    // exist there either.
    if (condition == E::no_such_file_or_directory || condition == E::not_a_directory)
        return Cause::no_such_file;
    if (condition == E::permission_denied || condition == E::operation_not_permitted)
        return Cause::access_denied;
    if (condition == E::read_only_file_system)
        return Cause::read_only;
    if (condition == E::no_space_on_device)
        return Cause::disk_full;
    if (condition == E::is_a_directory)
        return Cause::is_directory;
    if (condition == E::device_or_resource_busy || condition == E::text_file_busy)
        return Cause::busy;
    return Cause::unknown;
}

Cause cause_of(const std::exception& error) {
    // An error of ours with no cause set falls through instead of returning unknown, so a class
    // that is also a std::system_error still gets its cause from the code.
    if (const auto* ours = dynamic_cast<const Error*>(&error);
        ours && ours->cause() != Cause::unknown)
        return ours->cause();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return cause_of(system->code());
    return Cause::unknown;
}

std::string Failure::text() const {
    return kind.empty() ? message : kind + ": " + message;
}

Failure failure_of(std::exception_ptr error) {
    // A null pointer must be caught here, as rethrowing one is undefined. The result is a default
    // Failure, whose text() is empty.
    if (!error)
        return {};
    try {
        // Rethrowing is the standard way to learn the type behind an exception_ptr; the handlers
        // below then sort it.
        std::rethrow_exception(std::move(error));
    } catch (const StopRequest& stop) {
        // StopRequest is no std::exception and would otherwise reach the catch-all and lose its
        // message. The kind stays empty, although kind() has a name, so that text() gives the
        // message alone.
        return {stop.cause(), {}, stop.message()};
    } catch (const std::exception& e) {
        // Kind and message are copied into strings, so the Failure stays valid after the exception
        // is destroyed.
        return {cause_of(e), std::string(kind_of(e)), e.what()};
    } catch (...) {
    }
    return {Cause::unknown, "Exception", {}};
}

#ifndef _WIN32
// Windows' own codes are read in errors_win.cpp.
std::optional<Cause> platform::cause_of_code(const std::error_code& code) {
    // A quota is a full disk to whoever writes; not every system names it.
    if ((code.category() == std::generic_category() || code.category() == std::system_category()) &&
        code.value() == EDQUOT)
        return Cause::disk_full;
    return std::nullopt;
}
#endif

} // namespace orthavel::errors
