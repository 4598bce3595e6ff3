// The history window's reading side: the table, the search and the selected entry's pane.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/core/history/export.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/text/utf8text.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <cmath>
#include <cstdio>

namespace orthavel::qt_history {

namespace {

// A string_view need not end in a null byte, so its length is passed along; the QString is a copy
// and may outlive the view.
QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The first `count` code points of a UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    // The index advances by the length decode_at reports, so the cut falls between code points and
    // not inside one. A shorter text comes back whole. The result points into the argument, which
    // must still be alive when it is used.
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::size_t len = 1;
        utf8text::decode_at(text, i, len);
        i += len;
    }
    return text.substr(0, i);
}

// A missing, null or non-numeric field reads as 0.0, which the table shows as "0.0 s".
double row_seconds(const storage::Row& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->second.is_number())
        return 0.0;
    return it->second.get<double>();
}

const char* kind_key(const std::string& kind) {
    if (kind == "mic")
        return "history.kind_mic";
    if (kind == "system")
        return "history.kind_system";
    if (kind == "both")
        return "history.kind_both";
    // Any other kind, a missing one included, is labelled as a file.
    return "history.kind_file";
}

} // namespace

std::optional<std::int64_t> row_id(const storage::Row& row) {
    const auto it = row.find("id");
    if (it == row.end())
        return std::nullopt;
    // An id of 0 counts as no id, as does one stored as text: such a row is listed, but it can be
    // neither read nor deleted.
    if (it->second.is_number_integer() && it->second.get<std::int64_t>() != 0)
        return it->second.get<std::int64_t>();
    return std::nullopt;
}

std::string row_text(const storage::Row& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || it->second.is_null())
        return {};
    if (it->second.is_string())
        return it->second.get<std::string>();
    // A number is returned as its printed form, so an integer id of 42 gives "42" for the id
    // column.
    return it->second.dump();
}

QString duration_text(double seconds) {
    // NaN and infinity are shown as "0.0 s".
    if (!std::isfinite(seconds))
        seconds = 0.0;
    // printf rounding under the C numeric locale: 59.96 gives 60.0, 0.25 gives 0.2.
    const engine::CNumericScope c_numeric;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return QString::fromLatin1(buf);
}

void HistoryDialog::_fill(const std::vector<storage::Row>& rows,
                          std::map<std::int64_t, std::pair<double, std::string>> previews) {
    // The list and its previews come in one answer: when the store fails, the rows, the table
    // and the selection stay together, so no action can reach another entry than the one shown.
    _rows = rows;
    // Stored before the loop below, because _preview_item looks the openings up in this member.
    _previews = std::move(previews);
    // Remembered to tell whether selectRow below already led to a request for the entry. If the
    // number has moved, a second call of _show_selected would only repeat that read.
    const int selected_before = _entry_reads.generation;
    table->setRowCount(static_cast<int>(_rows.size()));
    for (int i = 0; i < static_cast<int>(_rows.size()); ++i) {
        const storage::Row& row = _rows[static_cast<std::size_t>(i)];
        // Sixteen characters keep the date and time to the minute: "2024-05-06T07:08:09" becomes
        // "2024-05-06T07:08", then "2024-05-06 07:08".
        QString when = qtext(first_code_points(row_text(row, "created_at"), 16));
        when.replace(QLatin1Char('T'), QLatin1Char(' '));
        const std::string lang = row_text(row, "lang");
        // The table takes ownership of the items and deletes those they replace.
        table->setItem(i, 0, new QTableWidgetItem(qtext(row_text(row, "id"))));
        table->setItem(i, 1, new QTableWidgetItem(when));
        table->setItem(i, 2, new QTableWidgetItem(_tr(kind_key(row_text(row, "kind")))));
        table->setItem(i, 3,
                       new QTableWidgetItem(lang.empty() ? QStringLiteral("?") : qtext(lang)));
        table->setItem(i, 4, new QTableWidgetItem(duration_text(row_seconds(row, "audio_s"))));
        // This cell has no text; it carries the recording's path as data, empty when the row has
        // none.
        auto* sound = new QTableWidgetItem();
        sound->setData(Qt::UserRole, qtext(row_text(row, "audio_path")));
        table->setItem(i, 5, sound);
        table->setItem(i, 6, _preview_item(row));
    }
    if (!_rows.empty()) {
        table->selectRow(0);
        // The same row as before gives no signal of a change: read it again all the same.
        if (_entry_reads.generation == selected_before)
            _show_selected();
    } else {
        // Outdates an entry read still on its way, so that its answer cannot refill the pane of an
        // empty list.
        ++_entry_reads.generation;
        _entry.reset();
        _cues.clear();
        _set_export_enabled(false);
        details->clear();
        _plain_text.clear();
        _refresh_play_state();
    }
    // Comes last because it depends on both the new rows and the new selection.
    _sync_list_actions();
}

QTableWidgetItem* HistoryDialog::_preview_item(const storage::Row& row) const {
    // Line feeds become spaces before the ends are stripped, so "one\ntwo\n" is shown as "one
    // two".
    std::string text = row_text(row, "text");
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    std::string shown(utf8text::strip(text));
    if (const auto id = row_id(row)) {
        if (const auto it = _previews.find(*id); it != _previews.end()) {
            // The opening of the cues takes precedence over the entry's own text; a blank or
            // absent one leaves that text in place.
            const std::string_view opening = utf8text::strip(it->second.second);
            if (!opening.empty())
                shown = std::string(opening);
        }
    }
    return new QTableWidgetItem(qtext(shown));
}

