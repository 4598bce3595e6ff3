// The application icon. Drawn rather than shipped: no image file to locate at run time or to
// repeat in every package, and exact sizes stay crisper in a title bar than one scaled image.
#include "orthavel/window/widgets/app_icon.h"
#include "orthavel/window/widgets/app_icon_platform.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include "orthavel/core/platform/brand.h"

#include <QApplication>
#include <QBrush>
#include <QBuffer>
#include <QColor>
#include <QFuture>
#include <QFutureWatcher>
#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orthavel::app_icon {

const std::string& APP_USER_MODEL_ID() {
    static const std::string id = brand::NAME() + "." + brand::NAME() + ".0";
    return id;
}

QImage _paint(int size) {
    const double s = size;
    QImage image(size, size, QImage::Format_ARGB32);
    // No pixels to paint on (a size below 1, or no memory for it): the null image says so.
    if (image.isNull())
        return image;
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);

    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(QColor(QLatin1String(NAVY_))));
    p.drawRoundedRect(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s), 0.22 * s, 0.22 * s);

    static constexpr std::array<double, 11> heights = {0.12, 0.2,  0.3, 0.42, 0.54, 0.66,
                                                       0.54, 0.42, 0.3, 0.2,  0.12};
    const double n = static_cast<double>(heights.size());
    const double bar_w = 0.03 * s;
    const double gap = 0.07 * s;
    const double total = n * bar_w + (n - 1) * (gap - bar_w);
    const double left = (s - total) / 2;
    p.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const double x = left + static_cast<double>(i) * gap;
        const double half = (n - 1) / 2;
        const double distance = std::abs(static_cast<double>(i) - half) / half;
        // Bars fade towards the edges so the middle of the waveform carries the eye.
        QColor colour{QLatin1String(WAVE_)};
        colour.setAlphaF(static_cast<float>(0.3 + 0.7 * (1 - distance)));
        p.setBrush(QBrush(colour));
        const double bar_h = s * heights[i];
        p.drawRoundedRect(QRectF(x, 0.46 * s - bar_h / 2, bar_w, bar_h), bar_w / 2, bar_w / 2);
    }

    QPen outline{QColor(QLatin1String(GLYPH_))};
    outline.setWidthF(std::max(s * 0.052, 1.4));
    outline.setCapStyle(Qt::RoundCap);
    outline.setJoinStyle(Qt::RoundJoin);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    const double cx = s / 2;
    const double body_w = 0.155 * s, body_h = 0.26 * s;
    p.drawRoundedRect(QRectF(cx - body_w / 2, 0.22 * s, body_w, body_h), body_w / 2, body_w / 2);
    const double arm_x = 0.135 * s, arm_top = 0.36 * s;
    p.drawLine(QPointF(cx - arm_x, arm_top), QPointF(cx - arm_x, 0.5 * s));
    p.drawLine(QPointF(cx + arm_x, arm_top), QPointF(cx + arm_x, 0.5 * s));
    p.drawArc(QRectF(cx - arm_x, 0.5 * s - arm_x, 2 * arm_x, 2 * arm_x), 2880, 2880);
    p.drawLine(QPointF(cx, 0.635 * s), QPointF(cx, 0.72 * s));
    p.drawLine(QPointF(cx - 0.095 * s, 0.72 * s), QPointF(cx + 0.095 * s, 0.72 * s));
    p.end();
    return image;
}

QPixmap _render(int size) {
    return QPixmap::fromImage(_paint(size));
}

namespace {

std::vector<QImage> paint_every_size() {
    std::vector<QImage> images;
    for (const int size : ICON_SIZES)
        images.push_back(_paint(size));
    return images;
}

// The icon of every size, painted on a worker from the moment the icon is first named. The
// window's thread never waits for those pictures: until they are there, a picture asked for is
// painted at once at the size asked for. Every question then goes to the finished icon.
class AheadIcon final : public QIconEngine {
public:
    struct Shared {
        QFuture<std::vector<QImage>> images;
        QIcon icon;
        bool built = false;
    };

    explicit AheadIcon(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        now(std::min(rect.width(), rect.height()) * scale)
            .paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return now(std::min(size.width(), size.height())).actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return now(std::min(size.width(), size.height())).pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        return now(std::min(size.width(), size.height()) * scale).pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        if (const QIcon* icon = built(*_shared))
            return icon->availableSizes(mode, state);
        QList<QSize> sizes;
        for (const int size : ICON_SIZES)
            sizes.append(QSize(size, size));
        return sizes;
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("AheadIcon"); }
    QIconEngine* clone() const override { return new AheadIcon(_shared); }

    // On the window's thread, where pixmaps are made: the finished icon, or none while its
    // pictures are still being painted.
    static const QIcon* built(Shared& shared) {
        if (!shared.built) {
            if (!shared.images.isFinished())
                return nullptr;
            shared.built = true;
            std::vector<QImage> images;
            try {
                images = shared.images.result();
            } catch (...) {
                // The worker failed: painted here instead.
                images = paint_every_size();
            }
            for (const QImage& image : images)
                shared.icon.addPixmap(QPixmap::fromImage(image));
        }
        return &shared.icon;
    }

private:
    // The finished icon; before it, one of the picture the finished icon would draw from for a
    // side of that many pixels (the smallest size at least as large, else the largest), painted
    // here, so that a picture asked for early is the one asked for later.
    QIcon now(qreal pixels) {
        if (const QIcon* icon = built(*_shared))
            return *icon;
        int side = ICON_SIZES.back();
        for (const int size : ICON_SIZES)
            if (size >= pixels) {
                side = size;
                break;
            }
        return QIcon(QPixmap::fromImage(_paint(side)));
    }

