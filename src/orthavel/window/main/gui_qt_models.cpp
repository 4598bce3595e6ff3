// The model the pickers show: whether it is held, loading, missing or loadable, the download
// offer, the one way a load starts, its reports, and the warm-up after the window is built.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_pickers.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include <charconv>
#include <cmath>

namespace orthavel::gui_qt {

namespace {

// The key names the request, not the file found: no size gives "ru/auto", which differs from
// "ru/small" even when the lookup would pick the small model. Held and running loads are matched
// by this text alone, so each comparison has to build its key here.
std::string model_key(const std::string& lang, const std::optional<std::string>& size) {
    return lang + "/" + size.value_or("auto");
}

models::ModelDirs dirs_of(const std::optional<std::filesystem::path>& dir) {
    // No folder set means no list at all, which the lookup is told apart from a list holding one
    // path.
    if (!dir)
        return std::nullopt;
    return std::vector<std::filesystem::path>{*dir};
}

// The size of the model a lookup finds for `size` (none: any size), or none when none is.
std::optional<std::string> found_size(const std::optional<std::filesystem::path>& dir,
                                      const std::string& lang,
                                      const std::optional<std::string>& size) {
    // A size that was asked for comes back as it is, without a look at the disk; only a request
    // for any size is resolved through the lookup.
    if (size)
        return size;
    const auto found = models::find_model(dirs_of(dir), lang, std::nullopt);
    const models::ModelEntry* entry = models::registry_entry(lang);
    if (!found || !entry)
        return std::nullopt;
    // The folder name is matched against the registry's name for each size of this language, so a
    // model found under some other name yields none.
    const std::string name = utf8text::from_path(found->filename());
    for (const std::string& each : models::SIZES())
        if (entry->of(each) == name)
            return each;
    return std::nullopt;
}

// Text with a set number of decimals. A value too long for the buffer gives "0" instead of an
// error; to_chars writes no closing zero, so the string is built from the two ends.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return end.ec == std::errc() ? std::string(buffer, end.ptr) : std::string("0");
}

// A job waits for the model: the bar runs, the job buttons rest, the caption says so.
void show_model_check(MainWindow& win) {
    win._set_busy(true);
    win.progress->show();
    win._set_elapsed(win.t("status.checking"));
}

} // namespace

// One elapsed time in three forms, each rounded by its own rule. For 12.96 seconds: stored is
// 13.0, sec is 12 because it is cut and not rounded, console is "13".
LoadTime _load_time(double elapsed) {
    LoadTime figures;
    // Decimal text rounded from the exact binary value, the same on every locale.
    const std::string tenths = fixed(elapsed, 1);
    // Read back from the rounded text, so the stored number is the double nearest to that one
    // decimal and not the raw measurement.
    std::from_chars(tenths.data(), tenths.data() + tenths.size(), figures.stored);
    figures.sec = static_cast<long long>(std::trunc(elapsed));
    figures.console = fixed(elapsed, 0);
    return figures;
}

// ---- Small shared operations ------------------------------------------------------------------

std::string MainWindow::_picked_lang() const {
    // The box comes first; the saved language stands in while nothing is picked there, and with
    // neither the result is an empty string.
    if (const QVariant data = lang_box->currentData(); data.isValid() && !data.toString().isEmpty())
        return data.toString().toStdString();
    return cfg.lang.value_or("");
}

// Built from the pickers at each call, so a new pick makes a held model stop matching at once,
// before any handler has run.
std::string MainWindow::_current_model_key() const {
    return model_key(_picked_lang(), _selected_size());
}

QString MainWindow::_model_display_name() const {
    return QString::fromStdString(_picked_lang() + "/" + _selected_size().value_or("large"));
}

std::optional<std::filesystem::path> MainWindow::_model_dir() const {
    // An empty setting counts as none; otherwise the lookup would be handed an empty path.
    if (cfg.model_dir && !cfg.model_dir->empty())
        return utf8text::to_path(*cfg.model_dir);
    return std::nullopt;
}

