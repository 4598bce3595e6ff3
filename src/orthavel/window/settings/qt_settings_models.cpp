// The settings dialog's models tab: the language list, one block per model size, and the
// download, deletion and warm-up that act at once.
#include "orthavel/window/settings/qt_settings.h"

#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_errors.h"
#include "orthavel/window/widgets/qt_lists.h"
#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStringList>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::qt_settings {

namespace {

// Lists the languages with their installed or downloadable speech models and lets the user
// download, delete or warm up one size of the selected language. _fill_models rebuilds _rows and
// the list in the same order, so the current row number leads to the data that _on_model_picked
// draws into the size blocks. A download goes from _start_download to a background task whose
// signals come back to the _on_dl_ slots, and _download_task stays set until one of the ending
// slots clears it. A finished download and a deletion both refill the list and the output tab's
// language box. _fill_models also writes the free space into dl_status, so any other message has
// to be set after it.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString muted_sheet() {
    return QStringLiteral("color: ") + qt_style::muted_text() + QStringLiteral(";");
}

// Fills to `width` code points; a longer text stays whole.
QString left(const QString& text, int width) {
    return text.leftJustified(width, QLatin1Char(' '), false);
}

// The directory name of an installed size, or no value.
const std::optional<std::string>& installed_name(const ModelRow& row, const std::string& size) {
    // Static because the function returns a reference, and a local would be gone by then. For the
    // other two sizes the reference points into the row, so the row must outlive it.
    static const std::optional<std::string> none;
    if (size == "small")
        return row.small;
    if (size == "large")
        return row.large;
    return none;
}

// A missing entry, an entry without a value and an empty path all give no value; callers then
// build the path from the download directory and the installed name.
std::optional<fs::path> path_of(const ModelRow& row, const std::string& size) {
    const auto it = row.paths.find(size);
    if (it == row.paths.end() || !it->second || it->second->empty())
        return std::nullopt;
    return it->second;
}

// 0 stands for an unknown size, and callers then measure the directory themselves.
std::int64_t mb_of(const ModelRow& row, const std::string& size) {
    const auto it = row.sizes_mb.find(size);
    return it == row.sizes_mb.end() ? 0 : it->second;
}

// Seconds since the system clock's epoch. _on_dl_progress subtracts the task's start time from it,
// so both must be counted in the same way.
double wall_clock_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- Texts and rules ---------------------------------------------------------------------

QString _installed_label(const ModelRow& row, const i18n::Translator& tr) {
    QStringList sizes;
    for (const std::string& size : models::SIZES())
        if (const auto& name = installed_name(row, size); name && !name->empty())
            sizes << qs(size);
    return QStringLiteral("✓ ") + left(qs(row.lang), 7) + QLatin1Char(' ') +
           left(sizes.join(QLatin1Char('+')), 12) + QLatin1Char(' ') +
           qs(tr("unit.mb",
                 {{"n", QString::number(row.size_mb).rightJustified(5, QLatin1Char(' '), false)}}));
}

QString _download_label(const std::string& lang) {
    QStringList sizes;
    for (const std::string& size : models::available_sizes(lang))
        sizes << qs(size);
    // Two spaces take the place of the check mark and its space, so codes of installed and missing
    // models start in the same column.
    return QStringLiteral("  ") + left(qs(lang), 7) + QLatin1Char(' ') +
           sizes.join(QLatin1Char(','));
}

// Drops the check mark, collapses runs of spaces and takes the first piece: "✓ ru
// small+large" gives "ru". A label without words gives an empty text.
QString _label_code(const QString& label) {
    QString rest = label;
    rest.remove(QChar(0x2713));
    const QStringList pieces = rest.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.front();
}

int _list_width(int widest) {
    // The 40 leaves room beside the text. A widest label of 100 gives 210, 300 gives 340 and 500
    // gives 460.
    return std::min(std::max(widest + 40, 210), 460);
}

std::int64_t _need_mb(const std::string& lang, const std::string& size) {
    // A size of 0 counts as unknown and falls through to the fixed estimate.
    if (const auto installed = models::archive_size_mb(lang, size); installed && *installed != 0)
        return *installed;
    return size == "large" ? 1800 : 60;
}

