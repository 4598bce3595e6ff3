// The one way failures reach the user: a failure's kind from its words and from what the window
// was doing, the kind's sentence from the dictionaries, and the library's own words after it.
#include "orthavel/window/widgets/qt_errors.h"

#include "orthavel/core/text/errors.h"

#include <QChar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <initializer_list>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace orthavel::qt_errors {

namespace {

using K = Kind;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The names the program's errors carry, as a task puts them in front of a message.
const std::set<std::string, std::less<>>& kind_names() {
    static const std::set<std::string, std::less<>> names = {
        "BadZipFile",
        "ConfigError",
        "DatabaseError",
        "DeviceError",
        "DownloadError",
        "Exception",
        "FileNotFoundError",
        "InvalidValue",
        "JsonParseError",
        "KeyboardInterrupt",
        "LibraryMissing",
        "LookupError",
        "MemoryError",
        "MissingAttribute",
        "MissingFunction",
        "ModelLoadError",
        "ModelNotAvailableError",
        "OSError",
        "OsError",
        "PortAudioError",
        "RuntimeError",
        "StopRequest",
        "SystemCaptureError",
        "TranscribeError",
        "UnsafeMember",
        "UpdateError",
        "ValueError",
        "WavError",
    };
    return names;
}

bool has(const QString& text, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
        if (text.contains(QString::fromUtf8(part), Qt::CaseInsensitive))
            return true;
    return false;
}

// A system error's text as this process words it (the locale may translate it) and as the C
// library words it in English: ffmpeg and the toolkit report either.
bool has_errno(const QString& text, std::initializer_list<int> codes) {
    static const std::pair<int, const char*> english[] = {
        {ENOENT, "No such file or directory"}, {ENOTDIR, "Not a directory"},
        {EACCES, "Permission denied"},         {EPERM, "Operation not permitted"},
        {ENOSPC, "No space left on device"},   {EDQUOT, "Disk quota exceeded"},
        {EROFS, "Read-only file system"},      {EISDIR, "Is a directory"},
        {EBUSY, "Device or resource busy"},
    };
    for (const int code : codes) {
        const QString local = qs(std::generic_category().message(code));
        if (!local.isEmpty() && text.contains(local, Qt::CaseInsensitive))
            return true;
        for (const auto& [number, words] : english)
            if (number == code && text.contains(QLatin1String(words), Qt::CaseInsensitive))
                return true;
    }
    return false;
}

// Whether a piece of a message is the program's own console wording (Russian) rather than a
// library's: its letters outside file paths, brackets and quotes are Cyrillic.
bool our_wording(const QString& piece) {
    static const QRegularExpression quoted(
        QStringLiteral("\\[[^\\]]*\\]|'[^']*'|«[^»]*»|\"[^\"]*\""));
    QString rest = piece;
    rest.remove(quoted);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        if (word.contains(QLatin1Char('/')) || word.contains(QLatin1Char('\\')))
            continue;
        for (const QChar c : word)
            if (c.isLetter() && c.script() == QChar::Script_Cyrillic)
                return true;
    }
    return false;
}

// The error code PortAudio names in its message ("[PaErrorCode -9999]").
std::optional<int> portaudio_code(const QString& message) {
    static const QRegularExpression code(QStringLiteral("PaErrorCode (-?\\d+)"));
    const QRegularExpressionMatch m = code.match(message);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toInt();
}

bool http_status(const QString& message, int status) {
    const QRegularExpression pattern(QStringLiteral("(HTTP|кодом) %1\\b").arg(status));
    return pattern.match(message).hasMatch();
}

bool writes(Doing doing) {
    return doing == Doing::writing_file || doing == Doing::recording ||
           doing == Doing::downloading_model;
}

std::optional<Kind> from_network(const QString& m) {
    if (has(m, {"certificate", "SSL peer"}))
        return K::net_untrusted;
    if (has(m, {"resolve host", "Could not resolve", "Couldn't resolve", "Network is unreachable",
                "No route to host", "Timeout was reached", "timed out"}))
        return K::net_offline;
    if (has(m, {"Couldn't connect", "Failed to connect", "Connection refused", "лимит запросов"}) ||
        http_status(m, 403) || http_status(m, 429))
        return K::net_refused;
    if (http_status(m, 404) || http_status(m, 410))
        return K::net_not_found;
    return std::nullopt;
}

std::optional<Kind> from_database(const QString& m) {
    if (has(m, {"file is not a database", "disk image is malformed"}))
        return K::history_corrupt;
    if (has(m, {"database is locked", "database table is locked"}))
        return K::history_locked;
    if (has(m, {"readonly database", "unable to open database file", "access permission denied"}))
        return K::history_read_only;
    if (has(m, {"database or disk is full"}))
        return K::history_full;
    return std::nullopt;
}

