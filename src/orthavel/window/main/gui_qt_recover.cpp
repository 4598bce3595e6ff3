// What interrupted takes left, completed at the start and told once: what happened, what was
// completed and what failed, each as such.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

#include <QMessageBox>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

void MainWindow::_recover_interrupted() {
    std::vector<fs::path> places = {_output_dir()};
    if (models::DEFAULT_OUTPUT_DIR() != places.front())
        places.push_back(models::DEFAULT_OUTPUT_DIR());
    std::optional<fs::path> db;
    if (cfg.history.value_or(true))
        db = _history_db_path();
    // Found and completed off the window's thread; the takes this window starts meanwhile
    // have their journals open, which the search leaves alone.
    auto task = std::make_shared<qt_workers::RecoverTask>(std::move(places), db,
                                                          cfg.postprocess.value_or("heuristic"));
    connect(task->signals_, &qt_workers::RecoverSignals::done, this,
            [this](const take_recovery::Completed& completed) {
                _guarded([&] { _on_recovered(completed); });
            });
    qt_workers::start(task, this);
}

void MainWindow::_on_recovered(const take_recovery::Completed& completed) {
    const auto line = [](const QString& text) { return QStringLiteral("\n  ") + text; };
    const auto isolated = [](const fs::path& path) {
        return i18n::isolate(utf8text::from_path(path));
    };
    bool during = false;
    bool after = false;
    QString takes;
    for (const take_recovery::Recovered& take : completed.takes) {
        const std::string name = take.prefix + "_" + take.stamp;
        console::line(console::Stream::out,
                      "[запись] восстановлено после прерванного запуска: " + name);
        (take.ended_during_take ? during : after) = true;
        takes += QStringLiteral("\n\n") + QString::fromStdString(name) + QStringLiteral(":");
        if (take.text)
            takes += line(t("recover.text", {{"path", isolated(*take.text)}}));
        if (take.audio)
            takes += line(t("recover.audio", {{"path", isolated(*take.audio)}}));
        if (take.in_history)
            takes += line(t("recover.history"));
        for (const std::string& problem : take.problems) {
            console::line(console::Stream::out, "[запись] не удалось восстановить: " + problem);
            takes += line(t("recover.problem", {{"problem", i18n::isolate(problem)}}));
        }
        for (const std::string& lost : take.lost) {
            console::line(console::Stream::out, "[запись] потеряно: " + lost);
            takes += line(t("recover.lost", {{"problem", i18n::isolate(lost)}}));
        }
    }
    QString strays;
    for (const take_recovery::Stray& stray : completed.strays) {
        console::line(console::Stream::out,
                      "[запись] оставлено как есть: " + utf8text::from_path(stray.path) +
                          (stray.detail.empty() ? "" : ": " + stray.detail));
        strays += QStringLiteral("\n\n") +
                  (stray.why == take_recovery::Stray::Why::not_ours
                       ? t("recover.not_ours", {{"path", isolated(stray.path)}})
                       : t("recover.unrepairable", {{"path", isolated(stray.path)},
                                                    {"detail", i18n::isolate(stray.detail)}}));
    }
    if (_closing || _quit_requested)
        return; // not told: the next start tells it
    if (!takes.isEmpty() || !strays.isEmpty()) {
        QStringList intro;
        if (during)
            intro << t("recover.intro");
        if (after)
            intro << t("recover.intro_unfinished");
        if (intro.isEmpty())
            intro << t("recover.intro_files");
        QMessageBox box(QMessageBox::Information, t("recover.title"),
                        intro.join(QStringLiteral(" ")) + takes + strays, QMessageBox::Ok, this);
        // File names come from the system.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        if (_closing || _quit_requested)
            return; // closed by the end of the program, not read
    }
    // Told: the journals of what is complete go, the files left alone are remembered. Off the
    // window's thread, as every file of a take.
    qt_workers::run_job([completed] { take_recovery::settle(completed); });
}

} // namespace orthavel::gui_qt
