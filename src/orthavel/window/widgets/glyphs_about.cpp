// Glyphs of the About window: promises, features and contacts. Most are outlines on the About
// frame, smoothed only by the supersampled canvas being scaled down.
#include "orthavel/window/widgets/glyphs.h"

#include <QBrush>
#include <QColor>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>

#include <array>

namespace orthavel::glyphs {

// ---- promises -------------------------------------------------------------------------------

QIcon shield(int size, const QString& colour) {
    // No weight is given, so the stroke is ABOUT_WEIGHT of the canvas side: 6.6 pixels at size 22,
    // whose canvas is 88 wide.
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    // Closed by repeating the first point, so nothing inside could ever be filled.
    const QPolygonF outline = _scaled(
        s, {{0.18, 0.14}, {0.82, 0.14}, {0.82, 0.48}, {0.5, 0.86}, {0.18, 0.48}, {0.18, 0.14}});
    p.drawPolyline(outline);
    const QPolygonF tick = _scaled(s, {{0.34, 0.47}, {0.46, 0.59}, {0.68, 0.34}});
    p.drawPolyline(tick);
    return _finish(c);
}

QIcon cloud_off(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    // Angles are sixteenths of a degree, counter-clockwise from three o'clock. This arc starts at
    // 60 degrees and turns 240, over the top, the left and the bottom, leaving its right side open
    // for the second lobe.
    p.drawArc(QRectF(s * 0.14, s * 0.26, s * 0.46, s * 0.46), 960, 3840);
    // From 300 degrees through 160: up the right side and just past the top, ending at 100 degrees
    // inside the span of the first lobe.
    p.drawArc(QRectF(s * 0.4, s * 0.36, s * 0.46, s * 0.4), 4800, 2560);
    p.drawLine(QPointF(s * 0.22, s * 0.7), QPointF(s * 0.78, s * 0.7));
    p.drawLine(QPointF(s * 0.18, s * 0.86), QPointF(s * 0.82, s * 0.14));
    return _finish(c);
}

QIcon card_off(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawRoundedRect(QRectF(s * 0.12, s * 0.28, s * 0.76, s * 0.46), s * 0.07, s * 0.07);
    p.drawLine(QPointF(s * 0.12, s * 0.44), QPointF(s * 0.88, s * 0.44));
    // The stroke starts below the card and ends above it (0.84 and 0.18 against 0.74 and 0.28), so
    // it reads as a crossing-out, not as part of the card.
    p.drawLine(QPointF(s * 0.22, s * 0.84), QPointF(s * 0.78, s * 0.18));
    return _finish(c);
}

// ---- features -------------------------------------------------------------------------------

QIcon keyboard(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.3, s * 0.8, s * 0.42), s * 0.07, s * 0.07);
    // Smaller than the pen is wide (0.045 against 0.075), so the outline closes over the middle
    // and each key comes out solid without a brush.
    const double dot = s * 0.045;
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Columns fall at 0.26, 0.42, 0.58 and 0.74 of the side, symmetric about the middle;
            // another column count needs a new start or step.
            const double x = s * 0.26 + column * s * 0.16;
            const double y = s * 0.4 + row * s * 0.12;
            p.drawEllipse(QRectF(x - dot / 2, y - dot / 2, dot, dot));
        }
    }
    p.drawLine(QPointF(s * 0.38, s * 0.64), QPointF(s * 0.62, s * 0.64));
    return _finish(c);
}

QIcon clock(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72));
    // Both hands start at the centre of the ring and stay well inside its radius of 0.36.
    p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.28));
    p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.58));
    return _finish(c);
}

QIcon export_(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawLine(QPointF(s * 0.5, s * 0.72), QPointF(s * 0.5, s * 0.2));
    // The middle point is the upper end of the shaft, so the two must move together.
    const QPolygonF head = _scaled(s, {{0.34, 0.36}, {0.5, 0.2}, {0.66, 0.36}});
    p.drawPolyline(head);
    // Left open at the top for the arrow; the shaft ends at 0.72, clear of the tray's floor at
    // 0.82.
    const QPolygonF tray = _scaled(s, {{0.16, 0.52}, {0.16, 0.82}, {0.84, 0.82}, {0.84, 0.52}});
    p.drawPolyline(tray);
    return _finish(c);
}

