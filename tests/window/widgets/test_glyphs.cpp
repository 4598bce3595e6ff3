/*
 * Checks small icons drawn by code, mostly by painting each one a second time from literal
 * coordinates and comparing pixels. A glyph function returns a QIcon with a single pixmap four
 * times as wide as the asked size; image_of() takes that pixmap out unscaled, and reference()
 * paints the expected picture on a canvas of the same side. The table in goldens() pairs the two
 * for each case. Other tests cover what such a comparison leaves out: the canvas and pen helpers,
 * default sizes, colours passed by the caller and the choice and fitting of the font for file
 * extensions. An application object is set up for the whole program, because pixmaps need one.
 */
#include "orthavel/window/widgets/glyphs.h"
#include "support/env.h"
#include "support/gui.h"

#include <gtest/gtest.h>

#include <QBrush>
#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QRectF>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace g = orthavel::glyphs;

namespace {

using orthavel::testkit::differing_pixels;

// Pixmaps need a live GUI application object; one for the whole test program.
const auto* const gui_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QGuiApplication>);

// The icon's single pixmap, unscaled, as an image.
QImage image_of(const QIcon& icon) {
    // The icon must offer exactly one size. EXPECT is used because ASSERT cannot leave a function
    // that returns a value, so an empty list is handled by hand and gives a null image.
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_EQ(sizes.size(), 1);
    if (sizes.isEmpty())
        return {};
    // Asking for the very size the icon holds avoids scaling, which would blur the edges and spoil
    // a comparison of pixels.
    const QPixmap pixmap = icon.pixmap(sizes.first());
    EXPECT_EQ(pixmap.size(), sizes.first());
    EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 1.0);
    // The same format as reference() returns, so both sides have gone through the same conversion.
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

