// The loudness scale, the record button and the two level meters.
#include "orthavel/window/widgets/qt_meter.h"

#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBrush>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QRect>
#include <QRectF>
#include <QSizePolicy>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace orthavel::qt_meter {

using qt_style::token;

double db_of(double rms) {
    // Written so that a not-a-number block counts as silence too.
    if (!(rms > 0.0))
        return DB_SILENCE;
    return std::max(DB_SILENCE, 20.0 * std::log10(rms));
}

double level_of(double rms) {
    const double x = (db_of(rms) - DB_SILENCE) / (DB_LOUD - DB_SILENCE);
    return std::max(0.0, std::min(1.0, x));
}

namespace {

// 0 below the warning band, 1 in it, 2 in the danger band.
int band_of(double level) {
    if (level >= 0.92)
        return 2;
    if (level >= 0.78)
        return 1;
    return 0;
}

// The arc's span in sixteenths of a degree, clockwise from twelve o'clock.
int span_of(double level) {
    return -static_cast<int>(5760 * std::min(1.0, level));
}

} // namespace

RecordButton::Ring RecordButton::_ring_of(double level) {
    if (!(level > 0.01))
        return {};
    return {true, span_of(level), band_of(level)};
}

// ---- record button ----------------------------------------------------------------------

namespace {

// A push button whose press is a click, so that it starts a take as the mouse does, and whose
// checked state says whether a take runs. (The toolkit's own view of a checkable button is a
// check box whose action flips the state and starts nothing.)
class RecordButtonAccessible : public QAccessibleWidget {
public:
    explicit RecordButtonAccessible(RecordButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = button()->recording();
        state.pressed = button()->isDown();
        return state;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // Clicked from the event loop, as the toolkit presses its own buttons: a question the
        // click asks (unsaved text to replace) must not hold the caller's call until answered.
        if (widget()->isEnabled())
            button()->animateClick();
    }

private:
    RecordButton* button() const { return static_cast<RecordButton*>(widget()); }
};

QAccessibleInterface* record_button_accessible(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String(RecordButton::staticMetaObject.className()))
        return nullptr;
    auto* button = qobject_cast<RecordButton*>(object);
    return button ? new RecordButtonAccessible(button) : nullptr;
}

} // namespace

RecordButton::RecordButton(QWidget* parent) : QAbstractButton(parent) {
    static const bool described = (QAccessible::installFactory(record_button_accessible), true);
    (void)described;
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(PILL_HEIGHT);
    setMinimumWidth(200);
    setMouseTracking(true);
    _hovered = false;
    _level = 0.0;
    _target = 0.0;
    // Eases the ring between audio blocks; it pauses once a tick would change nothing.
    _timer = new QTimer(this);
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, &RecordButton::_tick);
    _timer->start();
}

void RecordButton::setText(const QString& text) {
    QAbstractButton::setText(text);
    updateGeometry();
    update();
}

QSize RecordButton::sizeHint() const {
    const QFontMetrics metrics(_text_font());
    const int width = PILL_HEIGHT + 8 + metrics.horizontalAdvance(text()) + 16;
    return QSize(std::max(210, width), PILL_HEIGHT);
}

QSize RecordButton::minimumSizeHint() const {
    return QSize(200, PILL_HEIGHT);
}

void RecordButton::setLevel(double rms) {
    _target = level_of(rms);
    _wake();
    update();
}

void RecordButton::reset() {
    _level = 0.0;
    _target = 0.0;
    _wake();
    update();
}

void RecordButton::_set_level_for_tests(double level) {
    _level = level;
    _wake();
}

void RecordButton::_wake() {
    if (!_timer->isActive())
        _timer->start();
}

void RecordButton::setRecording(bool recording) {
    setChecked(recording);
}

void RecordButton::nextCheckState() {}

void RecordButton::_tick() {
    const double before = _level;
    if (_target > _level)
        _level = _level + (_target - _level) * ATTACK;
    else if (_target < _level)
        _level = _level + (_target - _level) * DECAY;
    // A silent ring rests a hair above zero, well under the level at which it is drawn.
    if (_level < 0.02) {
        _level += std::sin(_timer->interval() / 1000.0) * BREATHE * 0.1;
        if (_level < 0.0)
            _level = 0.0;
    }
    // At a resting level every later tick would be the same, until a new level or a reset.
    if (_level == before) {
        _timer->stop();
        return;
    }
    // The easing moves the level by far less than the ring can show; a paint of the same
    // picture would still redraw the card shadows behind the button.
    if (_ring_of(_level) != _ring_of(before))
        update();
}

QFont RecordButton::_text_font() const {
    QFont result = font();
    result.setPixelSize(16);
    result.setWeight(QFont::DemiBold);
    return result;
}

bool RecordButton::_is_timer_text() const {
    const QList<uint> points = text().toUcs4();
    if (points.size() != 5 || points[2] != U':')
        return false;
    for (const qsizetype i : {0, 1, 3, 4})
        if (QChar::digitValue(static_cast<char32_t>(points[i])) < 0)
            return false;
    return true;
}

QString RecordButton::_level_colour() const {
    switch (band_of(_level)) {
    case 2:
        return token("danger");
    case 1:
        return token("warning");
    default:
        return token("success");
    }
}

