// Live loudness: the shared scale from a block's RMS to a level, the record button with its
// eased level ring, and the segmented and continuous level meters.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QWidget>

class QEnterEvent;
class QEvent;
class QPaintEvent;
class QTimer;

namespace orthavel::qt_meter {

// dB relative to full scale at and below which the level is 0 (also the floor of db_of).
inline constexpr double DB_SILENCE = -50.0;
// dB at and above which the level is 1.
inline constexpr double DB_LOUD = -12.0;
// Share of the remaining gap the shown level covers per tick when rising, and when falling.
inline constexpr double ATTACK = 0.7;
inline constexpr double DECAY = 0.08;
// Fixed height of the record button; its left cap is as wide.
inline constexpr int PILL_HEIGHT = 56;
// Amplitude of the idle term that keeps a silent ring just above zero, invisibly.
inline constexpr double BREATHE = 0.03;

// A block's level in dB relative to full scale, never below DB_SILENCE.
double db_of(double rms);
// The loudness of one block, 0.0 to 1.0, linear in dB between DB_SILENCE and DB_LOUD.
double level_of(double rms);

// The record pill: an accent capsule whose left cap carries the glyph and a ring that follows
// the loudness, with the label beside it. The label is the button's own text. Its checked
// state is whether a take runs, which the window sets; a click only asks for a take. To
// assistive technology it is a button whose press is that click.
class RecordButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit RecordButton(QWidget* parent = nullptr);

    // Hides QAbstractButton::setText: the size hint follows the text.
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Stores the block's level as the target; the shown level moves toward it tick by tick.
    void setLevel(double rms);
    // Drops the ring at once.
    void reset();
    // Whether a take runs: the checked state that accessibility reports.
    void setRecording(bool recording);
    bool recording() const { return isChecked(); }

    // One step of the easing; the 16 ms timer calls it.
    void _tick();
    // The label font: the widget's font at 16 px, demi-bold.
    QFont _text_font() const;
    // Whether the text is the minutes-and-seconds clock ("00:07").
    bool _is_timer_text() const;
    // The token colour of the ring for the shown level.
    QString _level_colour() const;

    // What a paint reads, for inspection.
    bool hovered() const { return _hovered; }
    double level() const { return _level; }
    double target() const { return _target; }
    // Test hook: puts the shown level at an exact value.
    void _set_level_for_tests(double level);

    // What the ring shows of a level: drawn or not, the arc's span and its colour band. Two
    // levels with the same ring paint the same picture.
    struct Ring {
        bool drawn = false;
        int span = 0;
        int band = 0;
        bool operator==(const Ring&) const = default;
    };
    static Ring _ring_of(double level);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // A click leaves the state alone: only the take's start and end change it.
    void nextCheckState() override;

private:
    // Starts the easing timer again after it paused at a resting level.
    void _wake();

    bool _hovered = false;
    double _level = 0.0;
    double _target = 0.0;
    QTimer* _timer = nullptr;
};

// A row of 32 rounded segments; the last ones turn amber and red where a signal would clip.
class SegmentedLevelBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int SEGMENTS = 32;

    explicit SegmentedLevelBar(QWidget* parent = nullptr);

    void setLevel(double rms);
    void setActive(bool active);
    // Level to 0.0; the active flag stays.
    void reset();

    // The colour of a lit segment at `index`.
    QColor _segment_colour(int index) const;

    double level() const { return _level; }
    bool isActive() const { return _active; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _level = 0.0;
    bool _active = false;
};

// A thin continuous level bar.
class LevelBar : public QWidget {
    Q_OBJECT

public:
    explicit LevelBar(QWidget* parent = nullptr);

    void setLevel(double rms);
    void setActive(bool active);
    void reset();

    double level() const { return _level; }
    bool isActive() const { return _active; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _level = 0.0;
    bool _active = false;
};

} // namespace orthavel::qt_meter
