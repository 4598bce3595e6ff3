// The About window's shared look: its translator, the labels of every section, the quiet
// text colour, the separators and the profile button's sheet. The frame, the page and the
// portrait all draw on it, and it on none of them.
#include "orthavel/window/about/qt_about.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPalette>

namespace orthavel::qt_about {

QString AboutDialog::_t(const std::string& key, const i18n::Values& values) const {
    return QString::fromStdString(_tr(key, values));
}

QString _profile_style(const QString& colour) {
    return QStringLiteral("QPushButton { color: ") + colour +
           QStringLiteral("; border: 1px solid ") + colour +
           QStringLiteral("; border-radius: 11px; padding: 3px 12px; background: transparent; }"
                          "QPushButton:hover { background: rgba(10, 102, 194, 0.08); }");
}

QLabel* _label(const QString& text, double size, bool bold, bool muted, bool wrap,
               QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(static_cast<int>(size));
    font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    label->setFont(font);
    if (muted) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, _muted_colour(palette));
        label->setPalette(palette);
    }
    label->setWordWrap(wrap);
    return label;
}

QColor _muted_colour(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.62f);
    return colour;
}

QFrame* _separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QString::fromLatin1(SEPARATOR_STYLE));
    return line;
}

} // namespace orthavel::qt_about
