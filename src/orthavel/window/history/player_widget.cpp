#include "orthavel/window/history/player_widget.h"

#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/glyphs.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSize>
#include <QSlider>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace orthavel::player_widget {

namespace {

constexpr int ICON_PIXELS = 18;
constexpr int BUTTON_SIDE = 34;

QString format_clock(double seconds) {
    return QString::fromStdString(timefmt::clock(seconds));
}

// Whole milliseconds of a length in seconds; none, negative or not a number counts as 0.
qint64 known_ms(std::optional<double> seconds) {
    if (!seconds || !(*seconds > 0.0))
        return 0;
    return static_cast<qint64>(std::min(*seconds * 1000.0, 9.0e18));
}

QToolButton* transport_button(QWidget* parent, const QIcon& icon, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(ICON_PIXELS, ICON_PIXELS));
    button->setFixedSize(BUTTON_SIDE, BUTTON_SIDE);
    button->setIcon(icon);
    button->setToolTip(tip);
    // An icon-only button is otherwise nameless to screen readers.
    button->setAccessibleName(tip);
    return button;
}

} // namespace

PlayerWidget::PlayerWidget(player::Player* player, QWidget* parent) : QWidget(parent) {
    _player = player ? player : new player::Player(this);
    _build();
    connect(_player, &player::Player::positionChanged, this, &PlayerWidget::_on_position);
    connect(_player, &player::Player::durationChanged, this, &PlayerWidget::_on_duration);
    connect(_player, &player::Player::playingChanged, this, &PlayerWidget::_on_playing_changed);
    connect(_player, &player::Player::finished, this, &PlayerWidget::_on_finished);
    set_enabled_source(std::nullopt);
}

void PlayerWidget::_build() {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    play_btn = transport_button(this, glyphs::play(ICON_PIXELS), tr("Play"));
    connect(play_btn, &QToolButton::clicked, this, &PlayerWidget::_toggle);
    row->addWidget(play_btn);

    stop_btn = transport_button(this, glyphs::stop(ICON_PIXELS), tr("Stop"));
    connect(stop_btn, &QToolButton::clicked, _player, &player::Player::stop);
    row->addWidget(stop_btn);

    slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(0, SLIDER_STEPS);
    slider->setEnabled(false);
    // Moving the handle neither seeks nor changes the clock until it is let go.
    connect(slider, &QSlider::sliderPressed, this, &PlayerWidget::_on_slider_pressed);
    connect(slider, &QSlider::sliderReleased, this, &PlayerWidget::_on_slider_released);
    row->addWidget(slider, 1);

    time_label = new QLabel(format_clock(0), this);
    // The hint may carry outside text (file names, system reasons).
    time_label->setTextFormat(Qt::PlainText);
    time_label->setProperty("caption", true);
    time_label->setMinimumWidth(120);
    time_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(time_label);

    _hint_width = HINT_WIDTH;

    rate_box = new QComboBox(this);
    for (const auto& [label, rate] : RATES)
        rate_box->addItem(QString::fromUtf8(label));
    rate_box->setCurrentIndex(0);
    rate_box->setToolTip(tr("Speed"));
    // Connected only now, so building the bar sends no rate.
    connect(rate_box, &QComboBox::currentIndexChanged, this, &PlayerWidget::_on_rate);
    row->addWidget(rate_box);
}

bool PlayerWidget::can_seek() const {
    return _player->can_scrub();
}

void PlayerWidget::set_may_start(std::function<bool()> predicate) {
    _player->set_may_start(std::move(predicate));
}

void PlayerWidget::set_enabled_source(const std::optional<fs::path>& path,
                                      std::optional<double> duration_s, const QString& hint) {
    // Copies: a stop below can call back into this bar before we are done.
    const std::optional<fs::path> target = path;
    _hint = hint;
    _known_ms = known_ms(duration_s);
    if (!target) {
        _player->stop();
        _source.reset();
        _refresh();
        return;
    }
    // Two recordings never talk over each other.
    if (_source && *_source != *target)
        _player->stop();
    if (!_source || *_source != *target)
        _duration_ms = 0;
    if (!player::file_on_disk(*target)) {
        _player->stop();
        _source.reset();
        _refresh();
        return;
    }
    if (!_source || *_source != *target) {
        _source = *target;
        _player->setSourceQuietly(*target, total_ms());
        _refresh();
    }
}

