// The settings dialog: the microphone and its test, the speech models (download, deletion and
// warm-up, which act at once), the interface language and the output, on four tabs. Values
// on the tabs reach the caller's settings record only through Apply; the dialog never saves.
#pragma once

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/core/text/errors.h"

#include <QDialog>
#include <QMessageBox>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace orthavel::qt_settings {

// The main window's recognition-language and size pickers, which a warm-up here selects.
class ModelPickers {
public:
    virtual ~ModelPickers() = default;
    virtual QComboBox* model_lang_box() = 0;
    virtual QComboBox* model_size_box() = 0;
};

using Report = std::function<void(const QString&)>;
// A failure as the task reports it: what failed and its message.
using FailureReport = std::function<void(const errors::Failure&)>;
// The caller's microphone test: the device choice (no value: the default input, else an
// index as text) and the two reports, which may come during the call or later, more than once.
using MicTest = std::function<void(const std::optional<std::string>& device, Report on_result,
                                   FailureReport on_failed)>;

// One row of the model list: what the installed-model lookup gives for one language.
using ModelRow = models::InstalledModel;

// The widgets of one model size's block on the models tab.
struct ModelBox {
    QGroupBox* box = nullptr;
    QLabel* title = nullptr;
    QLabel* state = nullptr;
    QPushButton* download = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* warm = nullptr;
};

// What the models tab asks of the disk: free space and removing a model. Tests replace it
// (a small file system, a removal that leaves files behind).
struct ModelDisk {
    std::function<std::int64_t(const std::filesystem::path&)> free_space_mb = models::free_space_mb;
    std::function<std::int64_t(const std::filesystem::path&)> delete_model = models::delete_model;
};

// ---- Texts and rules of the models tab ---------------------------------------------------

// "✓ ru      small+large   3611 MB": the code in 7, the installed sizes in 12, the MiB in 5.
QString _installed_label(const ModelRow& row, const i18n::Translator& tr);
// "  ar      large": the code in 7 and the sizes the registry offers, joined by ",".
QString _download_label(const std::string& lang);
// The label's first word after any check mark: the language code the row stands for.
QString _label_code(const QString& label);
// The list's minimum width for its widest label: min(max(widest + 40, 210), 460).
int _list_width(int widest);
// MiB a download of the model needs: the size of an installed copy, else 1800 or 60.
std::int64_t _need_mb(const std::string& lang, const std::string& size);
// Whether `free` MiB is too little for `need` MiB (20% headroom); 0 means unknown: allowed.
bool _lacks_space(std::int64_t free_mb, std::int64_t need_mb);
// Whole percent of an announced length; 0 when none was announced.
int _percent(std::int64_t done, std::int64_t total);
// MiB per second since the task was made; 0.0 without an announced length or a task.
double _speed(std::int64_t done, std::int64_t total, std::optional<double> seconds);
// "  (5 / 10 MB, 2.5 MB/s)": whole MiB received and expected, the speed with one decimal.
QString _progress_suffix(std::int64_t done, std::int64_t total, double speed,
                         const i18n::Translator& tr);
// "3: name (2 ch.) ★": the star only for the system's default input.
QString _device_label(const devices::InputDeviceRow& row, const i18n::Translator& tr);

// ---- The dialog --------------------------------------------------------------------------