// The expected picture, drawn from the literal coordinates of the drawing's description.
QImage reference(int side, bool antialias, const std::function<void(QPainter&)>& draw) {
    // Painted with premultiplied alpha and converted at the end. Painting straight into ARGB32
    // could round the colours of half-covered edge pixels differently from a pixmap.
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    // The caller chooses, since some glyphs are drawn with smooth edges and others without, and
    // the reference must match either way.
    p.setRenderHint(QPainter::Antialiasing, antialias);
    draw(p);
    // Painting must be finished before the image is read for the conversion.
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QPen stroke(const char* colour, double width, bool round_join = true) {
    // The braces matter: with round brackets this line would declare a function and not a pen.
    QPen pen{QColor(colour)};
    pen.setWidthF(width);
    pen.setCapStyle(Qt::RoundCap);
    // Without this the pen keeps Qt's default bevel join. The solid glyphs expect that, and it
    // shows where two strokes meet at a corner.
    if (round_join)
        pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Also true for an image without pixels, so it proves something only when the image is known to
// have a size.
bool fully_transparent(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

// Coordinates are cut to whole pixels, so 0.45 * 72 = 32.4 reads column 32. They must lie inside
// the image.
int alpha_at(const QImage& image, double x, double y) {
    return qAlpha(image.pixel(static_cast<int>(x), static_cast<int>(y)));
}

// The alpha is kept in the result, so comparing it with a plain colour also requires the pixel to
// be fully opaque.
QColor opaque_colour_at(const QImage& image, double x, double y) {
    return QColor::fromRgba(image.pixel(static_cast<int>(x), static_cast<int>(y)));
}

const char* const INK = g::INK;

// Reads two bytes, high byte first, as font files store their numbers: 01 02 gives 258. The caller
// keeps at + 1 inside the array.
unsigned be16(const QByteArray& b, int at) {
    return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

// An installed font file renamed to `family` in its name table, so that the font system knows
// a family of that name for as long as the test registers it.
QByteArray renamed_font(const QByteArray& original, const QString& family) {
    // Works on a copy and overwrites names in place, so the file's length and the positions of its
    // tables stay as they were.
    QByteArray font = original;
    const unsigned tables = be16(font, 4);
    for (unsigned i = 0; i < tables; ++i) {
        // The table records start at byte 12 and take 16 bytes each: a four-letter tag, a
        // checksum, then offset and length.
        const int record = 12 + 16 * static_cast<int>(i);
        if (font.mid(record, 4) != "name")
            continue;
        // The table's offset is a 32-bit number, read here as two halves with the high one first.
        const int base = static_cast<int>((be16(font, record + 8) << 16) | be16(font, record + 10));
        const unsigned count = be16(font, base + 2);
        // Text positions in the name records count from this point, not from the start of the
        // table.
        const int strings = base + static_cast<int>(be16(font, base + 4));
        for (unsigned n = 0; n < count; ++n) {
            // The records follow the table's 6-byte header, 12 bytes each, with the text's length
            // at byte 8 and its position at byte 10.
            const int entry = base + 6 + 12 * static_cast<int>(n);
            const unsigned platform = be16(font, entry);
            const unsigned name_id = be16(font, entry + 6);
            // These ids hold the family, the full name, the PostScript name and the typographic
            // family. Leaving one with the old text could let the font system go on using the old
            // name.
            if (name_id != 1 && name_id != 4 && name_id != 6 && name_id != 16)
                continue;
            QByteArray text;
            // Platform 1 is the old Macintosh one, with one byte per letter here. The others get
            // UTF-16 with the high byte first, so five letters take 5 or 10 bytes.
            if (platform == 1) {
                text = family.toLatin1();
            } else {
                for (const QChar ch : family) {
                    text.append(static_cast<char>(ch.unicode() >> 8));
                    text.append(static_cast<char>(ch.unicode() & 0xff));
                }
            }
            const unsigned length = be16(font, entry + 8);
            // A longer name would run into the text that follows, so such a record is left alone.
            // A 10-byte name fits a 22-byte record, whose length is then set to 10.
            if (static_cast<unsigned>(text.size()) > length)
                continue;
            const int at = strings + static_cast<int>(be16(font, entry + 10));
            // Replaces as many bytes as it inserts, so nothing behind it moves. The unused tail of
            // the old text is cut off by the shorter length written next.
            font.replace(at, text.size(), text);
            font[entry + 8] = static_cast<char>(text.size() >> 8);
            font[entry + 9] = static_cast<char>(text.size() & 0xff);
        }
    }
    return font;
}

// One glyph call and the picture it must give. The glyph is kept as a function, so its pixmap is
// made when the test asks for it and not when the table is built. The side is that of the enlarged
// canvas, four times the glyph's size.
struct Golden {
    std::string name;
    std::function<QIcon()> glyph;
    int side;
    bool antialias;
    std::function<void(QPainter&)> draw;
};

std::vector<Golden> goldens() {
    const QBrush none(Qt::NoBrush);
    // Coordinates are canvas pixels, a fraction times the side: the first x of the 28-pixel
    // microphone is 0.35 * 112 = 39.2. Each drawing gets a new painter, so one that sets no brush
    // draws hollow shapes.
    return {
        {"mic 28", [] { return g::mic(); }, 112, true,
         [](QPainter& p) {
             // The width is 0.115 of the side of 112.
             p.setPen(stroke("#d1483f", 12.88));
             p.drawRoundedRect(QRectF(39.2, 20.16, 33.6, 56.0), 16.8, 16.8);
             p.drawLine(QPointF(56, 76.16), QPointF(56, 92.96));
             p.drawLine(QPointF(37.52, 92.96), QPointF(74.48, 92.96));
         }},
        {"mic_solid 22", [] { return g::mic_solid(); }, 88, true,
         [](QPainter& p) {
             // The capsule is filled without a pen, then the brush is switched off for the stand.
             // With the pen still on, the capsule would grow by half a stroke all round.
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(29.612, 15.18, 28.776, 47.96), 14.388, 14.388);
             p.setPen(stroke(INK, 7.92, false));
             p.setBrush(Qt::NoBrush);
             // Starts at 180 degrees and turns 180 further, counter-clockwise, which gives the
             // lower half of the circle. Its lowest point, y = 74.36, is where the stem begins.
             p.drawArc(QRectF(18.832, 24.024, 50.336, 50.336), 2880, 2880);
             p.drawLine(QPointF(44, 74.36), QPointF(44, 82.368));
             p.drawLine(QPointF(30.36, 82.368), QPointF(57.64, 82.368));
         }},
        {"mic_solid 4 has no stroke floor", [] { return g::mic_solid(4); }, 16, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(5.384, 2.76, 5.232, 8.72), 2.616, 2.616);
             // 0.09 of a side of 16 is 1.44, below the 1.6 at which other glyphs stop getting
             // thinner, so this entry shows that the solid microphone has no such limit.
             p.setPen(stroke(INK, 1.44, false));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(3.424, 4.368, 9.152, 9.152), 2880, 2880);
             p.drawLine(QPointF(8, 13.52), QPointF(8, 14.976));
             p.drawLine(QPointF(5.52, 14.976), QPointF(10.48, 14.976));
         }},
        {"speaker_solid 20", [] { return g::speaker_solid(); }, 80, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawPolygon(QPolygonF({QPointF(16, 28.8), QPointF(28.8, 28.8), QPointF(41.6, 16),
                                      QPointF(41.6, 64), QPointF(28.8, 51.2), QPointF(16, 51.2)}));
             p.setPen(stroke(INK, 6.0, false));
             p.setBrush(Qt::NoBrush);
             // From -50 to +50 degrees, so the waves open to the right. Both arcs have their
             // centre at (41.6, 40), the middle of the cone's wide edge.
             p.drawArc(QRectF(30.4, 28.8, 22.4, 22.4), -800, 1600);
             p.drawArc(QRectF(22.4, 20.8, 38.4, 38.4), -800, 1600);
         }},
        {"speaker_solid 5 keeps the floor", [] { return g::speaker_solid(5); }, 20, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawPolygon(QPolygonF({QPointF(4, 7.2), QPointF(7.2, 7.2), QPointF(10.4, 4),
                                      QPointF(10.4, 16), QPointF(7.2, 12.8), QPointF(4, 12.8)}));
             // 0.075 of 20 would be 1.5, so the floor of 1.6 decides here.
             p.setPen(stroke(INK, 1.6, false));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(7.6, 7.2, 5.6, 5.6), -800, 1600);
             p.drawArc(QRectF(5.6, 5.2, 9.6, 9.6), -800, 1600);
         }},
        {"play 18", [] { return g::play(); }, 72, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawPolygon(
                 QPolygonF({QPointF(21.6, 15.12), QPointF(64.8, 36), QPointF(21.6, 56.88)}));
         }},
        {"pause 18", [] { return g::pause(); }, 72, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(19.44, 18.72, 10.8, 34.56), 3.672, 3.672);
             // Mirrors the first bar: it ends at 52.56, which leaves the same 19.44 to the right
             // edge as the first has on the left.
             p.drawRoundedRect(QRectF(41.76, 18.72, 10.8, 34.56), 3.672, 3.672);
         }},
        {"stop 18", [] { return g::stop(); }, 72, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(21.6, 21.6, 28.8, 28.8), 3.96, 3.96);
         }},
        {"record 22", [] { return g::record(); }, 88, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawEllipse(QRectF(14.08, 14.08, 59.84, 59.84));
             // The dot comes after the disc because it lies inside it. Both are centred on (44,
             // 44).
             p.setBrush(QColor("#DC2626"));
             p.drawEllipse(QRectF(30.36, 30.36, 27.28, 27.28));
         }},
        {"copy 16", [] { return g::copy(16); }, 64, true,
         [](QPainter& p) {
             p.setPen(stroke(INK, 5.44));
             p.drawRoundedRect(QRectF(27.1616, 18.0224, 26.88, 26.88), 5.76, 5.76);
             // Switching the brush on between the two sheets leaves the rear one hollow. The front
             // one is drawn last and covers the part of the rear outline behind it.
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(15.3344, 27.1616, 26.88, 26.88), 5.76, 5.76);
         }},
        {"copy 18", [] { return g::copy(18); }, 72, true,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.12));
             p.drawRoundedRect(QRectF(30.5568, 20.2752, 30.24, 30.24), 6.48, 6.48);
             p.setBrush(QColor(INK));
             p.drawRoundedRect(QRectF(17.2512, 30.5568, 30.24, 30.24), 6.48, 6.48);
         }},
        {"info 18", [] { return g::info(); }, 72, true,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.12));
             p.drawEllipse(QRectF(10.08, 10.08, 51.84, 51.84));
             // The dot is filled without a pen, as a stroke would widen it and close the gap to
             // the stem. The pen then comes back for the stem.
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(INK));
             p.drawEllipse(QRectF(32.76, 16.92, 6.48, 6.48));
             p.setPen(stroke(INK, 6.12));
             p.drawLine(QPointF(36, 33.12), QPointF(36, 51.84));
         }},
        {"folder 18", [] { return g::folder(); }, 72, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.48));
             p.drawRoundedRect(QRectF(9.36, 21.6, 53.28, 34.56), 4.32, 4.32);
             // The tab starts and ends at y = 21.6, the top edge of the folder's body, so the open
             // line closes against it.
             p.drawPolyline(QPolygonF({QPointF(9.36, 21.6), QPointF(9.36, 15.84),
                                       QPointF(27.36, 15.84), QPointF(33.12, 21.6)}));
         }},
        {"trash 16", [] { return g::trash(16); }, 64, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 5.76));
             p.drawLine(QPointF(14.08, 17.92), QPointF(49.92, 17.92));
             p.drawLine(QPointF(26.88, 12.8), QPointF(37.12, 12.8));
             p.drawRoundedRect(QRectF(17.28, 20.48, 29.44, 32), 3.2, 3.2);
             for (double x : {25.6, 32.0, 38.4})
                 p.drawLine(QPointF(x, 26.88), QPointF(x, 46.08));
         }},
        {"check 10", [] { return g::check(10, "#ffffff"); }, 40, false,
         [](QPainter& p) {
             p.setPen(stroke("#ffffff", 4.8));
             p.drawPolyline(QPolygonF({QPointF(8, 20.8), QPointF(16.8, 29.6), QPointF(32, 11.2)}));
         }},
        {"check 14", [] { return g::check(); }, 56, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.72));
             p.drawPolyline(
                 QPolygonF({QPointF(11.2, 29.12), QPointF(23.52, 41.44), QPointF(44.8, 15.68)}));
         }},
        {"shield 22", [] { return g::shield(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             // A polyline is not closed by itself, so the first point is repeated at the end. It
             // is not filled either, which leaves the shield open inside.
             p.drawPolyline(
                 QPolygonF({QPointF(15.84, 12.32), QPointF(72.16, 12.32), QPointF(72.16, 42.24),
                            QPointF(44, 75.68), QPointF(15.84, 42.24), QPointF(15.84, 12.32)}));
             p.drawPolyline(
                 QPolygonF({QPointF(29.92, 41.36), QPointF(40.48, 51.92), QPointF(59.84, 29.92)}));
         }},
        {"cloud_off 22", [] { return g::cloud_off(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             // The left arc runs from 60 to 300 degrees and the right one from 300 to 460, that is
             // past the top to 100. Between them they leave the underside to the straight line.
             p.drawArc(QRectF(12.32, 22.88, 40.48, 40.48), 960, 3840);
             p.drawArc(QRectF(35.2, 31.68, 40.48, 35.2), 4800, 2560);
             p.drawLine(QPointF(19.36, 61.6), QPointF(68.64, 61.6));
             p.drawLine(QPointF(15.84, 75.68), QPointF(72.16, 12.32));
         }},
        {"card_off 22", [] { return g::card_off(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             p.drawRoundedRect(QRectF(10.56, 24.64, 66.88, 40.48), 6.16, 6.16);
             p.drawLine(QPointF(10.56, 38.72), QPointF(77.44, 38.72));
             p.drawLine(QPointF(19.36, 73.92), QPointF(68.64, 15.84));
         }},
        {"keyboard 22", [] { return g::keyboard(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             p.drawRoundedRect(QRectF(8.8, 26.4, 70.4, 36.96), 6.16, 6.16);
             for (double y : {35.2, 45.76})
                 for (double x : {22.88, 36.96, 51.04, 65.12})
                     p.drawEllipse(QRectF(x - 1.98, y - 1.98, 3.96, 3.96));
             p.drawLine(QPointF(33.44, 56.32), QPointF(54.56, 56.32));
         }},
        {"clock 22", [] { return g::clock(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             p.drawEllipse(QRectF(12.32, 12.32, 63.36, 63.36));
             p.drawLine(QPointF(44, 44), QPointF(44, 24.64));
             p.drawLine(QPointF(44, 44), QPointF(59.84, 51.04));
         }},
        {"export 22", [] { return g::export_(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             p.drawLine(QPointF(44, 63.36), QPointF(44, 17.6));
             p.drawPolyline(
                 QPolygonF({QPointF(29.92, 31.68), QPointF(44, 17.6), QPointF(58.08, 31.68)}));
             // The tray is an open line with four points, so its top stays free for the arrow's
             // shaft.
             p.drawPolyline(QPolygonF({QPointF(14.08, 45.76), QPointF(14.08, 72.16),
                                       QPointF(73.92, 72.16), QPointF(73.92, 45.76)}));
         }},
        {"waveform 20", [] { return g::waveform(20, "#2f6fb5"); }, 80, false,
         [](QPainter& p) {
             p.setPen(stroke("#2f6fb5", 6.0));
             for (const QRectF& r :
                  {QRectF(18, 28, 4, 24), QRectF(26, 15.2, 4, 49.6), QRectF(34, 23.2, 4, 33.6),
                   QRectF(42, 8, 4, 64), QRectF(50, 19.2, 4, 41.6), QRectF(58, 26.4, 4, 27.2)})
                 p.drawRoundedRect(r, 2, 2);
         }},
        {"mail 15", [] { return g::mail(); }, 60, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 4.5));
             p.drawRoundedRect(QRectF(6, 15.6, 48, 30), 3.6, 3.6);
             p.drawLine(QPointF(7.8, 17.4), QPointF(30, 33));
             // Both flap lines end at (30, 33), on the middle of the envelope.
             p.drawLine(QPointF(52.2, 17.4), QPointF(30, 33));
         }},
        {"send 15", [] { return g::send(); }, 60, false,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor("#26a5e4"));
             // The last three points cut a wedge into the left side, from the edge between y =
             // 25.2 and 34.8 to its tip at (42.6, 30).
             p.drawPolygon(QPolygonF({QPointF(4.8, 52.8), QPointF(57.6, 30), QPointF(4.8, 7.2),
                                      QPointF(4.8, 25.2), QPointF(42.6, 30), QPointF(4.8, 34.8)}));
         }},
        {"speaker 18", [] { return g::speaker(); }, 72, true,
         [](QPainter& p) {
             p.setPen(stroke(INK, 9.36));
             p.drawRoundedRect(QRectF(14.4, 25.92, 11.52, 20.16), 1.44, 1.44);
             p.drawLine(QPointF(25.92, 25.92), QPointF(37.44, 14.4));
             p.drawLine(QPointF(25.92, 46.08), QPointF(37.44, 57.6));
             p.drawArc(QRectF(27.36, 25.92, 20.16, 20.16), -800, 1600);
             p.drawArc(QRectF(20.16, 18.72, 34.56, 34.56), -800, 1600);
         }},
        {"speaker 3 keeps the floor", [] { return g::speaker(3); }, 12, true,
         [](QPainter& p) {
             // 0.13 of 12 is 1.56, just under the floor of 1.6.
             p.setPen(stroke(INK, 1.6));
             p.drawRoundedRect(QRectF(2.4, 4.32, 1.92, 3.36), 0.24, 0.24);
             p.drawLine(QPointF(4.32, 4.32), QPointF(6.24, 2.4));
             p.drawLine(QPointF(4.32, 7.68), QPointF(6.24, 9.6));
             p.drawArc(QRectF(4.56, 4.32, 3.36, 3.36), -800, 1600);
             p.drawArc(QRectF(3.36, 3.12, 5.76, 5.76), -800, 1600);
         }},
        {"site 5 keeps the floor", [] { return g::site(5); }, 20, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 1.6));
             p.drawEllipse(QRectF(2.8, 2.8, 14.4, 14.4));
             p.drawLine(QPointF(10, 2.8), QPointF(10, 17.2));
             p.drawLine(QPointF(2.8, 10), QPointF(17.2, 10));
             // The two arcs cover 45 to 135 degrees and 225 to 315 degrees: the top of a circle
             // centred at x = 8.8 and the bottom of one centred at x = 11.2.
             p.drawArc(QRectF(4.336, 5.536, 8.928, 8.928), 720, 1440);
             p.drawArc(QRectF(6.736, 5.536, 8.928, 8.928), 3600, 1440);
         }},
        {"check 3 keeps the floor", [] { return g::check(3); }, 12, false,
         [](QPainter& p) {
             // 0.12 of 12 would be 1.44, so the floor applies to this glyph as well.
             p.setPen(stroke(INK, 1.6));
             p.drawPolyline(
                 QPolygonF({QPointF(2.4, 6.24), QPointF(5.04, 8.88), QPointF(9.6, 3.36)}));
         }},
        {"github 22", [] { return g::github(); }, 88, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor("#24292f"));
             // The four shapes overlap and share one opaque colour without a pen, so no seams show
             // where they meet. The circle is written as its centre minus its radius.
             p.drawEllipse(QRectF(44 - 19.36, 38.72 - 19.36, 38.72, 38.72));
             p.drawRoundedRect(QRectF(25.52, 39.688, 36.96, 29.92), 4.4, 4.4);
             p.drawRoundedRect(QRectF(29.04, 59.84, 10.56, 10.56), 3.52, 3.52);
             p.drawRoundedRect(QRectF(48.4, 59.84, 10.56, 10.56), 3.52, 3.52);
         }},
        {"github 15", [] { return g::github(15); }, 60, true,
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(QColor("#24292f"));
             p.drawEllipse(QRectF(30 - 13.2, 26.4 - 13.2, 26.4, 26.4));
             p.drawRoundedRect(QRectF(17.4, 27.06, 25.2, 20.4), 3, 3);
             p.drawRoundedRect(QRectF(19.8, 40.8, 7.2, 7.2), 2.4, 2.4);
             p.drawRoundedRect(QRectF(33, 40.8, 7.2, 7.2), 2.4, 2.4);
         }},
        {"site 15", [] { return g::site(15); }, 60, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 4.5));
             p.drawEllipse(QRectF(8.4, 8.4, 43.2, 43.2));
             p.drawLine(QPointF(30, 8.4), QPointF(30, 51.6));
             p.drawLine(QPointF(8.4, 30), QPointF(51.6, 30));
             p.drawArc(QRectF(13.008, 16.608, 26.784, 26.784), 720, 1440);
             p.drawArc(QRectF(20.208, 16.608, 26.784, 26.784), 3600, 1440);
         }},
        {"site 22", [] { return g::site(); }, 88, false,
         [](QPainter& p) {
             p.setPen(stroke(INK, 6.6));
             p.drawEllipse(QRectF(12.32, 12.32, 63.36, 63.36));
             p.drawLine(QPointF(44, 12.32), QPointF(44, 75.68));
             p.drawLine(QPointF(12.32, 44), QPointF(75.68, 44));
             p.drawArc(QRectF(19.0784, 24.3584, 39.2832, 39.2832), 720, 1440);
             p.drawArc(QRectF(29.6384, 24.3584, 39.2832, 39.2832), 3600, 1440);
         }},
    };
}

} // namespace

