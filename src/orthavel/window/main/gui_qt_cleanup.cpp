// How a take's recording is made final at its end, which runs on the take's writer thread:
// cleaned by ffmpeg when the settings ask for it, renamed otherwise.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/audio_sink.h"

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

take_end::CleanUp MainWindow::_clean_up() const {
    // Without ffmpeg the recording only takes its name, and its row is written once.
    if (cfg.enhance_audio != true || !audio_sink::ffmpeg_path())
        return {};
    // Closing the window stops a running ffmpeg: the recording then takes its name unchanged.
    return [stop = std::shared_ptr<const std::atomic<bool>>(_cleanup_stop)](
               const fs::path& part, const fs::path& target) {
        return audio_sink::finalize(part, target, std::string(audio_sink::FILTERS), stop.get());
    };
}

} // namespace orthavel::gui_qt
