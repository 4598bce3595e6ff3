// The card shadow. The toolkit's drop shadow blurs a copy of the whole card on every paint,
// which costs more than the rest of the first frame. A card's blurred edge depends only on its
// corners: the shadow of a small card of the same corners, blurred by the toolkit once, gives
// every larger card's shadow pixel for pixel, its straight middle stretched.
#include "orthavel/window/widgets/qt_style.h"

#include <QFrame>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <map>
#include <tuple>

namespace orthavel::qt_style {

namespace {

// The small card's side. The blur settles to its inner value within this many pixels of an
// edge; a card smaller than that in either direction gets the toolkit's own drawing.
constexpr int SMALL_SIDE = 160;

struct ShadowKey {
    int corner;
    qreal blur;
    QRgb colour;
    int odd_width;
    int odd_height;
    auto tie() const { return std::tie(corner, blur, colour, odd_width, odd_height); }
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
    if (found == shadows.end())
        found = shadows
                    .emplace(key, small_shadow(key.corner, SMALL_SIDE + key.odd_width,
                                               SMALL_SIDE + key.odd_height, key.blur, colour))
                    .first;
    return found->second;
}

} // namespace

CardShadowEffect::CardShadowEffect(int corner_radius, QObject* parent)
    : QGraphicsDropShadowEffect(parent), _corner(corner_radius) {}

void CardShadowEffect::draw(QPainter* painter) {
    if (blurRadius() <= 0 || blurRadius() != static_cast<int>(blurRadius()) ||
        painter->device()->devicePixelRatio() != 1.0) {
        QGraphicsDropShadowEffect::draw(painter);
        return;
    }
    QPoint at;
    const QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &at, PadToEffectiveBoundingRect);
    if (pixmap.isNull())
        return;
    const QRect card = sourceBoundingRect(Qt::DeviceCoordinates).toAlignedRect();
    const int pad = static_cast<int>(blurRadius());
    // The toolkit's layout: the card, moved by the offset, with the blur radius on every side.
    const bool laid_out_so = card.topLeft() + offset().toPoint() - at == QPoint(pad, pad) &&
                             pixmap.size() == card.size() + QSize(2 * pad, 2 * pad) &&
                             pixmap.devicePixelRatio() == 1.0 &&
                             offset() == QPointF(offset().toPoint());
    if (!laid_out_so || card.width() < SMALL_SIDE || card.height() < SMALL_SIDE) {
        QGraphicsDropShadowEffect::draw(painter);
        return;
    }
    const ShadowKey key{_corner, blurRadius(), color().rgba(), card.width() & 1, card.height() & 1};
    const QImage& shadow = cached_shadow(key, color());
    const QTransform restore = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    // Nine pieces: the corners as they are, the middle row and column stretched.
    const int mid_x = shadow.width() / 2;
    const int mid_y = shadow.height() / 2;
    const int left[3] = {0, mid_x, mid_x + 1};
    const int from_w[3] = {mid_x, 1, shadow.width() - mid_x - 1};
    const int top[3] = {0, mid_y, mid_y + 1};
    const int from_h[3] = {mid_y, 1, shadow.height() - mid_y - 1};
    const int to_w[3] = {from_w[0], pixmap.width() - from_w[0] - from_w[2], from_w[2]};
    const int to_h[3] = {from_h[0], pixmap.height() - from_h[0] - from_h[2], from_h[2]};
    int y = at.y();
    for (int row = 0; row < 3; ++row) {
        int x = at.x();
        for (int column = 0; column < 3; ++column) {
            painter->drawImage(QRect(x, y, to_w[column], to_h[row]), shadow,
                               QRect(left[column], top[row], from_w[column], from_h[row]));
            x += to_w[column];
        }
        y += to_h[row];
    }
    painter->drawPixmap(at, pixmap);
    painter->setWorldTransform(restore);
}

} // namespace orthavel::qt_style