    std::shared_ptr<Shared> _shared;
};

std::shared_ptr<AheadIcon::Shared>& shared_icon() {
    static std::shared_ptr<AheadIcon::Shared> shared;
    return shared;
}

} // namespace

const QIcon& qicon() {
    // Never destroyed: pixmaps must not outlive the application object at exit.
    static const QIcon* icon = [] {
        auto shared = std::make_shared<AheadIcon::Shared>();
        shared->images = qt_toolkit::in_pool(paint_every_size);
        shared_icon() = shared;
        return new QIcon(new AheadIcon(std::move(shared)));
    }();
    return *icon;
}

namespace {

// Gives the application its window icon once the pictures are there and a first window has
// been drawn: a window's icon costs the making of a property from every picture, which has no
// place before the first frame.
class IconGiver final : public QObject {
public:
    IconGiver(QApplication& app, const QIcon& icon, const QFuture<std::vector<QImage>>& images)
        : QObject(&app), _icon(icon) {
        for (const QWidget* window : QApplication::topLevelWidgets())
            _drawn = _drawn || (window->windowHandle() && window->windowHandle()->isExposed());
        if (!_drawn)
            app.installEventFilter(this);
        auto* watcher = new QFutureWatcher<std::vector<QImage>>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this] {
            _painted_pictures = true;
            _give();
        });
        watcher->setFuture(images);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || _drawn || !watched->isWidgetType())
            return false;
        const QWindow* window = static_cast<QWidget*>(watched)->window()->windowHandle();
        if (window && window->isExposed()) {
            _drawn = true;
            qApp->removeEventFilter(this);
            // After the paint and its flush.
            QTimer::singleShot(0, this, [this] { _give(); });
        }
        return false;
    }

private:
    void _give() {
        if (!_drawn || !_painted_pictures || _given)
            return;
        _given = true;
        QApplication::setWindowIcon(_icon);
        deleteLater();
    }

    const QIcon& _icon;
    bool _drawn = false;
    bool _painted_pictures = false;
    bool _given = false;
};

} // namespace

void give_application_icon(QApplication& app) {
    const QIcon& icon = qicon();
    new IconGiver(app, icon, shared_icon()->images);
}

bool set_app_user_model_id(const std::string& app_id) {
    return platform::set_app_user_model_id(app_id);
}

#ifndef _WIN32
// Only Windows groups windows on the taskbar by an identity (app_icon_win.cpp).
bool platform::set_app_user_model_id(const std::string&) {
    return false;
}
#endif

QByteArray _png(int size) {
    // An empty result would become an empty image in the ICO file, which Windows rejects.
    QBuffer buffer;
    const bool encoded = buffer.open(QIODevice::WriteOnly) && _paint(size).save(&buffer, "PNG") &&
                         !buffer.data().isEmpty();
    if (!encoded)
        throw std::runtime_error("Не удалось записать значок размера " + std::to_string(size) +
                                 " в PNG");
    return buffer.data();
}

namespace {

void put_u8(QByteArray& out, unsigned value) {
    out.append(static_cast<char>(value & 0xff));
}

void put_u16(QByteArray& out, unsigned value) {
    put_u8(out, value);
    put_u8(out, value >> 8);
}

void put_u32(QByteArray& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

void write_whole(const std::filesystem::path& path, const QByteArray& bytes) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(bytes.constData(), bytes.size());
    if (out)
        out.close();
    if (!out) {
        const int code = errno ? errno : EIO;
        throw std::filesystem::filesystem_error("cannot write", path,
                                                std::error_code(code, std::generic_category()));
    }
}

} // namespace

QByteArray ico_bytes(const std::vector<int>& sizes) {
    // A size asked for twice is one image; the directory runs in ascending size.
    std::map<int, QByteArray> images;
    for (const int size : sizes)
        images[size] = _png(size);
    const auto count = static_cast<unsigned>(images.size());

    QByteArray header;
    put_u16(header, 0);
    put_u16(header, 1);
    put_u16(header, count);

    QByteArray entries;
    QByteArray blobs;
    std::uint32_t offset = 6 + 16 * count;
    for (const auto& [size, png] : images) {
        const unsigned side = size >= 256 ? 0 : static_cast<unsigned>(size);
        put_u8(entries, side);
        put_u8(entries, side);
        put_u8(entries, 0);
        put_u8(entries, 0);
        put_u16(entries, 1);
        put_u16(entries, 32);
        put_u32(entries, static_cast<std::uint32_t>(png.size()));
        put_u32(entries, offset);
        blobs.append(png);
        offset += static_cast<std::uint32_t>(png.size());
    }
    return header + entries + blobs;
}

std::filesystem::path write_ico(const std::filesystem::path& path, const std::vector<int>& sizes) {
    write_whole(path, ico_bytes(sizes));
    return path;
}

std::filesystem::path write_png(const std::filesystem::path& path, int size) {
    write_whole(path, _png(size));
    return path;
}

} // namespace orthavel::app_icon
