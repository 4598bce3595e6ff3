// The one way failures reach the user: a failure's kind from what failed and what the window
// was doing, the kind's sentence from the dictionaries, and the library's own words after it.
#include "orthavel/window/widgets/qt_errors.h"

#include <QChar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>

#include <utility>

namespace orthavel::qt_errors {

namespace {

using K = Kind;
using C = errors::Cause;

// The std::string is read as UTF-8, so Cyrillic text from the core arrives intact for the matching
// in detail_of.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Whether a piece of a message is the program's own console wording (Russian) rather than a
// library's: its letters outside file paths, brackets and quotes are Cyrillic.
bool our_wording(const QString& piece) {
    // Built once and kept, since detail_of runs this test on piece after piece. A bracket or quote
    // without its closing partner matches nothing and stays in the text.
    static const QRegularExpression quoted(
        QStringLiteral("\\[[^\\]]*\\]|'[^']*'|«[^»]*»|\"[^\"]*\""));
    QString rest = piece;
    // A file name in quotes may be Cyrillic whoever wrote the message: "cannot open 'запись.wav'"
    // must still count as a library's words.
    rest.remove(quoted);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        // Words with a slash of either kind are taken for paths, so a folder such as /home/Музыка
        // does not turn a library's message into the program's own.
        if (word.contains(QLatin1Char('/')) || word.contains(QLatin1Char('\\')))
            continue;
        // One Cyrillic letter is enough, so a piece that mixes both languages counts as the
        // program's wording.
        for (const QChar c : word)
            if (c.isLetter() && c.script() == QChar::Script_Cyrillic)
                return true;
    }
    // An empty piece, or one of digits and signs alone, ends here too and so counts as a
    // library's.
    return false;
}

// Recording and downloading count as writing because both put a file on disk. from_system uses
// this to tell a target that cannot be written from a source that cannot be read.
bool writes(Doing doing) {
    return doing == Doing::writing_file || doing == Doing::recording ||
           doing == Doing::downloading_model;
}

// The fallback when the cause does not settle the kind. There is no default label, so a compiler
// that checks enum switches can point at a new Doing left out here.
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
    // Reached just for a value outside the enumerators; it also gives every path a return.
    return K::unexpected;
}

// A system error code's cause, read by what the window was doing.
Kind from_system(Doing doing, errors::Cause cause) {
    // With history in use, a full disk, a refused access, a missing file or a busy file is told as
    // trouble with the history, not with some file the user would have to guess at.
    const bool history = doing == Doing::using_history;
    switch (cause) {
    case C::disk_full:
        return history ? K::history_full : K::file_full;
    case C::read_only:
    case C::access_denied:
        if (history)
            return K::history_read_only;
        // Tested before the file kinds, since a load is not a write and would otherwise be
        // reported as an unreadable file.
        if (doing == Doing::loading_model)
            return K::model_cannot_load;
        return writes(doing) ? K::file_not_writable : K::file_not_readable;
    case C::no_such_file:
        if (history)
            return K::history_read_only;
        if (doing == Doing::loading_model)
            return K::model_missing;
        // For a write, a missing path means the place to write to is not there, so recording gives
        // file_not_writable where reading_file gives file_not_found.
        return writes(doing) ? K::file_not_writable : K::file_not_found;
    case C::is_directory:
        return writes(doing) ? K::file_not_writable : K::file_not_readable;
    case C::busy:
        // While the microphone is in use, a busy error is read as the sound device being held,
        // even though recording counts as a file write elsewhere.
        if (doing == Doing::recording || doing == Doing::testing_microphone)
            return K::sound_busy;
        return history ? K::history_locked : K::file_busy;
    default:
        // classify passes on just the six causes handled above, so this matters once it hands over
        // another one without a case here.
        return by_doing(doing);
    }
}

} // namespace

// The list is kept by hand: a new Kind has to be added here as well as in key_of, as nothing ties
// the vector to the enum. The static is built on first use, and the reference stays valid
// afterwards.
const std::vector<Kind>& all_kinds() {
    static const std::vector<Kind> kinds = {
        K::sound_device_gone,
        K::sound_no_server,
        K::sound_source_removed,
        K::sound_busy,
        K::sound_failed,
        K::sound_no_loopback,
        K::model_missing,
        K::model_damaged,
        K::model_cannot_load,
        K::model_not_removed,
        K::history_corrupt,
        K::history_locked,
        K::history_read_only,
        K::history_full,
        K::history_failed,
        K::file_not_found,
        K::file_not_readable,
        K::file_not_audio,
        K::file_not_writable,
        K::file_full,
        K::file_busy,
        K::file_no_converter,
        K::file_failed,
        K::net_offline,
        K::net_untrusted,
        K::net_refused,
        K::net_rate_limited,
        K::net_bad_answer,
        K::net_not_found,
        K::net_failed,
        K::settings_cannot_read,
        K::settings_cannot_write,
        K::component_missing,
        K::unexpected,
    };
    return kinds;
}

