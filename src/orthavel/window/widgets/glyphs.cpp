// Glyph canvas and pens, and the glyphs of the main window: sources, transport and actions.
#include "orthavel/window/widgets/glyphs.h"

#include <QBrush>
#include <QColor>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>

#include <algorithm>
#include <tuple>

namespace orthavel::glyphs {

// Paints the main window's glyphs and supplies the canvas, pen and frame helpers they share with
// the About glyphs. A glyph takes a canvas SS times its nominal size from _about_icon, _filled or
// _outlined, draws in fractions of that canvas's side, and passes it to _finish, which ends the
// painter and wraps the pixmap as an icon. Pen and brush are state of the canvas's painter, so a
// glyph mixing strokes and fills must switch them between shapes. chevron_down_picture paints a
// QImage instead, through the same drawing step as chevron_down.
Canvas _canvas(int size) {
    Canvas canvas;
    canvas.side = size;
    canvas.pixmap = std::make_unique<QPixmap>(size, size);
    // A new QPixmap holds undefined pixels, and it must be filled before a painter becomes active
    // on it.
    canvas.pixmap->fill(Qt::transparent);
    // The painter keeps the pixmap's address; with the pixmap on the heap, moving the Canvas
    // leaves that address valid.
    canvas.painter = std::make_unique<QPainter>(canvas.pixmap.get());
    return canvas;
}

std::pair<double, double> _begin(QPainter& painter, int size) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    return {size / 2.0, size / 2.0};
}

QPolygonF _scaled(double side, std::initializer_list<QPointF> fractions) {
    QPolygonF points;
    for (const QPointF& f : fractions)
        points << QPointF(side * f.x(), side * f.y());
    return points;
}

QRectF _around(double cx, double cy, double radius) {
    return QRectF(cx - radius, cy - radius, 2 * radius, 2 * radius);
}

QPen pen(int size, const QString& colour, double weight) {
    QPen result{QColor(colour)};
    // Callers pass the enlarged canvas side, not the shown size: side 72 at weight 0.09 gives
    // 6.48, while side 8 at 0.13 would give 1.04 and is raised to 1.6.
    result.setWidthF(std::max(size * weight, 1.6));
    result.setCapStyle(Qt::RoundCap);
    result.setJoinStyle(Qt::RoundJoin);
    return result;
}

Canvas _about_icon(int size, const QString& colour, double weight) {
    const int s = size * SS;
    Canvas canvas = _canvas(s);
    canvas.painter->setPen(pen(s, colour, weight));
    canvas.painter->setBrush(Qt::NoBrush);
    return canvas;
}

QIcon _finish(Canvas& canvas) {
    // Painting has to end before the pixmap is copied into the icon; nothing more can be drawn on
    // this canvas afterwards. The icon shares the pixel data, so it outlives the canvas.
    canvas.painter->end();
    return QIcon(*canvas.pixmap);
}

Centred _centred(int size) {
    Centred frame{_canvas(size * SS)};
    // The centre is in canvas pixels, so size 18 gives side 72 and centre (36, 36).
    std::tie(frame.cx, frame.cy) = _begin(*frame.canvas.painter, frame.canvas.side);
    return frame;
}

Centred _filled(int size, const QString& colour) {
    Centred frame = _centred(size);
    // A fresh QPainter has a black pen, which would outline every filled shape if it stayed.
    frame.canvas.painter->setPen(Qt::NoPen);
    frame.canvas.painter->setBrush(QBrush(QColor(colour)));
    return frame;
}

Centred _outlined(int size, const QString& colour, double weight) {
    Centred frame = _centred(size);
    frame.canvas.painter->setPen(pen(frame.canvas.side, colour, weight));
    frame.canvas.painter->setBrush(Qt::NoBrush);
    return frame;
}

namespace {

// The strokes of the solid source glyphs: round caps, the join left at QPen's default.
QPen cap_pen(const QString& colour, double width) {
    // Takes a finished width in canvas pixels and applies no minimum; a caller that wants a floor,
    // as speaker_solid does, must apply it itself.
    QPen result{QColor(colour)};
    result.setWidthF(width);
    result.setCapStyle(Qt::RoundCap);
    return result;
}

} // namespace

// ---- sources --------------------------------------------------------------------------------

QIcon mic(int size, const QString& colour) {
    auto [c, cx, cy] = _outlined(size, colour, 0.115);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double w = s * 0.3, h = s * 0.5, body_cy = s * 0.43;
    p.drawRoundedRect(QRectF(cx - w / 2, body_cy - h / 2, w, h), w / 2, w / 2);
    // The stem starts where the capsule ends and the foot hangs from the stem, so a change to the
    // capsule's height or centre moves both.
    const double stem_top = body_cy + h / 2;
    const double foot_y = stem_top + s * 0.15;
    p.drawLine(QPointF(cx, stem_top), QPointF(cx, foot_y));
    p.drawLine(QPointF(cx - s * 0.165, foot_y), QPointF(cx + s * 0.165, foot_y));
    return _finish(c);
}