TEST(GlyphCanvas, CanvasIsTransparentWithAnActivePainterAndNoHints) {
    // _canvas() takes the side as it is, without the factor of four that the glyph functions apply
    // to their size.
    g::Canvas canvas = g::_canvas(40);
    ASSERT_TRUE(canvas.pixmap && canvas.painter);
    EXPECT_EQ(canvas.side, 40);
    EXPECT_EQ(canvas.pixmap->size(), QSize(40, 40));
    EXPECT_DOUBLE_EQ(canvas.pixmap->devicePixelRatio(), 1.0);
    EXPECT_TRUE(canvas.painter->isActive());
    EXPECT_EQ(canvas.painter->device(), canvas.pixmap.get());
    EXPECT_FALSE(canvas.painter->testRenderHint(QPainter::Antialiasing));
    // The painter has to be ended before the pixmap is read. This order returns in the tests below
    // that look at a canvas.
    canvas.painter->end();
    EXPECT_TRUE(fully_transparent(canvas.pixmap->toImage()));
}

TEST(GlyphCanvas, BeginTurnsOnAntialiasingOnlyAndReturnsTheCentre) {
    g::Canvas canvas = g::_canvas(72);
    // A new painter already has text antialiasing switched on, so the check compares with the
    // earlier hints plus one and not with a fixed set.
    const QPainter::RenderHints before = canvas.painter->renderHints();
    const auto [cx, cy] = g::_begin(*canvas.painter, 72);
    EXPECT_DOUBLE_EQ(cx, 36.0);
    EXPECT_DOUBLE_EQ(cy, 36.0);
    EXPECT_EQ(canvas.painter->renderHints(), before | QPainter::Antialiasing);
    // An odd side must give 3.5, where whole-number division would give 3. The side comes from the
    // argument, not from the painter's canvas.
    const auto [ox, oy] = g::_begin(*canvas.painter, 7);
    EXPECT_DOUBLE_EQ(ox, 3.5);
    EXPECT_DOUBLE_EQ(oy, 3.5);
    canvas.painter->end();
}

