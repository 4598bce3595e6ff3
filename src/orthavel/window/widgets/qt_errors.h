// How a failure reaches the user: each kind of error the window can show has one sentence in
// the dictionaries that says what failed and what to do; the library's own words follow it as
// plain text, never alone and never under the name of an error type. The kind comes from what
// the core says failed (errors::Cause) and what the window was doing, never from the words.
#pragma once

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/text/errors.h"

#include <QFileDevice>
#include <QString>

#include <exception>
#include <string>
#include <vector>

class QWidget;

namespace orthavel::qt_errors {

// What the window was doing when the failure came. It settles what a failure means where what
// failed does not alone: a missing file is a missing recording to a file job, a missing
// model to a load, a folder it may not write to an output folder to a take.
enum class Doing {
    recording,
    testing_microphone,
    reading_file,
    writing_file,
    loading_model,
    downloading_model,
    deleting_model,
    checking_updates,
    using_history,
    reading_settings,
    writing_settings,
    // Anything else: only what failed tells the kind.
    other,
};

// The kinds of error the window tells apart, each with its dictionary sentence.
enum class Kind {
    sound_device_gone,
    sound_no_server,
    sound_source_removed,
    sound_busy,
    sound_failed,
    sound_no_loopback,
    model_missing,
    model_damaged,
    model_cannot_load,
    model_not_removed,
    history_corrupt,
    history_locked,
    history_read_only,
    history_full,
    history_failed,
    file_not_found,
    file_not_readable,
    file_not_audio,
    file_not_writable,
    file_full,
    file_busy,
    file_no_converter,
    file_failed,
    net_offline,
    net_untrusted,
    net_refused,
    net_rate_limited,
    net_bad_answer,
    net_not_found,
    net_failed,
    settings_cannot_read,
    settings_cannot_write,
    // A library the program loads when it needs it is not installed.
    component_missing,
    // Nothing tells what failed: try again, and report it when it comes back.
    unexpected,
};

// Every kind, in the order above.
const std::vector<Kind>& all_kinds();

// The dictionary key of a kind's sentence ("error.sound_no_server").
std::string key_of(Kind kind);

// Every doing, in the order above.
const std::vector<Doing>& all_doings();

// The kind of a failure: what failed, read by what the window was doing (a missing file is a
// missing recording to a file job, a missing model to a load).
Kind classify(Doing doing, errors::Cause cause);

// A failed open, write or commit of the toolkit's file classes, with the toolkit's words.
errors::Failure failure_of(const QFileDevice& file);

// The library's own words in a failure's message: without the program's console wording
// around them (the sentence says that part); empty when nothing else is left.
std::string detail_of(const errors::Failure& failure);

struct Report {
    Kind kind = Kind::unexpected;
    QString sentence;
    QString detail;

    // The sentence, then the detail on a paragraph of its own.
    QString text() const;
    // One line: the sentence, then the detail in brackets, kept in its own direction.
    QString line() const;
};

// The report of a failure in the translator's language. `subject` (a file's name, say) leads
// the detail when the window knows what the failure was about.
Report explain(const i18n::Translator& tr, Doing doing, const errors::Failure& failure,
               const QString& subject = {});
Report explain(const i18n::Translator& tr, Doing doing, std::exception_ptr error,
               const QString& subject = {});

// The window's error box: "error.title" over the report, as plain text; returns once closed.
void show_box(QWidget* parent, const i18n::Translator& tr, const Report& report);

} // namespace orthavel::qt_errors
