// The history window: past recognitions listed and searched, the selected one's transcript
// with a time stamp on every line, its recording on a transport bar with click-to-seek,
// export as timed text or subtitles, copy, and deletion of one entry or of everything.
#pragma once

#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/tasks/qt_workers.h"

#include <QDialog>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QHideEvent;
class QIcon;
class QLineEdit;
class QMouseEvent;
class QPushButton;
class QShowEvent;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class QToolButton;

namespace orthavel::player_widget {
class PlayerWidget;
}

namespace orthavel::qt_history {

// ---- Time stamps and the timed transcript --------------------------------------------------

// The stamp of a moment: the program's one clock format.
QString stamp(double seconds);

// The moment a line's leading "[MM:SS]" or "[H:MM:SS]" stands for, in whole seconds; no value
// when the line (white space at both ends ignored) opens with no stamp, or when its digits do
// not fit a number.
std::optional<double> seconds_of_stamp(const QString& line);

// The read-only transcript pane; a release on a line that opens with a stamp reports its
// moment.
class TimedTranscript : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TimedTranscript(QWidget* parent = nullptr);

Q_SIGNALS:
    void line_clicked(double seconds);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// ---- The sound column ----------------------------------------------------------------------

// Paints a speaker where the cell's recording is on disk and a dash elsewhere; the disk is
// asked at every paint, for the cells drawn only.
class SoundColumn : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static const QString DASH;
    static constexpr int SPEAKER_PIXELS = 18;

    static QString _audio(const QModelIndex& index);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// ---- The window ----------------------------------------------------------------------------

class HistoryDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int ICON_BUTTON = 34;
    static constexpr int ICON_PIXELS = 18;
    static constexpr int SPACE_BETWEEN_GROUPS = 16;
    static constexpr std::int64_t LIST_LIMIT = 500;
    static constexpr int WATCH_TICKS = 10;
    static constexpr int WATCH_INTERVAL_MS = 1000;

    using Opener = std::function<std::unique_ptr<storage::Storage>()>;

    // The store is opened with `open_db` and used only on the history's worker, so another
    // program holding the database never freezes the window. The first fill starts at once;
    // when it fails the window says so in one box and hides. Later failures of the store are
    // shown in a box (user actions) or end quietly (the watch, the end of a clip).
    HistoryDialog(i18n::Translator tr, Opener open_db, QWidget* parent = nullptr,
                  std::function<bool()> playback_allowed = {}, bool show_times = true,
                  std::function<void(bool)> on_times_changed = {});
    // The same over a store opened already.
    HistoryDialog(i18n::Translator tr, std::unique_ptr<storage::Storage> db,
                  QWidget* parent = nullptr, std::function<bool()> playback_allowed = {},
                  bool show_times = true, std::function<void(bool)> on_times_changed = {});
    ~HistoryDialog() override;

    QLineEdit* search_edit = nullptr;
    QPushButton* search_btn = nullptr;
    QPushButton* all_btn = nullptr;
    QTableWidget* table = nullptr;
    player_widget::PlayerWidget* player_widget = nullptr;
    TimedTranscript* details = nullptr;
    QCheckBox* times_box = nullptr;
    QToolButton* copy_btn = nullptr;
    QToolButton* export_txt_btn = nullptr;
    QToolButton* export_srt_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    QPushButton* clear_btn = nullptr;

    // What the window holds, for inspection.
    const std::vector<storage::Row>& rows() const { return _rows; }
    const std::vector<storage::Row>& cues() const { return _cues; }
    const QString& plain_text() const { return _plain_text; }
    bool show_times() const { return _show_times; }
    int watch_left() const { return _watch_left; }
    bool watch_gave_up() const { return _watch_gave_up; }
    QTimer* watch_timer() const { return _watch_timer; }
    // Whether a read or a change of the store is still on its way.
    bool busy() const { return _pending > 0 || _list_reads.running || _entry_reads.running; }

    // The window's steps. What they ask of the store is answered later, on this thread; the
    // window's own connections run them through _act or _quietly, so nothing escapes a slot.
    QToolButton* _icon_button(const QIcon& icon, const std::string& label_key,
                              const std::string& tip_key);
    void _fill(const std::vector<storage::Row>& rows,
               std::map<std::int64_t, std::pair<double, std::string>> previews = {});
    QTableWidgetItem* _preview_item(const storage::Row& row) const;
    void _show_all();
    void _refresh();
    // The list (no query: the newest entries) with the openings of their cues, then _fill.
    void _load(const std::optional<std::string>& query, bool first = false);
    // The selected entry as the store last gave it; none while it is being read.
    std::optional<storage::Row> _current_entry() const;
    // The id of the row selected in the list.
    std::optional<std::int64_t> _selected_id() const;
    void _show_selected();
    void _on_times_toggled(bool checked);
    QString _transcript_with_times() const;
    QString _timed_lines() const;

