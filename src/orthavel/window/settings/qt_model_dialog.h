// The model-download dialog: a language and a size from the whole registry, downloaded with
// progress, or put off. It ends accepted only once the chosen model is installed.
#pragma once

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/core/text/errors.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QCloseEvent;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace orthavel::qt_model_dialog {

class ModelDownloadDialog : public QDialog {
    Q_OBJECT
public:
    // `lang` outside the registry, or a `size` the language lacks (none, "auto"), selects the
    // first entry instead. `replace`: the model asked about is installed and damaged, and its
    // download takes its place.
    ModelDownloadDialog(i18n::Translator tr, std::string lang, std::optional<std::string> size,
                        std::optional<std::filesystem::path> model_dir = {},
                        QWidget* parent = nullptr, bool replace = false);
    ~ModelDownloadDialog() override;

    // The chosen language and size; both set once the dialog was accepted.
    std::optional<std::string> selected_language() const { return _lang; }
    std::optional<std::string> selected_size() const { return _size; }

    void reject() override;

    QLabel* message = nullptr;
    QComboBox* lang_box = nullptr;
    QComboBox* size_box = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QPushButton* download_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* later_btn = nullptr;

    // The running download (a download runs exactly while it is set) and its stop event.
    std::shared_ptr<qt_workers::ModelDownloadTask> _task;
    qt_workers::Event _stop;

    void _fill_sizes(const std::optional<std::string>& preferred);
    void _update_selection();
    void _start_download();
    void _set_downloading(bool active);
    void _cancel_download();
    void _on_progress(qint64 done, qint64 total);
    void _on_done(const QString& lang);
    void _on_failed(const QString& message, const errors::Failure& failure);
    void _on_cancelled();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QString _tr(const std::string& key, const i18n::Values& values = {}) const;
    void _show_status(const QString& text);

    i18n::Translator _t;
    std::optional<std::filesystem::path> _model_dir;
    std::optional<std::string> _lang;
    std::optional<std::string> _size;
    // The damaged model this dialog was opened for, "lang/size"; empty: none.
    std::string _damaged;
};

// The line a failed download leaves on standard output: the message after the prefix
// "Не удалось скачать модель: ", which it is not given twice.
std::string _failure_line(const std::string& message);

} // namespace orthavel::qt_model_dialog