std::optional<Kind> from_portaudio(const QString& m) {
    const std::optional<int> code = portaudio_code(m);
    if (!code)
        return std::nullopt;
    switch (*code) {
    case -9985: // device unavailable: another program holds it
        return K::sound_busy;
    case -9996: // invalid device
    case -9993: // an input and output pair that cannot go together
    case -9998: // channel count the device no longer has
    case -9997: // sample rate the device no longer has
        return K::sound_device_gone;
    case -1:    // no device at all: nothing serves one
    case -9999: // unanticipated host error: the server went away
    case -9987: // timed out
    case -10000:
        return K::sound_no_server;
    default:
        return K::sound_failed;
    }
}

// A system error code, read by what the window was doing.
std::optional<Kind> from_system(Doing doing, const QString& m) {
    const bool history = doing == Doing::using_history;
    // These say what failed whatever the system's reason; the detail gives the reason.
    if (doing == Doing::reading_settings || doing == Doing::writing_settings ||
        doing == Doing::deleting_model)
        return std::nullopt;
    if (has_errno(m, {ENOSPC, EDQUOT}))
        return history ? K::history_full : K::file_full;
    if (has_errno(m, {EROFS, EACCES, EPERM})) {
        if (history)
            return K::history_read_only;
        if (doing == Doing::loading_model)
            return K::model_cannot_load;
        return writes(doing) ? K::file_not_writable : K::file_not_readable;
    }
    if (has_errno(m, {ENOENT, ENOTDIR})) {
        if (history)
            return K::history_read_only;
        if (doing == Doing::loading_model)
            return K::model_missing;
        return writes(doing) ? K::file_not_writable : K::file_not_found;
    }
    if (has_errno(m, {EISDIR}))
        return writes(doing) ? K::file_not_writable : K::file_not_readable;
    if (has_errno(m, {EBUSY}) && (doing == Doing::recording || doing == Doing::testing_microphone))
        return K::sound_busy;
    return std::nullopt;
}

std::optional<Kind> from_kind(Doing doing, const std::string& kind, const QString& m) {
    if (kind == "PortAudioError")
        return K::sound_failed;
    // The device list's refusals, also when a caller passed on the message alone.
    if (kind == "DeviceError" || has(m, {"не является входным каналом", "Доступные входы"}))
        return K::sound_device_gone;
    if (kind == "ModelNotAvailableError" || has(m, {"не найдена в"}))
        return K::model_missing;
    if (kind == "BadZipFile" || kind == "UnsafeMember" ||
        has(m,
            {"Архив модели повреждён", "Небезопасный путь в архиве", "распаковалась не полностью"}))
        return K::model_damaged;
    if (kind == "ModelLoadError" ||
        has(m, {"Failed to create a model", "Failed to create a recognizer"}))
        return K::model_cannot_load;
    if (kind == "DatabaseError" || kind == "LookupError")
        return K::history_failed;
    if (has(m, {"ffmpeg не найден"}))
        return K::file_no_converter;
    if (kind == "TranscribeError" || kind == "WavError")
        return K::file_not_audio;
    if (kind == "UpdateError" || kind == "DownloadError")
        return K::net_failed;
    if (kind == "ConfigError" || kind == "JsonParseError")
        return doing == Doing::writing_settings ? K::settings_cannot_write
                                                : K::settings_cannot_read;
    return std::nullopt;
}

Kind by_doing(Doing doing) {
    switch (doing) {
    case Doing::recording:
    case Doing::testing_microphone:
        return K::sound_failed;
    case Doing::reading_file:
        return K::file_failed;
    case Doing::writing_file:
        return K::file_not_writable;
    case Doing::loading_model:
        return K::model_cannot_load;
    case Doing::downloading_model:
    case Doing::checking_updates:
        return K::net_failed;
    case Doing::deleting_model:
        return K::model_not_removed;
    case Doing::using_history:
        return K::history_failed;
    case Doing::reading_settings:
        return K::settings_cannot_read;
    case Doing::writing_settings:
        return K::settings_cannot_write;
    case Doing::other:
        return K::unexpected;
    }
    return K::unexpected;
}

} // namespace

const std::vector<Kind>& all_kinds() {
    static const std::vector<Kind> kinds = {
        K::sound_device_gone, K::sound_no_server,      K::sound_busy,
        K::sound_failed,      K::model_missing,        K::model_damaged,
        K::model_cannot_load, K::model_not_removed,    K::history_corrupt,
        K::history_locked,    K::history_read_only,    K::history_full,
        K::history_failed,    K::file_not_found,       K::file_not_readable,
        K::file_not_audio,    K::file_not_writable,    K::file_full,
        K::file_no_converter, K::file_failed,          K::net_offline,
        K::net_untrusted,     K::net_refused,          K::net_not_found,
        K::net_failed,        K::settings_cannot_read, K::settings_cannot_write,
        K::unexpected,
    };
    return kinds;
}

