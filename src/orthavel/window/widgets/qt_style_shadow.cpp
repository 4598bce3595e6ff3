// The card shadow. The toolkit's drop shadow blurs a copy of the whole card on every paint,
// which costs more than the rest of the first frame. A card's blurred edge depends only on its
// corners: the shadow of a small card of the same corners, blurred by the toolkit once, gives
// every larger card's shadow pixel for pixel, its straight middle stretched. It is painted on
// the card's parent, under the card, so the card needs no copy of itself either.
#include "orthavel/window/widgets/qt_style.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QBrush>
#include <QEvent>
#include <QFuture>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRgba64>
#include <QTransform>
#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

// The toolkit's blur, the one its drop shadow uses; its widgets library exports it.
QT_BEGIN_NAMESPACE
Q_WIDGETS_EXPORT void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality,
                                   bool alphaOnly, int transposed);
QT_END_NAMESPACE

namespace orthavel::qt_style {

namespace {

// The small card's side. The blur settles to its inner value within this many pixels of an
// edge; a card side shorter than that is blurred at its own length.
constexpr int SMALL_SIDE = 160;

// The small card a shadow is stretched from: a side under SMALL_SIDE is taken as it is.
struct ShadowKey {
    int corner;
    qreal blur;
    QRgb colour;
    int width;
    int height;
    auto tie() const { return std::tie(corner, blur, colour, width, height); }
    bool operator<(const ShadowKey& other) const { return tie() < other.tie(); }
};

// A card's own drawing as a sheet with "background: black; border: none; border-radius:
// corner" draws it: the rounded outline the sheet clips its background to, filled smoothly; a
// corner that does not fit both sides twice leaves the plain rectangle. Painted without the
// widget and its sheet, so that it needs neither the window's thread nor the toolkit's sheet.
void paint_card(QPainter& painter, const QRect& at, int corner) {
    if (2 * corner > at.width() || 2 * corner > at.height() || corner <= 0) {
        painter.fillRect(at, Qt::black);
        return;
    }
    const QRectF rect(at);
    const qreal r = corner;
    QPainterPath path;
    path.moveTo(rect.x() + r, rect.y());
    path.lineTo(rect.right() - r, rect.y());
    path.arcTo(rect.right() - 2 * r, rect.y(), 2 * r, 2 * r, 90, -90);
    path.lineTo(rect.right(), rect.bottom() - r);
    path.arcTo(rect.right() - 2 * r, rect.bottom() - 2 * r, 2 * r, 2 * r, 0, -90);
    path.lineTo(rect.x() + r, rect.bottom());
    path.arcTo(rect.x(), rect.bottom() - 2 * r, 2 * r, 2 * r, 270, -90);
    path.lineTo(rect.x(), rect.y() + r);
    path.arcTo(rect.x(), rect.y(), 2 * r, 2 * r, 180, -90);
    path.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, Qt::black);
}

// The shadow of a small card in the toolkit's padded layout (the blur radius on every side),
// as the toolkit's own drop shadow draws it, twice: thrown far to one side and then to the
// other, so that each half keeps the border it has in the toolkit's image. Pictures only, from
// the card's drawing on: it runs on a worker.
class SmallShadow {
public:
    explicit SmallShadow(const ShadowKey& key) : _key(key) {
        const int pad = static_cast<int>(key.blur);
        _width = key.width + 2 * pad;
        _height = key.height + 2 * pad;
        // Even, so the toolkit's half-size blur meets the shadow on the same pixel pairs.
        _throw_x = (_width + 2) / 2 * 2;
        _ground = QSize(key.width + _throw_x + 2 * pad, _height);
    }

    QImage operator()() const {
        // sides[0]: the shadow at the left edge; sides[1]: at the right edge.
        QImage sides[2];
        for (int side = 0; side < 2; ++side)
            sides[side] = _thrown(_card(side));
        QImage shadow(_width, _height, QImage::Format_ARGB32_Premultiplied);
        shadow.fill(0);
        QPainter painter(&shadow);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        const int half = _width / 2;
        painter.drawImage(QPoint(0, 0), sides[0], QRect(0, 0, half, _height));
        painter.drawImage(QPoint(half, 0), sides[1],
                          QRect(sides[1].width() - _width + half, 0, _width - half, _height));
        painter.end();
        return shadow;
    }

private:
    struct Card {
        QPointF offset; // where the shadow is thrown
        QRect area;     // what the toolkit pads the card's drawing to, on the ground
        QImage drawing; // the card's drawing in that area
    };

