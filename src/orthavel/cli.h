// The command-line face: grammar, dispatcher and the commands.
#pragma once

#include "orthavel/cli_parser.h"
#include "orthavel/config.h"

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orthavel::cli {

inline constexpr const char* PROG = "orthavel";
inline constexpr const char* DESCRIPTION = "Распознавание речи в текст (VOSK, офлайн, много языков)";
inline constexpr const char* SIZE_HELP =
    "размер модели: small (~50 МБ) | large (~1,8 ГБ); по умолчанию — из настроек, иначе авто "
    "(приоритет large)";

// A request to end the process: with a message (written to standard error, status 1) or
// with a status alone.
class Stop : public std::exception {
public:
    explicit Stop(std::string message) : _message(std::move(message)), _status(1) {}
    explicit Stop(int status) : _status(status) {}
    const char* what() const noexcept override { return _message ? _message->c_str() : ""; }
    const std::optional<std::string>& message() const { return _message; }
    int status() const { return _status; }

private:
    std::optional<std::string> _message;
    int _status;
};

Parser build_parser();
void _add_model_dir(Parser& parser);

} // namespace orthavel::cli