bool _lacks_space(std::int64_t free_mb, std::int64_t need_mb) {
    // free < need × 1.2, exactly: 60 MiB needs 72, 1800 needs 2160.
    return free_mb != 0 && free_mb * 5 < need_mb * 6;
}

int _percent(std::int64_t done, std::int64_t total) {
    if (total == 0)
        return 0;
    // Converted before the multiplication, so large byte counts cannot overflow. The cast cuts the
    // fraction off: 1 of 3 gives 33.
    return static_cast<int>(static_cast<long double>(done) * 100 / total);
}

double _speed(std::int64_t done, std::int64_t total, std::optional<double> seconds) {
    if (total <= 0 || !seconds)
        return 0.0;
    // The floor of 0.001 s prevents a division by zero right after the start and a negative speed
    // when the system clock is set back. 10485760 bytes in 4 s give 2.5.
    return static_cast<double>(done) / std::max(*seconds, 0.001) / 1048576.0;
}

QString _progress_suffix(std::int64_t done, std::int64_t total, double speed,
                         const i18n::Translator& tr) {
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.1f", speed);
    // Shifting by 20 bits turns bytes into whole MiB, rounded down: 5767168 bytes, or 5.5 MiB,
    // show as 5. An absent or negative total is raised to 1 byte first and so shows as 0.
    return QStringLiteral("  ") +
           qs(tr("models.progress", {{"done", done >> 20},
                                     {"total", std::max<std::int64_t>(total, 1) >> 20},
                                     {"speed", std::string(figure)}}));
}

// ---- Building the tab --------------------------------------------------------------------

QWidget* SettingsDialog::_tab_models() {
    auto* page = new QWidget();
    auto* lay = new QVBoxLayout(page);

    auto* split = new QSplitter(Qt::Horizontal, page);
    split->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    models_list = new QListWidget();
    models_list->setMinimumWidth(210);
    // The labels are laid out in columns of characters.
    models_list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    models_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A refill after a download or a deletion keeps the row in sight, as does a smaller window.
    qt_lists::keep_current_in_sight(models_list);
    // Connected before the first fill; _fill_models blocks the list's signals while it rebuilds
    // the rows.
    connect(models_list, &QListWidget::currentRowChanged, this,
            [this] { _guard([this] { _on_model_picked(); }); });
    split->addWidget(models_list);

    auto* detail = new QWidget();
    auto* dlay = new QVBoxLayout(detail);
    model_info = new QLabel(detail);
    model_info->setWordWrap(true);
    model_info->setStyleSheet(QStringLiteral("font-weight: 600;"));
    dlay->addWidget(model_info);
    model_warn = new QLabel(detail);
    model_warn->setWordWrap(true);
    model_warn->setStyleSheet(QStringLiteral("color: #b26a00;"));
    model_warn->hide();
    dlay->addWidget(model_warn);

    // The blocks exist before the first fill, which renders the picked row into them.
    _model_boxes.clear();
    for (const std::string& size : models::SIZES())
        _model_group(size, dlay);

    dlay->addStretch(1);

    // The blocks scroll rather than squeeze when the dialog is short: a download adds the
    // progress and its cancel button, and a block never gives up its buttons' height.
    auto* pane = new QScrollArea();
    pane->setObjectName(QStringLiteral("ModelDetail"));
    // The detail page follows the pane's width, so its word-wrapped labels wrap instead of running
    // on.
    pane->setWidgetResizable(true);
    pane->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, content wider than the pane would be cut off, so _fit_detail_width
    // has to give the pane a sufficient minimum width.
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane->setWidget(detail);
    detail->setObjectName(QStringLiteral("ModelDetailPage"));
    split->addWidget(pane);
    split->setStretchFactor(1, 1);
    split->setChildrenCollapsible(false);
    lay->addWidget(split, 1);

    // Under the blocks, not among them: it speaks of every model, and there the blocks' scroll
    // area hid half of it whenever a warning made them taller than the pane.
    warm_hint_label = new QLabel(_tr("settings.warm_hint"), page);
    warm_hint_label->setWordWrap(true);
    warm_hint_label->setStyleSheet(muted_sheet());
    lay->addWidget(warm_hint_label);

    // The download's progress and its cancel button share a row below the blocks, so the
    // button stays in sight however the blocks scroll.
    auto* progress_row = new QHBoxLayout();
    dl_progress = new QProgressBar(page);
    // Matches the whole percentages that _percent gives.
    dl_progress->setRange(0, 100);
    dl_progress->hide();
    progress_row->addWidget(dl_progress, 1);
    btn_dl_cancel = new QPushButton(page);
    // Runs without _guard, since the slot does no more than set a flag.
    connect(btn_dl_cancel, &QPushButton::clicked, this, [this] { _cancel_download(); });
    btn_dl_cancel->hide();
    progress_row->addWidget(btn_dl_cancel);
    lay->addLayout(progress_row);

    dl_status = new QLabel(page);
    // It carries network and unpacking messages too.
    dl_status->setTextFormat(Qt::PlainText);
    dl_status->setStyleSheet(muted_sheet());
    lay->addWidget(dl_status);

    _download_stop = nullptr;
    _download_task.reset();
    _fill_models();
    // Runs after the fill: it writes the plain button texts and then draws the selected row again,
    // which puts the archive name back on the download button.
    _retranslate_models();
    return page;
}

