// The settings dialog's frame (Apply, Cancel, the defaults, the download guard) and its
// device, interface and output tabs.
#include "orthavel/window/settings/qt_settings.h"

#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_errors.h"
#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace fs = std::filesystem;

namespace orthavel::qt_settings {

namespace {

// Builds the settings window, fills the device, interface and output tabs from the caller's
// record, and copies the widgets back into it when Apply is pressed. The tabs are built before the
// Apply button exists, and their edit signals are connected after the first fill. From then on an
// edit goes through _touch to light Apply, and _collect_and_accept writes cfg. Apply, Cancel and
// closing the window all ask _refuse_while_downloading first, which looks at the task the models
// tab shares with this code. Slots that do real work run inside _guard, which turns an exception
// into a warning box.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(utf8text::from_path(path));
}

// Gives the current row's data as text, or no value when nothing is selected or the row carries no
// data. The default-device row is added without data on purpose, so choosing it reads as no value
// here.
std::optional<std::string> data_of(const QComboBox* box) {
    const QVariant value = box->currentData();
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString().toStdString();
}

QString muted_sheet() {
    return QStringLiteral("color: ") + qt_style::muted_text() + QStringLiteral(";");
}

} // namespace

QString _device_label(const devices::InputDeviceRow& row, const i18n::Translator& tr) {
    QString text = QString::number(row.index) + QStringLiteral(": ") + qs(row.name) +
                   QStringLiteral(" (") + qs(tr("device.channels", {{"n", row.channels}})) +
                   QStringLiteral(")");
    // The star is added after the closing bracket, so it stays out of the device's own name.
    if (row.is_default)
        text += QStringLiteral(" ★");
    return text;
}

// ---- Frame -------------------------------------------------------------------------------

