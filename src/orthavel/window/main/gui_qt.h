// The main window: its shared state, layout, texts and status line, the live transcript, the
// global hotkeys and live typing into the program that had the keyboard, the clean-up of
// finished recordings, the model handling, the jobs (takes and file transcription), copy and
// clear, the release check, the dialogs' glue, closing, and the window's start.
//
// One class over several files, by concern:
// - gui_qt_start.cpp: construction, `t`, the start (`main`, `_run_gui`, the start-up
//   settings and the required model);
// - gui_qt_layout.cpp: the builders of the menus, setup card, sources, transport, transcript
//   and footer;
// - gui_qt_texts.cpp: retranslation, status line, hint, control icons, transcript rendering;
// - gui_qt_sources.cpp: the source cards, device lists, the selected source, device and size;
// - gui_qt_hotkeys.cpp: hotkey registration and presses, live typing, the one-shot insertion,
//   the application clipboard as a paste borrows it;
// - gui_qt_cleanup.cpp: the take's end on its writer's thread and what it tells the window;
// - gui_qt_models.cpp: the model check, the download offer, loading and the warm-up;
// - gui_qt_pickers.cpp: the language and size pickers, their lock, the job guard;
// - gui_qt_history.cpp: the history database of the window and the history window;
// - gui_qt_controls.cpp: the recording clock, the counters, the busy state, the error box;
// - gui_qt_dialogs.cpp: the real dialogs behind `Dialogs`, opening About and the settings;
// - gui_qt_take.cpp: a take from its start to its saved result, and its recording file;
// - gui_qt_file.cpp: file transcription, copy and clear of the transcript;
// - gui_qt_glue.cpp: the release check, the problem report, the output folder, the settings
//   dialog's callbacks;
// - gui_qt_close.cpp: closing the window, and the end of the process after the window;
// - gui_qt_signals.cpp: the system's requests to end the program, and the window's answer;
// - gui_qt_recover.cpp: what interrupted takes left, completed at the start.
#pragma once

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_recovery.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/input/insert.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/speech/transcript.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/settings/qt_settings.h"
#include "orthavel/window/widgets/qt_errors.h"

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class QAction;
class QSocketNotifier;
class QCloseEvent;
class QComboBox;
class QGridLayout;
class QPlainTextEdit;
class QProgressBar;
class QResizeEvent;
class QTimer;
class QToolButton;

namespace orthavel::qt_meter {
class RecordButton;
}
namespace orthavel::qt_source {
class SourceCard;
}
namespace orthavel::single_instance {
class SingleInstance;
}

namespace orthavel::gui_qt {

// Pacing of live typing: the wait after a partial result, and after a final one (and after a
// typing pass during which the wanted text moved on).
inline constexpr int LIVE_INTERVAL_MS = 900;
inline constexpr int LIVE_FINAL_MS = 150;
// How long a take's end may wait for the disk before the window says that its text waits.
inline constexpr int END_SLOW_MS = 3000;

// The microphones and the outputs for system sound, as the device lists show them.
struct DeviceLists {
    std::vector<devices::InputDeviceRow> inputs;
    std::vector<system_capture::OutputDeviceRow> outputs;
};

// How many characters (code points) two texts share from the start.
int _common_prefix(const std::string& left, const std::string& right);

// What the download dialog reports after a completed download.
struct ModelChoice {
    std::optional<std::string> lang;
    std::optional<std::string> size;
};

// What the window keeps of an About window while it runs.
struct AboutWindow {
    std::unique_ptr<QDialog> dialog;
    // Sizes it to its content (it may show the window to measure it).
    std::function<void()> fit_to_content;
    std::function<void(const qt_about::UpdateState&)> set_update;
    QPointer<QLabel> update_status;
    QPointer<QPushButton> check_btn;
};

// The dialogs the window and its start open, each run or built by one maker that gives back
// only what the window uses; tests put their own in. Should one be empty, its menu entry is
// disabled, its start step skipped and a download offer ends as if refused.
struct Dialogs {
    // Runs the model download; the accepted choice, or none. `replace`: the model asked about
    // is installed and damaged, and is downloaded again.
    using ModelDownload = std::function<std::optional<ModelChoice>(
        i18n::Translator tr, const std::string& lang, const std::optional<std::string>& size,
        const std::optional<std::filesystem::path>& model_dir, QWidget* parent, bool replace)>;
    // Runs the first-run language question on the record (it sets `ui_lang`, clears
    // `first_run` and saves); why the save failed, or none.
    using FirstRun = std::function<std::optional<std::string>(config::Config& cfg)>;
    // Runs the settings on the window's own record, opened on `page`; whether they were
    // accepted.
    using Settings = std::function<bool(config::Config& cfg, i18n::Translator tr, QWidget* parent,
                                        std::function<void()> on_warm, qt_settings::MicTest on_test,
                                        qt_settings::Page page)>;
    // Builds the non-modal history window, which opens its store with `open_db` on the
    // history's worker; throws when it cannot be built.
    using History = std::function<QWidget*(
        i18n::Translator tr, std::function<std::unique_ptr<storage::Storage>()> open_db,
        QWidget* parent, std::function<bool()> playback_allowed, bool show_times,
        std::function<void(bool)> on_times_changed)>;
    // Builds the About window.
    using About = std::function<AboutWindow(
        i18n::Translator tr, const std::string& version, const qt_about::UpdateState& update,
        std::function<void()> on_check, std::function<void()> on_download, QWidget* parent)>;

