// The clean-up of a finished recording on the global pool, and the hub it reports through.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/core/text/utf8text.h"

#include <stdexcept>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

_AudioReady::_AudioReady(QObject* parent) : QObject(parent), _guard(std::make_shared<Guard>()) {
    _guard->hub = this;
}

_AudioReady::~_AudioReady() {
    // Waits for an emission in progress; later ones find no hub.
    const std::lock_guard lock(_guard->mutex);
    _guard->hub = nullptr;
}

_AudioFinalizeTask::_AudioFinalizeTask(fs::path part, fs::path target,
                                       std::optional<std::string> filters, _AudioReady* signals,
                                       std::optional<fs::path> history_db,
                                       std::shared_ptr<const std::atomic<bool>> stop)
    : QRunnable(), _part(std::move(part)), _target(std::move(target)), _filters(std::move(filters)),
      _signals(signals ? signals->guard() : std::make_shared<_AudioReady::Guard>()),
      _history_db(std::move(history_db)), _stop(std::move(stop)) {}

void _AudioFinalizeTask::run() {
    try {
        fs::path final;
        try {
            final = audio_sink::finalize(_part, _target, _filters, _stop.get());
        } catch (const fs::filesystem_error&) {
            return; // the recording stays under its ".part" name
        } catch (const std::invalid_argument&) {
            return;
        }
        if (_history_db)
            // In the history's order, so after the row that names the ".part" file.
            qt_workers::history_jobs().post([db = *_history_db, old = utf8text::from_path(_part),
                                             now = utf8text::from_path(final)] {
                try {
                    storage::Storage(db).repoint_audio(old, now);
                } catch (const std::exception&) {
                    // Best effort: the file is in place whatever the history says.
                }
            });
        const std::lock_guard lock(_signals->mutex);
        if (_AudioReady* hub = _signals->hub)
            Q_EMIT hub->done(QString::fromStdString(utf8text::from_path(_part)),
                             QString::fromStdString(utf8text::from_path(final)));
    } catch (...) {
        _report_escaped(std::current_exception());
    }
}

} // namespace orthavel::gui_qt
