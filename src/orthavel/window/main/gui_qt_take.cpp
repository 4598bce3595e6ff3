// A dictation take from the button or the record hotkey to its saved result: the start, live
// events and levels, pause and stop, a failed take and the offer of the microphone, the end
// with its text file, recording, history row and insertion, and the names a take's files get.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/sound.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/platform/bench_probe.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <chrono>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

namespace {

// Seconds on a clock that never steps back, so a change of the system time cannot disturb the
// level watchdog. The starting point is arbitrary: only the difference between two readings means
// anything.
double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void say(const std::string& text) {
    console::line(console::Stream::out, text);
}

// An exception_ptr cannot be looked into directly, so it is thrown again and caught by type.
// Anything not derived from std::exception yields only the bare prefix. The pointer must not be
// null; the callers here pass std::current_exception() from inside a catch block.
std::string failure_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return errors::kind_and_message(e);
    } catch (...) {
        return "Exception: ";
    }
}

// One step of a take's end: what it throws is reported and the end goes on, so that the
// window always leaves the recording state.
template <typename F> void end_step(const char* what, F&& body) {
    try {
        // Runs at once on the calling thread. When it throws, the variables it fills by reference
        // keep whatever they held by then, so the steps after it must cope with an empty stamp,
        // path or cue list.
        body();
    } catch (...) {
        say(std::string("[запись] ") + what +
            " не удалось: " + failure_of(std::current_exception()));
    }
}

// "both" counts as system sound: such a take gets the system prefix, follows the save_system_audio
// setting and needs system capture to be available.
bool is_system(const std::string& source) {
    return source == "system" || source == "both";
}

// The separator goes before every part but the first: {"a", "b"} gives "a b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? " " : "") + parts[i];
    return out;
}

} // namespace

// ---- Names and texts by source --------------------------------------------------------------

std::string _take_prefix(const std::string& source) {
    return std::string(is_system(source) ? audio_sink::SYSTEM_PREFIX : audio_sink::MIC_PREFIX);
}

// Local time to the whole second, so two takes begun within one second get the same stamp;
// _free_stamp is what tells them apart.
std::string _stamp_now() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
}

// Returns the first stamp that no file and no pending take uses. Nothing is created or reserved
// here, so the caller has to claim the name itself. `pending` may be empty, and is asked only when
// none of the files exists.
std::string _free_stamp(const fs::path& dir, const std::string& prefix, const std::string& stamp,
                        const std::function<bool(const std::string&)>& pending) {
    // One hit among the three endings is enough to refuse the stamp, because a take's recording
    // and text share it: a free ".wav" beside an existing ".txt" would still overwrite that text.
    const auto taken = [&](const std::string& candidate) {
        const std::string base = prefix + "_" + candidate;
        std::error_code error;
        for (const char* ending : {".wav", ".wav.part", ".txt"})
            if (fs::exists(dir / utf8text::to_path(base + ending), error))
                return true;
        return pending && pending(candidate);
    };
    std::string candidate = stamp;
    // The plain stamp counts as the first, so variants begin at 2. If the plain stamp and variant
    // 2 are both taken, the loop makes variant 2, refuses it, makes variant 3 and returns that.
    for (int n = 2; taken(candidate); ++n)
        candidate = audio_sink::stamp_variant(stamp, n);
    return candidate;
}

// Any source other than "system" and "both" is treated as the microphone, as in _entry_device and
// _source_short.
QString _device_text_for(const std::string& source, const QString& mic, const QString& system) {
    if (source == "system")
        return system;
    if (source == "both")
        return mic + QStringLiteral(" + ") + system;
    return mic;
}

// The device as it goes into the journal and the history. In a "both" take a missing half is
// written as "None": microphone 3 with no system device gives "3+None". With a single source, a
// missing device stays nullopt instead.
std::optional<std::string> _entry_device(const std::string& source, std::optional<int> mic,
                                         const std::optional<std::string>& system) {
    const std::optional<std::string> mic_text =
        mic ? std::optional<std::string>(std::to_string(*mic)) : std::nullopt;
    if (source == "system")
        return system;
    if (source == "both")
        return mic_text.value_or("None") + "+" + system.value_or("None");
    return mic_text;
}

// Only system phrases inside a "both" take are labelled; elsewhere the source is either obvious or
// the microphone. This touches the live transcript alone, which _end_take later replaces with text
// built from the capture's segments.
std::string _shown_final(const std::string& text, const std::string& event_source,
                         const std::string& take_source, const std::string& system_short) {
    if (event_source == "system" && take_source == "both")
        return "[" + system_short + "] " + text;
    return text;
}

fs::path MainWindow::_output_dir() const {
    // An unset folder and an empty one both mean the default.
    if (cfg.output_dir && !cfg.output_dir->empty())
        return utf8text::to_path(*cfg.output_dir);
    return models::DEFAULT_OUTPUT_DIR();
}

// ---- Start ----------------------------------------------------------------------------------

void MainWindow::_record_from_the_button() {
    // Refused before anything changes: a running take keeps its window and its live typing.
    if (!_can_start_job())
        return;
    // A take from the button has no window to return to: without a remembered focus,
    // _insert_after_recording leaves without inserting.
    _focus_before_recording.reset();
    _start_live(std::nullopt);
    _start_mic();
}