QIcon mic_solid(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double body_w = s * 0.327, body_h = s * 0.545, body_cy = cy - s * 0.055;
    p.drawRoundedRect(QRectF(cx - body_w / 2, body_cy - body_h / 2, body_w, body_h), body_w / 2,
                      body_w / 2);
    // Thin on purpose: no floor, so the cradle never swallows the capsule at tiny sizes.
    p.setPen(cap_pen(colour, s * 0.09));
    p.setBrush(Qt::NoBrush);
    const double radius = s * 0.286;
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock: 2880
    // is 180 degrees, so this sweeps the lower half from left to right.
    p.drawArc(_around(cx, cy + s * 0.059, radius), 2880, 2880);
    // The stem begins at the bottom of the cradle, 0.059 + 0.286 = 0.345 of the side below the
    // centre; change the three numbers together.
    p.drawLine(QPointF(cx, cy + s * 0.345), QPointF(cx, cy + s * 0.436));
    p.drawLine(QPointF(cx - s * 0.155, cy + s * 0.436), QPointF(cx + s * 0.155, cy + s * 0.436));
    return _finish(c);
}

QIcon speaker_solid(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double body_h = s * 0.28;
    const QPolygonF body{{
        QPointF(cx - s * 0.3, cy - body_h / 2),
        QPointF(cx - s * 0.14, cy - body_h / 2),
        QPointF(cx + s * 0.02, cy - s * 0.3),
        QPointF(cx + s * 0.02, cy + s * 0.3),
        QPointF(cx - s * 0.14, cy + body_h / 2),
        QPointF(cx - s * 0.3, cy + body_h / 2),
    }};
    p.drawPolygon(body);
    // The cone is filled without a pen, so the stroke is set after it; the 1.6 floor takes effect
    // below a canvas side of about 21.
    p.setPen(cap_pen(colour, std::max(s * 0.075, 1.6)));
    p.setBrush(Qt::NoBrush);
    // Both waves are centred on the cone's wide edge and run from -50 to +50 degrees (-800 and
    // 1600 sixteenths).
    for (const double radius : {s * 0.14, s * 0.24})
        p.drawArc(_around(cx + s * 0.02, cy, radius), -800, 1600);
    return _finish(c);
}

// ---- transport ------------------------------------------------------------------------------

// The transport signs are solid: outlines swallow a small triangle and merge the bars.
QIcon play(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    // The tip lies w right of the centre and the base w / 2 left of it, which puts the centroid on
    // the centre: at side 72 the corners have x 21.6, 21.6 and 64.8, averaging 36.
    const double w = s * 0.4, h = s * 0.58;
    const QPolygonF triangle{{
        QPointF(cx - w / 2, cy - h / 2),
        QPointF(cx + w, cy),
        QPointF(cx - w / 2, cy + h / 2),
    }};
    c.painter->drawPolygon(triangle);
    return _finish(c);
}

QIcon pause(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    const double bar_w = s * 0.15, bar_h = s * 0.48, gap = s * 0.16;
    const double radius = bar_w * 0.34;
    // Offsets are the bars' left edges: -0.23 and 0.08 of the side, so the pair spans -0.23 to
    // 0.23 and stays centred.
    for (const double offset : {-bar_w - gap / 2, gap / 2})
        c.painter->drawRoundedRect(QRectF(cx + offset, cy - bar_h / 2, bar_w, bar_h), radius,
                                   radius);
    return _finish(c);
}

QIcon stop(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    const double side = s * 0.4;
    c.painter->drawRoundedRect(QRectF(cx - side / 2, cy - side / 2, side, side), s * 0.055,
                               s * 0.055);
    return _finish(c);
}

QIcon record(int size, const QString& colour, const QString& dot) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double radius = s * 0.34;
    p.drawEllipse(_around(cx, cy, radius));
    // The dot is painted over the disc, so it must come second; the frame has no pen, and changing
    // the brush is enough.
    p.setBrush(QBrush(QColor(dot)));
    const double dot_radius = s * 0.155;
    p.drawEllipse(_around(cx, cy, dot_radius));
    return _finish(c);
}

// ---- window actions -------------------------------------------------------------------------

QIcon copy(int size, const QString& colour) {
    auto [c, cx, cy] = _outlined(size, colour, 0.085);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double w = s * 0.42, h = w, r = s * 0.09;
    // The canvas is square, so cx serves as the vertical centre too.
    p.drawRoundedRect(QRectF(cx - w * 0.18, cx - w * 0.52, w, h), r, r);
    // Set between the two sheets so that the back one stays an outline and the front one, lower
    // and to the left, is solid.
    p.setBrush(QBrush(QColor(colour)));
    p.drawRoundedRect(QRectF(cx - w * 0.62, cx - w * 0.18, w, h), r, r);
    return _finish(c);
}

