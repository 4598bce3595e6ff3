// The author's portrait: found among the shipped data files, cut to a disc, or replaced by
// a disc with the author's initials. No failure here is ever reported: it ends in initials.
#include "orthavel/window/about/qt_about.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/text/utf8text.h"

#include <QBrush>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QFont>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::qt_about {

namespace {

int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

QString _initials_of(std::string_view name) {
    std::u32string letters;
    bool in_word = false;
    for (std::size_t i = 0; i < name.size() && letters.size() < 2;) {
        std::size_t len = 1;
        const char32_t c = utf8text::decode_at(name, i, len);
        if (utf8text::is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            letters.push_back(c);
        }
        i += len;
    }
    return QString::fromUcs4(letters.data(), static_cast<qsizetype>(letters.size())).toUpper();
}

std::vector<fs::path> _photo_dirs() {
    std::vector<fs::path> dirs;
    // A packaged program keeps its data apart from its units: the data comes first.
    if (auto bundle = brand::bundle_dir()) {
        dirs.push_back(*bundle / "orthavel" / "assets");
        dirs.push_back(*bundle / "assets");
    }
    dirs.push_back(brand::units_dir() / "assets");
    return dirs;
}

std::optional<fs::path> _photo_in(const fs::path& directory) {
    for (const char* name : PHOTO_NAMES) {
        const fs::path candidate = directory / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> _photo_path() {
    for (const fs::path& dir : _photo_dirs())
        if (auto found = _photo_in(dir))
            return found;
    return std::nullopt;
}

std::optional<QPixmap> _photo_pixmap(const fs::path& path, int size) {
    const QPixmap photo(QFile::decodeName(QByteArray::fromStdString(path.native())));
    if (photo.isNull())
        return std::nullopt;
    const QPixmap scaled =
        photo.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int left = floor_half(scaled.width() - size);
    int top = floor_half(scaled.height() - size);
    // A tall portrait has the face in its upper part: the centre would cut off the head.
    if (static_cast<double>(photo.height()) > 1.4 * photo.width())
        top = static_cast<int>((scaled.height() - size) * 0.3);
    top = std::max(top, 0);
    const QPixmap cropped = scaled.copy(left, top, size, size);

    QPixmap disc(size, size);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("white")));
    painter.drawEllipse(QRectF(0, 0, size, size));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.drawPixmap(0, 0, cropped);
    painter.end();
    return disc;
}

QPixmap _initials_pixmap(const QString& initials, int size, const QPalette& palette) {
    QPixmap disc(size, size);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    // Palette colours keep the disc quiet in a dark theme too.
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.color(QPalette::AlternateBase));
    painter.drawEllipse(QRectF(0, 0, size, size));
    QFont font = painter.font();
    font.setPointSizeF(size * 0.38);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QPen(_muted_colour(palette)));
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, initials);
    painter.end();
    return disc;
}

} // namespace orthavel::qt_about