    ModelDownload model_download;
    FirstRun first_run;
    Settings settings;
    History history;
    About about;

    // The real dialogs in the makers not set.
    static Dialogs defaults(Dialogs given);
};

// What the window needs of the machine, handed in so that tests can put fakes in its place.
struct Services {
    // Makes the hotkey registration backend; none: no global hotkeys.
    std::function<std::unique_ptr<hotkey::_WindowsBackend>()> make_backend;
    //  The system's input calls; none: no typing into other programs.
    insert::InputApi* input_api = nullptr;
    //  The clipboard borrowed while pasting.
    insert::Clipboard clipboard;
    //  Whether the sound the machine plays can be captured.
    std::function<bool()> system_audio;
    //  Makes the release check for the running version.
    std::function<std::shared_ptr<qt_workers::UpdateCheckTask>(const std::string& version)>
        update_check;
    //  The dialogs.
    Dialogs dialogs;

    // The real ones: `_make_backend`, `system_api()`, the application clipboard,
    // `system_capture::available`, the release host's check, the real dialogs. Fields already
    // set are kept.
    static Services defaults(Services given);
};

// The application clipboard as the paste borrows it: every format with its bytes (an image
// held in this process shows as "application/x-qt-image" without bytes, so it is taken
// through imageData()), a plain-text set, and the exact put-back.
insert::Clipboard application_clipboard();

class MainWindow : public QMainWindow, public qt_settings::ModelPickers {
    Q_OBJECT

public:
    explicit MainWindow(std::optional<config::Config> cfg = std::nullopt, Services services = {});
    ~MainWindow() override;