std::string key_of(Kind kind) {
    switch (kind) {
    case K::sound_device_gone:
        return "error.sound_device_gone";
    case K::sound_no_server:
        return "error.sound_no_server";
    case K::sound_busy:
        return "error.sound_busy";
    case K::sound_failed:
        return "error.sound_failed";
    case K::model_missing:
        return "error.model_missing";
    case K::model_damaged:
        return "error.model_damaged";
    case K::model_cannot_load:
        return "error.model_cannot_load";
    case K::model_not_removed:
        return "error.model_not_removed";
    case K::history_corrupt:
        return "error.history_corrupt";
    case K::history_locked:
        return "error.history_locked";
    case K::history_read_only:
        return "error.history_read_only";
    case K::history_full:
        return "error.history_full";
    case K::history_failed:
        return "error.history_failed";
    case K::file_not_found:
        return "error.file_not_found";
    case K::file_not_readable:
        return "error.file_not_readable";
    case K::file_not_audio:
        return "error.file_not_audio";
    case K::file_not_writable:
        return "error.file_not_writable";
    case K::file_full:
        return "error.file_full";
    case K::file_no_converter:
        return "error.file_no_converter";
    case K::file_failed:
        return "error.file_failed";
    case K::net_offline:
        return "error.net_offline";
    case K::net_untrusted:
        return "error.net_untrusted";
    case K::net_refused:
        return "error.net_refused";
    case K::net_not_found:
        return "error.net_not_found";
    case K::net_failed:
        return "error.net_failed";
    case K::settings_cannot_read:
        return "error.settings_cannot_read";
    case K::settings_cannot_write:
        return "error.settings_cannot_write";
    case K::unexpected:
        return "error.unexpected";
    }
    return "error.unexpected";
}

Failure parse(const QString& reported) {
    const std::string text = reported.toStdString();
    const std::size_t colon = text.find(": ");
    if (colon != std::string::npos && kind_names().count(std::string_view(text).substr(0, colon)))
        return {text.substr(0, colon), text.substr(colon + 2)};
    return {{}, text};
}

Failure failure_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const errors::StopRequest& stop) {
        return {{}, stop.message()};
    } catch (const std::exception& e) {
        return {std::string(errors::kind_of(e)), e.what()};
    } catch (...) {
        return {};
    }
}

Kind classify(Doing doing, const Failure& failure) {
    const QString m = qs(failure.message);
    const std::string& kind = failure.kind;
    if (doing == Doing::deleting_model)
        return K::model_not_removed;
    if (const auto network = from_network(m))
        return *network;
    if (kind == "DatabaseError" || doing == Doing::using_history)
        if (const auto database = from_database(m))
            return *database;
    if (kind == "PortAudioError" || doing == Doing::recording || doing == Doing::testing_microphone)
        if (const auto sound = from_portaudio(m))
            return *sound;
    if (const auto system = from_system(doing, m))
        return *system;
    if (const auto own = from_kind(doing, kind, m))
        return *own;
    return by_doing(doing);
}

std::string detail_of(const Failure& failure) {
    QString message = qs(failure.message).trimmed();
    // The console's advice on what to run, which the sentence replaces.
    for (const char* advice : {". Запустите: ", "\nУстановите "})
        if (const qsizetype at = message.indexOf(QString::fromUtf8(advice)); at >= 0)
            message.truncate(at);
    // The standard library's own heading of a file-system error.
    message.remove(QRegularExpression(QStringLiteral("^filesystem error: ")));
    message.replace(
        QRegularExpression(QStringLiteral("(?:ошибка HTTP|GitHub ответил кодом) (\\d+)")),
        QStringLiteral("HTTP \\1"));
    QStringList pieces = message.split(QStringLiteral(": "));
    // Leading pieces in the program's own words, and ffmpeg's echo of the file it was given.
    while (!pieces.isEmpty() &&
           (our_wording(pieces.front()) || pieces.front().startsWith(QLatin1String("file:"))))
        pieces.removeFirst();
    const QString rest = pieces.join(QStringLiteral(": ")).trimmed();
    if (our_wording(rest))
        return {};
    return rest.toStdString();
}

QString Report::text() const {
    return detail.isEmpty() ? sentence : sentence + QStringLiteral("\n\n") + detail;
}

QString Report::line() const {
    if (detail.isEmpty())
        return sentence;
    return sentence + QStringLiteral(" (") + qs(i18n::isolate(detail.toStdString())) +
           QStringLiteral(")");
}

Report explain(const i18n::Translator& tr, Doing doing, const Failure& failure,
               const QString& subject) {
    Report report;
    report.kind = classify(doing, failure);
    report.sentence = qs(tr(key_of(report.kind), {}));
    QString detail = qs(detail_of(failure));
    if (!subject.isEmpty()) {
        const QString named = qs(i18n::isolate(subject.toStdString()));
        detail = detail.isEmpty() ? named : named + QStringLiteral(": ") + detail;
    }
    report.detail = detail;
    return report;
}

Report explain(const i18n::Translator& tr, Doing doing, const QString& reported,
               const QString& subject) {
    return explain(tr, doing, parse(reported), subject);
}

Report explain(const i18n::Translator& tr, Doing doing, std::exception_ptr error,
               const QString& subject) {
    return explain(tr, doing, failure_of(std::move(error)), subject);
}

void show_box(QWidget* parent, const i18n::Translator& tr, const Report& report) {
    QMessageBox box(QMessageBox::Warning, qs(tr("error.title", {})), report.text(), QMessageBox::Ok,
                    parent);
    // Paths and the library's words are shown as they are.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace orthavel::qt_errors