    // The card on a ground that draws nothing of its own, as the drop shadow sees a card: its
    // own drawing on a transparent ground, padded to the shadow's reach.
    Card _card(int side) const {
        const int pad = static_cast<int>(_key.blur);
        const QRect at(side == 0 ? _throw_x + pad : pad, pad, _key.width, _key.height);
        Card taken;
        taken.offset = QPointF(side == 0 ? -_throw_x : _throw_x, 0);
        const QRectF source(at);
        taken.area = source
                         .united(source.translated(taken.offset)
                                     .adjusted(-_key.blur, -_key.blur, _key.blur, _key.blur))
                         .toAlignedRect();
        taken.drawing = QImage(taken.area.size(), QImage::Format_ARGB32_Premultiplied);
        taken.drawing.fill(0);
        QPainter painter(&taken.drawing);
        paint_card(painter, QRect(at.topLeft() - taken.area.topLeft(), at.size()), _key.corner);
        return taken;
    }

    // The ground with the shadow the toolkit draws for a card: the card's drawing moved by the
    // offset, its alpha blurred, coloured. The card itself falls in the half that is not kept
    // and is left out.
    QImage _thrown(const Card& card) const {
        QImage moved(card.drawing.size(), QImage::Format_ARGB32_Premultiplied);
        moved.fill(0);
        QPainter painter(&moved);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(card.offset, card.drawing);
        painter.end();
        QImage blurred(moved.size(), QImage::Format_ARGB32_Premultiplied);
        blurred.fill(0);
        painter.begin(&blurred);
        qt_blurImage(&painter, moved, _key.blur, false, true, 0);
        painter.end();
        painter.begin(&blurred);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(blurred.rect(), QColor::fromRgba(_key.colour));
        painter.end();
        QImage ground(_ground, QImage::Format_ARGB32_Premultiplied);
        ground.fill(0);
        painter.begin(&ground);
        painter.drawImage(card.area.topLeft(), blurred);
        painter.end();
        return ground;
    }

    ShadowKey _key;
    int _width = 0;
    int _height = 0;
    int _throw_x = 0;
    QSize _ground;
};

// The small cards' shadows, each made once: asked for when a card takes a size, so that the
// blur runs on a worker while the window is still being laid out and shown. The window's thread
// never waits for it: a paint that comes first makes the shadow itself, and the worker, if it
// has not begun, leaves it. Images only: they may outlive the application object.
struct Made {
    std::shared_ptr<const SmallShadow> shadow;
    // Set by whichever side begins the blur first.
    std::shared_ptr<std::atomic<bool>> begun;
    QFuture<QImage> ahead;
    std::optional<QImage> image;
};

std::map<ShadowKey, Made>& shadows() {
    static std::map<ShadowKey, Made> made;
    return made;
}

void prepare_shadow(const ShadowKey& key) {
    auto& made = shadows();
    if (made.count(key))
        return;
    // Small sides come one per size: a card that keeps changing them must not fill memory.
    if (made.size() >= 16)
        made.clear();
    Made entry{std::make_shared<const SmallShadow>(key),
               std::make_shared<std::atomic<bool>>(false),
               {},
               std::nullopt};
    entry.ahead = qt_toolkit::in_pool([shadow = entry.shadow, begun = entry.begun] {
        return begun->exchange(true) ? QImage() : (*shadow)();
    });
    made.emplace(key, std::move(entry));
}

const QImage& cached_shadow(const ShadowKey& key) {
    prepare_shadow(key);
    Made& entry = shadows().at(key);
    if (entry.image)
        return *entry.image;
    try {
        if (entry.ahead.isFinished()) {
            if (QImage ahead = entry.ahead.result(); !ahead.isNull())
                return entry.image.emplace(std::move(ahead));
        }
        // Not there yet, or left to this side: made here, whatever the worker is doing.
        entry.begun->store(true);
        return entry.image.emplace((*entry.shadow)());
    } catch (...) {
        // Asked for again at the next paint.
        shadows().erase(key);
        throw;
    }
}

// Blends one premultiplied pixel of a shadow over `rect`, as drawing the pixel there would.
void fill(QPainter& painter, const QRect& rect, QRgb premultiplied) {
    if (qAlpha(premultiplied) == 0)
        return;
    painter.fillRect(rect, QColor::fromRgba64(qUnpremultiply(QRgba64::fromArgb32(premultiplied))));
}

// One of the nine pieces of a shadow: `from` of the small card's shadow drawn over `to`,
// its line of pixels repeated where `to` is longer. A line stretched across is one colour per
// row, filled as colours, which the painter blends ten times faster than a pattern; a line
// stretched down is filled as a pattern (a scaled picture would be drawn pixel by pixel).
void paint_piece(QPainter& painter, const QImage& shadow, const QRect& from, const QRect& to) {
    if (to.size() == from.size()) {
        painter.drawImage(to.topLeft(), shadow, from);
    } else if (from.width() == 1 && (from.height() == 1 || from.height() == to.height())) {
        const auto* pixels = reinterpret_cast<const QRgb*>(shadow.constBits());
        const qsizetype step = shadow.bytesPerLine() / qsizetype(sizeof(QRgb));
        const auto pixel = [&](int line) { return pixels[(from.y() + line) * step + from.x()]; };
        if (from.height() == 1)
            fill(painter, to, pixel(0));
        else
            for (int line = 0; line < to.height(); ++line)
                fill(painter, QRect(to.x(), to.y() + line, to.width(), 1), pixel(line));
    } else {
        QBrush pattern(shadow.copy(from));
        pattern.setTransform(QTransform::fromTranslate(to.x(), to.y()));
        painter.fillRect(to, pattern);
    }
}

// Paints a card's shadow on its parent, under every child, after the parent's own background:
// the card itself is then drawn straight into the window instead of through an offscreen copy
// of it and everything inside it, which is what a toolkit effect draws from.
class ShadowPainter final : public QObject {
public:
    explicit ShadowPainter(QWidget* card) : QObject(card), _card(card) {
        setObjectName(QStringLiteral("CardShadow"));
        card->installEventFilter(this);
        _watch(card->parentWidget());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        try {
            if (watched == _card)
                _card_event(event);
            else if (watched == _parent && event->type() == QEvent::Paint)
                _paint(static_cast<QPaintEvent*>(event));
        } catch (...) {
            // A shadow not drawn this once; the card and its contents still are.
        }
        return false;
    }

private:
    void _watch(QWidget* parent) {
        if (_parent)
            _parent->removeEventFilter(this);
        _parent = parent;
        if (_parent)
            _parent->installEventFilter(this);
        _dirty();
    }