// The first half of a start: it settles the old text, then asks for the model. The take itself
// begins in _mic_started, once the model is there, so the transcript is already empty while a
// model is still loading.
void MainWindow::_start_mic() {
    if (!_can_start_job())
        return;
    if (!_confirm_replace_unsaved()) {
        // Kept: no take, so nothing of one is remembered either.
        _focus_before_recording.reset();
        _live_focus.reset();
        return;
    }
    // Reached only when there was no unsaved text or the user gave it up. The flag has to fall
    // together with the text, or the next start would ask about an empty transcript.
    transcript.reset();
    _text_dirty = false;
    _render();
    if (!_model)
        say("[запись] модель ещё не загружена — жду её, потом начну");
    _ensure_model([this](engine::ModelPtr model) { _mic_started(std::move(model)); });
}

// The second half of a start. The model may arrive long after the click, so the check for a
// running job is made again. Everything that can refuse the take comes before _recording_active is
// set and the buttons change, so an early return leaves the window idle.
void MainWindow::_mic_started(engine::ModelPtr model) {
    if (!_can_start_job())
        return;
    // A take started in the moment before the lists arrived still uses the saved devices.
    const bool listed = _devices_listed;
    _ensure_devices();
    const std::string source = _selected_source();
    if (is_system(source) && !_services.system_audio()) {
        _offer_system_fallback(t("system.no_loopback"));
        return;
    }
    // Before anything is heard: a folder that cannot take the take's files is said now.
    std::unique_ptr<audio_sink::AudioSink> sink = _new_audio_sink(source);
    std::unique_ptr<take_journal::Journal> journal;
    // Has to follow _new_audio_sink, which sets _audio_started: the journal takes its stamp from
    // there. On refusal the stamp is cleared, so that it is not mistaken for the name of a
    // recording that never began.
    if (!_open_journal(source, journal)) {
        _audio_started.reset();
        return;
    }
    // Copies, because the journal itself moves into the task below. _end_take reads the take's
    // names and settings from them, and _on_mic_failed needs the path to remove the file.
    _journal = journal->path;
    _journal_info = journal->info;
    // A new take: the transcript shows no earlier end's text.
    _shown_end = 0;
    _recording_cut.reset();
    _recording_source = source;
    // The start counts as a level, so _check_system_level allows a full three seconds before it
    // first calls the source silent.
    _last_level_at = monotonic_now();
    _level_watchdog->start();
    _recording_active = true;
    _recording_paused = false;
    _lock_pickers(true);
    _start_rec_timer();
    btn_record->setEnabled(false);
    btn_file->setEnabled(false);
    act_open->setEnabled(false);
    btn_pause->setEnabled(true);
    btn_stop->setEnabled(true);
    _update_pause_button();
    _sync_copy_enabled();
    _set_status_parts(_live_focus ? "status.insert_live_source" : "status.listening_source",
                      [this] { return _source_parts(); });
    // The previous job's note ("Saved: …") is not about this take.
    statusBar()->clearMessage();

    devices::DeviceSpec system_device;
    // When the device lists were not there at the start, the saved setting is used instead of the
    // picker. A missing or empty choice leaves the default-constructed device.
    if (const auto chosen = listed ? _selected_system_device() : cfg.system_device;
        chosen && !chosen->empty())
        system_device = *chosen;
    // The task takes over the model, the sink and the journal. The sink is null when the take
    // keeps no recording.
    auto task = std::make_shared<qt_workers::MicTask>(
        std::move(model), std::nullopt, qt_workers::new_event(), qt_workers::new_event(),
        std::move(sink), source, system_device, std::move(journal));
    task->device_setting = _chosen_device();
    const qt_workers::MicSignals* s = task->signals_;
    // All handlers are connected before the task starts, so no early event is missed. Signals
    // without a source stand for the microphone and join the same handlers as those that name one.
    // Each handler runs inside _guarded.
    connect(s, &qt_workers::MicSignals::recognized, this,
            [this](const QString& kind, const QString& text) {
                _guarded([&] { _on_mic_event(kind, text, QStringLiteral("mic")); });
            });
    connect(s, &qt_workers::MicSignals::recognized_source, this,
            [this](const QString& kind, const QString& text, const QString& from) {
                _guarded([&] { _on_mic_event(kind, text, from); });
            });
    connect(s, &qt_workers::MicSignals::level, this,
            [this](double rms) { _guarded([&] { _on_mic_level(rms, QStringLiteral("mic")); }); });
    connect(
        s, &qt_workers::MicSignals::level_source, this,
        [this](double rms, const QString& from) { _guarded([&] { _on_mic_level(rms, from); }); });
    connect(s, &qt_workers::MicSignals::finished, this, [this](const transcribe::Capture& capture) {
        _guarded([&] { _on_mic_done(capture); });
    });
    connect(s, &qt_workers::MicSignals::failed, this,
            [this](const QString& message, const errors::Failure& failure) {
                _guarded([&] { _on_mic_failed(message, failure); });
            });
    connect(s, &qt_workers::MicSignals::recording_failed, this,
            [this](const QString& path, int code, const QString& detail, double seconds) {
                _guarded([&] { _on_recording_failed(path, code, detail, seconds); });
            });
    connect(s, &qt_workers::MicSignals::journal_failed, this,
            [this](const QString& path, int code, const QString& detail) {
                _guarded([&] { _on_journal_failed(path, code, detail); });
            });
    // Stored before the task starts: pausing and stopping do nothing without it, and a failure
    // handler would find no capture to save.
    _mic_task = task;
    qt_workers::start(task, this);
    say("[запись] источник: " + source);
    if (cfg.beep == true)
        sound::started();
}