TEST(GlyphCanvas, PenWidthHasAFloorAndRoundEnds) {
    struct Case {
        int size;
        const char* colour;
        double weight;
        double width;
    };
    // The size is the canvas side and the width is side times weight, but at least 1.6: 16 * 0.075
    // = 1.2 is raised, while 88 * 0.075 = 6.6 stays.
    for (const Case& c : {Case{16, g::INK, 0.075, 1.6}, Case{88, g::INK, 0.075, 6.6},
                          Case{112, g::ACCENT, 0.115, 12.88}, Case{12, g::INK, 0.13, 1.6},
                          Case{72, g::INK, 0.13, 9.36}}) {
        const QPen pen = g::pen(c.size, c.colour, c.weight);
        // The small tolerance is for the product of two decimal fractions, which doubles cannot
        // hold exactly.
        EXPECT_NEAR(pen.widthF(), c.width, 1e-9) << c.size << " " << c.weight;
        EXPECT_EQ(pen.capStyle(), Qt::RoundCap);
        EXPECT_EQ(pen.joinStyle(), Qt::RoundJoin);
        EXPECT_EQ(pen.color(), QColor(c.colour));
    }
    // Left out, the weight is 0.13 and the colour the normal ink, hence 13.0 for a side of 100.
    const QPen by_default = g::pen(100);
    EXPECT_NEAR(by_default.widthF(), 13.0, 1e-9);
    EXPECT_EQ(by_default.color(), QColor("#3d4552"));
}