// Adds one size's block to the pane and to _model_boxes, so the order of calls is the order on
// screen. The three buttons start out visible; _update_model_boxes decides which of them fit the
// selected language.
void SettingsDialog::_model_group(const std::string& size, QVBoxLayout* dlay) {
    auto* box = new QGroupBox(dlay->parentWidget());
    auto* form = new QVBoxLayout(box);
    form->setContentsMargins(10, 8, 10, 8);
    form->setSpacing(4);

    auto* title = new QLabel(box);
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    // The pane is as wide as the longest title of the registry (_fit_detail_width).
    form->addWidget(title);
    auto* state = new QLabel(box);
    state->setTextFormat(Qt::PlainText);
    state->setWordWrap(true);
    form->addWidget(state);

    auto* row = new QHBoxLayout();
    auto* download = new QPushButton(box);
    auto* delete_ = new QPushButton(box);
    auto* warm = new QPushButton(box);
    // Each button acts on this block's size alone.
    connect(download, &QPushButton::clicked, this,
            [this, size] { _guard([this, &size] { _start_download(size); }); });
    // The outer lambda copies the size, because the parameter is a reference that need not live
    // until the click. The inner one may refer to that copy, since _guard runs it at once.
    connect(delete_, &QPushButton::clicked, this,
            [this, size] { _guard([this, &size] { _delete_model(size); }); });
    connect(warm, &QPushButton::clicked, this,
            [this, size] { _guard([this, &size] { _warm_model(size); }); });
    row->addWidget(download);
    row->addWidget(delete_);
    row->addWidget(warm);
    row->addStretch(1);
    form->addLayout(row);

    dlay->addWidget(box);
    _model_boxes.emplace_back(size, ModelBox{box, title, state, download, delete_, warm});
}

// The reference points into _model_boxes and is valid as long as that vector is not rebuilt or
// extended, which _tab_models does while building.
ModelBox& SettingsDialog::_box(const std::string& size) {
    for (auto& [key, block] : _model_boxes)
        if (key == size)
            return block;
    throw std::out_of_range("no model block for " + size);
}

void SettingsDialog::_retranslate_models() {
    btn_dl_cancel->setText(_tr("models.cancel"));
    for (auto& [size, block] : _model_boxes) {
        block.download->setText(_tr("models.download"));
        block.delete_->setText(_tr("models.delete"));
        block.warm->setText(_tr("models.warm"));
        block.warm->setToolTip(_tr("models.warm_tooltip"));
    }
    warm_hint_label->setText(_tr("settings.warm_hint"));
    // After the plain labels: a missing model's download button carries its archive name.
    if (models_list && models_list->currentRow() >= 0)
        _on_model_picked();
}