// Null when the setting for this source is off or unset. _audio_started is kept in step with that:
// it holds a stamp exactly when a sink is returned, and later steps read it as "this take has a
// recording".
std::unique_ptr<audio_sink::AudioSink> MainWindow::_new_audio_sink(const std::string& source) {
    const bool wanted = is_system(source) ? cfg.save_system_audio == true : cfg.save_audio == true;
    if (!wanted) {
        _audio_started.reset();
        return nullptr;
    }
    const fs::path out_dir = _output_dir();
    const std::string prefix = _take_prefix(source);
    // Two takes in one second must not share (and so overwrite) their files.
    const std::string stamp =
        _free_stamp(out_dir, prefix, _stamp_now(),
                    [this](const std::string& s) { return _pending_audio.contains(s); });
    // _open_journal and _end_take reuse this stamp, which is what gives the recording, the journal
    // and the text file one common name.
    _audio_started = stamp;
    return std::make_unique<audio_sink::AudioSink>(
        audio_sink::recording_path(out_dir, stamp, prefix), transcribe::SAMPLE_RATE);
}

// On success fills `journal` and returns true. On a filesystem error it tells the user in a modal
// box, returns false and leaves `journal` as it was. Any other exception passes through to the
// caller.
bool MainWindow::_open_journal(const std::string& source,
                               std::unique_ptr<take_journal::Journal>& journal) {
    const std::string prefix = _take_prefix(source);
    const fs::path out_dir = _output_dir();
    // A take with a recording is named by it; one without, by its start until its end.
    const std::string stamp =
        _audio_started
            ? *_audio_started
            : _free_stamp(out_dir, prefix, _stamp_now(), [&](const std::string& s) {
                  // _free_stamp does not look for ".txt.part", the ending of another take's
                  // journal, so a take without a recording checks for it here.
                  std::error_code error;
                  return _pending_audio.contains(s) ||
                         fs::exists(out_dir / utf8text::to_path(prefix + "_" + s + ".txt.part"),
                                    error);
              });
    // What the next start needs to finish the take as its end would.
    take_journal::TakeInfo info;
    info.kind = source;
    info.prefix = prefix;
    info.stamp = stamp;
    info.text_file = out_dir / utf8text::to_path(prefix + "_" + stamp + ".txt");
    if (_audio_started)
        info.recording = audio_sink::recording_path(out_dir, stamp, prefix);
    const std::string lang = _picked_lang();
    if (!lang.empty())
        info.lang = lang;
    info.model_size = _selected_size().value_or("auto");
    info.device = _entry_device(source, _selected_device(), _selected_system_device());
    info.postprocess = cfg.postprocess.value_or("heuristic");
    // Left unset when the history is off. _end_take reads the presence of this path as "a history
    // row is expected".
    if (cfg.history.value_or(true))
        info.history = _history_db_path();
    try {
        journal = std::make_unique<take_journal::Journal>(std::move(info));
        return true;
    } catch (const fs::filesystem_error& e) {
        say("[запись] папка для записей не принимает файлы (" + utf8text::from_path(out_dir) +
            "): " + e.code().message());
        QMessageBox box(
            QMessageBox::Warning, t("error.title"),
            t("error.output_unwritable", {{"path", i18n::isolate(utf8text::from_path(out_dir))},
                                          {"reason", _write_reason(e.code()).toStdString()}}) +
                QStringLiteral("\n\n") + QString::fromStdString(e.code().message()),
            QMessageBox::Ok, this);
        // The path and the reason come from the system.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
}

// True means the caller may clear the transcript. With unsaved text this blocks on a modal
// question, and any answer but the discard button counts as keeping it.
bool MainWindow::_confirm_replace_unsaved() {
    if (!_text_dirty)
        return true;
    QMessageBox box(QMessageBox::Question, t("confirm.replace_title"), t("confirm.replace_text"),
                    QMessageBox::NoButton, this);
    QPushButton* keep = box.addButton(t("confirm.replace_keep"), QMessageBox::RejectRole);
    QPushButton* discard =
        box.addButton(t("confirm.replace_discard"), QMessageBox::DestructiveRole);
    // Enter and Escape both keep the text.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != discard)
        return false;
    // The user lets the text go: a take's end that could not save it stops trying, and its
    // journal goes.
    const auto end = _ends.find(_shown_end);
    // Only an end that has already reported a failed save and is still trying is dropped. One
    // whose first answer is still to come stays in place and goes on to write its file.
    if (end != _ends.end() && end->second.text_told && !end->second.saved && end->second.writer) {
        end->second.writer->discard();
        _pending_audio.erase(end->second.stamp);
        // With the entry gone, later reports for this id find nothing in _end_slow or
        // _on_end_progress and are ignored.
        _ends.erase(end);
    }
    // Zero stands for "no end", so reports from earlier takes no longer touch the status of the
    // text on screen.
    _shown_end = 0;
    return true;
}

QString MainWindow::_write_reason(const std::error_code& code) const {
    // No default branch: the generic text below serves both `other` and any value without a case
    // of its own.
    switch (take_journal::trouble_of(code)) {
    case take_journal::Trouble::disk_full:
        return t("write.disk_full");
    case take_journal::Trouble::not_writable:
        return t("write.not_writable");
    case take_journal::Trouble::other:
        break;
    }
    return t("write.failed");
}

// Silence here means that no level events arrive, not that they are low: even a level of zero
// restarts the count. With the last event at 10.0, a check at 13.0 shows nothing yet, as the
// difference must exceed 3.0, and one at 13.5 shows the message. Paused and microphone-only takes
// are skipped.
void MainWindow::_check_system_level() {
    if (!_recording_active || _recording_paused || !is_system(_recording_source))
        return;
    if (_last_level_at == 0.0)
        return;
    if (monotonic_now() - _last_level_at > 3.0)
        _set_status_parts("status.system_silent", [this] { return _source_parts(); });
}

// ---- While it runs --------------------------------------------------------------------------

void MainWindow::_on_mic_event(const QString& kind, const QString& text, const QString& source) {
    // Set for partial text too, so words on screen count as unsaved before the first phrase is
    // complete.
    _text_dirty = true;
    const bool final = kind == QLatin1String(transcribe::FINAL);
    if (final)
        transcript.add_final(_shown_final(text.toStdString(), source.toStdString(),
                                          _recording_source,
                                          _source_short(source.toStdString()).toStdString()));
    else
        transcript.add_partial(text.toStdString());
    _render();
    if (!final)
        bench_probe::partial_shown(text.toStdString());
    if (_live_focus)
        _live_schedule(final ? LIVE_FINAL_MS : LIVE_INTERVAL_MS);
}

void MainWindow::_on_mic_level(double rms, const QString& source) {
    _last_level_at = monotonic_now();
    // Only the silence message is replaced. Levels keep arriving during a take, and an
    // unconditional change here would wipe out other statuses, such as "processing" after a stop.
    if (_status_key == "status.system_silent")
        _set_status_parts("status.listening_source", [this] { return _source_parts(); });
    const std::string from = source.toStdString();
    // A level marked "both" drives both cards, while the record button shows every level whatever
    // its source.
    if (from == "mic" || from == "both")
        mic_card->setLevel(rms);
    if (from == "system" || from == "both")
        system_card->setLevel(rms);
    if (btn_record)
        btn_record->setLevel(rms);
}

void MainWindow::_toggle_pause() {
    if (!_mic_task || !_mic_task->pause_event || !_recording_active)
        return;
    // The window's flag and the task's event are set to the same value in one go, so the buttons
    // and the capture agree on whether the take is paused.
    _recording_paused = !_recording_paused;
    _mic_task->pause_event->store(_recording_paused);
    _set_status(_recording_paused ? "status.paused" : "status.listening");
    _update_pause_button();
}

// Only asks the task to stop. The window stays in the recording state until the task answers with
// `finished` or `failed`, and _end_take or _on_mic_failed then resets it. A running take comes
// before a file job.
void MainWindow::_stop() {
    if (_recording_active) {
        if (!_mic_task)
            return;
        _mic_task->request_stop();
        _set_status("status.processing");
    } else if (_file_task) {
        _file_task->request_stop();
    }
}

void MainWindow::_stop_all() {
    if (_mic_task)
        _mic_task->request_stop();
    if (_file_task)
        _file_task->request_stop();
}

// The loss of the recording does not end the take. The cut is remembered for _end_take, so the
// note about the saved text can say how much sound was kept and why it stopped.
void MainWindow::_on_recording_failed(const QString& path, int code, const QString& detail,
                                      double seconds) {
    const std::error_code error(code, std::generic_category());
    _recording_cut = RecordingCut{error, detail.toStdString(), seconds};
    say("[запись] звук больше не записывается (" + path.toStdString() +
        "): " + detail.toStdString());
    if (_recording_active)
        _set_status("status.recording_stopped", {{"reason", _write_reason(error).toStdString()},
                                                 {"detail", i18n::isolate(detail.toStdString())}});
}

// Unlike a failed recording, this leaves nothing behind for the end of the take: it is logged and,
// while the take runs, shown in the status.
void MainWindow::_on_journal_failed(const QString& path, int code, const QString& detail) {
    const std::error_code error(code, std::generic_category());
    say("[запись] журнал текста больше не пишется (" + path.toStdString() +
        "): " + detail.toStdString());
    if (_recording_active)
        _set_status("status.journal_stopped", {{"reason", _write_reason(error).toStdString()},
                                               {"detail", i18n::isolate(detail.toStdString())}});
}

void MainWindow::_on_mic_failed(const QString& message, const errors::Failure& failure) {
    _stop_live();
    const std::string source = _recording_source;
    // Keeps the task alive through this method: _end_take moves _mic_task away while still reading
    // the capture that belongs to the task.
    const std::shared_ptr<qt_workers::MicTask> task = _mic_task;
    say("[запись] сбой (" + source + "): " + message.toStdString());
    // Some sound, a phrase or a partly written recording is enough to treat the failure as an end
    // worth saving. A capture with no segments and 0.0 seconds still counts if it has a part_path.
    const bool heard =
        task && task->capture &&
        (!task->capture->segments.empty() || task->capture->audio_s > 0.0 || task->part_path);
    // The end this failure's take is given, when it is given one.
    int end_id = 0;
    if (heard) {
        // What was heard up to the failure is saved as a stopped take's would be.
        const int before = _end_count;
        _end_take(*task->capture, true);
        // _end_take raises the counter only when it gets as far as registering an end. If it went
        // from 4 to 5, the end is number 5; if it stayed at 4, end_id remains 0 and the failure is
        // told at once.
        if (_end_count != before)
            end_id = _end_count;
    } else {
        _mic_task.reset();
        _recording_active = false;
        _recording_paused = false;
        _recording_source = "mic";
        _level_watchdog->stop();
        if (btn_record)
            btn_record->reset();
        mic_card->resetLevel();
        system_card->resetLevel();
        _stop_rec_timer();
        _lock_pickers(false);
        if (_journal) {
            // Nothing was heard: there is no text to keep.
            if (task && task->writer())
                task->writer()->discard();
            else
                take_journal::Journal::remove_file(*_journal);
            _journal.reset();
            _journal_info.reset();
        }
        _focus_before_recording.reset();
        _set_status("status.take_failed");
    }
    btn_record->setEnabled(true);
    btn_file->setEnabled(true);
    act_open->setEnabled(true);
    btn_pause->setEnabled(false);
    btn_stop->setEnabled(false);
    _update_pause_button();
    // While closing, no box is shown. The zero delay lets this handler return to the event loop
    // before _quit_step runs.
    if (_quit_requested) {
        QTimer::singleShot(0, this, [this] { _guarded([this] { _quit_step(); }); });
        return;
    }
    // Holds its own copies of the source and the failure, because it may run long after this
    // method returns, when _recording_source has already gone back to "mic".
    const auto tell = [this, source, failure] {
        if (is_system(source) || failure.cause == errors::Cause::no_loopback) {
            // The box says what failed; only the library's own words follow it.
            _offer_system_fallback(QString::fromStdString(qt_errors::detail_of(failure)));
            return;
        }
        _on_failure(qt_errors::Doing::recording, failure);
    };
    const auto end = _ends.find(end_id);
    if (end == _ends.end()) {
        tell();
        return;
    }
    // Told once what was heard is on disk and in the history, or once the disk is slow to
    // answer: a box never stands over words that are still on their way.
    end->second.then_tell = tell;
}

// Switches the window and the saved setting to the microphone before telling the user, so the next
// take starts from a source that does not need system capture. An empty reason leaves just the
// general text.
void MainWindow::_offer_system_fallback(const QString& reason) {
    {
        // Held only while the two cards are changed; saving the setting and refreshing the cards
        // come after the scope closes.
        const _FlagScope updating(_updating_source);
        mic_card->setChecked(true);
        system_card->setChecked(false);
    }
    cfg.source = "mic";
    _save_cfg_quietly();
    _update_source_cards();
    QString body = t("system.unavailable_text");
    if (!reason.isEmpty())
        body += QStringLiteral("\n\n") + reason;
    QMessageBox box(QMessageBox::Information, t("system.unavailable_title"), body, QMessageBox::Ok,
                    this);
    // The reason is the system's or the engine's own text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString MainWindow::_source_device_text() const {
    return _device_text_for(_selected_source(), mic_card->deviceText(), system_card->deviceText());
}

QString MainWindow::_source_short(const std::string& source) const {
    if (source == "system")
        return t("source.system_short");
    if (source == "both")
        return t("source.both_short");
    return t("source.mic_short");
}

// ---- The end of a take ----------------------------------------------------------------------

void MainWindow::_on_mic_done(const transcribe::Capture& capture) {
    // Before anything else: a live paste still waiting would otherwise schedule another.
    _stop_live();
    _end_take(capture, false);
    if (_quit_requested) {
        // Nothing is inserted into another window while the program is closing, so the remembered
        // focus is dropped.
        _focus_before_recording.reset();
        QTimer::singleShot(0, this, [this] { _guarded([this] { _quit_step(); }); });
        return;
    }
    // Has to follow _end_take, which puts the final text into the transcript that the insertion
    // reads.
    _insert_after_recording();
}

// Builds the final text, hands all writing to the take's writer and puts the window back to idle
// without waiting for the result. The steps that may throw are wrapped one by one, so the reset
// below still runs. `failed` marks a take cut off by an error: it gets no end sound, no insertion
// and its own status.
void MainWindow::_end_take(const transcribe::Capture& capture, bool failed) {
    const std::string raw = joined(capture.segments);
    // Starts as the raw text, so a failing post-processing step costs only the polish and not the
    // words.
    std::string processed = raw;
    try {
        processed = postprocess::get_mode(cfg.postprocess.value_or("heuristic"))
                        ->apply(raw, capture.segments);
    } catch (...) {
        say("[запись] постобработка не удалась, текст сохранён как есть: " +
            failure_of(std::current_exception()));
    }

    const std::string source = _recording_source;
    const std::string prefix = _take_prefix(source);
    // Taken out of the members at once, so that whatever happens below, the next take does not
    // inherit this one's journal.
    const std::optional<fs::path> journal = std::exchange(_journal, std::nullopt);
    const std::optional<take_journal::TakeInfo> info = std::exchange(_journal_info, std::nullopt);
    fs::path out_dir;
    std::string stamp;
    fs::path out;
    end_step("имя файла", [&] {
        // The folder chosen at the start wins over the current setting: changing it during a take
        // must not part the text from its recording.
        out_dir = info ? info->text_file.parent_path() : _output_dir();
        // The take's own journal does not hold the name it is about to give up.
        stamp = _audio_started
                    ? *_audio_started
                    : _free_stamp(out_dir, prefix, _stamp_now(), [&](const std::string& s) {
                          const fs::path other =
                              out_dir / utf8text::to_path(prefix + "_" + s + ".txt.part");
                          std::error_code error;
                          return _pending_audio.contains(s) ||
                                 (other != journal && fs::exists(other, error));
                      });
        out = out_dir / utf8text::to_path(prefix + "_" + stamp + ".txt");
    });

    std::optional<std::string> device;
    end_step("устройство", [&] {
        device = info ? info->device
                      : _entry_device(source, _selected_device(), _selected_system_device());
    });

    const std::shared_ptr<qt_workers::MicTask> task = std::move(_mic_task);
    _mic_task.reset();
    std::vector<transcribe::TimedSegment> cues;
    end_step("реплики", [&] { cues = capture.timed_text(); });
    _last_cues = cues;

    // Before the writer can answer: its answers replace this note.
    statusBar()->showMessage(
        t("status.saving", {{"path", i18n::isolate(utf8text::from_path(out))}}));
    // Everything the end writes, handed to the take's writer: the window never waits on the
    // disk or the history.
    end_step("конец записи", [&] {
        take_end::Take take;
        if (info)
            take.info = *info;
        // Written over the values copied from the start: a take without a recording is named by
        // its end, so its stamp and text file can differ from those in the journal.
        take.info.kind = source;
        take.info.prefix = prefix;
        take.info.stamp = stamp;
        take.info.text_file = out;
        // Without the information from the start, the recording's path and the history come from
        // the stamp and the current settings.
        if (!info) {
            if (_audio_started)
                take.info.recording = audio_sink::recording_path(out_dir, stamp, prefix);
            if (cfg.history.value_or(true))
                take.info.history = _history_db_path();
        }
        if (journal)
            take.journal = *journal;
        take.text = processed;
        take.entry.kind = source;
        take.entry.text = processed;
        std::string lang = lang_box->currentData().toString().toStdString();
        // An empty language in the picker falls back to the configured one, which may itself be
        // unset.
        take.entry.lang = lang.empty() ? cfg.lang : std::optional<std::string>(lang);
        take.entry.model_size = _selected_size().value_or("auto");
        take.entry.device = device;
        take.entry.audio_s = capture.audio_s;
        take.entry.created_at = take_end::now_created_at();
        take.cues = cues;

        const int id = ++_end_count;
        End end;
        end.writer = task ? task->writer() : nullptr;
        if (!end.writer)
            // A take without a writer of its own (it never ran): one for its end alone.
            end.writer = std::make_shared<take_writer::TakeWriter>(nullptr, nullptr);
        end.out = out;
        end.stamp = stamp;
        // Copied into the end, because _recording_cut is cleared below, before the writer has
        // anything to report.
        end.cut = _recording_cut;
        end.lost_s = capture.lost_s;
        end.failed_take = failed;
        end.heard = !utf8text::strip(processed).empty();
        end.history = take.info.history.has_value();
        // Holds the stamp until the end is complete, so _free_stamp refuses it even when no file
        // with that name is on disk.
        if (take.info.recording)
            _pending_audio[stamp] = fs::path(*take.info.recording) += ".part";
        // Copied first, because `end` is moved into the map on the next line.
        const std::shared_ptr<take_writer::TakeWriter> writer = end.writer;
        // Registered before the writer is told to end; otherwise its first report could find no
        // entry and be dropped.
        _ends.emplace(id, std::move(end));
        _shown_end = id;
        QPointer<MainWindow> window(this);
        // The writer's reports are queued to the application object and handled on its thread. The
        // window is looked at only there, through a QPointer that becomes null once the window is
        // destroyed, so a late report does no harm.
        const auto to_window = [window, id](const take_end::Progress& progress, bool complete) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [window, id, progress, complete] {
                    if (window)
                        _guarded([&] { window->_on_end_progress(id, progress, complete); });
                },
                Qt::QueuedConnection);
        };
        writer->end(
            std::move(take), _clean_up(),
            [to_window](const take_end::Progress& progress) { to_window(progress, false); },
            [to_window](const take_end::Progress& progress) { to_window(progress, true); });
        // Set for each end, whatever its speed: an end that has finished by then is no longer in
        // the map, and _on_end_slow returns.
        QTimer::singleShot(END_SLOW_MS, this, [this, id] { _guarded([&] { _on_end_slow(id); }); });
    });

    // From here on the window returns to idle, even if the hand-over to the writer failed.
    _recording_active = false;
    _level_watchdog->stop();
    // The take's writer holds the text until its file is there; it is kept nowhere only when
    // that fails (the writer says so).
    _text_dirty = false;
    if (btn_record)
        btn_record->reset();
    mic_card->resetLevel();
    system_card->resetLevel();
    _recording_source = "mic";
    _stop_rec_timer();
    _lock_pickers(false);

    // Replaces the phrases and partial text gathered live with the processed text, so the screen,
    // the file and a later insertion agree.
    transcript.set_authoritative(processed);
    _render();

    btn_record->setEnabled(true);
    btn_pause->setEnabled(false);
    btn_stop->setEnabled(false);
    btn_file->setEnabled(true);
    act_open->setEnabled(true);
    _recording_paused = false;
    _update_pause_button();
    _sync_copy_enabled();

    // Counts code points and not bytes: a Cyrillic word of four letters counts as 4, though it
    // takes 8 bytes in UTF-8.
    say("[запись] закончилась, символов: " +
        std::to_string(QString::fromStdString(processed).toStdU32String().size()));
    if (cfg.beep == true && !failed)
        sound::stopped();
    _recording_cut.reset();
    // The order matters: a failed take says so even if it has text, and text of nothing but
    // whitespace counts as nothing heard.
    if (failed)
        _set_status("status.take_failed");
    else if (utf8text::strip(processed).empty())
        _set_status("status.nothing_heard");
    else
        _set_status("status.finished");
    if (failed)
        _focus_before_recording.reset();
}