TEST(GlyphCanvas, AboutFrameSetsThePenAndNoBrushWithoutAntialiasing) {
    // Unlike _canvas(), this takes the shown size: 22 becomes a side of 88, and the pen is 0.075
    // of that side, not of the 22.
    g::Canvas canvas = g::_about_icon(22);
    EXPECT_EQ(canvas.side, 88);
    EXPECT_EQ(canvas.pixmap->size(), QSize(88, 88));
    const QPen pen = canvas.painter->pen();
    EXPECT_EQ(pen.color(), QColor(g::INK));
    EXPECT_NEAR(pen.widthF(), 6.6, 1e-9);
    EXPECT_EQ(pen.capStyle(), Qt::RoundCap);
    EXPECT_EQ(pen.joinStyle(), Qt::RoundJoin);
    EXPECT_EQ(canvas.painter->brush().style(), Qt::NoBrush);
    EXPECT_FALSE(canvas.painter->testRenderHint(QPainter::Antialiasing));
    canvas.painter->end();
    EXPECT_TRUE(fully_transparent(canvas.pixmap->toImage()));

    g::Canvas heavy = g::_about_icon(10, "#ffffff", 0.12);
    EXPECT_EQ(heavy.side, 40);
    // 0.12 of the side of 40 shows that the weight passed in is used.
    EXPECT_NEAR(heavy.painter->pen().widthF(), 4.8, 1e-9);
    EXPECT_EQ(heavy.painter->pen().color(), QColor("#ffffff"));
    heavy.painter->end();
}