void PlayerWidget::_refresh() {
    const bool has_source = _source.has_value();
    const bool usable = has_source && _player->can_scrub();
    play_btn->setEnabled(has_source);
    stop_btn->setEnabled(has_source);
    slider->setEnabled(usable);
    rate_box->setEnabled(usable);
    if (!has_source) {
        slider->setValue(0);
        _duration_ms = 0;
        _set_play_icon(false);
    }
    _show_clock(0);
}

void PlayerWidget::set_no_output_hint(const QString& hint) {
    _no_output_hint = hint;
    _show_clock(_player->position_ms());
}

void PlayerWidget::_show_clock(qint64 ms) {
    const bool silent =
        _source && _player->can_scrub() && !_player->has_output() && !_no_output_hint.isEmpty();
    // Nothing to move through without a sound: the reason takes the slider's room.
    if (silent != _silent) {
        _silent = silent;
        slider->setVisible(!silent);
        if (auto* row = qobject_cast<QHBoxLayout*>(layout()))
            row->setStretchFactor(time_label, silent ? 1 : 0);
    }
    const QString& reason = silent ? _no_output_hint : !_source ? _hint : QString();
    if (!reason.isEmpty()) {
        const int width = silent ? 2 * _hint_width : _hint_width;
        time_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        time_label->setText(fontMetrics().elidedText(reason, Qt::ElideRight, width));
        time_label->setToolTip(reason);
        return;
    }
    time_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    time_label->setToolTip(QString());
    time_label->setText(format_clock(static_cast<double>(ms) / 1000.0) + QStringLiteral(" / ") +
                        format_clock(static_cast<double>(total_ms()) / 1000.0));
}

void PlayerWidget::_set_play_icon(bool playing) {
    play_btn->setIcon(playing ? glyphs::pause(ICON_PIXELS) : glyphs::play(ICON_PIXELS));
    play_btn->setToolTip(playing ? tr("Pause") : tr("Play"));
    play_btn->setAccessibleName(play_btn->toolTip());
}

void PlayerWidget::_toggle() {
    if (!_source)
        return;
    const fs::path source = *_source;
    _player->toggle(source, total_ms());
    // A start refused for want of an output leaves Play as it is; one found now shows the clock.
    _show_clock(_player->position_ms());
}

void PlayerWidget::_on_playing_changed(bool playing) {
    _set_play_icon(playing);
    stop_btn->setEnabled(_source.has_value());
}

void PlayerWidget::_on_finished() {
    _set_play_icon(false);
    slider->setValue(0);
    _on_position(0);
}

void PlayerWidget::_on_position(qint64 ms) {
    const qint64 total = total_ms();
    if (!_seeking && total > 0) {
        // A programmatic move never counts as the user's.
        const QSignalBlocker blocker(slider);
        slider->setValue(static_cast<int>(std::clamp<qint64>(ms * 1000 / total, 0, SLIDER_STEPS)));
    }
    _show_clock(ms);
}

void PlayerWidget::_on_duration(qint64 ms) {
    if (ms > 0)
        _duration_ms = ms;
    _show_clock(0);
}

void PlayerWidget::_on_slider_pressed() {
    _seeking = true;
}

void PlayerWidget::_on_slider_released() {
    _seeking = false;
    const qint64 total = total_ms();
    if (total <= 0)
        return;
    _player->seek_to(slider->value() / 1000.0 * static_cast<double>(total) / 1000.0);
}

void PlayerWidget::_on_rate(int index) {
    if (index >= 0 && index < static_cast<int>(RATES.size()))
        _player->set_rate(RATES[static_cast<std::size_t>(index)].second);
}

} // namespace orthavel::player_widget