    std::optional<std::filesystem::path> _selected_audio() const;
    void _refresh_play_state();
    void _explain_the_missing_seek(const std::optional<std::filesystem::path>& path);
    void _watch_for_the_file(const std::optional<std::filesystem::path>& path);
    void _on_watch_tick();
    // The watch's decision once the tick knows the row as it is now.
    void _after_watch_tick();
    void _toggle_play();
    void _stop_playback();
    void _seek_to_line(double seconds);

    void _set_export_enabled(bool enabled);
    // Delete wants a selected row; Clear an entry in the store, which a list found by a search
    // may not show.
    void _sync_list_actions();
    void _export(bool subtitle);
    std::optional<std::filesystem::path> _ask_export_path(bool subtitle);
    void _write_export(bool subtitle, const std::filesystem::path& path);
    void _copy();
    void _delete();
    void _clear();

    // A user action: any failure shows one warning box once the outermost action ends.
    void _act(const std::function<void()>& body);
    // A background step: a failure ends the watch and points the bar at nothing, silently.
    void _quietly(const std::function<void()>& body);

    // One kind of read: at most one in flight, the newest request waiting behind it; an
    // answer counts only when no newer request was made since.
    struct Reads {
        bool running = false;
        int generation = 0;
        std::function<void()> waiting;
    };
    enum class Failure { box, quiet, open };
    // Runs `work` on the history's worker with the store; `done` gets its answer here, as a
    // user action (quiet: as a background step). `reads`, when given, makes it a read of that
    // kind. The first fill's failure (open) hides the window after its box.
    template <typename R>
    void _ask(std::function<R(storage::Storage&)> work, std::function<void(R)> done,
              Failure failure = Failure::box, Reads* reads = nullptr);

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QString _tr(const std::string& key, const i18n::Values& values = {}) const;
    void _build();
    void _warn(const QString& text);

    // The store, opened at its first use on the worker and used only there.
    struct Store {
        Opener open;
        std::unique_ptr<storage::Storage> db;
        storage::Storage& get() {
            if (!db)
                db = open();
            return *db;
        }
    };

    void _begin_wait();
    void _end_wait();
    void _request(Reads& reads, std::function<void()> start);
    // The read in flight answered: the waiting one starts; whether that answer still counts.
    bool _answered(Reads& reads, int generation);
    void _failed(std::exception_ptr error, Failure failure);

    i18n::Translator _t;
    std::shared_ptr<Store> _store;
    std::vector<storage::Row> _rows;
    std::optional<storage::Row> _entry;
    QString _plain_text;
    bool _show_times = true;
    std::function<void(bool)> _on_times_changed;
    std::vector<storage::Row> _cues;
    std::map<std::int64_t, std::pair<double, std::string>> _previews;
    std::function<bool()> _playback_allowed;
    int _watch_left = 0;
    bool _watch_gave_up = false;
    QTimer* _watch_timer = nullptr;
    bool _shown_once = false;

    // Nesting of user actions, and the first failure among them, shown when the outermost ends.
    int _act_depth = 0;
    std::exception_ptr _failure;

    int _pending = 0;
    // The list shown is what a search found, not the whole history.
    bool _listed_search = false;
    Reads _list_reads;
    Reads _entry_reads;
    bool _watch_reading = false;
};

template <typename R>
void HistoryDialog::_ask(std::function<R(storage::Storage&)> work, std::function<void(R)> done,
                         Failure failure, Reads* reads) {
    const int generation = reads ? reads->generation : 0;
    _begin_wait();
    qt_workers::ask<R>(
        qt_workers::history_jobs(), this,
        [store = _store, work = std::move(work)] { return work(store->get()); },
        [this, done = std::move(done), failure, reads, generation](R value) {
            const bool counts = !reads || _answered(*reads, generation);
            _end_wait();
            if (!counts || !done)
                return;
            if (failure == Failure::quiet)
                _quietly([&] { done(std::move(value)); });
            else
                _act([&] { done(std::move(value)); });
        },
        [this, failure, reads, generation](std::exception_ptr error) {
            const bool counts = !reads || _answered(*reads, generation);
            _end_wait();
            if (counts)
                _failed(error, failure);
        });
}

// Field readers for history rows: a missing or null field reads as no value.
std::optional<std::int64_t> row_id(const storage::Row& row);
std::string row_text(const storage::Row& row, const std::string& key);

// "%.1f s" whatever the locale: 12.3 s, 60.0 s for 59.96.
QString duration_text(double seconds);

} // namespace orthavel::qt_history