TEST(GlyphCanvas, PaletteValues) {
    EXPECT_STREQ(g::ACCENT, "#d1483f");
    EXPECT_STREQ(g::INK, "#3d4552");
    EXPECT_EQ(g::SS, 4);
    EXPECT_DOUBLE_EQ(g::ABOUT_WEIGHT, 0.075);
    EXPECT_STREQ(g::TELEGRAM, "#26a5e4");
    EXPECT_STREQ(g::GITHUB, "#24292f");
    // Stopping on a wrong count keeps the loop below from reading past the end of the list.
    ASSERT_EQ(g::FONT_FAMILIES.size(), 5u);
    const char* const families[] = {"Segoe UI", "Inter", "Helvetica Neue", "Arial", "Sans Serif"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_STREQ(g::FONT_FAMILIES[i], families[i]);
    EXPECT_DOUBLE_EQ(g::FILE_EXTENSION_RATIO, 0.62);
    EXPECT_DOUBLE_EQ(g::FILE_EXTENSION_MARGIN, 0.08);
}

TEST(Glyphs, DefaultSizesGiveCanvasesFourTimesLarger) {
    struct Case {
        const char* name;
        std::function<QIcon()> glyph;
        int side;
    };
    // Each side is the default size times four: the microphone's 28 gives 112, the check mark's 14
    // gives 56. The last entry passes its own size, 20.
    const std::vector<Case> cases = {
        {"mic", [] { return g::mic(); }, 112},
        {"mic_solid", [] { return g::mic_solid(); }, 88},
        {"speaker_solid", [] { return g::speaker_solid(); }, 80},
        {"play", [] { return g::play(); }, 72},
        {"pause", [] { return g::pause(); }, 72},
        {"stop", [] { return g::stop(); }, 72},
        {"record", [] { return g::record(); }, 88},
        {"copy", [] { return g::copy(); }, 72},
        {"folder", [] { return g::folder(); }, 72},
        {"trash", [] { return g::trash(); }, 72},
        {"check", [] { return g::check(); }, 56},
        {"info", [] { return g::info(); }, 72},
        {"shield", [] { return g::shield(); }, 88},
        {"cloud_off", [] { return g::cloud_off(); }, 88},
        {"card_off", [] { return g::card_off(); }, 88},
        {"keyboard", [] { return g::keyboard(); }, 88},
        {"clock", [] { return g::clock(); }, 88},
        {"export", [] { return g::export_(); }, 88},
        {"waveform", [] { return g::waveform(); }, 88},
        {"mail", [] { return g::mail(); }, 60},
        {"send", [] { return g::send(); }, 60},
        {"github", [] { return g::github(); }, 88},
        {"site", [] { return g::site(); }, 88},
        {"speaker", [] { return g::speaker(); }, 72},
        {"file_extension", [] { return g::file_extension("txt"); }, 72},
        {"source card size", [] { return g::mic_solid(20, "#1e5aa8"); }, 80},
    };
    for (const Case& c : cases) {
        const QIcon icon = c.glyph();
        // Comparing whole lists also rejects an icon that carries a second size next to the right
        // one.
        ASSERT_EQ(icon.availableSizes(), QList<QSize>{QSize(c.side, c.side)}) << c.name;
        const QImage image = image_of(icon);
        // A corner is never painted: no glyph fills a background.
        EXPECT_EQ(alpha_at(image, 0, 0), 0) << c.name;
        EXPECT_EQ(alpha_at(image, c.side - 1, c.side - 1), 0) << c.name;
    }
}

TEST(Glyphs, ShapesSitWhereTheirGeometryPutsThem) {
    for (const Golden& golden : goldens()) {
        const QImage actual = image_of(golden.glyph());
        const QImage expected = reference(golden.side, golden.antialias, golden.draw);
        ASSERT_EQ(actual.size(), expected.size()) << golden.name;
        // Two blank pictures would agree with each other, so the glyph must also have painted
        // something.
        EXPECT_FALSE(fully_transparent(actual)) << golden.name;
        EXPECT_EQ(differing_pixels(actual, expected), 0) << golden.name;
    }
}

TEST(Glyphs, OneColourGlyphsPaintOnlyTheirColour) {
    // Every painted pixel carries the one colour; everything else stays fully transparent.
    const char* const colour = "#1e7a3c";
    // The lambdas copy the pointer, which stays valid because the text is a literal. The record
    // glyph is not listed, since it paints two colours.
    const std::vector<std::pair<const char*, std::function<QIcon()>>> glyphs = {
        {"mic", [=] { return g::mic(20, colour); }},
        {"mic_solid", [=] { return g::mic_solid(20, colour); }},
        {"speaker_solid", [=] { return g::speaker_solid(20, colour); }},
        {"play", [=] { return g::play(16, colour); }},
        {"pause", [=] { return g::pause(16, colour); }},
        {"stop", [=] { return g::stop(16, colour); }},
        {"copy", [=] { return g::copy(16, colour); }},
        {"folder", [=] { return g::folder(18, colour); }},
        {"trash", [=] { return g::trash(16, colour); }},
        {"check", [=] { return g::check(10, colour); }},
        {"info", [=] { return g::info(18, colour); }},
        {"shield", [=] { return g::shield(22, colour); }},
        {"cloud_off", [=] { return g::cloud_off(20, colour); }},
        {"card_off", [=] { return g::card_off(20, colour); }},
        {"keyboard", [=] { return g::keyboard(22, colour); }},
        {"clock", [=] { return g::clock(22, colour); }},
        {"export", [=] { return g::export_(22, colour); }},
        {"waveform", [=] { return g::waveform(20, colour); }},
        {"mail", [=] { return g::mail(15, colour); }},
        {"send", [=] { return g::send(15, colour); }},
        {"github", [=] { return g::github(15, colour); }},
        {"site", [=] { return g::site(15, colour); }},
        {"speaker", [=] { return g::speaker(18, colour); }},
    };
    const QColor want(colour);
    for (const auto& [name, glyph] : glyphs) {
        const QImage image = image_of(glyph());
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                if (c.alpha() == 255) {
                    ++opaque;
                    EXPECT_EQ(c.rgb(), want.rgb()) << name << " at " << x << "," << y;
                } else if (c.alpha() >= 64) {
                    EXPECT_NEAR(c.red(), want.red(), 8) << name;
                    EXPECT_NEAR(c.green(), want.green(), 8) << name;
                    EXPECT_NEAR(c.blue(), want.blue(), 8) << name;
                }
            }
        }
        // An empty picture would meet every colour check above, so at least one opaque pixel is
        // required.
        EXPECT_GT(opaque, 0) << name;
    }
}

