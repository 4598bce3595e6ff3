// The one glyph set in a font: a file extension written out, shrunk once to fit its canvas.
#include "orthavel/window/widgets/glyphs.h"

#include <QColor>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRectF>

#include <algorithm>

namespace orthavel::glyphs {

namespace {

QFont extension_font() {
    QFont font;
    for (const char* family : FONT_FAMILIES) {
        font.setFamily(QString::fromLatin1(family));
        if (QFontInfo(font).family() == QLatin1String(family))
            break;
    }
    return font;
}

} // namespace

QString _extension_family() {
    return extension_font().family();
}

int _fit_pixel_size(int wanted, double available, int width) {
    if (width > available && width > 0)
        return std::max(1, static_cast<int>(wanted * available / width));
    return wanted;
}

QIcon file_extension(const QString& name, int size) {
    const int s = size * SS;
    Canvas c = _canvas(s);
    QPainter& p = *c.painter;
    p.setRenderHint(QPainter::Antialiasing, true);
    const int wanted = std::max(1, static_cast<int>(s * FILE_EXTENSION_RATIO));
    const double available = s * (1.0 - FILE_EXTENSION_MARGIN * 2);
    QFont font = extension_font();
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    font.setPixelSize(wanted);
    // Measured once: a long word gets one proportional step down, not a search.
    const int width = QFontMetrics(font).horizontalAdvance(name);
    font.setPixelSize(_fit_pixel_size(wanted, available, width));
    p.setFont(font);
    p.setPen(QColor(QLatin1String(INK)));
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, name);
    return _finish(c);
}

} // namespace orthavel::glyphs