bool MainWindow::_model_installed(const std::string& lang, const std::optional<std::string>& size) {
    return models::find_model(dirs_of(_model_dir()), lang, size).has_value();
}

void MainWindow::_save_cfg_quietly() {
    // Kept as it was, as the user chose at the start: the choice holds for this run.
    if (_settings_kept)
        return;
    // Only system errors are taken here; any other exception goes on to the caller.
    try {
        config::save_config(cfg);
    } catch (const std::system_error& e) {
        // The choice holds in memory and goes out with the next save that works.
        _tell_settings_unsaved(e.what());
    }
}

void MainWindow::_tell_settings_unsaved(const std::string& reason) {
    // The flag is set by the same step that tests it, so the first failed save of the run shows
    // the box and later ones stay silent.
    if (std::exchange(_settings_save_told, true))
        return;
    // Not waited for: a save comes from a pick or a switch, whose handler goes on.
    auto* box = new QMessageBox(QMessageBox::Warning, t("error.title"),
                                _settings_unsaved_report(reason).text(), QMessageBox::Ok, this);
    // open() returns at once, so the box must outlive this method: it lives on the heap and
    // deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();
}

qt_errors::Report MainWindow::_settings_unsaved_report(const std::string& reason) const {
    qt_errors::Report report = qt_errors::explain(_translator(), qt_errors::Doing::writing_settings,
                                                  errors::Failure{{}, {}, reason});
    // Names the file, and that the changes hold until the program closes.
    report.sentence =
        t("settings.save_failed", {{"path", utf8text::from_path(config::default_config_path())}});
    return report;
}

void MainWindow::_set_elapsed(const QString& caption) {
    elapsed->setText(caption);
    // An empty caption also hides the label, which is how callers clear it.
    elapsed->setVisible(!caption.isEmpty());
}

// News of a background load gives way to a running take or file job, whose own status would
// otherwise be overwritten.
void MainWindow::_set_warm_status(const std::string& key, const i18n::Values& values) {
    if (!_mic_task && !_file_task)
        _set_status(key, values);
}

// Wider than the test in _set_warm_status: an active recording counts even when no task is held.
bool MainWindow::_job_running() const {
    return _recording_active || _mic_task || _file_task;
}

// Undoes show_model_check: the bar, the caption and the job buttons. Called when a wait ends
// without a model.
void MainWindow::_end_model_wait() {
    // During a file job the bar and the caption show that job.
    if (_file_task)
        return;
    progress->hide();
    _set_elapsed({});
    _set_busy(false);
}

// The order decides. A held model for the current pick wins over everything, then a running load,
// then the last failure; empty text means that none of these applies. _warm_damaged is read only
// after a failure, which sets it anew.
std::string MainWindow::warmup_state() const {
    if (_model && _model_lang == _current_model_key())
        return "ready";
    if (_warm_task)
        return "loading";
    if (_warm_failed)
        return _warm_damaged ? "damaged" : "missing";
    return {};
}

// ---- Check and download offer -----------------------------------------------------------------

void MainWindow::_ensure_model(std::function<void(engine::ModelPtr)> then) {
    // Hands the model for the current pick to `then`: at once if held, after the running load if
    // that has the same key, after a download the user agrees to, or after a load started here.
    const std::string lang = _picked_lang();
    const std::optional<std::string> size = _selected_size();
    const std::string key = model_key(lang, size);
    if (_model && _model_lang == key) {
        then(_model);
        return;
    }
    if (_warm_task && _warm_key == key) {
        // There is one place for a waiting continuation: a later request for the same load
        // replaces the earlier one.
        _pending_after_load = std::move(then);
        show_model_check(*this);
        return;
    }
    if (!_model_installed(lang, size)) {
        // After the download the whole check runs again, since the choice made there may have
        // moved the pickers and with them the key. If the user declines, `then` is dropped.
        _offer_model_download(lang, size, [this, then] { _ensure_model(then); });
        return;
    }
    show_model_check(*this);
    _start_load(lang, size, std::move(then));
}

