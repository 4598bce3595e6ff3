// The history window's actions: export, copy, delete and clear.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/core/history/export.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/history/player.h"
#include "orthavel/window/history/player_widget.h"
#include "orthavel/window/widgets/qt_confirm.h"
#include "orthavel/window/widgets/qt_errors.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QToolButton>

namespace fs = std::filesystem;

namespace orthavel::qt_history {

namespace {

struct ExportFormat {
    const char* extension;
    const char* title_key;
    // The dictionary key of the file type's name, or none for a name no language translates.
    const char* filter_key;
    const char* filter_name;
};

const ExportFormat& format_of(bool subtitle) {
    static const ExportFormat timed{".txt", "history.export_txt", "file.filter_text", ""};
    static const ExportFormat srt{".srt", "history.export_srt", nullptr, "SubRip"};
    return subtitle ? srt : timed;
}

} // namespace

void HistoryDialog::_set_export_enabled(bool enabled) {
    export_txt_btn->setEnabled(enabled);
    export_srt_btn->setEnabled(enabled);
}

void HistoryDialog::_sync_list_actions() {
    delete_btn->setEnabled(_selected_id().has_value());
    clear_btn->setEnabled(!_rows.empty() || _listed_search);
}

namespace {

struct Reread {
    std::optional<storage::Row> entry;
    std::vector<storage::Row> cues;
};

} // namespace

void HistoryDialog::_export(bool subtitle) {
    const std::optional<std::int64_t> id = _selected_id();
    if (!id)
        return;
    const int generation = _entry_reads.generation;
    // The store, not the pane, says what the entry holds now.
    _ask<Reread>(
        [id = *id](storage::Storage& db) {
            Reread now;
            now.entry = db.get(id);
            if (now.entry)
                now.cues = db.cues(id);
            return now;
        },
        [this, subtitle, generation](Reread now) {
            // Another row selected meanwhile: the export was of the one before.
            if (generation != _entry_reads.generation)
                return;
            _entry = std::move(now.entry);
            _cues = _entry ? std::move(now.cues) : std::vector<storage::Row>{};
            if (const auto path = _ask_export_path(subtitle))
                _write_export(subtitle, *path);
        });
}

std::optional<fs::path> HistoryDialog::_ask_export_path(bool subtitle) {
    const auto entry = _current_entry();
    if (!entry || _cues.empty())
        return std::nullopt;
    const ExportFormat& format = format_of(subtitle);
    // The calendar date of the stored "YYYY-MM-DDTHH:MM:SS".
    const QString date = QString::fromStdString(row_text(*entry, "created_at")).left(10);
    const QString id = QString::fromStdString(row_text(*entry, "id"));
    const QString extension = QString::fromLatin1(format.extension);
    const QString suggested =
        date.isEmpty() ? QStringLiteral("transcript-") + id + extension
                       : QStringLiteral("transcript-") + date + QLatin1Char('-') + id + extension;
    const QString name =
        format.filter_key ? _tr(format.filter_key) : QString::fromLatin1(format.filter_name);
    const QString filter = name + QStringLiteral(" (*") + extension + QLatin1Char(')');
    const QString chosen =
        QFileDialog::getSaveFileName(this, _tr(format.title_key), suggested, filter);
    if (chosen.isEmpty())
        return std::nullopt;
    return utf8text::to_path(chosen.toStdString());
}

void HistoryDialog::_write_export(bool subtitle, const fs::path& path) {
    const auto segments = export_::segments_from_rows(_cues);
    if (segments.empty())
        return;
    const std::string text =
        subtitle ? export_::to_srt(segments) : export_::to_plain_with_times(segments);
    // Written beside the target and renamed over it: a failure leaves an existing file as it
    // was and no partial file behind. Binary, so line feeds stay line feeds.
    QSaveFile file(player::path_text(path));
    const qint64 size = static_cast<qint64>(text.size());
    bool ok = file.open(QIODevice::WriteOnly);
    ok = ok && file.write(text.data(), size) == size;
    ok = ok && file.commit();
    if (ok)
        return;
    const errors::Failure failure = qt_errors::failure_of(file);
    file.cancelWriting();
    qt_errors::show_box(
        this, _t,
        qt_errors::explain(_t, qt_errors::Doing::writing_file, failure,
                           QString::fromStdString(utf8text::from_path(path.filename()))));
}

void HistoryDialog::_copy() {
    if (!_plain_text.isEmpty())
        QApplication::clipboard()->setText(_plain_text);
}

void HistoryDialog::_delete() {
    const std::optional<std::int64_t> shown = _selected_id();
    if (!shown)
        return;
    _ask<std::optional<storage::Row>>(
        [id = *shown](storage::Storage& db) { return db.get(id); },
        [this](std::optional<storage::Row> entry) {
            const auto id = entry ? row_id(*entry) : std::nullopt;
            if (!id)
                return;
            // Stopped before the question, whatever the answer.
            _stop_playback();
            if (!qt_confirm::confirm(this, _tr("history.delete"),
                                     _tr("history.confirm_delete", {{"entry_id", *id}})))
                return;
            _ask<bool>([id = *id](storage::Storage& db) { return db.delete_(id); },
                       [this](bool) { _refresh(); });
        });
}

void HistoryDialog::_clear() {
    _ask<storage::Storage::Tally>(
        [](storage::Storage& db) { return db.tally(); },
        [this](storage::Storage::Tally counted) {
            if (counted.count == 0)
                return;
            _stop_playback();
            // Every entry of the store, not the rows listed: clearing ignores the search.
            if (!qt_confirm::confirm(this, _tr("history.clear"),
                                     _tr("history.confirm_clear", {{"count", counted.count}})))
                return;
            // What the question counted, not a take saved while it was open: that one stays
            // listed.
            _ask<std::int64_t>(
                [newest = counted.newest_id](storage::Storage& db) {
                    db.clear(newest);
                    return db.count();
                },
                [this](std::int64_t left) {
                    // A list still on its way shows what is gone now.
                    ++_list_reads.generation;
                    if (left == 0) {
                        _listed_search = false;
                        _fill({});
                    } else {
                        _refresh();
                    }
                });
        });
}

} // namespace orthavel::qt_history
