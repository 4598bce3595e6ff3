// Main-window tests of the model handling: the synthetic model under registry archive names in
// a model directory of the test's own, a window set to it, every message box answered and
// recorded, the model caption as it stood between the reports the window received, and
// dialog makers that act as their dialogs would and record how they were asked.
#pragma once

#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/window/main/gui_qt.h"
#include "support/piped_graph.h"
#include "support/recognition_fixture.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::testkit {

inline constexpr const char* RU_SMALL = "vosk-model-small-ru-0.22";
inline constexpr const char* RU_LARGE = "vosk-model-ru-0.42";
inline constexpr const char* EN_US_SMALL = "vosk-model-small-en-us-0.15";
// A language the registry has only a large model of.
inline constexpr const char* EL_GR_LARGE = "vosk-model-el-gr-0.7";

class ModelWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        _models = dir() / "models";
        std::filesystem::create_directories(_models);
    }

    const std::filesystem::path& models_dir() const { return _models; }

    // The rows the window stored in its history, once the history's worker has written what
    // it was given; none before the first.
    std::vector<storage::Row> rows() const {
        EXPECT_TRUE(settle([] { return qt_workers::history_jobs().idle(); }, 30000));
        if (!std::filesystem::exists(db_path()))
            return {};
        return storage::Storage(db_path()).list();
    }

    // A copy of the synthetic model named `archive` in the model directory; its path.
    std::filesystem::path install(const std::string& archive) {
        return copy_speech_model(shared_speech_model(), _models, archive).dir;
    }
    // The same, its graph piped: a load of it waits inside the engine until fed.
    std::unique_ptr<PipedGraph> install_piped(const std::string& archive) {
        return std::make_unique<PipedGraph>(install(archive));
    }

    // English texts, the test's model directory, no sounds, the first run behind.
    config::Config settings(const std::string& lang = "ru", const std::string& size = "small") {
        config::Config cfg;
        cfg.ui_lang = "en";
        cfg.first_run = false;
        cfg.beep = false;
        cfg.model_dir = _models.string();
        cfg.lang = lang;
        cfg.size = size;
        return cfg;
    }

    // No system audio; the dialogs the test gives, the real ones for the others.
    static gui_qt::Services quiet() {
        gui_qt::Services services;
        services.system_audio = [] { return false; };
        return services;
    }

    static std::unique_ptr<gui_qt::MainWindow> make(config::Config cfg,
                                                    gui_qt::Services services = quiet()) {
        auto win = std::make_unique<gui_qt::MainWindow>(std::move(cfg), std::move(services));
        win->resize(1000, 760);
        return win;
    }

    config::Config saved() const { return config::load_config(config_path()); }

private:
    std::filesystem::path _models;
};

// What a message box showed when it came up.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QString default_button;
    QStringList buttons;
};

// Answers every modal message box while it lives, after noting what it showed; other modal
// windows are left to their own answer. `answer` gets the box.
class Boxes {
public:
    explicit Boxes(std::function<void(QMessageBox&)> answer)
        : _answer(std::move(answer)), _timer(std::make_unique<QTimer>()) {
        _timer->setInterval(10);
        QObject::connect(_timer.get(), &QTimer::timeout, [this] { poll(); });
        _timer->start();
    }

    // Presses the button of that text.
    static std::function<void(QMessageBox&)> press(const QString& text) {
        return [text](QMessageBox& box) {
            for (QAbstractButton* button : box.buttons())
                if (button->text() == text) {
                    button->click();
                    return;
                }
            ADD_FAILURE() << "no button " << text.toStdString();
            box.done(QDialog::Rejected);
        };
    }
    static std::function<void(QMessageBox&)> escape() {
        return [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); };
    }
    static std::function<void(QMessageBox&)> close() {
        return [](QMessageBox& box) { box.close(); };
    }

    std::vector<SeenBox> seen;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == _last)
            return;
        _last = box;
        SeenBox note;
        note.title = box->windowTitle();
        note.text = box->text();
        note.icon = box->icon();
        note.format = box->textFormat();
        if (box->defaultButton())
            note.default_button = box->defaultButton()->text();
        for (QAbstractButton* button : box->buttons())
            note.buttons << button->text();
        seen.push_back(note);
        _answer(*box);
    }

    std::function<void(QMessageBox&)> _answer;
    std::unique_ptr<QTimer> _timer;
    QPointer<QMessageBox> _last;
};