// Puts each block in one of three states: hidden when the registry has no such model for the
// language, installed with delete and warm-up, or missing with download alone. The registry
// decides first, so a size it does not offer stays hidden even if the row reports it installed.
void SettingsDialog::_update_model_boxes(const ModelRow& data) {
    const models::ModelEntry* entry = models::registry_entry(data.lang);
    for (auto& [size, block] : _model_boxes) {
        const std::optional<std::string> name = entry ? entry->of(size) : std::nullopt;
        if (!name || name->empty()) {
            block.box->hide();
            continue;
        }
        block.box->show();
        block.title->setText(_size_label(size) + QStringLiteral(" · ") + qs(*name));
        const auto& installed = installed_name(data, size);
        if (installed && !installed->empty()) {
            // The row's own path comes first; the installed name under the download directory is
            // the fallback.
            const fs::path path = path_of(data, size).value_or(_download_dir() / *installed);
            std::int64_t size_mb = mb_of(data, size);
            // Measuring the directory is left to the case where the row knows no size.
            if (size_mb == 0)
                size_mb = models::dir_size_mb(path);
            block.state->setText(_tr("models.installed") + QStringLiteral(" · ") +
                                 _tr("unit.mb", {{"n", size_mb}}));
            block.download->hide();
            block.delete_->show();
            block.warm->show();
        } else {
            block.state->setText(_tr("models.not_installed"));
            // The archive name is part of the button text, so _fit_detail_width measures this same
            // wording; a change to one needs the other.
            block.download->setText(_tr("models.download") + QStringLiteral(" · ") + qs(*name));
            block.download->show();
            block.delete_->hide();
            block.warm->hide();
        }
    }
}

// ---- The list ----------------------------------------------------------------------------

void SettingsDialog::_fill_models(const std::optional<std::string>& keep_lang) {
    // Taken before the list is cleared, since _selected_lang needs the current row and the old
    // _rows.
    const std::optional<std::string> keep =
        keep_lang && !keep_lang->empty() ? keep_lang : _selected_lang();
    std::vector<ModelRow> all = models::list_installed(_model_dirs());
    {
        // A half-built list must never reach _on_model_picked.
        const QSignalBlocker blocker(models_list);
        models_list->clear();
        // Two passes put languages with an installed model first and the rest below them, each
        // group in the order of the lookup.
        std::vector<ModelRow> rows;
        for (const ModelRow& row : all)
            if (row.path)
                rows.push_back(row);
        for (const ModelRow& row : all)
            if (!row.path)
                rows.push_back(row);
        // From here on the row number of a list item is its index in _rows. Pointers that
        // _current_row_data gave out earlier are no longer valid.
        _rows = std::move(rows);
        for (const ModelRow& row : _rows)
            models_list->addItem(row.path ? _installed_label(row, _t) : _download_label(row.lang));
    }
    // If the kept language is not listed, or there was none, the first row is selected; an empty
    // list selects nothing.
    int row = keep ? _row_of_lang(*keep) : -1;
    if (row < 0 && models_list->count() > 0)
        row = 0;
    if (row >= 0)
        models_list->setCurrentRow(row);
    // Also when the row number stayed: the pane must show the new data.
    _on_model_picked();
    _fit_list_width();
    // Replaces whatever the status line said, so callers with a message of their own set it after
    // this call.
    dl_status->setText(_tr("models.free_space", {{"size", _disk.free_space_mb(_download_dir())}}));
}

// Falls back to the record's language when no row is selected. On the first fill that is how the
// list opens on the language in use.
std::optional<std::string> SettingsDialog::_selected_lang() const {
    if (const ModelRow* row = _current_row_data())
        return row->lang;
    if (cfg.lang && !cfg.lang->empty())
        return cfg.lang;
    return std::nullopt;
}

int SettingsDialog::_row_of_lang(const std::string& lang) const {
    // The whole first word: "ar" lies inside every label that shows "large".
    const QString code = qs(lang);
    for (int i = 0; i < models_list->count(); ++i)
        if (_label_code(models_list->item(i)->text()) == code)
            return i;
    return -1;
}