    // ---- State ------------------------------------------------------------------------------
    config::Config cfg;
    std::unique_ptr<i18n::I18n> tr_;
    transcript::TranscriptBuffer transcript;
    bool _recording_paused = false;
    bool _recording_active = false;
    std::string _recording_source = "mic";
    bool _updating_source = false;
    double _last_level_at = 0.0;
    QTimer* _level_watchdog = nullptr;
    bool _text_dirty = false;
    std::optional<std::string> _status_key;
    i18n::Values _status_kw;
    std::function<i18n::Values()> _status_parts;
    engine::ModelPtr _model;
    std::optional<std::string> _model_lang;
    std::shared_ptr<qt_workers::LoadTask> _warm_task;
    std::string _warm_key;
    int _warm_token = 0;
    std::function<void(engine::ModelPtr)> _pending_after_load;
    bool _warm_failed = false;
    // The last failed load found its model installed and unreadable.
    bool _warm_damaged = false;
    bool _closing = false;
    bool _ui_ready = false;
    // The sound devices are asked for after the window's first frame, not while it is built,
    // on a worker; the lists come back to _on_devices.
    bool _devices_listed = false;
    bool _devices_queued = false;
    bool _devices_asked = false;
    bool _devices_again = false;
    std::shared_ptr<qt_workers::MicTask> _mic_task;
    std::shared_ptr<qt_workers::FileTranscribeTask> _file_task;
    std::optional<std::string> _audio_started;
    // The stamps of takes whose end still runs, with their recording: no new take takes them.
    std::map<std::string, std::filesystem::path> _pending_audio;
    QPointer<QWidget> _history_dialog;
    std::optional<updater::Release> _update;
    bool _update_checked = false;
    std::string _update_error;
    // What failed in the last check, for its sentence.
    errors::Failure _update_failure;
    std::shared_ptr<qt_workers::UpdateCheckTask> _update_task;
    QPointer<QDialog> _about_dialog;
    QPointer<QLabel> about_update_status;
    QPointer<QPushButton> about_check_btn;
    std::function<void(const qt_about::UpdateState&)> _about_set_update;
    std::unique_ptr<hotkey::HotkeyManager> _hotkeys;
    // Each key that was not bound: its name ("record", "stop"), its combination and why (a
    // hotkey status, or SAME_AS_RECORD).
    struct RefusedHotkey {
        std::string name;
        std::string combination;
        std::string reason;
    };
    static constexpr std::string_view SAME_AS_RECORD = "same_as_record";
    std::vector<RefusedHotkey> _hotkey_refused;
    std::optional<insert::Focus> _focus_before_recording;
    std::optional<insert::Focus> _live_focus;
    std::string _live_text;
    bool _live_inserted = false;
    QTimer* _live_timer = nullptr;
    bool _live_busy = false;
    // Live updates are taken while the take runs; its end closes them before the final
    // insertion, so no update lands after it.
    bool _live_open = false;
    // Set around every paste of the window: one borrowed clipboard at a time.
    bool _paste_busy = false;
    std::vector<transcribe::TimedSegment> _last_cues;
    bool _remember_geometry = false;
    // The settings file is kept as it was for this run: nothing is written to it.
    bool _settings_kept = false;
    // Whether the user was told that the settings cannot be saved.
    bool _settings_save_told = false;
    double _warm_started = 0.0;
    // Set when the window closes; running clean-ups then stop their ffmpeg.
    std::shared_ptr<std::atomic<bool>> _cleanup_stop;
    Services _services;
    // The running take's journal, which its task's writer writes, and its first line; no value
    // without a take.
    std::optional<std::filesystem::path> _journal;
    std::optional<take_journal::TakeInfo> _journal_info;
    // Why and where the running take's recording stopped before its end.
    struct RecordingCut {
        std::error_code code;
        std::string detail;
        double seconds = 0.0;
    };
    std::optional<RecordingCut> _recording_cut;
    // A take's end while its writer runs it: what the window has told of it so far.
    struct End {
        std::shared_ptr<take_writer::TakeWriter> writer;
        std::filesystem::path out;
        std::string stamp;
        std::optional<RecordingCut> cut;
        double lost_s = 0.0;
        bool failed_take = false;
        // The take heard words, and its row goes to a history.
        bool heard = false;
        bool history = false;
        bool text_told = false;
        bool row_told = false;
        bool box_shown = false;
        bool busy_told = false;
        std::error_code save_error;
        bool saved = false;
        // The end's record is in the take's journal: the next start finishes it.
        bool in_journal = false;
        // What the take's failure tells, once its words are safe (or the disk is slow).
        std::function<void()> then_tell;
    };
    std::map<int, End> _ends;
    int _end_count = 0;
    // The end whose text the transcript shows; 0 when it shows another text.
    int _shown_end = 0;
    // The system asked the program to end: the take ends as Stop ends it, then the window
    // closes without a question; no box is shown meanwhile.
    bool _quit_requested = false;
    // Set by the last step of such an end: only it closes the window.
    bool _quit_now = false;