namespace {

struct Listing {
    std::vector<storage::Row> rows;
    std::map<std::int64_t, std::pair<double, std::string>> previews;
};

// The entry has no value when the store no longer holds the id; the cues are then empty too.
struct Selected {
    std::optional<storage::Row> entry;
    std::vector<storage::Row> cues;
};

} // namespace

void HistoryDialog::_show_all() {
    // Emptied first, because _refresh takes its query from this box and would otherwise search
    // again after the next deletion.
    search_edit->clear();
    _load(std::nullopt);
}

void HistoryDialog::_refresh() {
    const std::string typed = search_edit->text().toStdString();
    // A box holding only white space lists the newest entries instead of searching.
    const std::string query(utf8text::strip(typed));
    _load(query.empty() ? std::nullopt : std::optional<std::string>(query));
}

void HistoryDialog::_load(const std::optional<std::string>& query, bool first) {
    // The request may wait behind a running read, so the query and the flag are captured by value.
    _request(_list_reads, [this, query, first] {
        _ask<Listing>(
            [query](storage::Storage& db) {
                // This part runs on the worker: it uses the store and its own copies, not the
                // window's members.
                Listing listing;
                listing.rows = query ? db.search(*query, LIST_LIMIT) : db.list(LIST_LIMIT);
                std::vector<std::int64_t> ids;
                for (const storage::Row& row : listing.rows)
                    if (const auto id = row_id(row))
                        ids.push_back(*id);
                // Rows without a usable id are not asked about; their cells fall back to the
                // entry's text.
                listing.previews = db.cue_previews(ids);
                return listing;
            },
            [this, searched = query.has_value()](Listing listing) {
                // Set before _fill, whose last step reads it: a search that finds nothing must
                // still leave Clear enabled.
                _listed_search = searched;
                _fill(listing.rows, std::move(listing.previews));
            },
            first ? Failure::open : Failure::box, &_list_reads);
    });
}

std::optional<storage::Row> HistoryDialog::_current_entry() const {
    return _entry;
}

std::optional<std::int64_t> HistoryDialog::_selected_id() const {
    const int r = table->currentRow();
    // The current row is -1 when there is none. The upper bound matters while _fill runs, since
    // _rows is replaced before the table is resized. The lookup relies on table rows and _rows
    // being in the same order.
    if (r < 0 || r >= static_cast<int>(_rows.size()))
        return std::nullopt;
    return row_id(_rows[static_cast<std::size_t>(r)]);
}

void HistoryDialog::_show_selected() {
    const std::optional<std::int64_t> id = _selected_id();
    // Actions read the selected row afresh; nothing takes the entry shown before for it.
    _entry.reset();
    // Delete follows the selected row and not the loaded entry, so it is available while the read
    // is under way.
    _sync_list_actions();
    if (!id) {
        ++_entry_reads.generation;
        _set_export_enabled(false);
        _cues.clear();
        details->clear();
        _plain_text.clear();
        _refresh_play_state();
        return;
    }
    // Read again every time: the store, not the list, says what the entry is now.
    _request(_entry_reads, [this, id = *id] {
        _ask<Selected>(
            [id](storage::Storage& db) {
                // An entry deleted since the list was read gives no value, and its cues are not
                // asked for.
                Selected selected;
                selected.entry = db.get(id);
                if (selected.entry)
                    selected.cues = db.cues(id);
                return selected;
            },
            [this](Selected selected) {
                _entry = std::move(selected.entry);
                _cues = _entry ? std::move(selected.cues) : std::vector<storage::Row>{};
                // An entry without cues has nothing to time, so it can be read and copied but not
                // exported.
                _set_export_enabled(!_cues.empty());
                if (_entry) {
                    // Set before the transcript is built, which falls back to it when times are
                    // off or there are no cues. Copy takes this text too, without stamps.
                    _plain_text = qtext(row_text(*_entry, "text"));
                    details->setPlainText(_transcript_with_times());
                } else {
                    details->clear();
                    _plain_text.clear();
                }
                _refresh_play_state();
            },
            Failure::box, &_entry_reads);
    });
}

void HistoryDialog::_on_times_toggled(bool checked) {
    // Set before anything is drawn; an entry read still on its way will use the new choice when it
    // is answered.
    _show_times = checked;
    if (_selected_id()) {
        // Redrawn at once from what is loaded. This has to precede _show_selected, which drops the
        // entry until the store answers.
        if (_entry)
            details->setPlainText(_transcript_with_times());
        _show_selected();
    }
    // The choice is the user's whatever the store does.
    if (_on_times_changed)
        _on_times_changed(_show_times);
}

QString HistoryDialog::_transcript_with_times() const {
    if (_show_times && !_cues.empty())
        return _timed_lines();
    return _plain_text;
}

QString HistoryDialog::_timed_lines() const {
    // The same formatter writes the text export, so the pane and the exported file have the same
    // layout.
    return qtext(export_::to_plain_with_times(export_::segments_from_rows(_cues)));
}

} // namespace orthavel::qt_history