// Finds the width by writing each download label and title of the registry into the first block's
// real widgets and reading their size hints, so fonts and button styles count as they will on
// screen. The texts that were there are put back afterwards.
void SettingsDialog::_fit_detail_width() {
    if (_model_boxes.empty())
        return;
    ModelBox& block = _model_boxes.front().second;
    const QString download = block.download->text();
    const QString title = block.title->text();
    // Size hints taken before polishing would miss the style, and the pane could come out too
    // narrow.
    block.download->ensurePolished();
    block.title->ensurePolished();
    // The starting point is the delete and warm-up buttons side by side, which can be wider than
    // any single label.
    int widest = block.delete_->sizeHint().width() + block.warm->sizeHint().width() +
                 block.box->layout()->spacing();
    for (const models::ModelEntry& entry : models::MODELS())
        for (const std::string& size : models::SIZES()) {
            const std::optional<std::string> name = entry.of(size);
            if (!name || name->empty())
                continue;
            block.download->setText(_tr("models.download") + QStringLiteral(" · ") + qs(*name));
            block.title->setText(_size_label(size) + QStringLiteral(" · ") + qs(*name));
            widest = std::max(
                {widest, block.download->sizeHint().width(), block.title->sizeHint().width()});
        }
    block.download->setText(download);
    block.title->setText(title);
    const QMargins inner = block.box->layout()->contentsMargins();
    const QWidget* detail = block.box->parentWidget();
    const QMargins outer = detail->layout()->contentsMargins();
    const int frame = block.box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) * 2;
    // The scroll area puts its page inside a viewport, so the pane is the page's grandparent, not
    // its parent.
    auto* pane = qobject_cast<QScrollArea*>(
        detail->parentWidget() ? detail->parentWidget()->parentWidget() : nullptr);
    const int bar = pane ? pane->verticalScrollBar()->sizeHint().width() : 0;
    // Adds what surrounds the text on both sides. With a widest text of 300, inner margins of 10
    // each, a frame of 2 in total and outer margins of 9 each, this gives 340.
    const int need = widest + inner.left() + inner.right() + frame + outer.left() + outer.right();
    // Room for the vertical scroll bar is reserved even while it is hidden, so its appearance
    // cannot cover the buttons.
    if (pane)
        pane->setMinimumWidth(need + bar);
}

// Measures the labels in the list's own fixed-width font and runs after each fill, because the
// sizes shown in the labels may have changed.
void SettingsDialog::_fit_list_width() {
    const QFontMetrics metrics = models_list->fontMetrics();
    int widest = 0;
    for (int i = 0; i < models_list->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(models_list->item(i)->text()));
    models_list->setMinimumWidth(_list_width(widest));
}

// The pointer leads into _rows and is valid until the next _fill_models. Slots that refill the
// list or open a message box first copy what they need later. It is null when no row is selected
// or the tab has no list yet.
const ModelRow* SettingsDialog::_current_row_data() const {
    if (!models_list)
        return nullptr;
    const int row = models_list->currentRow();
    if (row < 0 || row >= static_cast<int>(_rows.size()))
        return nullptr;
    return &_rows[static_cast<size_t>(row)];
}

// Draws the heading, the size blocks and the warning for the selected row. Without a row it
// returns and the pane keeps what it showed.
void SettingsDialog::_on_model_picked() {
    const ModelRow* data = _current_row_data();
    if (!data)
        return;
    const std::string name = i18n::lang_name(_t, data->lang);
    QStringList parts;
    // A name in a script of the other direction (ar, fa) must not turn the line around.
    parts << (name == data->lang ? qs(data->lang)
                                 : qs(i18n::isolate(name)) + QStringLiteral(" (") + qs(data->lang) +
                                       QStringLiteral(")"));
    if (!data->path)
        parts << _tr("models.have_none");
    // Sizes the registry lacks are named in the heading, because their blocks are hidden and would
    // otherwise vanish without a word.
    for (const std::string& size : models::missing_sizes(data->lang))
        parts << qs(size) + QStringLiteral(" — ") + _tr("models.not_in_registry");
    model_info->setText(parts.join(QStringLiteral(" · ")));
    _update_model_boxes(*data);
    const models::ModelEntry* entry = models::registry_entry(data->lang);
    const bool offers_large = entry && entry->large && !entry->large->empty();
    model_warn->setText(_tr("models.warn_large"));
    // Shown when the registry offers a large model for the language and it is not installed yet.
    model_warn->setVisible(offers_large && !data->large);
}

// ---- Download ----------------------------------------------------------------------------