void MainWindow::_on_end_slow(int id) {
    const auto it = _ends.find(id);
    if (it == _ends.end())
        return;
    // The waiting failure message is emptied before it is called, so the report that comes later
    // cannot show it a second time.
    if (it->second.then_tell)
        std::exchange(it->second.then_tell, nullptr)();
    if (it->second.text_told)
        return;
    const std::string shown = i18n::isolate(utf8text::from_path(it->second.out));
    say("[запись] диск не отвечает, текст ждёт сохранения: " + utf8text::from_path(it->second.out));
    statusBar()->showMessage(t("status.disk_waiting", {{"path", shown}}));
    // The status line belongs to the text on screen, so an older take's slow save shows only in
    // the status bar.
    if (_shown_end == id)
        _set_status("status.not_saved_yet");
}

// Takes one report about one end and announces what is new in it: the first result of the text
// file, a later success, a lost recording, the history row and completion. The flags in End record
// what has been told, so a later report that still carries the same result does not announce it
// twice.
void MainWindow::_on_end_progress(int id, const take_end::Progress& progress, bool complete) {
    const auto it = _ends.find(id);
    if (it == _ends.end())
        return;
    End& end = it->second;
    // The journal holds the words from the moment the end is recorded in it until the file is
    // removed.
    end.in_journal = progress.recorded && !progress.journal_removed;
    const std::string shown = i18n::isolate(utf8text::from_path(end.out));
    const bool this_text = _shown_end == id;
    if (!end.text_told && (progress.text_saved || progress.text_error)) {
        end.text_told = true;
        end.saved = progress.text_saved;
        end.save_error = progress.text_error;
        if (progress.text_saved) {
            if (this_text)
                _text_dirty = false;
            QString note = t("status.saved", {{"path", shown}});
            if (end.cut) {
                const std::string reason = _write_reason(end.cut->code).toStdString();
                // A cut with some sound kept names the time reached; one at 0.0 seconds with no
                // audio saved says that there is no recording at all.
                if (progress.audio || end.cut->seconds > 0.0)
                    note =
                        t("status.saved_recording_cut", {{"path", shown},
                                                         {"time", timefmt::clock(end.cut->seconds)},
                                                         {"reason", reason}});
                else
                    note = t("status.saved_no_recording", {{"path", shown}, {"reason", reason}});
            }
            // The figure is shown with one decimal, so this is the smallest loss worth naming:
            // 0.04 s would read as 0.0, while 0.05 s reads as 0.1.
            if (end.lost_s >= 0.05) {
                // In the interface language's own way of writing a number.
                const std::string seconds = QLocale(QString::fromStdString(tr_->lang()))
                                                .toString(end.lost_s, 'f', 1)
                                                .toStdString();
                // The loss first: a long path would push it out of the status bar.
                note = end.cut
                           ? t("status.sound_lost", {{"seconds", seconds}}) + QStringLiteral(" ") +
                                 note
                           : t("status.saved_sound_lost", {{"path", shown}, {"seconds", seconds}});
            }
            statusBar()->showMessage(note);
            // Clears only the waiting status that _on_end_slow may have set; "nothing heard" or
            // "take failed" stays.
            if (this_text && _status_key == "status.not_saved_yet")
                _set_status("status.finished");
        } else {
            say("не удалось сохранить текст (" + utf8text::from_path(end.out) +
                "): " + progress.text_error.message());
            // Kept nowhere the user chose while the text file is missing: closing asks for it.
            if (this_text)
                _text_dirty = true;
            statusBar()->showMessage(t("status.save_failed", {{"path", shown}}));
            if (this_text && !end.failed_take && end.heard) {
                // The take's journal keeps the words while its end is tried again; else
                // nothing holds them but the window when no history takes them either.
                if (end.in_journal)
                    _set_status("status.not_saved_yet");
                else if (!end.history)
                    _set_status("status.not_saved");
            }
        }
    } else if (end.text_told && !end.saved && progress.text_saved) {
        // Tried again, the text is in its file now: the window holds nothing unsaved.
        end.saved = true;
        end.save_error.clear();
        say("[запись] текст сохранён: " + utf8text::from_path(end.out));
        if (this_text) {
            _text_dirty = false;
            if (_status_key == "status.not_saved" || _status_key == "status.not_saved_yet")
                _set_status("status.finished");
        }
        statusBar()->showMessage(t("status.saved", {{"path", shown}}));
    }
    // Waits until the recording's fate is final, and is skipped when a cut is already known, since
    // the note about the saved text covers that.
    if (progress.audio_lost && !end.cut && progress.recording_final) {
        // The recording the take wrote is gone and could not be written again.
        say("[запись] звук не сохранён: " + *progress.audio_lost);
        statusBar()->showMessage(
            (end.saved ? t("status.saved", {{"path", shown}}) + QStringLiteral(" ") : QString()) +
            t("status.recording_lost", {{"detail", i18n::isolate(*progress.audio_lost)}}));
        // Also marks the loss as told: with a cut set, the condition above no longer holds for
        // later reports.
        end.cut = RecordingCut{std::error_code(ENOENT, std::generic_category()),
                               *progress.audio_lost, 0.0};
    }
    // True once the history has settled one way or another; any other state means that its answer
    // is still to come.
    const bool row_known = progress.row == take_end::Progress::Row::written ||
                           progress.row == take_end::Progress::Row::off ||
                           progress.row == take_end::Progress::Row::failed;
    if (end.text_told && !end.saved && !end.box_shown && row_known) {
        // Told once the history's part is known: the box speaks of it only when it is true.
        end.box_shown = true;
        _tell_save_failed(end.out, end.save_error, progress.row == take_end::Progress::Row::written,
                          progress.recorded);
    }
    // A failed take's message waits for both the text and the history row, or for completion at
    // the latest. It may already have been shown by _on_end_slow, which leaves nothing here to
    // call.
    if (end.then_tell && ((end.text_told && row_known) || complete))
        std::exchange(end.then_tell, nullptr)();
    if (progress.row == take_end::Progress::Row::failed && !end.row_told) {
        end.row_told = true;
        if (this_text && end.text_told && !end.saved && !end.failed_take && end.heard)
            _set_status(end.in_journal ? "status.not_saved_yet" : "status.not_saved");
        end.busy_told = progress.row_busy;
        storage::Entry entry;
        if (end.saved)
            entry.output_path = utf8text::from_path(end.out);
        entry.text = transcript.finalized();
        _history_write_failed(entry, progress.row_error, progress.row_busy, end.in_journal);
    } else if (progress.row == take_end::Progress::Row::written && end.row_told) {
        // Lowering the flag keeps later reports from announcing the row again, and lets a new
        // failure be told.
        end.row_told = false;
        say("[запись] строка истории записана: " + utf8text::from_path(end.out));
        statusBar()->showMessage(t("status.row_added", {{"path", shown}}));
    }
    if (complete) {
        // Has to stay last: `end` refers to the map entry erased here. Releasing the stamp also
        // lets _free_stamp consider it again, subject to the files on disk.
        _pending_audio.erase(end.stamp);
        _ends.erase(it);
    }
}