namespace {

// A form's label as tall as the field it names, its text level with the field's: the form
// lays a label out at the top of its row, and a styled field is taller than a line of text.
QLabel* _field_label(const QString& text, QWidget* field) {
    auto* label = new QLabel(text);
    // The style is applied before measuring; an unpolished field would report the height it has
    // without its style sheet.
    field->ensurePolished();
    label->setMinimumHeight(field->sizeHint().height());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

} // namespace

SettingsDialog::SettingsDialog(config::Config& cfg_, i18n::Translator tr, QWidget* parent,
                               std::function<void()> on_warm, MicTest on_test)
    : QDialog(parent), cfg(cfg_), _t(std::move(tr)), _on_warm(std::move(on_warm)),
      _on_test(std::move(on_test)) {
    // Without a translator each text falls back to its key, so _t can be called everywhere without
    // a check.
    if (!_t)
        _t = [](const std::string& key, const i18n::Values&) { return key; };
    setWindowTitle(_tr("menu.settings"));

    // The tabs are built in the order of the Page values, because show_page uses the enum value as
    // the tab index.
    tabs = new QTabWidget(this);
    // Each builder runs right before its tab is added, in this order.
    QWidget* device = _tab_device();
    tabs->addTab(device, _tr("tab.device"));
    QWidget* models_page = _tab_models();
    tabs->addTab(models_page, _tr("tab.models"));
    // Measured once the page takes the look of the window it belongs to.
    _fit_detail_width();
    QWidget* interface = _tab_interface();
    tabs->addTab(interface, _tr("tab.interface"));
    QWidget* output = _tab_output();
    tabs->addTab(output, _tr("tab.output"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_btn = buttons->button(QDialogButtonBox::Ok);
    ok_btn->setText(_tr("btn.apply"));
    buttons->button(QDialogButtonBox::Cancel)->setText(_tr("btn.cancel"));
    // Lit only by the user's edits, so the dialog always opens with it off.
    ok_btn->setEnabled(false);
    // Apply goes to _collect_and_accept, not straight to accept(), so the dialog ends as accepted
    // only after cfg has been written.
    connect(buttons, &QDialogButtonBox::accepted, this,
            [this] { _guard([this] { _collect_and_accept(); }); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });

    auto* extra = new QHBoxLayout();
    reset_btn = new QPushButton(_tr("btn.defaults"), this);
    connect(reset_btn, &QPushButton::clicked, this,
            [this] { _guard([this] { _restore_defaults(); }); });
    extra->addWidget(reset_btn);
    extra->addStretch(1);
    extra->addWidget(buttons);

    auto* root = new QVBoxLayout(this);
    root->addWidget(tabs);
    root->addLayout(extra);
    // Set once the root layout holds all its parts; before that there is no complete content to
    // measure.
    setMinimumSize(_minimum_for_content());
}

// Page::output has the value 3 and is the fourth tab added. A tab inserted or moved in the
// constructor needs the same change in Page.
void SettingsDialog::show_page(Page page) {
    tabs->setCurrentIndex(static_cast<int>(page));
}

SettingsDialog::~SettingsDialog() = default;

// Each dimension is raised on its own: content that needs 700 × 300 gives 700 × 460. Events can
// arrive before the root layout is set, and then the floor alone counts.
QSize SettingsDialog::_minimum_for_content() const {
    const QSize floor(560, 460);
    return layout() ? layout()->totalMinimumSize().expandedTo(floor) : floor;
}

// The base class handles the event first and its answer is returned unchanged; following the
// minimum is an addition, not a replacement.
bool SettingsDialog::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Polish) {
        const QSize need = _minimum_for_content();
        // Setting a minimum size can itself ask for a new layout, so an unchanged value is left
        // alone.
        if (minimumSize() != need)
            setMinimumSize(need);
    }
    return handled;
}

QString SettingsDialog::_tr(const std::string& key, const i18n::Values& values) const {
    return qs(_t(key, values));
}

// The translation key is built from the size: "small" looks up "size.small".
QString SettingsDialog::_size_label(const std::string& size) const {
    return _tr("size." + size);
}

void SettingsDialog::_guard(const std::function<void()>& body) {
    try {
        // The body runs synchronously, so a lambda passed here may capture the slot's locals and
        // arguments by reference.
        body();
    } catch (...) {
        _box_text(QMessageBox::Warning, _tr("error.title"),
                  qt_errors::explain(_t, qt_errors::Doing::other, std::current_exception()).text());
    }
}

QMessageBox::StandardButton SettingsDialog::_box_text(QMessageBox::Icon icon, const QString& title,
                                                      const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, this);
    // Titles aside, these texts can carry paths and error messages. Left to detect the format
    // itself, the box could read angle brackets in them as markup.
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    // exec() blocks in its own event loop until the user answers, so other slots of the dialog can
    // run meanwhile. Callers should not hold on to state that such a slot may replace.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// An unset and an empty setting both give no value. Callers that need a real directory use
// _download_dir, which puts the default in its place.
std::optional<fs::path> SettingsDialog::_model_dir() const {
    if (cfg.model_dir && !cfg.model_dir->empty())
        return utf8text::to_path(*cfg.model_dir);
    return std::nullopt;
}

fs::path SettingsDialog::_download_dir() const {
    if (cfg.model_dir && !cfg.model_dir->empty())
        return utf8text::to_path(*cfg.model_dir);
    return models::DOWNLOAD_MODEL_DIR();
}

// A configured directory becomes a list of one, so the lookup is given that directory alone; no
// value leaves the choice of directories to the models code.
models::ModelDirs SettingsDialog::_model_dirs() const {
    if (const auto dir = _model_dir())
        return std::vector<fs::path>{*dir};
    return std::nullopt;
}

void SettingsDialog::_touch() {
    // ok_btn is null until the constructor has built all the tabs, so a call during that time does
    // nothing.
    if (ok_btn)
        ok_btn->setEnabled(true);
}

// Changes widgets, not cfg: the defaults reach the record through Apply like any other edit. The
// language is set before the size, because a language change rebuilds the size box and would undo
// a size chosen earlier.
void SettingsDialog::_restore_defaults() {
    const config::Config fresh;
    out_edit->setText(path_text(models::DEFAULT_OUTPUT_DIR()));
    if (const int i = lang_box->findData(qs(fresh.lang.value_or(std::string()))); i >= 0)
        lang_box->setCurrentIndex(i);
    // "auto", not the record's "small"; the size box was rebuilt for the language above.
    size_box->setCurrentIndex(std::max(size_box->findData(QStringLiteral("auto")), 0));
    // The default interface language is the one detected from the system; if the box does not list
    // it, the first entry is taken.
    const int ui = ui_lang_box->findData(qs(i18n::detect_system_lang()));
    ui_lang_box->setCurrentIndex(ui >= 0 ? ui : 0);
    history_check->setChecked(fresh.history == true);
    _fill_devices();
    _fill_models();
    // Lights Apply even when each field already held its default and no change signal came.
    _touch();
}

void SettingsDialog::_collect_and_accept() {
    // Ending the dialog mid-download would leave the download reporting to nobody.
    if (_refuse_while_downloading())
        return;
    // With no language selected, or an empty one, the record keeps the language it had.
    if (const auto lang = data_of(lang_box); lang && !lang->empty())
        cfg.lang = *lang;
    const auto size = data_of(size_box);
    // A size box with no usable entry is stored as "auto", so the size is not left empty.
    cfg.size = size && !size->empty() ? *size : std::string("auto");
    const QString out = out_edit->text().trimmed();
    // The default directory is shown in the field but stored as no value, as is an empty field.
    // The record thus holds a directory only when it differs from the default, and _tab_output
    // shows the default again for no value.
    if (!out.isEmpty() && out != path_text(models::DEFAULT_OUTPUT_DIR()))
        cfg.output_dir = out.toStdString();
    else
        cfg.output_dir = std::nullopt;
    // The default-device row has no data, so choosing it clears the stored device.
    cfg.device = data_of(device_box);
    const auto ui_lang = data_of(ui_lang_box);
    cfg.ui_lang = ui_lang && !ui_lang->empty() ? *ui_lang : i18n::detect_system_lang();
    cfg.history = history_check->isChecked();
    cfg.save_audio = save_audio_check->isChecked();
    // Read even while the box is disabled, so the user's tick survives switching recording off and
    // on again.
    cfg.enhance_audio = enhance_audio_check->isChecked();
    accept();
}

// A set _download_task is the sign of a running download; the slots that end one reset it, and
// from then on the dialog can close. The refusal is explained in the models tab's status line.
bool SettingsDialog::_refuse_while_downloading() {
    if (!_download_task)
        return false;
    dl_status->setText(_tr("models.close_while_downloading"));
    return true;
}

// Cancel and Escape come through here, so the refusal covers both.
void SettingsDialog::reject() {
    if (_refuse_while_downloading())
        return;
    QDialog::reject();
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
    if (_refuse_while_downloading()) {
        // An ignored close event leaves the window open; returning without it would not be enough,
        // since a close event starts out accepted.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- Device tab --------------------------------------------------------------------------

QWidget* SettingsDialog::_tab_device() {
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);

    device_box = new QComboBox(page);
    device_box->setMinimumWidth(340);
    // Filled before the label is made and before the change signal is connected, so the field is
    // measured with its entries in place.
    _fill_devices();
    form->addRow(_field_label(_tr("label.microphone"), device_box), device_box);

    auto* row = new QHBoxLayout();
    refresh_btn = new QPushButton(_tr("btn.refresh"), page);
    connect(refresh_btn, &QPushButton::clicked, this,
            [this] { _guard([this] { _on_refresh_devices(); }); });
    btn_test = new QPushButton(page);
    connect(btn_test, &QPushButton::clicked, this,
            [this] { _guard([this] { _on_test_clicked(); }); });
    row->addWidget(refresh_btn);
    row->addWidget(btn_test);
    row->addStretch(1);
    form->addRow(QString(), row);

    test_result = new QLabel(page);
    test_result->setWordWrap(true);
    // The label shows recognized speech and error text, which must appear literally and not be
    // read as markup.
    test_result->setTextFormat(Qt::PlainText);
    test_result->setStyleSheet(muted_sheet());
    form->addRow(QString(), test_result);

    // After the first fill, so that building the tab lights nothing.
    connect(device_box, &QComboBox::currentIndexChanged, this, [this] { _touch(); });
    _retranslate_device();
    return page;
}

void SettingsDialog::_retranslate_device() {
    btn_test->setText(_tr("btn.test_mic"));
}

// Rebuilds the device list and selects a row again by its data, the device index as text. The
// first row is the default input and remains current when the wanted index is no longer listed.
void SettingsDialog::_fill_devices() {
    const std::optional<std::string> previous = data_of(device_box);
    {
        // Clearing and refilling would otherwise emit index changes and light Apply. The block
        // ends with this scope, so the selection made further down does signal.
        const QSignalBlocker blocker(device_box);
        device_box->clear();
        device_box->addItem(_tr("label.default_device"));
        try {
            for (const devices::InputDeviceRow& row : devices::list_input_devices())
                device_box->addItem(_device_label(row, _t), QString::number(row.index));
        } catch (...) {
            // No audio library or a failing device list: the default device stays usable,
            // with whatever entries came before the failure.
        }
    }
    std::optional<std::string> wanted = previous;
    // A device named in the record comes before the row that was selected; the earlier row counts
    // only when the record names none.
    if (cfg.device && !cfg.device->empty())
        wanted = cfg.device;
    if (!wanted)
        return;
    if (const int i = device_box->findData(qs(*wanted)); i >= 0)
        device_box->setCurrentIndex(i);
}

void SettingsDialog::_on_refresh_devices() {
    _fill_devices();
    // Needed because the refill runs with signals blocked and may end on the same row, which would
    // leave Apply unlit.
    _touch();
}

void SettingsDialog::_on_test_clicked() {
    if (!_on_test)
        return;
    // Off until a result or a failure comes back, so a second click cannot start an overlapping
    // test.
    btn_test->setEnabled(false);
    // A new test's words never join an old test's level.
    _test_level.clear();
    // A report may come after the dialog has gone; it must then reach nothing.
    const QPointer<SettingsDialog> self(this);
    Report on_result = [self](const QString& text) {
        if (self)
            self->_on_test_result(text);
    };
    FailureReport on_failed = [self](const errors::Failure& failure) {
        if (self)
            self->_on_test_failed(failure);
    };
    // A test that throws instead of reporting takes the same path as a reported failure, which
    // also turns the button on again.
    try {
        _on_test(data_of(device_box), on_result, on_failed);
    } catch (...) {
        _on_test_failed(errors::failure_of(std::current_exception()));
    }
}

// Accepts several reports for one test. A level is remembered and shown alone; a later report
// appears below it, as the level, a line break and then the words.
void SettingsDialog::_on_test_result(const QString& text) {
    btn_test->setEnabled(true);
    const QString shown = _mic_test_text(text);
    // The raw report is tested, not the translated text, since a translation need not begin with
    // the prefix.
    if (text.startsWith(QString::fromUtf8(qt_workers::MIC_LEVEL_PREFIX))) {
        _test_level = shown;
        test_result->setText(shown);
        return;
    }
    test_result->setText(_test_level.isEmpty() ? shown : _test_level + QLatin1Char('\n') + shown);
}

QString SettingsDialog::_mic_test_text(const QString& report) const {
    using namespace qt_workers;
    const QString level = QString::fromUtf8(MIC_LEVEL_PREFIX);
    const QString open = QString::fromUtf8(MIC_HEARD_OPEN);
    const QString close = QString::fromUtf8(MIC_HEARD_CLOSE);
    if (report.startsWith(level) && report.endsWith(QLatin1Char('%'))) {
        bool whole = false;
        // Takes what lies between the prefix and the percent sign: with a prefix of 7 characters
        // and a report of 10, mid(7, 2) gives the two digits. If they are not a whole number, the
        // report falls through and is returned as it came.
        const long long percent =
            report.mid(level.size(), report.size() - level.size() - 1).toLongLong(&whole);
        if (whole)
            return _tr("mic_test.level", {{"level", percent}});
    }
    // The length check keeps the opening and closing marks from sharing characters. In a report
    // shorter than both together the length passed to mid would be negative, which QString takes
    // as everything to the end.
    if (report.startsWith(open) && report.endsWith(close) &&
        report.size() >= open.size() + close.size()) {
        const QString words = report.mid(open.size(), report.size() - open.size() - close.size());
        return _tr("mic_test.heard", {{"text", words.toStdString()}});
    }
    if (report == QString::fromUtf8(MIC_NO_DATA))
        return _tr("mic_test.no_data");
    if (report == QString::fromUtf8(MIC_NO_SPEECH))
        return _tr("mic_test.no_speech");
    return report;
}

void SettingsDialog::_on_test_failed(const errors::Failure& failure) {
    btn_test->setEnabled(true);
    // Forgets the level, so that a report arriving after the failure is not joined to it.
    _test_level.clear();
    test_result->setText(
        qt_errors::explain(_t, qt_errors::Doing::testing_microphone, failure).line());
}

// ---- Interface tab -----------------------------------------------------------------------

QWidget* SettingsDialog::_tab_interface() {
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    ui_lang_box = new QComboBox(page);
    const std::vector<std::string> codes = i18n::available();
    for (const std::string& code : codes)
        ui_lang_box->addItem(_tr("lang." + code), qs(code));
    std::string code = cfg.ui_lang.value_or("auto");
    // "auto", an unset value and a code without a translation all become the detected system
    // language. The box therefore shows a concrete language, and Apply stores that one.
    if (code == "auto" || std::find(codes.begin(), codes.end(), code) == codes.end())
        code = i18n::detect_system_lang();
    const int i = ui_lang_box->findData(qs(code));
    ui_lang_box->setCurrentIndex(i >= 0 ? i : 0);
    form->addRow(_field_label(_tr("label.ui_lang"), ui_lang_box), ui_lang_box);
    connect(ui_lang_box, &QComboBox::currentIndexChanged, this, [this] { _touch(); });
    return page;
}

// ---- Output tab --------------------------------------------------------------------------

QWidget* SettingsDialog::_tab_output() {
    auto* page = new QWidget();
    auto* lay = new QVBoxLayout(page);

    lang_box = new QComboBox(page);
    lang_box->setMinimumWidth(200);
    // The language box is filled before the size box, because _fill_sizes reads the selected
    // language from it.
    _fill_langs();
    lay->addWidget(new QLabel(_tr("label.lang"), page));
    lay->addWidget(lang_box);

    size_box = new QComboBox(page);
    _fill_sizes();
    lay->addWidget(new QLabel(_tr("label.model_size"), page));
    lay->addWidget(size_box);

    lay->addWidget(new QLabel(_tr("label.output_dir"), page));
    auto* row = new QHBoxLayout();
    out_edit = new QLineEdit(page);
    out_edit->setText(cfg.output_dir && !cfg.output_dir->empty()
                          ? qs(*cfg.output_dir)
                          : path_text(models::DEFAULT_OUTPUT_DIR()));
    browse_btn = new QPushButton(_tr("btn.browse"), page);
    connect(browse_btn, &QPushButton::clicked, this, [this] { _guard([this] { _browse_out(); }); });
    row->addWidget(out_edit);
    row->addWidget(browse_btn);
    lay->addLayout(row);

    history_check = new QCheckBox(_tr("label.history"), page);
    history_check->setChecked(cfg.history == true);
    save_audio_check = new QCheckBox(_tr("label.save_audio"), page);
    save_audio_check->setToolTip(_tr("label.save_audio_tip"));
    save_audio_check->setChecked(cfg.save_audio == true);
    enhance_audio_check = new QCheckBox(_tr("label.enhance_audio"), page);
    enhance_audio_check->setToolTip(_tr("label.enhance_audio_tip"));
    enhance_audio_check->setChecked(cfg.enhance_audio == true);
    // Cleaning up needs a recording; the box keeps its own state while disabled.
    enhance_audio_check->setEnabled(cfg.save_audio == true);
    // Only the enabled state follows the recording box; the tick itself is not changed.
    connect(save_audio_check, &QCheckBox::toggled, enhance_audio_check, &QCheckBox::setEnabled);
    lay->addWidget(history_check);
    lay->addWidget(save_audio_check);
    lay->addWidget(enhance_audio_check);
    // Keeps each caption beside its field when the page is taller than its content.
    lay->addStretch(1);

    // After every fill; the size refill comes before _touch, so a new language first
    // rebuilds the sizes and then lights Apply.
    connect(out_edit, &QLineEdit::textChanged, this, [this] { _touch(); });
    connect(lang_box, &QComboBox::currentIndexChanged, this,
            [this] { _guard([this] { _fill_sizes(); }); });
    connect(lang_box, &QComboBox::currentIndexChanged, this, [this] { _touch(); });
    connect(size_box, &QComboBox::currentIndexChanged, this, [this] { _touch(); });
    for (QCheckBox* check : {history_check, save_audio_check, enhance_audio_check})
        connect(check, &QCheckBox::toggled, this, [this] { _touch(); });
    return page;
}

void SettingsDialog::_fill_langs() {
    qt_pickers::fill_lang_combo(lang_box, _model_dirs(), cfg.lang);
}

// Offers the sizes for the language selected in the box, or for the record's language when the box
// gives none. The record's size is passed as the preferred one, and an empty text stands for no
// stored size.
void SettingsDialog::_fill_sizes() {
    std::optional<std::string> lang = data_of(lang_box);
    if (!lang)
        lang = cfg.lang;
    qt_pickers::fill_size_combo(size_box, lang, cfg.size.value_or(std::string()),
                                [this](const std::string& size) { return _size_label(size); });
}

void SettingsDialog::_browse_out() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, _tr("label.output_dir"), out_edit->text());
    // The dialog gives an empty path when cancelled, and the field then keeps its text. A new path
    // set here emits textChanged, which lights Apply.
    if (!chosen.isEmpty())
        out_edit->setText(chosen);
}

} // namespace orthavel::qt_settings