void SettingsDialog::_start_download(const std::string& size) {
    const ModelRow* data = _current_row_data();
    if (!data || (size != "small" && size != "large"))
        return;
    // A copy, since the message boxes below run an event loop and the row behind the pointer could
    // be replaced meanwhile.
    const std::string lang = data->lang;
    if (!models::size_exists(lang, size)) {
        _box_text(QMessageBox::Information, _tr("tab.models"),
                  qs(lang) + QStringLiteral(": ") + _tr("label.model_size") + QStringLiteral(" ") +
                      qs(size) + QStringLiteral(" — ") + _tr("models.not_in_registry"));
        return;
    }
    const std::int64_t need = _need_mb(lang, size);
    const std::int64_t free = _disk.free_space_mb(_download_dir());
    if (_lacks_space(free, need)) {
        _box_text(QMessageBox::Warning, _tr("tab.models"),
                  _tr("models.no_space", {{"size", need}, {"free", free}}));
        return;
    }
    // A fresh event for each download, so a cancellation of an earlier one cannot stop this one.
    _download_stop = qt_workers::new_event();
    _set_downloading(true);
    auto task =
        std::make_shared<qt_workers::ModelDownloadTask>(_model_dir(), lang, size, _download_stop);
    // The signals are connected before the task starts, so an early report is not lost.
    const auto* signals = task->signals_;
    connect(signals, &qt_workers::ModelDownloadSignals::progress, this,
            [this](qint64 done, qint64 total) { _guard([&] { _on_dl_progress(done, total); }); });
    connect(signals, &qt_workers::ModelDownloadSignals::done, this,
            [this](const QString& done_lang) { _guard([&] { _on_dl_done(done_lang); }); });
    connect(signals, &qt_workers::ModelDownloadSignals::failed, this,
            [this](const QString&, const errors::Failure& failure) {
                _guard([&] { _on_dl_failed(failure); });
            });
    connect(signals, &qt_workers::ModelDownloadSignals::cancelled, this,
            [this] { _guard([this] { _on_dl_cancelled(); }); });
    // Set before the start, so the closing guard and the progress slot already find the task when
    // its first report comes.
    _download_task = task;
    // Tied to the dialog: once it is gone the task goes on silently.
    qt_workers::start(task, this);
}

// Only asks the task to stop. The buttons stay locked and the dialog stays open until the task
// answers and one of its ending slots runs.
void SettingsDialog::_cancel_download() {
    if (_download_stop)
        _download_stop->store(true);
}

void SettingsDialog::_set_downloading(bool active) {
    for (auto& [size, block] : _model_boxes)
        for (QPushButton* button : {block.download, block.delete_, block.warm})
            button->setEnabled(!active);
    // The list is locked as well, because _on_dl_progress takes the language it shows from the
    // current row.
    models_list->setEnabled(!active);
    btn_dl_cancel->setVisible(active);
    dl_progress->setVisible(active);
    if (active)
        dl_progress->setValue(0);
}

void SettingsDialog::_on_dl_progress(qint64 done, qint64 total) {
    const int pct = _percent(done, total);
    const ModelRow* row = _current_row_data();
    const std::string lang = row ? row->lang : std::string();
    const std::string size = _download_task ? _download_task->size : std::string();
    // Without a task there is no start time, and _speed then gives 0.0.
    std::optional<double> seconds;
    if (_download_task)
        seconds = wall_clock_s() - _download_task->started;
    dl_progress->setValue(pct);
    dl_status->setText(_tr("models.downloading", {{"lang", lang}, {"size", size}, {"pct", pct}}) +
                       _progress_suffix(done, total, _speed(done, total, seconds), _t));
}

void SettingsDialog::_on_dl_done(const QString& lang) {
    _set_downloading(false);
    // Cleared before the refill, so the dialog can be closed again even if reading the models
    // throws.
    _download_task.reset();
    _fill_models(lang.toStdString());
    // The output tab's language box is filled from the installed models too and must learn of the
    // new one.
    _fill_langs();
    dl_status->setText(_tr("models.done", {{"lang", lang}}));
}

void SettingsDialog::_on_dl_failed(const errors::Failure& failure) {
    _set_downloading(false);
    // Reset before the message box opens: while it waits for an answer, the dialog no longer
    // counts as downloading.
    _download_task.reset();
    // Removes the last progress line, which would otherwise stay beside the error as if the
    // download went on.
    dl_status->setText(QString());
    _box_text(QMessageBox::Warning, _tr("tab.models"),
              qt_errors::explain(_t, qt_errors::Doing::downloading_model, failure).text());
}