// The dialog's tabs, in their order.
enum class Page { device, models, interface, output };

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(config::Config& cfg, i18n::Translator tr, QWidget* parent = nullptr,
                   std::function<void()> on_warm = {}, MicTest on_test = {});
    ~SettingsDialog() override;

    // Replaces the disk operations of the models tab; the list is filled again with them.
    void set_disk(ModelDisk disk);
    // Brings the tab to the front.
    void show_page(Page page);

    config::Config& cfg;

    // Frame.
    QTabWidget* tabs = nullptr;
    QPushButton* ok_btn = nullptr;
    QPushButton* reset_btn = nullptr;

    // Device tab.
    QComboBox* device_box = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* btn_test = nullptr;
    QLabel* test_result = nullptr;

    // Models tab.
    QListWidget* models_list = nullptr;
    QLabel* model_info = nullptr;
    QLabel* model_warn = nullptr;
    QPushButton* btn_dl_cancel = nullptr;
    QLabel* warm_hint_label = nullptr;
    QProgressBar* dl_progress = nullptr;
    QLabel* dl_status = nullptr;
    // One block per size, in the registry's size order.
    std::vector<std::pair<std::string, ModelBox>> _model_boxes;
    std::vector<ModelRow> _rows;

    // Interface and output tabs.
    QComboBox* ui_lang_box = nullptr;
    QComboBox* lang_box = nullptr;
    QComboBox* size_box = nullptr;
    QLineEdit* out_edit = nullptr;
    QPushButton* browse_btn = nullptr;
    QCheckBox* history_check = nullptr;
    QCheckBox* save_audio_check = nullptr;
    QCheckBox* enhance_audio_check = nullptr;

    // The running download (none while idle) and the stop event of the last one.
    std::shared_ptr<qt_workers::ModelDownloadTask> _download_task;
    qt_workers::Event _download_stop;

    // Frame.
    std::optional<std::filesystem::path> _model_dir() const;
    std::filesystem::path _download_dir() const;
    void _touch();
    void _restore_defaults();
    void _collect_and_accept();
    bool _refuse_while_downloading();
    void reject() override;

    // Device tab.
    void _fill_devices();
    void _on_refresh_devices();
    void _on_test_clicked();
    // The level stays in view when what was heard comes after it, on a line of its own.
    void _on_test_result(const QString& text);
    // A report of the microphone test in the interface language; other text as it came.
    QString _mic_test_text(const QString& report) const;
    void _on_test_failed(const errors::Failure& failure);

    // Models tab.
    // The block of "small" or "large"; std::out_of_range for any other size.
    ModelBox& _box(const std::string& size);
    void _fill_models(const std::optional<std::string>& keep_lang = std::nullopt);
    std::optional<std::string> _selected_lang() const;
    int _row_of_lang(const std::string& lang) const;
    void _fit_list_width();
    // The detail pane as wide as the widest block it may show: the longest download label of
    // the registry, a block's title, its delete and warm-up buttons side by side.
    void _fit_detail_width();
    const ModelRow* _current_row_data() const;
    void _on_model_picked();
    void _update_model_boxes(const ModelRow& data);
    void _retranslate_models();
    void _start_download(const std::string& size);
    void _cancel_download();
    void _set_downloading(bool active);
    void _on_dl_progress(qint64 done, qint64 total);
    void _on_dl_done(const QString& lang);
    void _on_dl_failed(const errors::Failure& failure);
    void _on_dl_cancelled();
    ModelPickers* _main_window() const;
    void _warm_model(const std::string& size);
    void _delete_model(const std::string& size);

    // Output tab.
    void _fill_langs();
    void _fill_sizes();
    void _browse_out();

    // The smallest size the dialog may take: what its content needs, never under 560 × 460.
    QSize _minimum_for_content() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Every change of what the content needs (a text, a block shown or hidden) comes as a
    // layout request: the minimum follows it, so a language's longer words are never cut.
    bool event(QEvent* event) override;

private:
    QString _tr(const std::string& key, const i18n::Values& values = {}) const;
    QString _size_label(const std::string& size) const;
    models::ModelDirs _model_dirs() const;
    // Runs a slot's body; an error that would leave the slot is shown in a warning box.
    void _guard(const std::function<void()>& body);
    // A message box whose text is shown as plain text; gives the button pressed.
    QMessageBox::StandardButton
    _box_text(QMessageBox::Icon icon, const QString& title, const QString& text,
              QMessageBox::StandardButtons buttons = QMessageBox::Ok,
              QMessageBox::StandardButton default_button = QMessageBox::NoButton);

    QWidget* _tab_device();
    QWidget* _tab_models();
    void _model_group(const std::string& size, QVBoxLayout* dlay);
    QWidget* _tab_interface();
    QWidget* _tab_output();
    void _retranslate_device();

    i18n::Translator _t;
    std::function<void()> _on_warm;
    MicTest _on_test;
    // The level the running microphone test reported, as shown; empty before it came.
    QString _test_level;
    ModelDisk _disk;
};

} // namespace orthavel::qt_settings