bool MainWindow::_ask_download_model(const std::string& lang,
                                     const std::optional<std::string>& size) {
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(t("model.missing_title"));
    box.setTextFormat(Qt::PlainText);
    box.setText(t("models.required_text",
                  {{"lang", i18n::lang_name(_translator(), lang)},
                   {"size", (size ? t("size." + *size) : t("size.auto")).toStdString()}}));
    QPushButton* download = box.addButton(t("models.download"), QMessageBox::AcceptRole);
    box.addButton(t("models.later"), QMessageBox::RejectRole);
    box.setDefaultButton(download);
    box.exec();
    // Closing the box or pressing Esc counts as "later", the only button with the reject role.
    return box.clickedButton() == download;
}

bool MainWindow::_offer_model_download(const std::string& lang,
                                       const std::optional<std::string>& size,
                                       std::function<void()> on_ready) {
    // Nothing is asked while the window is closing, still being built or recording; the caller
    // gets false and the status stays as it was.
    if (_closing || _recording_active || !_ui_ready)
        return false;
    const auto refused = [this] {
        _set_warm_status("status.warm_missing", {{"name", _model_display_name().toStdString()}});
        // Nobody waits any more; a load of another model keeps its bar.
        if (!_warm_task && !_job_running()) {
            progress->hide();
            _set_busy(false);
        }
        return false;
    };
    // The download starts only after a yes. With no size picked it asks for "small".
    if (!_ask_download_model(lang, size) || !_download_model(lang, size.value_or("small"), false))
        return refused();
    on_ready();
    return true;
}

bool MainWindow::_download_model(const std::string& lang, const std::string& size, bool replace) {
    const Dialogs::ModelDownload& download = _services.dialogs.model_download;
    const std::optional<ModelChoice> choice =
        download ? download(_translator(), lang, size, _model_dir(), this, replace) : std::nullopt;
    if (!choice)
        return false;
    // The choice reaches the pickers and settings before true is returned, so a caller's next step
    // already reads the new language and size. Without a download dialog, or when it gives no
    // choice, nothing changes.
    _apply_model_choice(choice->lang, choice->size);
    return true;
}