// Says nothing while the program is closing. The two flags add a sentence each on where the words
// still are, so they must describe what has really been written.
void MainWindow::_tell_save_failed(const fs::path& out, const std::error_code& failure,
                                   bool in_history, bool in_journal) {
    if (_quit_requested)
        return;
    QString body = t("error.save_failed", {{"path", i18n::isolate(utf8text::from_path(out))},
                                           {"reason", _write_reason(failure).toStdString()}});
    if (in_history)
        body += QStringLiteral(" ") + t("error.save_failed_history");
    if (in_journal)
        body += QStringLiteral(" ") + t("error.save_failed_journal");
    if (failure)
        body += QStringLiteral("\n\n") + QString::fromStdString(failure.message());
    // Not waited for: the report may come while the user is already at the next take.
    auto* box =
        new QMessageBox(QMessageBox::Warning, t("error.title"), body, QMessageBox::Ok, this);
    // The box deletes itself when closed, as no pointer to it is kept after this method returns.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The path and the reason come from the system.
    box->setTextFormat(Qt::PlainText);
    box->open();
}

// Returns false only for filesystem errors, with the code in `failure` when one is given; other
// exceptions pass through. On success `failure` is left untouched, so look at the return value
// first.
bool MainWindow::_write_transcript(const fs::path& out, const std::string& text,
                                   std::error_code* failure) {
    try {
        take_journal::save_text(out, text);
        return true;
    } catch (const fs::filesystem_error& e) {
        say("не удалось сохранить текст (" + utf8text::from_path(out) + "): " + e.code().message());
        if (failure)
            *failure = e.code();
        return false;
    }
}

