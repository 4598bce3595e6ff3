// The model-download dialog. While a download runs, nothing but the task's own outcome ends
// it, so no download outlives the dialog that shows it.
#include "orthavel/window/settings/qt_model_dialog.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/qt_errors.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

namespace orthavel::qt_model_dialog {

namespace {

// Lets the user pick a language and a model size and downloads that model in a task that reports
// back through signals. The two boxes feed the current selection, which the start step hands to
// the task. A held task means that a download is running: a second start, a rejection and a close
// are then refused. Each outcome handler therefore lets go of the task before it frees the
// controls and closes the dialog or leaves it open for another try.
constexpr std::string_view FAILURE_PREFIX = "Не удалось скачать модель: ";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// No current item and an item without data both give no value. An empty string is passed on as a
// value, which filled() then turns down.
std::optional<std::string> data_of(const QComboBox* box) {
    const QVariant value = box->currentData();
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString().toStdString();
}

bool filled(const std::optional<std::string>& value) {
    return value && !value->empty();
}

} // namespace

std::string _failure_line(const std::string& message) {
    // The three failed attempts already carry the prefix in their message.
    if (message.starts_with(FAILURE_PREFIX))
        return message;
    return std::string(FAILURE_PREFIX) + message;
}

// The damaged model is remembered as language and size joined by a slash, for example "en/small"
// for "en" and "small". It stays empty unless a replacement is asked for and a size is given, and
// then no selection can match it.
ModelDownloadDialog::ModelDownloadDialog(i18n::Translator tr, std::string lang,
                                         std::optional<std::string> size,
                                         std::optional<std::filesystem::path> model_dir,
                                         QWidget* parent, bool replace)
    : QDialog(parent), _t(std::move(tr)), _model_dir(std::move(model_dir)),
      _damaged(replace && size ? lang + "/" + *size : std::string()) {
    // Has to come before the first _tr call, since calling an empty std::function throws.
    if (!_t)
        _t = [](const std::string& key, const i18n::Values&) { return key; };
    setWindowTitle(_tr("models.required_title"));
    setMinimumWidth(520);

    auto* lay = new QVBoxLayout(this);
    message = new QLabel(_tr("models.select_model_text"), this);
    message->setWordWrap(true);
    lay->addWidget(message);

    auto* form = new QFormLayout();
    lang_box = new QComboBox(this);
    // The label is only for the eye: the code travels as item data, and the selection is read from
    // there.
    for (const std::string& code : models::known_langs())
        lang_box->addItem(qs(i18n::lang_name(_t, code)), qs(code));
    size_box = new QComboBox(this);
    form->addRow(_tr("label.lang"), lang_box);
    form->addRow(_tr("label.model_size"), size_box);
    lay->addLayout(form);

    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->hide();
    lay->addWidget(progress);

    status = new QLabel(this);
    // Carries network and unpacking messages.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setStyleSheet(QStringLiteral("color: ") + qt_style::muted_text() + QStringLiteral(";"));
    lay->addWidget(status);

    auto* row = new QHBoxLayout();
    download_btn = new QPushButton(_tr("models.download_selected"), this);
    cancel_btn = new QPushButton(_tr("models.cancel"), this);
    cancel_btn->hide();
    later_btn = new QPushButton(_tr("models.later"), this);
    row->addWidget(download_btn);
    row->addWidget(cancel_btn);
    row->addStretch(1);
    row->addWidget(later_btn);
    lay->addLayout(row);

    const int index = lang_box->findData(qs(lang));
    // A language that is not listed selects the first row.
    lang_box->setCurrentIndex(index >= 0 ? index : 0);

    // Only now, so that building and preselecting run no handler.
    connect(download_btn, &QPushButton::clicked, this, [this] { _start_download(); });
    connect(later_btn, &QPushButton::clicked, this, [this] { reject(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { _cancel_download(); });
    connect(lang_box, &QComboBox::currentIndexChanged, this, [this] { _fill_sizes(std::nullopt); });
    connect(size_box, &QComboBox::currentIndexChanged, this, [this] { _update_selection(); });

    // The preselection above ran no handler, so the sizes are filled here by hand, this once with
    // the wanted size. It also sets the first state of the download button.
    _fill_sizes(size);
}

ModelDownloadDialog::~ModelDownloadDialog() = default;

QString ModelDownloadDialog::_tr(const std::string& key, const i18n::Values& values) const {
    return qs(_t(key, values));
}

void ModelDownloadDialog::_show_status(const QString& text) {
    status->setText(text);
    QLayout* lay = layout();
    if (!lay)
        return;
    // A wrapped line is as tall as its width makes it, which the window's own minimum does not
    // count: without this a failure's sentence is cut at the size the dialog already has.
    lay->activate();
    // A wrapped text is tallest at the smallest width the window can take, so the minimum height
    // is measured there. With a minimum width of 520 and a layout that needs 400, it is measured
    // at 520.
    const int narrowest = std::max(minimumWidth(), lay->totalMinimumSize().width());
    const int floor =
        std::max(lay->totalMinimumSize().height(), lay->totalHeightForWidth(narrowest));
    // The floor is set anew for each message, so a short one lowers it again and the user can
    // shrink the window.
    setMinimumHeight(floor);
    const int need = lay->totalHeightForWidth(width());
    // The window only grows here. A shorter message leaves its height alone, so it does not jump
    // with each status.
    if (height() < need)
        resize(width(), need);
}

void ModelDownloadDialog::_fill_sizes(const std::optional<std::string>& preferred) {
    {
        // Clearing, adding and selecting would each report a changed index and run
        // _update_selection on a half-filled box. The blocker ends with this scope, and one call
        // after it takes the final state.
        const QSignalBlocker blocker(size_box);
        size_box->clear();
        const std::optional<std::string> lang = data_of(lang_box);
        const models::ModelEntry* entry = lang ? models::registry_entry(*lang) : nullptr;
        for (const std::string& size : models::available_sizes(lang)) {
            // A language without a registry entry, or a size without an archive, leaves the part
            // after the dot empty.
            const QString archive = entry ? qs(entry->of(size).value_or(std::string())) : QString();
            size_box->addItem(_tr("size." + size) + QStringLiteral(" · ") + archive, qs(size));
        }
        // A preferred size that this language does not offer falls back to the first row. With no
        // sizes the box has no current item, and the button ends up disabled.
        const int index = preferred ? size_box->findData(qs(*preferred)) : -1;
        size_box->setCurrentIndex(index >= 0 ? index : 0);
    }
    _update_selection();
}

// Both boxes are disabled during a download, so the values stored here stay those of the running
// task and _on_progress can name them.
void ModelDownloadDialog::_update_selection() {
    _lang = data_of(lang_box);
    _size = data_of(size_box);
    download_btn->setEnabled(filled(_lang) && filled(_size));
}

void ModelDownloadDialog::_start_download() {
    if (!filled(_lang) || !filled(_size) || _task)
        return;
    // Every download gets its own stop event, so a cancel of an earlier one cannot stop the next.
    _stop = qt_workers::new_event();
    _set_downloading(true);
    // Only the damaged model is fetched anew; any other one already there is taken as it is.
    const bool replace = !_damaged.empty() && _damaged == *_lang + "/" + *_size;
    auto task =
        std::make_shared<qt_workers::ModelDownloadTask>(_model_dir, *_lang, *_size, _stop, replace);
    // The connections are made before the start, so that no early signal is missed. With the
    // dialog as context, a signal from another thread is handled in the dialog's thread, and the
    // connections end with the dialog.
    const auto* signals = task->signals_;
    connect(signals, &qt_workers::ModelDownloadSignals::progress, this,
            [this](qint64 done, qint64 total) { _on_progress(done, total); });
    connect(signals, &qt_workers::ModelDownloadSignals::done, this,
            [this](const QString& lang) { _on_done(lang); });
    connect(
        signals, &qt_workers::ModelDownloadSignals::failed, this,
        [this](const QString& text, const errors::Failure& failure) { _on_failed(text, failure); });
    connect(signals, &qt_workers::ModelDownloadSignals::cancelled, this,
            [this] { _on_cancelled(); });
    _task = task;
    qt_workers::start(task, this);
}

void ModelDownloadDialog::_set_downloading(bool active) {
    lang_box->setEnabled(!active);
    size_box->setEnabled(!active);
    // Turning the controls back on still depends on the selection, so the button stays off without
    // a language and a size.
    download_btn->setEnabled(!active && filled(_lang) && filled(_size));
    later_btn->setEnabled(!active);
    cancel_btn->setVisible(active);
    progress->setVisible(active);
    if (active) {
        progress->setValue(0);
        _show_status(_tr("models.required_starting"));
    }
}

// Only raises the flag. The dialog stays open and busy until the task reports its outcome, and the
// pointer is null when nothing runs.
void ModelDownloadDialog::_cancel_download() {
    if (_stop)
        _stop->store(true);
}

void ModelDownloadDialog::_on_progress(qint64 done, qint64 total) {
    // A total of 0 counts as 0 percent instead of being divided by. The wide floating type keeps
    // done * 100 from overflowing, and the cast cuts the fraction off: 2 of 3 gives 66.
    const int percent =
        total == 0 ? 0 : static_cast<int>(static_cast<long double>(done) * 100 / total);
    progress->setValue(percent);
    _show_status(_tr("models.downloading", {{"lang", _lang.value_or(std::string())},
                                            {"size", filled(_size) ? *_size : "-"},
                                            {"pct", percent}}));
}

void ModelDownloadDialog::_on_done(const QString&) {
    _task.reset();
    _stop = nullptr;
    _set_downloading(false);
    accept();
}

// The dialog stays open, and with the task released another download can be started. The label
// gets the explained failure, the console the raw text.
void ModelDownloadDialog::_on_failed(const QString& text, const errors::Failure& failure) {
    _task.reset();
    _stop = nullptr;
    _set_downloading(false);
    _show_status(qt_errors::explain(_t, qt_errors::Doing::downloading_model, failure).line());
    try {
        console::line(console::Stream::out, _failure_line(text.toStdString()));
    } catch (...) {
        // The console is best effort; the status label already tells the user.
    }
}

// The task has to be released before reject(), which refuses while one is held and would leave the
// dialog open after a cancel.
void ModelDownloadDialog::_on_cancelled() {
    _task.reset();
    _stop = nullptr;
    _set_downloading(false);
    reject();
}

void ModelDownloadDialog::closeEvent(QCloseEvent* event) {
    if (_task) {
        _show_status(_tr("models.close_while_downloading"));
        // A close event is accepted by default, so it has to be ignored explicitly for the window
        // to stay.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// The Escape key arrives here without a close event and works even while the later button is
// disabled, so the check is needed here too.
void ModelDownloadDialog::reject() {
    if (_task) {
        _show_status(_tr("models.close_while_downloading"));
        return;
    }
    QDialog::reject();
}

} // namespace orthavel::qt_model_dialog