    // ---- Widgets (made by the builders) -----------------------------------------------------
    QProgressBar* progress = nullptr;
    QAction* act_open = nullptr;
    QAction* act_history = nullptr;
    QAction* act_copy = nullptr;
    QAction* act_insert = nullptr;
    QAction* act_copy_times = nullptr;
    QAction* act_exit = nullptr;
    QAction* act_prefs = nullptr;
    QAction* act_out_dir = nullptr;
    QAction* act_about = nullptr;
    QAction* act_report = nullptr;
    QPushButton* btn_setup = nullptr;
    QLabel* lbl_setup_summary = nullptr;
    QWidget* _setup_body = nullptr;
    QWidget* _setup_panel = nullptr;
    QLabel* lbl_lang = nullptr;
    QComboBox* lang_box = nullptr;
    QLabel* lbl_size = nullptr;
    QComboBox* size_box = nullptr;
    QLabel* lbl_device = nullptr;
    qt_source::SourceCard* mic_card = nullptr;
    qt_source::SourceCard* system_card = nullptr;
    QComboBox* device_box = nullptr;
    QGridLayout* _sources_grid = nullptr;
    qt_meter::RecordButton* btn_record = nullptr;
    QToolButton* btn_pause = nullptr;
    QToolButton* btn_stop = nullptr;
    QPushButton* btn_file = nullptr;
    QLabel* lbl_transcript = nullptr;
    QLabel* chars = nullptr;
    QLabel* clock = nullptr;
    QToolButton* btn_clear_text = nullptr;
    QToolButton* btn_copy_text = nullptr;
    QPlainTextEdit* text = nullptr;
    QLabel* status = nullptr;
    QLabel* elapsed = nullptr;
    QLabel* lbl_info = nullptr;
    QLabel* lbl_site = nullptr;
    double _rec_started_at = 0.0;
    QTimer* _rec_timer = nullptr;

    // ---- Shell ------------------------------------------------------------------------------
    QString t(const std::string& key, const i18n::Values& values = {}) const;
    // `t` for the dialogs: it follows the window's translator, also once that is replaced.
    i18n::Translator _translator() const;

    // The settings dialog sets these two with their signals blocked.
    QComboBox* model_lang_box() override { return lang_box; }
    QComboBox* model_size_box() override { return size_box; }

    void _register_hotkeys();
    QString _hotkey_report();
    void _on_hotkey(const std::string& name);

    void _start_live(const std::optional<insert::Focus>& focus);
    void _stop_live();
    void _live_schedule(int delay_ms);
    std::string _live_desired() const;
    void _live_flush();
    bool _live_apply(const std::string& desired);
    static void _settle(double seconds);
    // A focus given by the caller comes first, then the remembered one; no text: the
    // finalized transcript. The menu action's boolean counts as no focus.
    void _insert_into_active_window(std::optional<insert::Focus> focus = std::nullopt,
                                    std::optional<std::string> text = std::nullopt);

    void _build_menu();
    void _build_ui();
    QWidget* _build_setup(QWidget* parent);
    void _toggle_setup(bool expanded, bool save = true);
    void _update_setup_summary();
    QGridLayout* _build_params(QWidget* parent);
    QWidget* _build_sources(QWidget* parent);
    QWidget* _build_transport(QWidget* parent);
    QWidget* _build_transcript(QWidget* parent);
    QWidget* _build_footer(QWidget* parent);
    void _apply_style();
    void _apply_card_shadows(QWidget* central);
    // Asks for the device lists on a worker (the window's thread never waits for a probe);
    // the default entries are named at once.
    void _fill_devices();
    void _on_devices(DeviceLists lists);
    // The device lists, asked for now when the first frame has not asked yet.
    void _ensure_devices();
    // The microphone a take is to use, as a setting its task resolves on its own thread: the
    // list's choice, or before the lists arrived the saved one; no value for the default.
    std::optional<std::string> _chosen_device() const;
    QIcon _record_icon() const;
    static QIcon _pause_icon(bool paused, bool active);
    static QIcon _stop_icon(bool active);
    void _update_pause_button();
    void _retranslate();
    void _set_status(const std::string& key, const i18n::Values& values = {});
    // A status made of parts in the interface language (the source's name and the like):
    // `parts` makes them again on a language switch, so the line stays in one language.
    void _set_status_parts(const std::string& key, std::function<i18n::Values()> parts);
    // The source's title and its device (outside text, kept in its own direction).
    i18n::Values _source_parts() const;
    void _clear_status();
    void _show_hint();
    void _render();
    std::optional<std::string> _selected_size() const;
    std::optional<int> _selected_device() const;
    std::optional<std::string> _selected_system_device() const;
    std::string _selected_source() const;
    void _apply_source_selection();
    void _on_source_toggled(const QString& kind, bool checked);
    QString _source_title() const;
    void _update_source_cards();

