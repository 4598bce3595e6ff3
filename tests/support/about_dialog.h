// The About window's tests: the application, the real English dictionary, the dialog's page
// walked by its sections, glyph colours and a dark palette.
#pragma once

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/widgets/glyphs.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/url_catcher.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orthavel::testkit::about {

namespace fs = std::filesystem;
namespace ab = orthavel::qt_about;
namespace brand = orthavel::brand;
namespace glyphs = orthavel::glyphs;
namespace i18n = orthavel::i18n;
using qt_about::AboutDialog;
using qt_about::UpdateState;
using testkit::differing_pixels;
using testkit::expect_near_colour;
using testkit::ScopedEnv;
using testkit::UrlCatcher;

const auto* const g_widgets =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment<QApplication>);

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The real English dictionary, the one the main window hands over when English is chosen.
inline const i18n::I18n& english() {
    static const i18n::I18n instance("en");
    return instance;
}

inline QString en(const std::string& key, const i18n::Values& values = {}) {
    const std::string text = english().t(key, values);
    EXPECT_NE(text, key) << "no text for " << key;
    return q(text);
}

inline std::unique_ptr<AboutDialog> make_dialog(std::optional<UpdateState> state = {},
                                                std::function<void()> on_check = {},
                                                std::function<void()> on_download = {}) {
    return std::make_unique<AboutDialog>(english().translator(), "0.1.0", std::move(state),
                                         std::move(on_check), std::move(on_download));
}

inline QLayout* page_layout(AboutDialog& dialog) {
    auto* page = dialog.findChild<QWidget*>(QStringLiteral("aboutPage"));
    return page ? page->layout() : nullptr;
}

// The page's sections in their order: header, separator, title, features, facts, separator,
// author, notes, link, footer.
inline QLayoutItem* section(AboutDialog& dialog, int index) {
    QLayout* page = page_layout(dialog);
    return page ? page->itemAt(index) : nullptr;
}

template <typename T> inline T* widget_at(QLayout* layout, int index) {
    QLayoutItem* item = layout ? layout->itemAt(index) : nullptr;
    return item ? qobject_cast<T*>(item->widget()) : nullptr;
}

inline int stretch_of(QLayout* layout, int index) {
    auto* box = qobject_cast<QBoxLayout*>(layout);
    return box ? box->stretch(index) : -1;
}

inline QImage image_of(const QLabel* label) {
    return label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Every fully opaque pixel of a glyph picture has the one colour it was drawn in.
inline void expect_drawn_in(const QImage& image, const QColor& colour, const std::string& where) {
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor got = image.pixelColor(x, y);
            if (got.alpha() != 255)
                continue;
            ++opaque;
            testkit::expect_near_colour(got, colour, 2, where);
        }
    EXPECT_GT(opaque, 0) << where;
}

inline QPalette dark_palette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor("#202124"));
    p.setColor(QPalette::WindowText, QColor("#e8eaed"));
    p.setColor(QPalette::Base, QColor("#2b2c2f"));
    p.setColor(QPalette::AlternateBase, QColor("#3c4043"));
    p.setColor(QPalette::Text, QColor("#e8eaed"));
    p.setColor(QPalette::Button, QColor("#35363a"));
    p.setColor(QPalette::ButtonText, QColor("#e8eaed"));
    p.setColor(QPalette::Mid, QColor("#80868b"));
    p.setColor(QPalette::Link, QColor("#8ab4f8"));
    return p;
}

// The application's look for the life of the object, put back afterwards.
class ScopedLook {
public:
    ScopedLook()
        : _palette(QApplication::palette()), _font(QApplication::font()),
          _sheet(qApp->styleSheet()), _style(QApplication::style()->name()) {}
    ~ScopedLook() {
        qApp->setStyleSheet(_sheet);
        QApplication::setStyle(QStyleFactory::create(_style));
        QApplication::setPalette(_palette);
        QApplication::setFont(_font);
    }

private:
    QPalette _palette;
    QFont _font;
    QString _sheet;
    QString _style;
};

// The count badge as the window must draw it: an accent disc with the number in white.
inline QImage badge_reference(const QString& text) {
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(qt_about::ACCENT)));
    painter.drawEllipse(QRectF(0, 0, 20, 20));
    QFont font = painter.font();
    font.setPointSizeF(8.4);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QColor(Qt::white));
    painter.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, text);
    painter.end();
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace orthavel::testkit::about