TEST(Glyphs, RecordDotIsIndependentOfTheDisc) {
    const QImage image = image_of(g::record(22, "#FFFFFF"));
    EXPECT_EQ(opaque_colour_at(image, 44, 44), QColor("#DC2626"));
    // At y = 20 the sample lies between the disc's top at 14.08 and the dot's top at 30.36. At y =
    // 6 it is above the disc.
    EXPECT_EQ(opaque_colour_at(image, 44, 20), QColor("#FFFFFF"));
    EXPECT_EQ(alpha_at(image, 44, 6), 0);

    const QImage blue_dot = image_of(g::record(22, "#FFFFFF", "#1e5aa8"));
    EXPECT_EQ(opaque_colour_at(blue_dot, 44, 44), QColor("#1e5aa8"));

    // The same text for disc and dot shows one plain disc.
    const QImage plain = image_of(g::record(22, "#DC2626", "#DC2626"));
    // With equal colours the dot must vanish completely, without a visible rim from its smoothed
    // edge.
    const QImage disc = reference(88, true, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#DC2626"));
        p.drawEllipse(QRectF(14.08, 14.08, 59.84, 59.84));
    });
    EXPECT_EQ(differing_pixels(plain, disc), 0);
}

TEST(Glyphs, FilledAndOpenPartsWhereTheDrawingSaysSo) {
    // copy: the front sheet is filled, the rear one shows only its outline.
    const QImage copy = image_of(g::copy(18));
    EXPECT_EQ(alpha_at(copy, 0.45 * 72, 0.63 * 72), 255);
    // The point (54, 25) is inside the rear sheet's outline and right of the front sheet, whose
    // stroke ends near x = 50.5.
    EXPECT_EQ(alpha_at(copy, 0.75 * 72, 0.36 * 72), 0);
    // info: the dot and the stem never touch.
    const QImage info = image_of(g::info(18));
    EXPECT_EQ(alpha_at(info, 36, 36 - 0.22 * 72), 255);
    // Row 26 falls into the gap: the dot ends at 23.4, and the stem's round end starts near 30.
    EXPECT_EQ(alpha_at(info, 36, 36 - 0.13 * 72), 0);
    EXPECT_EQ(alpha_at(info, 36, 36 + 0.1 * 72), 255);
    // shield, cloud and card are not filled inside.
    EXPECT_EQ(alpha_at(image_of(g::shield()), 0.5 * 88, 0.3 * 88), 0);
    // The point (26, 52) lies below the card's stripe and left of the strike line, so neither
    // stroke reaches it.
    EXPECT_EQ(alpha_at(image_of(g::card_off()), 0.3 * 88, 0.6 * 88), 0);
    EXPECT_EQ(alpha_at(image_of(g::cloud_off()), 0.3 * 88, 0.48 * 88), 0);
    // send: the plane is solid, the wedge of its fold stays open.
    const QImage send = image_of(g::send());
    EXPECT_EQ(opaque_colour_at(send, 0.3 * 60, 0.3 * 60), QColor("#26a5e4"));
    // At x = 18 the wedge is open from about y = 26.9 to 33.1, and the sample at y = 30 is in its
    // middle.
    EXPECT_EQ(alpha_at(send, 0.3 * 60, 0.5 * 60), 0);
    // mic: an outline; mic_solid: a filled capsule.
    EXPECT_EQ(alpha_at(image_of(g::mic()), 56, 48), 0);
    EXPECT_EQ(alpha_at(image_of(g::mic_solid()), 44, 39), 255);
}

TEST(Glyphs, GithubStaysInsideItsFigure) {
    const QImage image = image_of(g::github());
    const int s = 88;
    for (int y = 0; y < s; ++y) {
        for (int x = 0; x < s; ++x) {
            // The limits are the figure's own extremes: the head gives left, right and top, the
            // feet give the bottom at 70.4. A pixel counts as outside only if its whole square is
            // beyond them, so on the left x = 23 counts and x = 24 does not.
            const bool outside =
                x + 1 <= 0.28 * s || x >= 0.72 * s || y + 1 <= 0.22 * s || y >= 0.80 * s;
            if (outside) {
                EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
            }
        }
    }
    // Mirror image about the vertical middle.
    int asymmetric = 0;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s / 2; ++x)
            if (std::abs(qAlpha(image.pixel(x, y)) - qAlpha(image.pixel(s - 1 - x, y))) > 2)
                ++asymmetric;
    // Only alpha is compared, as the figure has one colour. A difference of up to 2 passes, which
    // leaves room for rounding at the edges.
    EXPECT_EQ(asymmetric, 0);
}

TEST(Glyphs, CallsAreIndependent) {
    const QIcon a = g::speaker();
    const QIcon b = g::speaker();
    // Different keys show that a new icon was made for each call, and the next line that both
    // still hold the same pixels.
    EXPECT_NE(a.cacheKey(), b.cacheKey());
    EXPECT_EQ(image_of(a), image_of(b));
    // Asking the icon for the shown size scales the canvas down by four.
    EXPECT_EQ(a.pixmap(18, 18).size(), QSize(18, 18));
}

TEST(FileExtension, OneProportionalStepWhenTooWide) {
    struct Case {
        int wanted;
        double available;
        int width;
        int result;
    };
    for (const Case& c :
         {Case{44, 60.48, 66, 40}, Case{44, 60.48, 60, 44}, Case{62, 84.0, 84, 62},
          Case{62, 84.0, 85, 61}, Case{44, 60.48, 100000, 1}, Case{44, 60.48, 0, 44}}) {
        // Text that fits keeps the wanted size, and an exact fit counts as fitting. Otherwise the
        // size shrinks once in proportion and is cut to a whole number: 44 * 60.48 / 66 = 40.32
        // gives 40. A huge width would give 0 and is held at 1. A width of 0 fits, so no division
        // by it takes place.
        EXPECT_EQ(g::_fit_pixel_size(c.wanted, c.available, c.width), c.result)
            << c.wanted << " " << c.available << " " << c.width;
    }
}

TEST(FileExtension, EmptyNameIsFullyTransparent) {
    // No letters means no ink, but still an icon of the normal size, which image_of() checks on
    // the way.
    EXPECT_TRUE(fully_transparent(image_of(g::file_extension(""))));
}