    // ---- Model handling ---------------------------------------------------------------------
    void _ensure_model(std::function<void(engine::ModelPtr)> then);
    bool _model_installed(const std::string& lang, const std::optional<std::string>& size);
    bool _ask_download_model(const std::string& lang, const std::optional<std::string>& size);
    bool _offer_model_download(const std::string& lang, const std::optional<std::string>& size,
                               std::function<void()> on_ready);
    void _apply_model_choice(const std::optional<std::string>& lang,
                             const std::optional<std::string>& size);
    // Runs the model download dialog for `lang`/`size` (`replace`: fetch an installed model
    // again) and takes the model chosen there; whether one was.
    bool _download_model(const std::string& lang, const std::string& size, bool replace);
    // A model that is installed and cannot be read: says so with the engine's `detail`,
    // offers to download it again and, once downloaded, calls `on_ready`; whether it did.
    bool _offer_model_repair(const std::string& lang, const std::optional<std::string>& size,
                             const errors::Failure& detail, std::function<void()> on_ready);
    QString _model_display_name() const;
    // The language picker's current data, else the `lang` setting.
    std::string _picked_lang() const;
    // Whether a take or a file job runs: a load then leaves the bar and the job buttons alone.
    bool _job_running() const;
    // A load ended or was given up: the bar and the caption go, the busy state ends.
    void _end_model_wait();

    void start_warmup();
    void _start_load(const std::string& lang, const std::optional<std::string>& size,
                     std::function<void(engine::ModelPtr)> then = {});
    void _on_warm_phase(const QString& phase, double elapsed);
    void _on_progress_bar(const QString& phase, double elapsed);
    void _on_load_ready(engine::ModelPtr model, const std::string& lang,
                        const std::optional<std::string>& size, int token);
    void _on_load_failed(const QString& message, const errors::Failure& failure, int token,
                         bool damaged, const std::string& lang,
                         const std::optional<std::string>& size);
    void _set_warm_status(const std::string& key, const i18n::Values& values = {});
    void _set_elapsed(const QString& text);
    std::string warmup_state() const;
    void _save_cfg_quietly();
    // Once per run: a box saying that the settings could not be saved and why.
    void _tell_settings_unsaved(const std::string& reason);
    // The box of a save that failed: the file named, the library's words after it.
    qt_errors::Report _settings_unsaved_report(const std::string& reason) const;
    std::optional<std::filesystem::path> _model_dir() const;
    std::string _current_model_key() const;

    void _on_lang_changed();
    void _fill_langs();
    void _on_selection_changed();
    void _load_selected();
    void _update_model_tip();
    void _lock_pickers(bool locked);
    bool _can_start_job() const;

    std::unique_ptr<storage::Storage> _history_db();
    std::filesystem::path _history_db_path() const;
    // Queues the entry and its cues for the history's worker; false when the history is off.
    // A row that cannot be written is told once its failure is known.
    bool
    _save_history(const storage::Entry& entry,
                  const std::optional<std::vector<transcribe::TimedSegment>>& cues = std::nullopt);
    // The console line, and a box naming the text file that holds the result (if any).
    void _history_write_failed(const storage::Entry& entry, std::exception_ptr error);
    // The same with the store's words; `waiting`: another program holds the history, and the
    // row is written once it lets go (or at the next start); `in_journal`: a take's journal
    // keeps the result until its end is complete.
    void _history_write_failed(const storage::Entry& entry, const std::string& reason,
                               bool waiting = false, bool in_journal = false);
    void _on_history_times(bool checked);
    void _open_history();

    void _update_hints();
    void _update_chars();
    void _mark_clock(bool recording);
    void _on_rec_tick();
    void _start_rec_timer();
    void _stop_rec_timer();

    void _fill_sizes();
    void _retranslate_sizes();

    // ---- Jobs, glue and closing -------------------------------------------------------------
    void _record_from_the_button();
    void _start_mic();
    void _mic_started(engine::ModelPtr model);
    std::unique_ptr<audio_sink::AudioSink> _new_audio_sink(const std::string& source);
    void _check_system_level();

    void _on_mic_level(double rms, const QString& source);
    void _on_mic_event(const QString& kind, const QString& text, const QString& source);
    void _toggle_pause();
    void _stop();
    void _stop_all();
    void _on_mic_failed(const QString& message, const errors::Failure& failure);
    void _offer_system_fallback(const QString& reason);
    QString _source_device_text() const;
    QString _source_short(const std::string& source) const;