void RecordButton::enterEvent(QEnterEvent* event) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RecordButton::leaveEvent(QEvent* event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RecordButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateGeometry();
    QAbstractButton::changeEvent(event);
}

void RecordButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QRectF rect = QRectF(this->rect()).adjusted(2, 2, -2, -2);
    const double radius = rect.height() / 2.0;

    QString fill = token("accent");
    if (isDown())
        fill = token("accent_pressed");
    else if (_hovered)
        fill = token("accent_hover");
    QColor colour(fill);
    if (!isEnabled())
        colour.setAlpha(170);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(rect, radius, radius);

    const QRectF circle(rect.left(), rect.top(), rect.height(), rect.height());

    if (const Ring shown = _ring_of(_level); shown.drawn) {
        const QRectF ring = circle.adjusted(3, 3, -3, -3);
        const QColor track(255, 255, 255, 70);
        QPen pen(track);
        pen.setWidthF(3.0);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        QPen arc{QColor(_level_colour())};
        arc.setWidthF(3.0);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        painter.drawArc(ring, 1440, shown.span);
    }

    QIcon icon = this->icon();
    if (icon.isNull())
        icon = glyphs::record(22, token("on_accent"), token("danger"));
    const QPixmap glyph = icon.pixmap(QSize(22, 22), QIcon::Normal, QIcon::Off);
    const QPointF centre = circle.center();
    painter.drawPixmap(QRectF(centre.x() - 11, centre.y() - 11, 22, 22), glyph,
                       QRectF(glyph.rect()));

    const QFont label_font = _text_font();
    const QFontMetrics metrics(label_font);
    painter.setFont(label_font);
    QColor text_colour(token("on_accent"));
    if (!isEnabled())
        text_colour.setAlpha(220);
    painter.setPen(text_colour);
    QRectF text_rect;
    Qt::Alignment alignment;
    if (_is_timer_text()) {
        // The clock is centred over the whole pill, the circle's column included.
        text_rect =
            QRectF(rect.left() + 8, rect.top(), std::max(0.0, rect.width() - 16), rect.height());
        alignment = Qt::AlignHCenter | Qt::AlignVCenter;
    } else {
        text_rect = QRectF(rect.left() + rect.height() + 8, rect.top(),
                           std::max(0.0, rect.width() - rect.height() - 16), rect.height());
        alignment = Qt::AlignLeft | Qt::AlignVCenter;
    }
    const QString shown =
        metrics.elidedText(text(), Qt::ElideRight, static_cast<int>(text_rect.width()));
    painter.drawText(text_rect, alignment, shown);

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        QPen focus_pen{QColor(token("focus"))};
        focus_pen.setWidthF(2.0);
        painter.setPen(focus_pen);
        painter.drawRoundedRect(QRectF(this->rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
    painter.end();
}

// ---- segmented meter --------------------------------------------------------------------

SegmentedLevelBar::SegmentedLevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(12);
    setMinimumWidth(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _level = 0.0;
    _active = false;
}

void SegmentedLevelBar::setLevel(double rms) {
    _level = level_of(rms);
    update();
}

void SegmentedLevelBar::setActive(bool active) {
    _active = active;
    update();
}

void SegmentedLevelBar::reset() {
    _level = 0.0;
    update();
}

QColor SegmentedLevelBar::_segment_colour(int index) const {
    if (!_active)
        return QColor(token("muted"));
    const int limit = SEGMENTS;
    if (index >= limit * 0.92)
        return QColor(token("danger"));
    if (index >= limit * 0.78)
        return QColor(token("warning"));
    return QColor(token("success"));
}

void SegmentedLevelBar::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const int count = SEGMENTS;
    const double gap = 2.0;
    const double width = this->width();
    const double segment = std::max(1.0, (width - gap * (count - 1)) / count);
    // Ties go to the even count, so a level exactly between two counts never flickers upward.
    const int filled = static_cast<int>(std::nearbyint(_level * count));
    const QColor track(token("border"));
    for (int index = 0; index < count; ++index) {
        const double x = index * (segment + gap);
        painter.setBrush(index < filled ? _segment_colour(index) : track);
        painter.drawRoundedRect(QRectF(x, 0.0, segment, static_cast<double>(height())), 1.5, 1.5);
    }
    painter.end();
}

// ---- continuous bar ---------------------------------------------------------------------

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(6);
    _level = 0.0;
    _active = false;
}

void LevelBar::setLevel(double rms) {
    _level = level_of(rms);
    update();
}

void LevelBar::setActive(bool active) {
    _active = active;
    update();
}

void LevelBar::reset() {
    _level = 0.0;
    update();
}

void LevelBar::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRect rect(0, 0, width(), height());
    const double radius = rect.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(token("border")));
    painter.drawRoundedRect(rect, radius, radius);
    if (_level > 0) {
        const int fill_width = std::max(2, static_cast<int>(rect.width() * _level));
        const QRect fill(0, 0, fill_width, rect.height());
        painter.setBrush(QColor(token(_active ? "accent" : "muted")));
        painter.drawRoundedRect(fill, radius, radius);
    }
    painter.end();
}

} // namespace orthavel::qt_meter