TEST(FileExtension, WordIsCentredInInkWithinItsMargins) {
    for (const QString& name : {QString("txt"), QString("srt"), QString("transcription")}) {
        const QImage image = image_of(g::file_extension(name));
        ASSERT_EQ(image.size(), QSize(72, 72));
        // The bounds start crossed over, so the first painted pixel sets all four. If nothing is
        // painted they stay that way, and the count of opaque pixels fails.
        int left = 72, right = -1, top = 72, bottom = -1, opaque = 0;
        for (int y = 0; y < 72; ++y) {
            for (int x = 0; x < 72; ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                if (c.alpha() == 0)
                    continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                if (c.alpha() == 255) {
                    ++opaque;
                    // Only opaque pixels must have the exact ink colour, since smoothed edges are
                    // subject to rounding.
                    EXPECT_EQ(c.rgb(), QColor(g::INK).rgb());
                }
            }
        }
        EXPECT_GT(opaque, 0) << name.toStdString();
        // Centred both ways, within a pixel or two of rounding.
        EXPECT_NEAR(left + right, 71, 4) << name.toStdString();
        // Columns and rows mirror as n and 71 - n, so centred ink has bounds that add up to 71.
        // The vertical allowance is wider because the line of text is centred, not its ink, and
        // letters with ascenders or descenders shift the ink.
        EXPECT_NEAR(top + bottom, 71, 12) << name.toStdString();
        // A long word is shrunk to the room between the margins (0.08 s = 5.76 px).
        EXPECT_GE(left, 3) << name.toStdString();
        // 68 is the mirror of the limit of 3 on the left. Both lie a little outside the margin, as
        // the fit uses the advance width and is made in one step.
        EXPECT_LE(right, 68) << name.toStdString();
    }
}

TEST(FileExtension, NameIsDrawnExactlyAsPassed) {
    // Changing the case or adding a dot has to change the picture, so the name may not be
    // normalised before it is drawn.
    EXPECT_NE(image_of(g::file_extension("txt")), image_of(g::file_extension("TXT")));
    EXPECT_NE(image_of(g::file_extension("txt")), image_of(g::file_extension(".txt")));
}

TEST(FileExtension, FamilyIsTheFirstThatResolvesToItself) {
    // The answer depends on the fonts installed, so the test checks the rule behind the choice and
    // not one fixed name.
    const QString family = g::_extension_family();
    bool listed = false;
    for (const char* f : g::FONT_FAMILIES)
        listed = listed || family == QLatin1String(f);
    EXPECT_TRUE(listed) << family.toStdString();
    // The families before the chosen one are not installed here under their own name.
    for (const char* f : g::FONT_FAMILIES) {
        if (family == QLatin1String(f))
            break;
        QFont probe;
        probe.setFamily(QString::fromLatin1(f));
        // QFontInfo reports the family really used. A different name means that the font system
        // put a substitute in place of the one asked for.
        EXPECT_NE(QFontInfo(probe).family(), QString::fromLatin1(f));
    }
}

TEST(FileExtension, InterIsTakenWhenSegoeIsMissing) {
    QFont segoe;
    segoe.setFamily("Segoe UI");
    // Stops early where the first family is installed, because it would win over the one
    // registered below.
    ASSERT_NE(QFontInfo(segoe).family(), "Segoe UI") << "this check needs a system without it";
    // Asks fontconfig for any installed bold sans font. The format prints the bare path without a
    // line end, so the output can be opened as it is.
    const auto match = orthavel::testkit::run({"fc-match", "-f", "%{file}", "sans:bold"});
    ASSERT_EQ(match.status, 0) << match.err;
    QFile file(QString::fromStdString(match.out));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << match.out;
    const int id = QFontDatabase::addApplicationFontFromData(renamed_font(file.readAll(), "Inter"));
    ASSERT_GE(id, 0);
    // Confirms that the renaming worked. A name record too short for the new text is left
    // unchanged, and the font could then still carry its old family.
    ASSERT_TRUE(QFontDatabase::applicationFontFamilies(id).contains("Inter"));
    EXPECT_EQ(g::_extension_family(), "Inter");
    EXPECT_FALSE(fully_transparent(image_of(g::file_extension("srt"))));
    // Taking the font out again restores the state for later tests. The last check then shows that
    // the family is looked up anew on each call and not remembered, and it needs a system without
    // an installed font of that name.
    QFontDatabase::removeApplicationFont(id);
    EXPECT_NE(g::_extension_family(), "Inter");
}

TEST(FileExtension, WordIsSetBoldAtTheFittedSizeCentredOnTheCanvas) {
    // At 18 px: canvas 72, wanted 44, room 60.48.
    for (const QString& name : {QString("txt"), QString("srt"), QString("transcription")}) {
        QFont font;
        font.setFamily(g::_extension_family());
        font.setBold(true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
        // The word has to be measured at the wanted size first, because the shrinking below scales
        // from that width. 44 is 0.62 * 72 = 44.64 cut to a whole number.
        font.setPixelSize(44);
        const int width = QFontMetrics(font).horizontalAdvance(name);
        // The same single step as in _fit_pixel_size(), written out again so that the test does
        // not lean on it. The room of 60.48 is 72 less a margin of 5.76 on each side.
        font.setPixelSize(width > 60.48 ? std::max(1, static_cast<int>(44 * 60.48 / width)) : 44);
        // Capturing by reference is fine here, as reference() runs the drawing before it returns.
        const QImage expected = reference(72, true, [&](QPainter& p) {
            p.setFont(font);
            p.setPen(QColor("#3d4552"));
            // The text is centred in the full canvas, not in the room between the margins; with
            // equal margins both have the same middle.
            p.drawText(QRectF(0, 0, 72, 72), Qt::AlignCenter, name);
        });
        EXPECT_EQ(differing_pixels(image_of(g::file_extension(name)), expected), 0)
            << name.toStdString();
    }
}