    void _on_mic_done(const transcribe::Capture& capture);
    // The end of a take, stopped or failed: its text file, recording and history row handed to
    // the take's writer (take_end on its thread), the controls released at once; the result
    // is told as the writer reports it (_on_end_progress).
    void _end_take(const transcribe::Capture& capture, bool failed);
    // A step of a take's end reached the window: the saved text, the row, the recording.
    void _on_end_progress(int id, const take_end::Progress& progress, bool complete);
    // The disk has not answered the take's end in time: the window says the text waits.
    void _on_end_slow(int id);
    // How a take's recording is made final: cleaned by ffmpeg when the settings ask for it
    // and ffmpeg is there (stopped when the window closes), else renamed.
    take_end::CleanUp _clean_up() const;
    // `failure`, when given, receives the system's reason of a failed save.
    bool _write_transcript(const std::filesystem::path& out, const std::string& text,
                           std::error_code* failure = nullptr);
    // The box of a text file that could not be saved (nothing while the program ends):
    // `in_history` only when the row was written, `in_journal` when the next start will save
    // it from the take's journal.
    void _tell_save_failed(const std::filesystem::path& out, const std::error_code& failure,
                           bool in_history, bool in_journal = false);
    // The sentence of a file-system failure: what kind of trouble, the system's words after.
    QString _write_reason(const std::error_code& code) const;
    // Asks before a new take or file replaces a transcript kept nowhere; whether to go on.
    bool _confirm_replace_unsaved();
    // Opens the take's journal in the folder the take writes to, its first line saying what
    // the next start needs to finish the take; false (and says why) when that folder cannot
    // take the take's files.
    bool _open_journal(const std::string& source, std::unique_ptr<take_journal::Journal>& journal);
    void _on_recording_failed(const QString& path, int code, const QString& detail, double seconds);
    void _on_journal_failed(const QString& path, int code, const QString& detail);

    // The system's request to end (SIGTERM, SIGHUP, SIGINT).
    void _on_quit_request(int signal);
    void _quit_step();
    void _finish_quit();
    // Puts a transcript kept nowhere into a text file, as a take's text would be.
    void _keep_unsaved_text();

    // Finds what interrupted takes left in the folders the window writes to and completes it
    // off the window's thread; tells the user once what was recovered.
    void _recover_interrupted();
    void _on_recovered(const take_recovery::Completed& completed);
    void _insert_after_recording();
    // The end of a take's insertion, once no other paste holds the clipboard.
    void _insert_when_free(insert::Focus focus, std::string text);
    // Where transcripts and recordings go: the `output_dir` setting, else the data directory.
    std::filesystem::path _output_dir() const;

    void _pick_file();
    void _recognise_file(const std::filesystem::path& path);
    void _start_file_transcription(const std::filesystem::path& path,
                                   engine::ModelPtr model = nullptr);
    void _set_file_progress(long long done, long long total);
    void _on_file_progress(long long done, long long total);
    void _on_file_failed(const QString& message, const errors::Failure& failure);
    void _on_file_cancelled();
    void _on_file_done(const transcribe::Result& result);
    void _finish_file(const transcribe::Result& result, const std::filesystem::path& path);
    // The row of a file's text written under a new name, on the history's worker: when an
    // older text of the same source is there, the new one takes its name first.
    bool _save_file_history(const storage::Entry& entry,
                            const std::vector<transcribe::TimedSegment>& cues,
                            const std::filesystem::path& dir, const std::string& stem);
    // Stop serves the take, else a file job (its tip says which).
    void _sync_stop_button();
    // Esc: a running file job stops as with Stop.
    void _stop_file_by_key();

    bool _confirm_clear();
    void _clear_transcript();
    void _copy();
    void _copy_with_times();

    void check_updates_silent();
    void _start_update_check();
    void _on_update_checked(const std::optional<updater::Release>& release);
    void _on_update_failed(const QString& message, const errors::Failure& failure);
    void _remember_update_check();
    std::string update_state() const;
    QString _update_status_text() const;
    void _on_update_check_clicked();
    // A check ended: the About window's check button may ask again.
    void _release_check_button();
    void _on_update_download_clicked();
    qt_about::UpdateState _about_update_state() const;
    void _refresh_about_updates();
    QString _about_menu_text() const;