QIcon folder(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour, 0.09);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawRoundedRect(QRectF(s * 0.13, s * 0.3, s * 0.74, s * 0.48), s * 0.06, s * 0.06);
    // Both ends sit at 0.3, the top edge of the body, which closes the tab without a line of its
    // own.
    const QPolygonF tab = _scaled(s, {{0.13, 0.3}, {0.13, 0.22}, {0.38, 0.22}, {0.46, 0.3}});
    p.drawPolyline(tab);
    return _finish(c);
}

QIcon trash(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour, 0.09);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawLine(QPointF(s * 0.22, s * 0.28), QPointF(s * 0.78, s * 0.28));
    p.drawLine(QPointF(s * 0.42, s * 0.2), QPointF(s * 0.58, s * 0.2));
    p.drawRoundedRect(QRectF(s * 0.27, s * 0.32, s * 0.46, s * 0.5), s * 0.05, s * 0.05);
    // Ribs are 0.1 of the side apart and the pen is 0.09 wide, leaving a gap of 0.01 (0.72 pixels
    // at side 72); a heavier pen would merge them.
    for (const double x : {0.4, 0.5, 0.6})
        p.drawLine(QPointF(s * x, s * 0.42), QPointF(s * x, s * 0.72));
    return _finish(c);
}

QIcon check(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour, 0.12);
    const double s = c.side;
    const QPolygonF tick = _scaled(s, {{0.2, 0.52}, {0.42, 0.74}, {0.8, 0.28}});
    c.painter->drawPolyline(tick);
    return _finish(c);
}

namespace {

// Shared by the icon and the picture so that both marks have the same stroke.
constexpr double CHEVRON_WEIGHT = 0.13;

void draw_chevron_down(QPainter& painter, double side) {
    // Neither caller has turned antialiasing on: _about_icon leaves it off, and the picture's
    // painter is new.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPolyline(_scaled(side, {{0.22, 0.38}, {0.5, 0.66}, {0.78, 0.38}}));
}

} // namespace

QIcon chevron_down(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour, CHEVRON_WEIGHT);
    draw_chevron_down(*c.painter, c.side);
    return _finish(c);
}

QImage chevron_down_picture(int size, const QString& colour, int side) {
    const int s = size * SS;
    QImage canvas(s, s, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The block destroys the painter, and so ends the painting, before the canvas is read for
        // scaling.
        QPainter painter(&canvas);
        painter.setPen(pen(s, colour, CHEVRON_WEIGHT));
        painter.setBrush(Qt::NoBrush);
        draw_chevron_down(painter, s);
    }
    // An icon asked for a smaller size scales its picture down smoothly, keeping its shape.
    return canvas.scaled(QSize(side, side), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon info(int size, const QString& colour) {
    auto [c, cx, cy] = _outlined(size, colour, 0.085);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double radius = s * 0.36;
    p.drawEllipse(_around(cx, cy, radius));
    // With the pen left on, the dot would grow by half a stroke all round. Bare, it is 0.09 of the
    // side across, close to the 0.085 stroke of the stem.
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(QColor(colour)));
    const double dot = s * 0.045;
    p.drawEllipse(_around(cx, cy - s * 0.22, dot));
    // The stem is a line and would be invisible with the pen still off.
    p.setPen(pen(s, colour, 0.085));
    p.drawLine(QPointF(cx, cy - s * 0.04), QPointF(cx, cy + s * 0.22));
    return _finish(c);
}

// ---- history table --------------------------------------------------------------------------

QIcon speaker(int size, const QString& colour) {
    auto [c, cx, cy] = _outlined(size, colour);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double body_w = s * 0.16, body_h = s * 0.28;
    p.drawRoundedRect(QRectF(cx - s * 0.3, cy - body_h / 2, body_w, body_h), s * 0.02, s * 0.02);
    // The two slanted lines leave the box's right-hand corners and stay unjoined at the wide end,
    // facing the waves; the box's right edge is at -0.3 + 0.16 = -0.14.
    p.drawLine(QPointF(cx - s * 0.14, cy - body_h / 2), QPointF(cx + s * 0.02, cy - s * 0.3));
    p.drawLine(QPointF(cx - s * 0.14, cy + body_h / 2), QPointF(cx + s * 0.02, cy + s * 0.3));
    for (const double radius : {s * 0.14, s * 0.24})
        p.drawArc(_around(cx + s * 0.02, cy, radius), -800, 1600);
    return _finish(c);
}

} // namespace orthavel::glyphs