void SettingsDialog::_on_dl_cancelled() {
    _set_downloading(false);
    _download_task.reset();
    dl_status->setText(_tr("models.cancelled"));
}

// ---- Deletion and warm-up ----------------------------------------------------------------

ModelPickers* SettingsDialog::_main_window() const {
    QWidget* parent = parentWidget();
    if (!qobject_cast<QMainWindow*>(parent))
        return nullptr;
    return dynamic_cast<ModelPickers*>(parent);
}

// Makes an installed model the current one and asks the caller to load it. A parent without
// pickers is no obstacle: the record is still updated and the callback still runs.
void SettingsDialog::_warm_model(const std::string& size) {
    const ModelRow* data = _current_row_data();
    if (!data)
        return;
    if (const auto& installed = installed_name(*data, size); !installed || installed->empty())
        return;
    const std::string lang = data->lang;
    if (ModelPickers* window = _main_window()) {
        // Refilled first, so they hold this model even when it arrived after their last
        // fill; blocked, so the window's own reaction to a pick (a save, a delayed load)
        // stays out and on_warm starts the one load.
        if (QComboBox* box = window->model_lang_box())
            qt_pickers::fill_lang_combo(box, _model_dirs(), cfg.lang, lang);
        if (QComboBox* box = window->model_size_box())
            qt_pickers::fill_size_combo(
                box, lang, size, [this](const std::string& key) { return _size_label(key); });
    }
    // Written at once, without waiting for Apply, and before _on_warm, so the callback finds the
    // new choice in the record.
    cfg.lang = lang;
    cfg.size = size;
    dl_status->setText(_tr("models.warm_started", {{"lang", lang}, {"size", size}}));
    if (_on_warm)
        _on_warm();
}

// Deletes one installed size of the selected language after a confirmation. Nothing on disk or in
// the list changes until the user has answered Yes.
void SettingsDialog::_delete_model(const std::string& size) {
    const ModelRow* data = _current_row_data();
    if (!data)
        return;
    const auto& installed = installed_name(*data, size);
    if (!installed || installed->empty())
        return;
    // The name, path and size are copied out of the row now, because the question below runs an
    // event loop and the later refill replaces _rows.
    const std::string name = *installed;
    const fs::path path = path_of(*data, size).value_or(_download_dir() / name);
    std::int64_t size_mb = mb_of(*data, size);
    if (size_mb == 0)
        size_mb = models::dir_size_mb(path);

    const QString label = _size_label(size) + QStringLiteral(" (") + qs(name) + QStringLiteral(")");
    // No is the default button, so pressing Enter by habit deletes nothing; closing the box does
    // not count as Yes either.
    if (_box_text(QMessageBox::Question, _tr("tab.models"),
                  _tr("models.confirm_delete", {{"lang", label}, {"size", size_mb}}),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;

    std::int64_t freed = 0;
    try {
        freed = _disk.delete_model(path);
    } catch (const std::exception&) {
        _box_text(QMessageBox::Warning, _tr("tab.models"),
                  qt_errors::explain(_t, qt_errors::Doing::deleting_model, std::current_exception())
                      .text());
        return;
    }
    // The removal passes over what it cannot remove: files left behind are no success.
    std::error_code ec;
    // The error_code form reports a failed query through ec instead of throwing, so the refill
    // below is still reached.
    const bool left_behind = fs::exists(path, ec);
    // Both lists are refilled even after an incomplete removal, so they show what is really left
    // on disk.
    _fill_models();
    _fill_langs();
    if (left_behind)
        _box_text(QMessageBox::Warning, _tr("tab.models"),
                  _tr("models.delete_incomplete", {{"path", utf8text::from_path(path)}}));
    else
        dl_status->setText(_tr("models.deleted", {{"size", freed}}));
}

// The tab has already been built with the default operations when this is called after
// construction. The refill makes the free space shown come from the new ones.
void SettingsDialog::set_disk(ModelDisk disk) {
    _disk = std::move(disk);
    if (models_list)
        _fill_models();
}

} // namespace orthavel::qt_settings