    void _about();
    void _report_issue();
    void _open_settings(qt_settings::Page page = qt_settings::Page::device);
    // Widens the language box to its sentence while it lists nothing.
    void _fit_lang_box();
    void _warm_from_settings();
    void _test_microphone(const std::string& device_spec,
                          std::function<void(const QString&)> on_result,
                          std::function<void(const errors::Failure&)> on_failed);
    void _open_out_dir();

    void _set_busy(bool busy);
    void _sync_copy_enabled(bool busy = false);
    void _on_error(const QString& message);
    // A task's failure as the error box tells it: the sentence of its kind, then the
    // library's words, led by `subject` when the window knows what failed.
    void _on_failure(qt_errors::Doing doing, const errors::Failure& failure,
                     const QString& subject = {});

protected:
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    void closeEvent(QCloseEvent* event) override;
    // Without a window manager nothing else holds the minimum size against outside resizes.
    void resizeEvent(QResizeEvent* event) override;
    // Keeps the window's minimum at what its layout needs in the current language; the first
    // paint queues the device lists.
    bool event(QEvent* event) override;
};

// The system's requests to end the program (SIGTERM, SIGHUP, SIGINT) as a signal on the main
// thread: the handler only writes the request's number to a pipe that a notifier of the
// event loop reads. One watcher at a time; the handlers of before come back when it goes.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    // Whether the system's requests reach this watcher (never on Windows).
    bool active() const { return _notifier != nullptr; }

Q_SIGNALS:
    void received(int signal);

private:
    QSocketNotifier* _notifier = nullptr;
    int _fd = -1;
};

// Sets a flag for the length of a scope and puts its earlier value back however it ends, so
// that an error never leaves a work-in-progress mark behind.
class _FlagScope {
public:
    explicit _FlagScope(bool& flag) : _flag(flag), _before(flag) { _flag = true; }
    ~_FlagScope() { _flag = _before; }
    _FlagScope(const _FlagScope&) = delete;
    _FlagScope& operator=(const _FlagScope&) = delete;

private:
    bool& _flag;
    const bool _before;
};

// The wall clock, in seconds.
double _wall_now();

// The address of a prefilled problem report: the issue form with a title ending in a dash for
// the user's words and a body of the product and version, the system and the processor.
std::string _issue_url(const std::string& version, const std::string& system,
                       const std::string& processor);
// The system line of a problem report: the system's name, the kernel's release and its
// version string (on Windows the system's version).
std::string _system_line();

// ---- A take's names and texts, by its source ("mic", "system" or "both") --------------------

// The file prefix: "system" for the system audio and for both sources, else "mic".
std::string _take_prefix(const std::string& source);
// The local time now as a take's stamp, "%Y%m%d_%H%M%S".
std::string _stamp_now();
// `stamp`, or the first of `stamp` + "_2", "_3", … that names none of the take's files in
// `dir` (".wav", ".wav.part", ".txt") and no clean-up still `pending`.
std::string _free_stamp(const std::filesystem::path& dir, const std::string& prefix,
                        const std::string& stamp,
                        const std::function<bool(const std::string&)>& pending = {});
// The text of a file job of `stem`: n below 2 gives "<stem>.txt", else "<stem>_<n>.txt".
std::filesystem::path _text_path_for(const std::filesystem::path& dir, const std::string& stem,
                                     int n);
// "<stem>.txt" in `dir`, else the first of "<stem>_2.txt", "<stem>_3.txt", … that is free.
std::filesystem::path _free_text_path(const std::filesystem::path& dir, const std::string& stem);
// On the history's worker, after a file job's text was `written` under a free name: the first
// older text of the stem ("<stem>.txt", "<stem>_2.txt", …, before `written`) whose newest row
// names `source` is replaced by it. The text's path now.
std::filesystem::path _replace_own_output(storage::Storage& store, const std::filesystem::path& dir,
                                          const std::string& stem,
                                          const std::filesystem::path& written,
                                          const std::string& source);