void MainWindow::_insert_after_recording() {
    // Taken out even when automatic insertion is off or unset, so one take's window is never used
    // for the next.
    const std::optional<insert::Focus> focus = std::exchange(_focus_before_recording, std::nullopt);
    if (!focus || cfg.auto_insert != true)
        return;
    _stop_live();
    _insert_when_free(*focus, transcript.finalized());
}

void MainWindow::_insert_when_free(insert::Focus focus, std::string text) {
    // Tries again after each delay until the paste is over. The timer keeps its own copies of the
    // window and the text, so a new take cannot change what gets inserted.
    if (_paste_busy) {
        // A live paste still holds the clipboard: one paste at a time.
        QTimer::singleShot(LIVE_FINAL_MS, this, [this, focus, text = std::move(text)] {
            _guarded([&] { _insert_when_free(focus, text); });
        });
        return;
    }
    // Needs all three: a live target, something already inserted and the text that went in.
    // Otherwise there is nothing to compare with, and the whole text goes into the remembered
    // window.
    if (_live_focus && _live_inserted && !_live_text.empty()) {
        // Most of it went in live: only what differs is typed.
        _set_status(_live_apply(text) ? "status.inserted" : "status.insert_blocked");
        return;
    }
    _insert_into_active_window(focus, text);
}

} // namespace orthavel::gui_qt
