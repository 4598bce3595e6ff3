// The transport bar of one recording: play/pause, stop, a position slider, the clock and a
// speed choice over one Player.
#pragma once

#include "orthavel/window/history/player.h"

#include <QString>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

class QComboBox;
class QLabel;
class QSlider;
class QToolButton;

namespace orthavel::player_widget {

// Speeds of the speed box, by index: the label and the rate passed to the player.
inline const std::array<std::pair<const char*, double>, 4> RATES = {{
    {"1.0\u00d7", 1.0},
    {"1.25\u00d7", 1.25},
    {"1.5\u00d7", 1.5},
    {"2.0\u00d7", 2.0},
}};

// Width in pixels to which the reason for having nothing to play is cut.
inline constexpr int HINT_WIDTH = 320;
// The slider works in thousandths of the length.
inline constexpr int SLIDER_STEPS = 1000;

class PlayerWidget : public QWidget {
    Q_OBJECT

public:
    // Drives the given player, which must outlive the bar, or makes one of its own.
    explicit PlayerWidget(player::Player* player = nullptr, QWidget* parent = nullptr);

    // Points the bar at a recording (only an existing regular file is loaded), with the length
    // the caller knows and the reason shown when there is nothing to play. Pointing it again
    // at the file it holds leaves the sound undisturbed.
    void set_enabled_source(const std::optional<std::filesystem::path>& path,
                            std::optional<double> duration_s = std::nullopt,
                            const QString& hint = QString());
    // What the bar shows in place of its clock while it holds a recording and no sound output
    // is there to play it.
    void set_no_output_hint(const QString& hint);

    const std::optional<std::filesystem::path>& source() const { return _source; }
    player::Player* player() const { return _player; }
    bool can_seek() const;
    void set_may_start(std::function<bool()> predicate);

    // The engine's length once it reported one, else the caller's.
    qint64 total_ms() const { return _duration_ms != 0 ? _duration_ms : _known_ms; }
    const QString& hint() const { return _hint; }

    QToolButton* play_btn = nullptr;
    QToolButton* stop_btn = nullptr;
    QSlider* slider = nullptr;
    QLabel* time_label = nullptr;
    QComboBox* rate_box = nullptr;

private:
    void _build();
    void _refresh();
    void _show_clock(qint64 ms = 0);
    void _set_play_icon(bool playing);
    void _toggle();
    void _on_position(qint64 ms);
    void _on_duration(qint64 ms);
    void _on_playing_changed(bool playing);
    void _on_finished();
    void _on_slider_pressed();
    void _on_slider_released();
    void _on_rate(int index);

    player::Player* _player = nullptr;
    std::optional<std::filesystem::path> _source;
    bool _seeking = false;
    qint64 _duration_ms = 0;
    qint64 _known_ms = 0;
    QString _hint;
    QString _no_output_hint;
    // The no-output reason is shown in place of the slider.
    bool _silent = false;
    int _hint_width = HINT_WIDTH;
};

} // namespace orthavel::player_widget
