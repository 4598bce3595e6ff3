// The history window's sound: the sound column, the transport bar of the selected entry, the
// watch for a recording that is not on disk yet, click-to-seek, and no sound behind a hidden
// window.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/history/player.h"
#include "orthavel/window/history/player_widget.h"
#include "orthavel/window/widgets/glyphs.h"

#include <QComboBox>
#include <QPainter>
#include <QSlider>
#include <QTimer>

namespace fs = std::filesystem;

namespace orthavel::qt_history {

namespace {

std::optional<double> row_seconds(const storage::Row& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->second.is_number())
        return std::nullopt;
    return it->second.get<double>();
}

// Half the value rounded down, toward minus infinity (-3 gives -2), for the centring of the
// speaker.
int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

// ---- The sound column ----------------------------------------------------------------------

const QString SoundColumn::DASH = QStringLiteral("\u2014");

QString SoundColumn::_audio(const QModelIndex& index) {
    const QVariant value = index.data(Qt::UserRole);
    return value.isValid() ? value.toString() : QString();
}

void SoundColumn::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    try {
        const QString stored = _audio(index);
        // Asked here, for drawn cells only, and never cached: the column follows the disk.
        if (stored.isEmpty() || !player::file_on_disk(utf8text::to_path(stored.toStdString()))) {
            painter->save();
            painter->setPen(option.palette.text().color());
            painter->drawText(option.rect, Qt::AlignCenter, DASH);
            painter->restore();
            return;
        }
        const QIcon icon = glyphs::speaker(SPEAKER_PIXELS);
        const int side = SPEAKER_PIXELS;
        const int top = option.rect.top() + floor_half(option.rect.height() - side);
        const int left = option.rect.center().x() - side / 2;
        icon.paint(painter, QRect(left, top, side, side));
    } catch (...) {
        // A cell that cannot be painted stays blank.
    }
}

// ---- The bar of the selected entry ---------------------------------------------------------

std::optional<fs::path> HistoryDialog::_selected_audio() const {
    const auto entry = _current_entry();
    if (!entry)
        return std::nullopt;
    const std::string stored = row_text(*entry, "audio_path");
    if (stored.empty())
        return std::nullopt;
    return utf8text::to_path(stored);
}

void HistoryDialog::_refresh_play_state() {
    const auto path = _selected_audio();
    const storage::Row entry = _current_entry().value_or(storage::Row{});
    const bool on_disk = path && player::file_on_disk(*path);
    // Before the reason: a watch started here already reads as pending.
    _watch_for_the_file(path && !on_disk ? path : std::nullopt);
    const char* reason = nullptr;
    if (!path)
        reason = entry.empty() ? "history.play_tip" : "history.play_no_audio";
    else if (!player::file_on_disk(*path))
        reason = _watch_left > 0 ? "history.play_pending" : "history.play_missing";
    else
        reason = _playback_allowed() ? "history.play_tip" : "history.play_recording";
    const QString hint = _tr(reason);
    player_widget->set_enabled_source(path, row_seconds(entry, "audio_s"), hint);
    player_widget->setToolTip(hint);
    _explain_the_missing_seek(path);
}

void HistoryDialog::_explain_the_missing_seek(const std::optional<fs::path>& path) {
    const bool playable = path && player::file_on_disk(*path);
    const QString tip =
        playable && !player_widget->can_seek() ? _tr("history.play_no_seek") : QString();
    player_widget->slider->setToolTip(tip);
    player_widget->rate_box->setToolTip(tip);
}

// ---- The watch for a promised recording ----------------------------------------------------

void HistoryDialog::_watch_for_the_file(const std::optional<fs::path>& path) {
    if (!path) {
        _watch_timer->stop();
        _watch_left = 0;
        _watch_gave_up = false;
        return;
    }
    // A running watch keeps its count for whatever row is selected; one that gave up waits
    // for a refresh that clears it.
    if (_watch_gave_up || _watch_timer->isActive())
        return;
    _watch_left = WATCH_TICKS;
    _watch_timer->start();
}

void HistoryDialog::_on_watch_tick() {
    --_watch_left;
    const std::optional<std::int64_t> id = _entry ? _selected_id() : std::nullopt;
    // One read at a time: a store that answers slowly is not asked again every second.
    if (!id || _watch_reading) {
        _after_watch_tick();
        return;
    }
    _watch_reading = true;
    const int generation = _entry_reads.generation;
    // Read afresh: the clean-up of a new recording may have repointed the row meanwhile.
    _ask<std::optional<storage::Row>>([id = *id](storage::Storage& db) { return db.get(id); },
                                      [this, generation](std::optional<storage::Row> row) {
                                          _watch_reading = false;
                                          // Another row selected meanwhile: its own read is what
                                          // counts.
                                          if (generation != _entry_reads.generation)
                                              return;
                                          _entry = std::move(row);
                                          _after_watch_tick();
                                      },
                                      Failure::quiet);
}

void HistoryDialog::_after_watch_tick() {
    const auto path = _selected_audio();
    const bool found = path && player::file_on_disk(*path);
    if (found || _watch_left <= 0) {
        _watch_timer->stop();
        _watch_gave_up = !found;
    }
    _refresh_play_state();
}

// ---- Playing, seeking and leaving ----------------------------------------------------------

void HistoryDialog::_toggle_play() {
    if (const auto path = _selected_audio())
        player_widget->player()->toggle(*path);
}

void HistoryDialog::_stop_playback() {
    player_widget->player()->stop();
}

void HistoryDialog::_seek_to_line(double seconds) {
    player::Player* player = player_widget->player();
    const auto source = player_widget->source();
    if (!source || !player_widget->can_seek())
        return;
    // Nothing started: reading through the lines stays silent, and the next start begins here.
    if (!player->playing()) {
        player->seek_to(seconds);
        return;
    }
    // A clip that was started plays on from the line, paused or not.
    player->play_from(*source, seconds, player_widget->total_ms());
}

void HistoryDialog::reject() {
    _stop_playback();
    QDialog::reject();
}

void HistoryDialog::closeEvent(QCloseEvent* event) {
    _stop_playback();
    QDialog::closeEvent(event);
}

void HistoryDialog::hideEvent(QHideEvent* event) {
    _stop_playback();
    QDialog::hideEvent(event);
}

void HistoryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The first show keeps what the constructor has just loaded; every later one reloads.
    const bool again = _shown_once;
    _shown_once = true;
    _act([this, again] {
        if (again)
            _refresh();
        _refresh_play_state();
    });
}

} // namespace orthavel::qt_history