// The device part of the status line from the two cards' device texts.
QString _device_text_for(const std::string& source, const QString& mic, const QString& system);
// The device of a take's history row: the microphone's index or the output device as text;
// for both sources the two joined by "+", a default side written "None"; no value for a
// default device of a single source.
std::optional<std::string> _entry_device(const std::string& source, std::optional<int> mic,
                                         const std::optional<std::string>& system);
// The closed line a final shows as: a system final of a combined take is marked with the
// short system label in square brackets.
std::string _shown_final(const std::string& text, const std::string& event_source,
                         const std::string& take_source, const std::string& system_short);

// Writes what escaped a slot, a timer or a task to standard error (kind and message); the
// event loop goes on.
void _report_escaped(std::exception_ptr error) noexcept;

// Runs `body` at an event-loop boundary: nothing it throws leaves.
template <typename F> void _guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        _report_escaped(std::current_exception());
    }
}

// The figures of a load's length: the stored seconds (one decimal), the whole seconds of the
// status line (cut) and the console's rounded text.
struct LoadTime {
    double stored = 0.0;
    long long sec = 0;
    std::string console;
};
LoadTime _load_time(double elapsed);

// The window start: the launch lock, the application object, the start-up settings, the
// first-run language, the required model, the main window, the event loop; the status.
// No value: the process's own argument list.
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt,
         Services services = {});
// `lock`, when given, is the launch lock that `main` holds; `owned`, the application object
// `main` made for the run (else one is made here, unless one exists).
int _run_gui(const std::optional<std::vector<std::string>>& argv = std::nullopt,
             Services services = {}, single_instance::SingleInstance* lock = nullptr,
             std::unique_ptr<QApplication> owned = nullptr);
// The taskbar identity and, when there is a display and no application object yet, the run's
// own application object; none otherwise.
std::unique_ptr<QApplication> _start_toolkit(const std::optional<std::vector<std::string>>& argv);
// How long the end of the loop waits for the tasks before the process ends without teardown.
inline constexpr int EXIT_WAIT_MS = 3000;
// After the event loop: returns once the program's tasks (qt_workers::wait_for_tasks) and the
// toolkit's pool are idle; when a task still runs after EXIT_WAIT_MS (a model read inside the
// engine, a release check), gives `lock` back, flushes both streams and ends the process with
// `status`, skipping a teardown that would wait for it.
void _end_after_loop(int status, single_instance::SingleInstance* lock);
// The box of a start refused by the launch lock, in the system's language; `owned`, the
// application object made for the run, if any (else one is made when none exists).
void _show_already_running(std::unique_ptr<QApplication> owned = nullptr);
// The settings the start begins with: the installer preset seeded, the file loaded (its
// errors pass on), the installer's languages taken over when they apply.
config::Config startup_settings();
// Offers the model download before the window opens when the saved model is missing. Without
// `save` the settings file is left alone (the installer's languages are not taken over).
void _ensure_required_model(config::Config& cfg, const i18n::Translator& tr,
                            const Dialogs::ModelDownload& download, bool save = true);

// ---- A settings file the start cannot use ---------------------------------------------------

// Where a broken settings file is kept when it is replaced: "<name>.broken-<stamp>" beside it,
// with "_2", "_3", … when that name is taken.
std::filesystem::path _broken_copy_path(const std::filesystem::path& path,
                                        const std::string& stamp);
// What is wrong with the file, in `tr`'s words, the detail on a line of its own after it.
std::string _broken_settings_text(const config::LoadProblem& problem, const i18n::I18n& tr);
// The box that says so and names the copy it would keep; true when the user chose to replace
// the file with defaults.
bool _ask_about_broken_settings(const config::LoadProblem& problem, const i18n::I18n& tr,
                                const std::filesystem::path& copy);
// Renames the file to its broken copy's name of `stamp`, the one the box gave (the next free
// one when something took it meanwhile), and saves the defaults in its place; the copy.
// Throws std::system_error.
std::filesystem::path _replace_broken_settings(const std::filesystem::path& path,
                                               const std::string& stamp);
// Asks about each settings file the start cannot use (in the system's language) and replaces
// it when asked; whether the settings can now be loaded and saved.
bool _settle_broken_settings();

// Without any of QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY the toolkit would abort; the
// line that says so instead, or no value when a display may be there.
std::optional<std::string> _no_display_message();

} // namespace orthavel::gui_qt