    void _card_event(QEvent* event) {
        switch (event->type()) {
        case QEvent::ParentChange:
            _watch(_card->parentWidget());
            break;
        case QEvent::Resize:
        case QEvent::Show:
            // The card's size is known: its small card's shadow can be made before the paint,
            // unless the card is kept hidden (before its window is shown it is hidden too).
            if (!(_card->isHidden() && _card->testAttribute(Qt::WA_WState_ExplicitShowHide)) &&
                _card->width() > 0 && _card->height() > 0)
                prepare_shadow(_key());
            _dirty();
            break;
        case QEvent::Move:
        case QEvent::Hide:
            _dirty();
            break;
        default:
            break;
        }
    }

    // The small card the card's shadow is stretched from.
    ShadowKey _key() const {
        QColor colour(token("text"));
        colour.setAlpha(SHADOW.alpha);
        const QSize size = _card->size();
        const int from_w =
            size.width() < SMALL_SIDE ? size.width() : SMALL_SIDE + (size.width() & 1);
        const int from_h =
            size.height() < SMALL_SIDE ? size.height() : SMALL_SIDE + (size.height() & 1);
        return {RADIUS.section, static_cast<qreal>(SHADOW.blur), colour.rgba(), from_w, from_h};
    }

    // Where the shadow falls: the card moved by the offset, the blur radius on every side.
    QRect _area() const {
        const int pad = SHADOW.blur;
        return _card->geometry().translated(0, SHADOW.offset_y).adjusted(-pad, -pad, pad, pad);
    }

    // A moved card leaves its old shadow to be painted over and needs its new one: the
    // toolkit repaints only the card's own rectangle.
    void _dirty() {
        if (!_parent)
            return;
        const QRect now = _card->isVisibleTo(_parent) ? _area() : QRect();
        _parent->update(QRegion(_drawn) + QRegion(now));
        _drawn = now;
    }

    void _paint(QPaintEvent* event) {
        if (!_card->isVisibleTo(_parent) || _card->width() <= 0 || _card->height() <= 0)
            return;
        const QRect area = _area();
        if (!event->region().intersects(area))
            return;
        const QImage& shadow = cached_shadow(_key());
        QPainter painter(_parent);
        // Nine pieces: the corners as they are, the middle row and column stretched.
        const int mid_x = shadow.width() / 2;
        const int mid_y = shadow.height() / 2;
        const int left[3] = {0, mid_x, mid_x + 1};
        const int piece_w[3] = {mid_x, 1, shadow.width() - mid_x - 1};
        const int top[3] = {0, mid_y, mid_y + 1};
        const int piece_h[3] = {mid_y, 1, shadow.height() - mid_y - 1};
        const int to_w[3] = {piece_w[0], area.width() - piece_w[0] - piece_w[2], piece_w[2]};
        const int to_h[3] = {piece_h[0], area.height() - piece_h[0] - piece_h[2], piece_h[2]};
        int y = area.y();
        for (int row = 0; row < 3; ++row) {
            int x = area.x();
            for (int column = 0; column < 3; ++column) {
                const QRect to(x, y, to_w[column], to_h[row]);
                const QRect from(left[column], top[row], piece_w[column], piece_h[row]);
                if (!to.isEmpty())
                    paint_piece(painter, shadow, from, to);
                x += to_w[column];
            }
            y += to_h[row];
        }
    }

    QWidget* _card;
    QPointer<QWidget> _parent;
    QRect _drawn;
};

} // namespace

void apply_card_shadow(QWidget* card) {
    // A copy of the list: deleting a child changes the card's own.
    for (QObject* old :
         card->findChildren<QObject*>(QStringLiteral("CardShadow"), Qt::FindDirectChildrenOnly))
        delete old;
    new ShadowPainter(card);
}

} // namespace orthavel::qt_style