QIcon waveform(int size, const QString& colour) {
    static constexpr std::array<double, 6> heights = {0.3, 0.62, 0.42, 0.8, 0.52, 0.34};
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    const double bar_w = s * 0.05;
    // This is the step from one bar's left edge to the next, not the space between bars, which is
    // gap - bar_w.
    const double gap = s * 0.1;
    // Six bars of 0.05 and five spaces of 0.05 make 0.55 of the side, so left is 0.225 and the row
    // ends at 0.775. Both follow the number of heights.
    const double total = heights.size() * bar_w + (heights.size() - 1) * (gap - bar_w);
    const double left = (s - total) / 2;
    for (std::size_t index = 0; index < heights.size(); ++index) {
        const double x = left + index * gap;
        // Each bar is centred on the middle line, so a height is a fraction of the whole side: 0.8
        // runs from 0.1 to 0.9.
        const double bar_h = s * heights[index];
        p.drawRoundedRect(QRectF(x, s * 0.5 - bar_h / 2, bar_w, bar_h), bar_w / 2, bar_w / 2);
    }
    return _finish(c);
}

// ---- contacts -------------------------------------------------------------------------------

QIcon mail(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.26, s * 0.8, s * 0.5), s * 0.06, s * 0.06);
    // The two flap lines begin just inside the upper corners and share the end point (0.5, 0.55).
    p.drawLine(QPointF(s * 0.13, s * 0.29), QPointF(s * 0.5, s * 0.55));
    p.drawLine(QPointF(s * 0.87, s * 0.29), QPointF(s * 0.5, s * 0.55));
    return _finish(c);
}

QIcon send(int size, const QString& colour) {
    const int s = size * SS;
    Canvas c = _canvas(s);
    QPainter& p = *c.painter;
    // Built on a bare canvas, whose painter still has its default black pen; a fill alone needs it
    // off.
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(QColor(colour)));
    // A brand mark keeps its filled form: an outline would turn the fold into a crack.
    const QPolygonF plane = _scaled(
        s, {{0.08, 0.88}, {0.96, 0.5}, {0.08, 0.12}, {0.08, 0.42}, {0.71, 0.5}, {0.08, 0.58}});
    // drawPolygon closes the shape from the last point to the first. The notch between 0.42 and
    // 0.58 on the left runs in to 0.71 and forms the fold.
    p.drawPolygon(plane);
    return _finish(c);
}

QIcon github(int size, const QString& colour) {
    auto [c, cx, cy] = _filled(size, colour);
    const int s = c.side;
    QPainter& p = *c.painter;
    const double r = s * 0.22;
    const double head_y = cy - s * 0.06;
    p.drawEllipse(_around(cx, head_y, r));
    // The ears stay inside the head so the silhouette keeps its clean outline.
    for (const double side : {-1.0, 1.0}) {
        // side mirrors the ear about cx. The corner farthest from the head's centre is about 0.85
        // r away, which keeps the whole triangle within the circle.
        const QPolygonF ear{{
            QPointF(cx + side * 0.55 * r, head_y - 0.55 * r),
            QPointF(cx + side * 0.05 * r, head_y - 0.85 * r),
            QPointF(cx + side * 0.15 * r, head_y - 0.30 * r),
        }};
        p.drawPolygon(ear);
    }
    const double body_w = s * 0.42, body_h = s * 0.34;
    // The body starts just below the head's centre and overlaps its lower half. With one brush and
    // no pen, the overlapping parts merge into a single silhouette.
    p.drawRoundedRect(QRectF(cx - body_w / 2, head_y + 0.05 * r, body_w, body_h), s * 0.05,
                      s * 0.05);
    const double leg_w = s * 0.12, leg_h = s * 0.12;
    // Relative to cy the legs run from 0.18 to 0.30 of the side and the body ends at about 0.291,
    // so they show only a little below it; a taller body would hide them.
    const double leg_top = head_y + r + s * 0.02;
    p.drawRoundedRect(QRectF(cx - body_w / 2 + s * 0.04, leg_top, leg_w, leg_h), s * 0.04,
                      s * 0.04);
    p.drawRoundedRect(QRectF(cx + body_w / 2 - leg_w - s * 0.04, leg_top, leg_w, leg_h), s * 0.04,
                      s * 0.04);
    return _finish(c);
}

QIcon site(int size, const QString& colour) {
    Canvas c = _about_icon(size, colour);
    const double s = c.side;
    QPainter& p = *c.painter;
    p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72));
    // Matches the ring, whose box of 0.72 has a radius of 0.36, so the cross lines end on it.
    const double cx = s * 0.5, cy = s * 0.5, r = s * 0.36;
    p.drawLine(QPointF(cx, cy - r), QPointF(cx, cy + r));
    p.drawLine(QPointF(cx - r, cy), QPointF(cx + r, cy));
    for (const int side : {-1, 1}) {
        const QRectF rect(cx + side * s * 0.06 - 0.62 * r, cy - 0.62 * r, 1.24 * r, 1.24 * r);
        // In sixteenths of a degree: the left-shifted circle is drawn from 45 to 135 degrees,
        // across its top, and the right-shifted one from 225 to 315, across its bottom.
        const int start = side < 0 ? 720 : 3600;
        p.drawArc(rect, start, 1440);
    }
    return _finish(c);
}

} // namespace orthavel::glyphs
