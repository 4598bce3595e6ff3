// What interrupted takes left, completed at the start and told once.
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
    // Read before anything can start a take here, so that no new take's files are taken for
    // an old one's; the completing runs off the window's thread.
    take_journal::Found found = take_journal::find_leftovers(places);
    if (found.takes.empty() && found.unfinished_saves.empty())
        return;
    std::optional<fs::path> db;
    if (cfg.history.value_or(true))
        db = _history_db_path();
    auto task = std::make_shared<qt_workers::RecoverTask>(std::move(found), db,
                                                          cfg.postprocess.value_or("heuristic"));
    connect(task->signals_, &qt_workers::RecoverSignals::done, this,
            [this](const std::vector<take_journal::Recovered>& recovered) {
                _guarded([&] { _on_recovered(recovered); });
            });
    qt_workers::start(task, this);
}

void MainWindow::_on_recovered(const std::vector<take_journal::Recovered>& recovered) {
    if (recovered.empty())
        return;
    QString body = t("recover.intro");
    for (const take_journal::Recovered& take : recovered) {
        const std::string name = take.prefix + "_" + take.stamp;
        console::line(console::Stream::out,
                      "[запись] восстановлено после прерванного запуска: " + name);
        body += QStringLiteral("\n\n") + QString::fromStdString(name) + QStringLiteral(":");
        if (take.text)
            body += QStringLiteral("\n  ") +
                    t("recover.text", {{"path", i18n::isolate(utf8text::from_path(*take.text))}});
        if (take.audio)
            body += QStringLiteral("\n  ") +
                    t("recover.audio", {{"path", i18n::isolate(utf8text::from_path(*take.audio))}});
        if (take.row_added)
            body += QStringLiteral("\n  ") + t("recover.history");
        for (const std::string& problem : take.problems) {
            console::line(console::Stream::out, "[запись] не удалось восстановить: " + problem);
            body += QStringLiteral("\n  ") +
                    t("recover.problem", {{"problem", i18n::isolate(problem)}});
        }
    }
    if (_closing || _quit_requested)
        return;
    QMessageBox box(QMessageBox::Information, t("recover.title"), body, QMessageBox::Ok, this);
    // File names come from the system.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace orthavel::gui_qt