bool MainWindow::_offer_model_repair(const std::string& lang,
                                     const std::optional<std::string>& size,
                                     const errors::Failure& detail,
                                     std::function<void()> on_ready) {
    if (_closing || _recording_active || !_ui_ready)
        return false;
    // Finds which size is actually damaged when any size was asked for: if the lookup finds the
    // small model for "ru", the box names "ru/small" and that size is fetched again.
    const std::optional<std::string> damaged = found_size(_model_dir(), lang, size);
    const std::string name = lang + "/" + damaged.value_or(size.value_or("auto"));
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(t("model.damaged_title"));
    box.setTextFormat(Qt::PlainText);
    // The engine's own words after the sentence, without their type's name.
    qt_errors::Report report =
        qt_errors::explain(_translator(), qt_errors::Doing::loading_model, detail);
    report.sentence = t("models.damaged_text", {{"name", name}});
    box.setText(report.text());
    QPushButton* again = box.addButton(t("models.download_again"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(t("models.later"), QMessageBox::RejectRole);
    box.setDefaultButton(again);
    box.setEscapeButton(later);
    box.exec();
    const auto refused = [&] {
        _set_warm_status("status.model_damaged", {{"name", name}});
        return false;
    };
    // `replace` is true when the damaged size is known. If the lookup finds none, "small" is
    // fetched as an ordinary download.
    if (box.clickedButton() != again ||
        !_download_model(lang, damaged.value_or("small"), damaged.has_value()))
        return refused();
    on_ready();
    return true;
}

void MainWindow::_apply_model_choice(const std::optional<std::string>& lang,
                                     const std::optional<std::string>& size) {
    if (lang && !lang->empty()) {
        // The picker lists installed languages only: one just downloaded is not in it yet.
        qt_pickers::fill_lang_combo(lang_box, dirs_of(_model_dir()), *lang);
        if (const int index = lang_box->findData(QString::fromStdString(*lang)); index >= 0) {
            // Signals are held back so that this step is not taken for a user's pick, whose
            // handling drops the model and the waiting continuation.
            const QSignalBlocker quiet(lang_box);
            lang_box->setCurrentIndex(index);
        }
        // Set before the sizes are filled and checked: the size check below reads the language
        // from here.
        cfg.lang = *lang;
        // Sizes belong to the language.
        _fill_sizes();
    }
    if (size && !size->empty()) {
        if (models::size_exists(cfg.lang, *size)) {
            if (const int index = size_box->findData(QString::fromStdString(*size)); index >= 0) {
                const QSignalBlocker quiet(size_box);
                size_box->setCurrentIndex(index);
            }
            cfg.size = *size;
        } else {
            // A size this language does not have is saved as "auto".
            cfg.size = "auto";
        }
    }
    _save_cfg_quietly();
}

// ---- Loading and warm-up ----------------------------------------------------------------------

void MainWindow::start_warmup() {
    if (_closing || !_ui_ready)
        return;
    // No check that the model is on disk and no continuation: if this load fails, the status line
    // and the console tell it, and no dialog appears.
    _start_load(_picked_lang(), _selected_size());
}

void MainWindow::_start_load(const std::string& lang, const std::optional<std::string>& size,
                             std::function<void(engine::ModelPtr)> then) {
    const std::string key = model_key(lang, size);
    if (_model && _model_lang == key) {
        if (then)
            then(_model);
        return;
    }
    if (_warm_task && _warm_key == key) {
        _pending_after_load = std::move(then);
        return;
    }
    if (_warm_task) {
        // One load at a time: a load for another key is cancelled, and whoever waited for it is
        // forgotten.
        _warm_task->cancel();
        _warm_task.reset();
        _pending_after_load = nullptr;
    }
    // If load 4 is replaced by load 5, a late report carrying 4 no longer matches and is dropped.
    // A new pick clears _warm_task without raising the token, which is why the reports test both.
    const int token = ++_warm_token;
    _warm_key = key;
    _pending_after_load = std::move(then);
    _warm_failed = false;
    _warm_started = _wall_now();
    console::line(console::Stream::out,
                  "Загружаю модель в фоне: " + key + " — приложением можно пользоваться.");
    _set_warm_status("status.warming_short", {{"name", key}});

    // The window never downloads a model unasked.
    auto task = std::make_shared<qt_workers::LoadTask>(_model_dir(), lang, size, false);
    // Every report carries its load's token: a replaced or given-up load changes nothing.
    const auto current = [this, token] { return token == _warm_token && _warm_task; };
    auto* signals = task->signals_;
    connect(signals, &qt_workers::LoadSignals::phase, this,
            [this, current](const QString& phase, double seconds) {
                _guarded([&] {
                    if (current())
                        _on_warm_phase(phase, seconds);
                });
            });
    connect(signals, &qt_workers::LoadSignals::phase, this,
            [this, current](const QString& phase, double seconds) {
                _guarded([&] {
                    if (current())
                        _on_progress_bar(phase, seconds);
                });
            });
    connect(signals, &qt_workers::LoadSignals::ready, this,
            [this, lang, size, token](engine::ModelPtr model) {
                _guarded([&] { _on_load_ready(std::move(model), lang, size, token); });
            });
    connect(signals, &qt_workers::LoadSignals::failed, this,
            [this, lang, size, token](const QString& message, bool damaged,
                                      const errors::Failure& failure) {
                _guarded([&] { _on_load_failed(message, failure, token, damaged, lang, size); });
            });
    // Held before the start, because a report that finds no _warm_task is ignored.
    _warm_task = task;
    qt_workers::start(task, this);
}

void MainWindow::_on_warm_phase(const QString& phase_text, double seconds) {
    const std::string phase = phase_text.toStdString();
    if (phase == models::PHASE_CHECKING) {
        _set_elapsed(t("status.checking"));
    } else if (phase == models::PHASE_LOADING) {
        // Seconds are shown from the first full one on, and cut: 3.97 shows as 3.
        if (seconds < 1.0)
            _set_elapsed(t("status.loading_model", {{"name", _warm_key}}));
        else
            _set_elapsed(
                t("status.loading_wait", {{"name", _warm_key}, {"sec", _load_time(seconds).sec}}));
    } else if (phase == models::PHASE_READY) {
        _set_elapsed({});
    }
}

void MainWindow::_on_progress_bar(const QString& phase_text, double) {
    const std::string phase = phase_text.toStdString();
    // A take or a file job owns the job buttons (and a file job the bar).
    if (_job_running())
        return;
    if (phase == models::PHASE_LOADING) {
        // Only loading shows the bar and only readiness hides it; the checking phase leaves it as
        // it is.
        progress->show();
        _set_busy(true);
    } else if (phase == models::PHASE_READY) {
        progress->hide();
        _set_busy(false);
    }
}

void MainWindow::_on_load_ready(engine::ModelPtr model, const std::string& lang,
                                const std::optional<std::string>& size, int token) {
    if (token != _warm_token || !_warm_task)
        return;
    // Model and key change together, since a model counts as held only while its key matches the
    // pick.
    _model = std::move(model);
    _model_lang = model_key(lang, size);
    // Cleared before the continuation runs, so a load it asks for does not meet this finished one
    // as still running.
    _warm_task.reset();
    const LoadTime took = _load_time(_wall_now() - _warm_started);
    cfg.model_load_time = took.stored;
    _save_cfg_quietly();
    _set_warm_status("status.warm_usually", {{"sec", took.sec}});
    console::line(console::Stream::out, "Модель " + _warm_key + " готова за " + took.console +
                                            " с — запись начнётся сразу.");
    // Out of the field before the call: a continuation that throws still runs once.
    std::function<void(engine::ModelPtr)> then = std::move(_pending_after_load);
    _pending_after_load = nullptr;
    if (then)
        then(_model);
}

void MainWindow::_on_load_failed(const QString& message, const errors::Failure& failure, int token,
                                 bool damaged, const std::string& lang,
                                 const std::optional<std::string>& size) {
    if (token != _warm_token || !_warm_task)
        return;
    // Cleared first, as warmup_state would go on answering "loading" while a task is held.
    _warm_task.reset();
    _warm_failed = true;
    _warm_damaged = damaged;
    if (damaged) {
        const std::string name = lang + "/" + found_size(_model_dir(), lang, size).value_or("auto");
        _set_warm_status("status.model_damaged", {{"name", name}});
    } else {
        _set_warm_status("status.warm_missing", {{"name", _warm_key}});
    }
    console::line(console::Stream::out, "Модель " + _warm_key +
                                            " не загрузилась: " + message.toStdString() +
                                            "\nСкачайте её в Настройки → Модели.");
    // Taken out of the field before any dialog: its nested event loop may start another load,
    // which uses the same field.
    std::function<void(engine::ModelPtr)> waiting = std::move(_pending_after_load);
    _pending_after_load = nullptr;
    _end_model_wait();
    // With nobody waiting, a background failure ends with the status and the console line; no box
    // interrupts the user.
    if (!waiting)
        return;
    // A damaged model can be fetched again, after which the waiting job goes through the full
    // check once more. Any other failure is reported and the job is given up.
    if (damaged)
        _offer_model_repair(lang, size, failure, [this, waiting] { _ensure_model(waiting); });
    else
        _on_failure(qt_errors::Doing::loading_model, failure);
}

} // namespace orthavel::gui_qt
