// Interface glyphs painted by code: each one is drawn on a transparent square canvas SS times
// the size it is shown at and handed to Qt as an icon of that large pixmap, which Qt scales
// down when it is shown. Window code only: a QPixmap needs the live application object.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <array>
#include <initializer_list>
#include <memory>
#include <utility>

namespace orthavel::glyphs {

// Palette and weights shared by every glyph, so that the buttons read as one set.
inline constexpr char ACCENT[] = "#d1483f";
inline constexpr char INK[] = "#3d4552";
inline constexpr int SS = 4;
inline constexpr double ABOUT_WEIGHT = 0.075;
inline constexpr char TELEGRAM[] = "#26a5e4";
inline constexpr char GITHUB[] = "#24292f";
inline constexpr std::array<const char*, 5> FONT_FAMILIES = {"Segoe UI", "Inter", "Helvetica Neue",
                                                             "Arial", "Sans Serif"};
inline constexpr double FILE_EXTENSION_RATIO = 0.62;
inline constexpr double FILE_EXTENSION_MARGIN = 0.08;
inline constexpr double PEN_WEIGHT = 0.13;
inline constexpr char RECORD_DOT[] = "#DC2626";

// A canvas being painted: the pixmap and a painter active on it. Members are destroyed in
// reverse order, so the painter never outlives its pixmap.
struct Canvas {
    int side = 0;
    std::unique_ptr<QPixmap> pixmap;
    std::unique_ptr<QPainter> painter;
};

// A transparent size x size pixmap (no device pixel ratio) and a painter on it.
Canvas _canvas(int size);
// Antialiasing on; returns the centre (size / 2, size / 2).
std::pair<double, double> _begin(QPainter& painter, int size);
// The points given as fractions of a canvas side, in canvas pixels.
QPolygonF _scaled(double side, std::initializer_list<QPointF> fractions);
// The square a circle of `radius` about (cx, cy) is drawn in.
QRectF _around(double cx, double cy, double radius);
// The stroke pen: width max(size * weight, 1.6) canvas pixels, round caps and joins.
QPen pen(int size, const QString& colour = INK, double weight = PEN_WEIGHT);
// The outline frame of the About-window glyphs: canvas of size * SS with the stroke pen set,
// no brush and no antialiasing hint.
Canvas _about_icon(int size, const QString& colour = INK, double weight = ABOUT_WEIGHT);
// Ends the painter and returns the whole canvas as an icon.
QIcon _finish(Canvas& canvas);

// The centred frame: a canvas of size * SS with antialiasing on (_begin), and its centre.
struct Centred {
    Canvas canvas;
    double cx = 0;
    double cy = 0;
};
Centred _centred(int size);
// The centred frame with no pen and a solid brush of `colour`, for the filled glyphs.
Centred _filled(int size, const QString& colour);
// The centred frame with the stroke pen of `weight` and no brush, for the outlined glyphs.
Centred _outlined(int size, const QString& colour, double weight = PEN_WEIGHT);

// Sources.
QIcon mic(int size = 28, const QString& colour = ACCENT);
QIcon mic_solid(int size = 22, const QString& colour = INK);
QIcon speaker_solid(int size = 20, const QString& colour = INK);

// Transport.
QIcon play(int size = 18, const QString& colour = INK);
QIcon pause(int size = 18, const QString& colour = INK);
QIcon stop(int size = 18, const QString& colour = INK);
QIcon record(int size = 22, const QString& colour = INK, const QString& dot = RECORD_DOT);

// Window actions.
QIcon copy(int size = 18, const QString& colour = INK);
QIcon folder(int size = 18, const QString& colour = INK);
QIcon trash(int size = 18, const QString& colour = INK);
QIcon check(int size = 14, const QString& colour = INK);
// The drop-down mark of a combo box: a chevron pointing down.
QIcon chevron_down(int size = 12, const QString& colour = INK);
// The same mark as a picture `side` pixels wide, as the icon gives it at that size; drawn on
// an image only, so any thread may draw it.
QImage chevron_down_picture(int size, const QString& colour, int side);
QIcon info(int size = 18, const QString& colour = INK);

// Promises.
QIcon shield(int size = 22, const QString& colour = INK);
QIcon cloud_off(int size = 22, const QString& colour = INK);
QIcon card_off(int size = 22, const QString& colour = INK);

// Features ("export" is a keyword, hence the trailing underscore).
QIcon keyboard(int size = 22, const QString& colour = INK);
QIcon clock(int size = 22, const QString& colour = INK);
QIcon export_(int size = 22, const QString& colour = INK);
QIcon waveform(int size = 22, const QString& colour = INK);

// Contacts.
QIcon mail(int size = 15, const QString& colour = INK);
QIcon send(int size = 15, const QString& colour = TELEGRAM);
QIcon github(int size = 22, const QString& colour = GITHUB);
QIcon site(int size = 22, const QString& colour = INK);

// History table: a row that has sound.
QIcon speaker(int size = 18, const QString& colour = INK);

// A file extension written out in bold letters, always in INK.
QIcon file_extension(const QString& name, int size = 18);

// Steps of file_extension, kept apart so their rules can be checked on their own.
// The first family of FONT_FAMILIES that the font system resolves to itself, else the last.
QString _extension_family();
// One proportional step down when the word is wider than the room it has.
int _fit_pixel_size(int wanted, double available, int width);

} // namespace orthavel::glyphs
