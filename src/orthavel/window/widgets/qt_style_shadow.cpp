// The card shadow. The toolkit's drop shadow blurs a copy of the whole card on every paint,
// which costs more than the rest of the first frame. A card's blurred edge depends only on its
// corners: the shadow of a small card of the same corners, blurred by the toolkit once, gives
// every larger card's shadow pixel for pixel, its straight middle stretched. It is painted on
// the card's parent, under the card, so the card needs no copy of itself either.
#include "orthavel/window/widgets/qt_style.h"

#include <QBrush>
#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QRgba64>
#include <QTransform>
#include <QWidget>

#include <map>
#include <tuple>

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

// The shadow of a small card of the given corners in the toolkit's padded layout (the blur
// radius on every side), drawn by the toolkit's own drop shadow twice, thrown far to one side
// and then to the other, so that each half keeps the border it has in the toolkit's image.
QImage small_shadow(int corner, int card_width, int card_height, qreal blur, const QColor& colour) {
    const int pad = static_cast<int>(blur);
    const int width = card_width + 2 * pad;
    const int height = card_height + 2 * pad;
    // Even, so the toolkit's half-size blur meets the shadow on the same pixel pairs.
    const int throw_x = (width + 2) / 2 * 2;
    QImage sides[2];
    for (int side = 0; side < 2; ++side) {
        // A ground that draws nothing of its own, and on it the card, drawn by a sheet as the
        // drop shadow sees a card: its own drawing on a transparent ground.
        QWidget ground;
        ground.resize(card_width + throw_x + 2 * pad, height);
        auto* card = new QFrame(&ground);
        card->setObjectName(QStringLiteral("ShadowCard"));
        card->setStyleSheet(QStringLiteral("QFrame#ShadowCard { background: black; border: "
                                           "none; border-radius: %1px; }")
                                .arg(corner));
        card->setGeometry(side == 0 ? throw_x + pad : pad, pad, card_width, card_height);
        auto* effect = new QGraphicsDropShadowEffect(card);
        effect->setBlurRadius(blur);
        effect->setColor(colour);
        effect->setOffset(side == 0 ? -throw_x : throw_x, 0);
        card->setGraphicsEffect(effect);
        ground.ensurePolished();
        sides[side] = QImage(ground.size(), QImage::Format_ARGB32_Premultiplied);
        sides[side].fill(0);
        ground.render(&sides[side], QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // sides[0]: the shadow at the left edge; sides[1]: at the right edge.
    QImage shadow(width, height, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(0);
    QPainter painter(&shadow);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const int half = width / 2;
    painter.drawImage(QPoint(0, 0), sides[0], QRect(0, 0, half, height));
    painter.drawImage(QPoint(half, 0), sides[1],
                      QRect(sides[1].width() - width + half, 0, width - half, height));
    painter.end();
    return shadow;
}

const QImage& cached_shadow(const ShadowKey& key, const QColor& colour) {
    // Images only: they may outlive the application object.
    static std::map<ShadowKey, QImage> shadows;
    auto found = shadows.find(key);
    if (found == shadows.end()) {
        // Small sides come one per size: a card that keeps changing them must not fill memory.
        if (shadows.size() >= 16)
            shadows.clear();
        found =
            shadows.emplace(key, small_shadow(key.corner, key.width, key.height, key.blur, colour))
                .first;
    }
    return found->second;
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
    } else if (from.width() == 1) {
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
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            _dirty();
            break;
        default:
            break;
        }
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
        QColor colour(token("text"));
        colour.setAlpha(SHADOW.alpha);
        const QSize size = _card->size();
        const int from_w =
            size.width() < SMALL_SIDE ? size.width() : SMALL_SIDE + (size.width() & 1);
        const int from_h =
            size.height() < SMALL_SIDE ? size.height() : SMALL_SIDE + (size.height() & 1);
        const ShadowKey key{RADIUS.section, static_cast<qreal>(SHADOW.blur), colour.rgba(), from_w,
                            from_h};
        const QImage& shadow = cached_shadow(key, colour);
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