// The model caption (its text, empty while hidden) as it stood between the queued reports the
// window received, without repeats; `now()` adds the present one.
class CaptionTrail : public QObject {
public:
    explicit CaptionTrail(gui_qt::MainWindow& win) : _win(&win) { win.installEventFilter(this); }
    ~CaptionTrail() override {
        if (_win)
            _win->removeEventFilter(this);
    }
    CaptionTrail(const CaptionTrail&) = delete;
    CaptionTrail& operator=(const CaptionTrail&) = delete;

    const QStringList& now() {
        note();
        return _seen;
    }
    bool saw(const QString& caption) { return now().contains(caption); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            note();
        return false;
    }

private:
    void note() {
        if (!_win)
            return;
        const QString caption = _win->elapsed->isHidden() ? QString() : _win->elapsed->text();
        if (_seen.isEmpty() || _seen.back() != caption)
            _seen << caption;
    }

    QPointer<gui_qt::MainWindow> _win;
    QStringList _seen;
};

// A model-download maker that acts as the dialog after a completed download: it downloads
// `lang`/`size` for real (from the test's model host) into the model directory it is given,
// whatever it was asked about, and reports that choice; with `refuse` set it ends as "later".
struct DownloadMaker {
    struct Call {
        std::string lang;
        std::optional<std::string> size;
        std::optional<std::filesystem::path> model_dir;
        QWidget* parent = nullptr;
        bool replace = false;
    };
    std::string lang = "en-us";
    std::string size = "small";
    bool refuse = false;
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

    gui_qt::Dialogs::ModelDownload maker() const {
        return [*this](i18n::Translator, const std::string& asked_lang,
                       const std::optional<std::string>& asked_size,
                       const std::optional<std::filesystem::path>& model_dir, QWidget* parent,
                       bool replace) -> std::optional<gui_qt::ModelChoice> {
            calls->push_back({asked_lang, asked_size, model_dir, parent, replace});
            if (refuse)
                return std::nullopt;
            // As the dialog does: only the model asked about is fetched anew.
            const bool again = replace && asked_lang == lang && asked_size == size;
            auto task = std::make_shared<qt_workers::ModelDownloadTask>(
                model_dir, lang, size, qt_workers::new_event(), again);
            bool done = false, failed = false;
            // Reports reach this thread, queued.
            QObject here;
            QObject::connect(task->signals_, &qt_workers::ModelDownloadSignals::done, &here,
                             [&](const QString&) { done = true; });
            QObject::connect(task->signals_, &qt_workers::ModelDownloadSignals::failed, &here,
                             [&](const QString& message) {
                                 ADD_FAILURE() << message.toStdString();
                                 failed = true;
                             });
            qt_workers::start(task, &here);
            QElapsedTimer clock;
            clock.start();
            while (!done && !failed && clock.elapsed() < 60000) {
                QCoreApplication::processEvents();
                QThread::msleep(5);
            }
            if (!done)
                return std::nullopt;
            return gui_qt::ModelChoice{lang, size};
        };
    }
};

// A history row's text field; "<none>" when the row lacks it or holds null.
inline std::string row_text(const storage::Row& row, const std::string& key) {
    const auto it = row.find(key);
    return it == row.end() || it->second.is_null() ? std::string("<none>")
                                                   : it->second.get<std::string>();
}

} // namespace orthavel::testkit