// Each key is "error." followed by the enumerator's name, written out in full. Renaming a Kind
// therefore leaves its key alone, while changing a string here needs the same change in the
// dictionaries.
std::string key_of(Kind kind) {
    switch (kind) {
    case K::sound_device_gone:
        return "error.sound_device_gone";
    case K::sound_no_server:
        return "error.sound_no_server";
    case K::sound_source_removed:
        return "error.sound_source_removed";
    case K::sound_busy:
        return "error.sound_busy";
    case K::sound_failed:
        return "error.sound_failed";
    case K::sound_no_loopback:
        return "error.sound_no_loopback";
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
    case K::file_busy:
        return "error.file_busy";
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
    case K::net_rate_limited:
        return "error.net_rate_limited";
    case K::net_bad_answer:
        return "error.net_bad_answer";
    case K::net_not_found:
        return "error.net_not_found";
    case K::net_failed:
        return "error.net_failed";
    case K::settings_cannot_read:
        return "error.settings_cannot_read";
    case K::settings_cannot_write:
        return "error.settings_cannot_write";
    case K::component_missing:
        return "error.component_missing";
    case K::unexpected:
        return "error.unexpected";
    }
    return "error.unexpected";
}

// Kept by hand like all_kinds: a new Doing must be added here and in by_doing.
const std::vector<Doing>& all_doings() {
    static const std::vector<Doing> doings = {
        Doing::recording,        Doing::testing_microphone, Doing::reading_file,
        Doing::writing_file,     Doing::loading_model,      Doing::downloading_model,
        Doing::deleting_model,   Doing::checking_updates,   Doing::using_history,
        Doing::reading_settings, Doing::writing_settings,   Doing::other,
    };
    return doings;
}

// Both the code and the words are read from the file's present state, so call this before the
// error is cleared or another operation replaces it.
errors::Failure failure_of(const QFileDevice& file) {
    errors::Cause cause = errors::Cause::unknown;
    switch (file.error()) {
    case QFileDevice::PermissionsError:
        cause = C::access_denied;
        break;
    case QFileDevice::ResourceError: // the toolkit's name for a full disk
        cause = C::disk_full;
        break;
    // Other errors stay unknown, which lets the doing decide in classify: a plain open error
    // becomes file_not_writable for writing_file and file_failed for reading_file.
    default:
        break;
    }
    return {cause, {}, file.errorString().toStdString()};
}

// The doing is asked first, then the cause, then both together in from_system, and the doing alone
// is the last resort. Deleting a model with access_denied thus gives model_not_removed, not a file
// kind.
Kind classify(Doing doing, errors::Cause cause) {
    // These say what failed whatever the reason; the detail gives the reason.
    if (doing == Doing::deleting_model || doing == Doing::reading_settings ||
        doing == Doing::writing_settings)
        return by_doing(doing);
    // Causes that name their own part of the program map straight to a kind whatever the doing:
    // net_refused stays net_refused even while a file is being read.
    switch (cause) {
    case C::sound_no_server:
        return K::sound_no_server;
    case C::sound_device_gone:
        return K::sound_device_gone;
    case C::sound_source_removed:
        return K::sound_source_removed;
    case C::sound_busy:
        return K::sound_busy;
    case C::sound_failed:
        return K::sound_failed;
    case C::no_loopback:
        return K::sound_no_loopback;
    case C::model_missing:
        return K::model_missing;
    case C::archive_damaged:
        return K::model_damaged;
    case C::model_cannot_load:
        return K::model_cannot_load;
    case C::history_corrupt:
        return K::history_corrupt;
    case C::history_locked:
        return K::history_locked;
    case C::history_read_only:
        return K::history_read_only;
    case C::history_full:
        return K::history_full;
    case C::history_failed:
        return K::history_failed;
    case C::not_audio:
        return K::file_not_audio;
    case C::no_converter:
        return K::file_no_converter;
    case C::net_offline:
        return K::net_offline;
    case C::net_untrusted:
        return K::net_untrusted;
    case C::net_refused:
        return K::net_refused;
    case C::net_rate_limited:
        return K::net_rate_limited;
    case C::net_bad_answer:
        return K::net_bad_answer;
    case C::net_not_found:
        return K::net_not_found;
    case C::net_failed:
        return K::net_failed;
    case C::settings_invalid:
        return doing == Doing::writing_settings ? K::settings_cannot_write
                                                : K::settings_cannot_read;
    case C::library_missing:
        return K::component_missing;
    // These come from the system and do not say which thing they hit, so the doing has to supply
    // it.
    case C::no_such_file:
    case C::access_denied:
    case C::read_only:
    case C::disk_full:
    case C::is_directory:
    case C::busy:
        return from_system(doing, cause);
    // These say nothing about what failed, so by_doing answers: unknown gives net_failed while
    // checking updates and unexpected for other.
    case C::unknown:
    case C::interrupted:
    case C::cancelled:
        break;
    }
    return by_doing(doing);
}

// The order of the steps matters. Advice goes first, because its Russian words would otherwise
// make the last check throw away the whole detail. Status codes are rewritten before the split,
// because their Russian wording would get the piece dropped along with the number.
std::string detail_of(const errors::Failure& failure) {
    // Trimmed at once, so that leading white space cannot keep the anchored heading pattern below
    // from matching.
    QString message = qs(failure.message).trimmed();
    // The console's advice on what to run, which the sentence replaces.
    for (const char* advice : {". Запустите: ", "\nУстановите "})
        if (const qsizetype at = message.indexOf(QString::fromUtf8(advice)); at >= 0)
            message.truncate(at);
    // The standard library's own heading of a file-system error.
    message.remove(QRegularExpression(QStringLiteral("^filesystem error: ")));
    // Puts the status into neutral words that survive the stripping: "Не удалось скачать: ошибка
    // HTTP 404" becomes "Не удалось скачать: HTTP 404", then loses its first piece and ends as
    // "HTTP 404".
    message.replace(
        QRegularExpression(QStringLiteral("(?:ошибка HTTP|GitHub ответил кодом) (\\d+)")),
        QStringLiteral("HTTP \\1"));
    // Splits on a colon with a space after it, so a colon inside a time or an address does not
    // break a piece.
    QStringList pieces = message.split(QStringLiteral(": "));
    // Leading pieces in the program's own words, and ffmpeg's echo of the file it was given.
    while (!pieces.isEmpty() &&
           (our_wording(pieces.front()) || pieces.front().startsWith(QLatin1String("file:"))))
        pieces.removeFirst();
    // Joined with the separator it was split on, so a library's message that has colons of its own
    // comes back unchanged.
    const QString rest = pieces.join(QStringLiteral(": ")).trimmed();
    // Only leading pieces were dropped above; if the program's wording turns up later in the text,
    // the whole detail is given up rather than shown half in Russian.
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
    // The brackets stay outside the isolated part, so they follow the direction of the sentence
    // and not that of the detail.
    return sentence + QStringLiteral(" (") + qs(i18n::isolate(detail.toStdString())) +
           QStringLiteral(")");
}

// The kind picks the sentence, and the failure's message feeds the detail. For example,
// reading_file with no_such_file and subject "a.wav" gives the file_not_found sentence and the
// detail "a.wav: No such file or directory", if those were the library's words.
Report explain(const i18n::Translator& tr, Doing doing, const errors::Failure& failure,
               const QString& subject) {
    Report report;
    report.kind = classify(doing, failure.cause);
    report.sentence = qs(tr(key_of(report.kind), {}));
    QString detail = qs(detail_of(failure));
    if (!subject.isEmpty()) {
        const QString named = qs(i18n::isolate(subject.toStdString()));
        // With no words left from the library, the subject stands alone, so the user still learns
        // which item failed.
        detail = detail.isEmpty() ? named : named + QStringLiteral(": ") + detail;
    }
    report.detail = detail;
    return report;
}

Report explain(const i18n::Translator& tr, Doing doing, std::exception_ptr error,
               const QString& subject) {
    // Turns the exception into a Failure through the core's errors::failure_of, not the
    // QFileDevice one above, so both overloads build their report the same way.
    return explain(tr, doing, errors::failure_of(std::move(error)), subject);
}

void show_box(QWidget* parent, const i18n::Translator& tr, const Report& report) {
    QMessageBox box(QMessageBox::Warning, qs(tr("error.title", {})), report.text(), QMessageBox::Ok,
                    parent);
    // Paths and the library's words are shown as they are.
    box.setTextFormat(Qt::PlainText);
    // Runs an event loop of its own, so timers and other events go on while the box is open. The
    // box is a local object and a child of parent, which therefore has to stay alive until this
    // returns.
    box.exec();
}

} // namespace orthavel::qt_errors
