// Design tokens, the window style sheet, the card shadow and the light application style.
#include "orthavel/window/widgets/qt_style.h"

#include "orthavel/window/widgets/glyphs.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QProxyStyle>
#include <QStringList>
#include <QStyleOptionComboBox>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace orthavel::qt_style {

namespace {

struct Rule {
    const char* selectors;
    const char* declarations;
};

// The sheet in rule order. "{name}" is a token, "{radius.key}" a RADIUS entry; where two
// rules of equal specificity both match, the later one wins, so the order matters.
constexpr Rule RULES[] = {
    // Surfaces: cards float on the background; only pressable cards and the transport bar,
    // which carry no shadow, keep a hairline border.
    {"QMainWindow, QDialog", "background: {bg}"},
    {"QWidget#Central", "background: {bg}"},
    {"QWidget#SetupPanel, QFrame#TranscriptCard",
     "background: {surface}; border: none; border-radius: {radius.section}px"},
    {"QWidget#SetupPanel[collapsed=\"true\"]", "background: {surface_muted}"},
    {"QFrame#TransportBar",
     "background: {surface}; border: 1px solid {border}; border-radius: {radius.section}px"},
    {"QFrame#SectionCard", "background: transparent; border: none"},
    {"QFrame#Divider", "background: {border}; border: none"},
    // Text.
    {"QLabel[caption=\"true\"]", "color: {muted}; font-size: 13px"},
    {"QLabel[role=\"section\"]", "color: {text}; font-size: 16px; font-weight: 600"},
    {"QLabel[role=\"field\"]", "color: {text}; font-size: 14px"},
    {"QLabel[role=\"title\"]", "color: {text}; font-size: 15px; font-weight: 600"},
    {"QLabel[role=\"hint\"]", "color: {muted}; font-size: 12px"},
    {"QLabel[role=\"chars\"]", "color: {muted}; font-size: 13px"},
    {"QLabel[clock=\"true\"]", "color: {muted}; font-size: 13px"},
    {"QLabel[clock=\"true\"][recording=\"true\"]", "color: {danger}"},
    // Inputs.
    {"QComboBox, QLineEdit, QSpinBox, QDoubleSpinBox",
     "color: {text}; background: {surface}; border: 1px solid {border_strong}; "
     "border-radius: {radius.control}px; padding: 7px 12px; min-height: 24px; font-size: 14px"},
    {"QComboBox:hover, QLineEdit:hover, QSpinBox:hover, QDoubleSpinBox:hover",
     "border-color: {muted}"},
    {"QComboBox:focus, QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus",
     "border-color: {accent}"},
    {"QComboBox:disabled, QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled",
     "color: {disabled_text}; background: {surface_muted}; border-color: {border}"},
    // Nothing drawn: the style covers the toolkit's button there with the box's ground and the
    // mark (LightStyle). Short enough to stay clear of the box's rounded corners.
    {"QComboBox::drop-down", "width: 28px; height: 14px; subcontrol-position: center right"},
    {"QComboBox QAbstractItemView",
     "background: {surface}; color: {text}; border: 1px solid {border}; "
     "border-radius: {radius.control}px; padding: 4px; selection-background-color: {accent_soft}; "
     "selection-color: {text}; outline: none"},
    {"QPlainTextEdit, QTextEdit",
     "color: {text}; background: {surface}; border: 1px solid {border}; "
     "border-radius: {radius.control}px; padding: 10px 12px; "
     "selection-background-color: {accent_soft}; selection-color: {text}"},
    {"QPlainTextEdit:focus, QTextEdit:focus", "border-color: {focus}"},
    // Buttons; the "primary" tool button serves a window built without the painted pill.
    {"QPushButton",
     "color: {text}; background: {surface}; border: 1px solid {border_strong}; "
     "border-radius: {radius.control}px; padding: 8px 16px; min-height: 22px; font-size: 14px"},
    {"QPushButton:hover", "background: {surface_muted}"},
    {"QPushButton:pressed", "background: {border}"},
    {"QPushButton:focus", "border-color: {accent}"},
    {"QPushButton:disabled",
     "color: {disabled_text}; background: {surface_muted}; border-color: {border}"},
    {"QPushButton[variant=\"accent\"]",
     "color: {accent}; border-color: {accent}; font-weight: 600"},
    {"QPushButton[variant=\"accent\"]:hover", "background: {accent_soft}"},
    {"QPushButton[variant=\"accent\"]:pressed", "background: {accent}; color: {on_accent}"},
    {"QToolButton", "color: {text}; border-radius: {radius.control}px; padding: 4px"},
    {"QToolButton:disabled", "color: {disabled_text}"},
    {"QToolButton[role=\"secondary\"]",
     "background: {surface}; border: 1px solid {border_strong}; padding: 8px 14px; "
     "min-height: 22px; font-size: 14px"},
    {"QToolButton[role=\"secondary\"]:hover", "background: {surface_muted}"},
    {"QToolButton[role=\"secondary\"]:pressed", "background: {border}"},
    {"QToolButton[role=\"secondary\"]:checked",
     "background: {accent_soft}; border-color: {accent}"},
    {"QToolButton[role=\"secondary\"]:disabled",
     "background: {surface_muted}; border-color: {border}; color: {disabled_text}"},
    {"QToolButton[role=\"icon\"]",
     "background: {surface}; border: 1px solid {border_strong}; padding: 0"},
    {"QToolButton[role=\"icon\"]:hover", "background: {surface_muted}"},
    {"QToolButton[role=\"icon\"]:pressed", "background: {border}"},
    {"QToolButton[role=\"icon\"]:disabled", "background: {surface_muted}; border-color: {border}"},
    {"QToolButton[role=\"ghost\"]",
     "background: transparent; border: 1px solid transparent; color: {muted}; padding: 6px 10px; "
     "font-size: 13px"},
    {"QToolButton[role=\"ghost\"]:hover", "background: {surface_muted}; color: {text}"},
    {"QToolButton[role=\"ghost\"]:pressed", "background: {border}"},
    {"QToolButton[role=\"ghost\"]:disabled", "color: {disabled_text}"},
    {"QToolButton[role=\"ghost\"]:focus", "border-color: {accent}"},
    {"QToolButton[role=\"primary\"]",
     "background: {accent}; color: {on_accent}; border: none; border-radius: {radius.pill}px; "
     "padding: 0 22px; min-height: 56px; font-size: 16px; font-weight: 600"},
    {"QToolButton[role=\"primary\"]:hover", "background: {accent_hover}"},
    {"QToolButton[role=\"primary\"]:pressed", "background: {accent_pressed}"},
    {"QToolButton[role=\"primary\"]:disabled", "background: {border}; color: {disabled_text}"},
    // Source cards: the border stays 1 px when active, or every child would shift a pixel.
    {"QFrame#SourceCard",
     "background: {surface}; border: 1px solid {border_strong}; border-radius: {radius.card}px"},
    {"QFrame#SourceCard:hover", "border-color: {accent}"},
    {"QFrame#SourceCard[active=\"true\"]", "background: {accent_soft}; border: 1px solid {accent}"},
    {"QPushButton#SourceToggle",
     "border: none; background: transparent; padding: 0; text-align: left; font-size: 15px; "
     "font-weight: 600; color: {text}"},
    {"QPushButton#SourceToggle:hover", "color: {accent}"},
    {"QPushButton#SourceToggle:focus", "color: {accent}"},
    {"QPushButton#SourceToggle:disabled", "color: {disabled_text}"},
    {"QPushButton#SetupToggle",
     "border: none; background: transparent; padding: 0; text-align: left; font-size: 16px; "
     "font-weight: 600; color: {text}"},
    {"QPushButton#SetupToggle:hover", "color: {accent}"},
    {"QPushButton#SetupToggle:focus", "color: {accent}"},
    {"QFrame#SourceCard[active=\"true\"] QPushButton#SourceToggle", "color: {accent}"},
    {"QLabel#SourceLevel", "color: {muted}; font-size: 12px"},
    {"QLabel#SiteLink", "color: {accent}; font-size: 13px"},
    {"QLabel#SiteLink:hover", "color: {accent_hover}"},
    {"QFrame#SourceCard QComboBox", "color: {muted}"},
    {"QFrame#SourceCard QComboBox:disabled", "color: {disabled_text}"},
    {"QLabel#SourceBadge",
     "background: {accent}; border: none; border-radius: 9px; font-size: 11px; font-weight: 600; "
     "padding: 0"},
    // Progress, menus and status.
    {"QProgressBar", "border: none; background: {surface_muted}; border-radius: 2px"},
    {"QProgressBar::chunk", "background: {accent}; border-radius: 2px"},
    {"QMenuBar", "background: {bg}; padding: 2px 6px"},
    {"QMenuBar::item", "padding: 6px 10px; border-radius: 6px; color: {text}"},
    {"QMenuBar::item:selected", "background: {surface_muted}"},
    {"QMenu", "background: {surface}; border: 1px solid {border}; padding: 6px"},
    {"QMenu::item", "padding: 6px 24px 6px 12px; border-radius: 6px; color: {text}"},
    {"QMenu::item:selected", "background: {accent_soft}"},
    // The item rule's colour would otherwise draw an entry that cannot be used like the others.
    {"QMenu::item:disabled", "color: {disabled_text}; background: transparent"},
    {"QMenu::separator", "height: 1px; background: {border}; margin: 4px 8px"},
    {"QStatusBar", "background: {bg}; color: {muted}; border-top: 1px solid {border}"},
    {"QStatusBar::item", "border: none"},
    {"QToolTip",
     "color: {text}; background: {surface}; border: 1px solid {border_strong}; padding: 4px 8px"},
    // Dialogs.
    {"QTabWidget::pane", "border: 1px solid {border}; border-radius: {radius.card}px; background: "
                         "{surface}; top: -1px"},
    {"QTabBar::tab",
     "background: transparent; color: {muted}; padding: 8px 14px; margin-right: 4px; "
     "border-radius: {radius.control}px"},
    {"QTabBar::tab:hover", "background: {surface_muted}"},
    {"QTabBar::tab:selected", "background: {accent_soft}; color: {accent}; font-weight: 600"},
    {"QHeaderView::section", "background: {surface_muted}; color: {muted}; border: none; "
                             "border-bottom: 1px solid {border}; "
                             "padding: 8px 10px"},
    {"QTableWidget, QTableView, QListWidget, QListView",
     "background: {surface}; border: 1px solid {border}; border-radius: {radius.card}px; "
     "gridline-color: {border}; selection-background-color: {accent_soft}; selection-color: "
     "{text}"},
    // The accent rule outranks the plain disabled one, so a disabled accent button kept its
    // live colours; this last rule gives it the disabled look again.
    {"QPushButton[variant=\"accent\"]:disabled",
     "color: {disabled_text}; background: {surface_muted}; border-color: {border}"},
};
static_assert(std::size(RULES) == 88);

int radius_of(std::string_view key) {
    if (key == "control")
        return RADIUS.control;
    if (key == "card")
        return RADIUS.card;
    if (key == "section")
        return RADIUS.section;
    if (key == "pill")
        return RADIUS.pill;
    throw std::out_of_range(std::string(key));
}

// Every "{name}" becomes the token's value and every "{radius.key}" the radius as a number;
// "{{" and "}}" stand for single braces.
QString fill(std::string_view text) {
    QString out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            out += QLatin1Char(c);
            i += 2;
            continue;
        }
        if (c == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos)
                throw std::invalid_argument("unclosed reference in a style template");
            const std::string_view name = text.substr(i + 1, close - i - 1);
            constexpr std::string_view radius_prefix = "radius.";
            if (name.substr(0, radius_prefix.size()) == radius_prefix)
                out += QString::number(radius_of(name.substr(radius_prefix.size())));
            else
                out += token(name);
            i = close + 1;
            continue;
        }
        out += QLatin1Char(c);
        ++i;
    }
    return out;
}

QString build_stylesheet() {
    QString sheet;
    for (const Rule& rule : RULES) {
        sheet += fill(rule.selectors);
        sheet += QStringLiteral(" { ");
        sheet += fill(rule.declarations);
        sheet += QStringLiteral("; }\n");
    }
    return sheet;
}

constexpr char APP_STYLESHEET_TEMPLATE[] =
    "QMenuBar {{ background: {bg}; }} QMenu {{ background: {surface}; border: 1px solid {border}; "
    "}} "
    "QToolTip {{ color: {text}; background: {surface}; border: 1px solid {border_strong}; }}";

QColor colour_of(std::string_view name) {
    return QColor(token(name));
}

} // namespace

const QString& STYLESHEET() {
    static const QString sheet = build_stylesheet();
    return sheet;
}

QString token(std::string_view name) {
    for (const auto& [key, value] : TOKENS)
        if (key == name)
            return QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size()));
    throw std::out_of_range(std::string(name));
}

QString muted_text() {
    return token("muted");
}

namespace {

// The drop-down mark's side in pixels, the size it is shown at.
constexpr int MARK_SIDE = 10;
// The side of the mark on a menu bar's or tool bar's overflow button.
constexpr int EXTENSION_SIDE = 16;

// Fusion, but for the drop-down mark of a combo box the sheet styles: the sheet's drop-down has
// nothing of its own to draw, so the toolkit draws it as a small raised button with an arrow,
// which this style covers with the box's own ground and the chevron glyph, in the quiet colour
// (the disabled one for a disabled box). Painted here rather than named as a picture in the
// sheet: the sheet reads its pictures through the toolkit's picture reader, which loads every
// image plugin first. Fusion's own combo boxes draw their arrow themselves and never come here.
class LightStyle final : public QProxyStyle {
public:
    LightStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const auto* box = qobject_cast<const QComboBox*>(widget);
        if (element != PE_IndicatorArrowDown || !box) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The drop-down as the sheet places it, which the arrow's own option is smaller than.
        QStyleOptionComboBox whole;
        whole.initFrom(box);
        whole.editable = box->isEditable();
        whole.frame = box->hasFrame();
        whole.subControls = SC_All;
        const QRect ground =
            box->style()->subControlRect(CC_ComboBox, &whole, SC_ComboBoxArrow, box);
        painter->fillRect(ground, option->palette.brush(QPalette::Button));
        const bool enabled = option->state & State_Enabled;
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QImage& mark = _mark(enabled ? "muted" : "disabled_text", ratio);
        const QPointF at(ground.x() + (ground.width() - MARK_SIDE) / 2.0,
                         ground.y() + (ground.height() - MARK_SIDE) / 2.0);
        painter->drawImage(QRectF(at, QSizeF(MARK_SIDE, MARK_SIDE)), mark);
    }

    // The toolkit's own pictures of these are image files, read through the picture reader that
    // loads every image plugin first: a menu bar makes its overflow button as it is built.
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (which == SP_ToolBarVerticalExtensionButton)
            return glyphs::chevron_down(EXTENSION_SIDE, token("text"));
        if (which == SP_ToolBarHorizontalExtensionButton) {
            const QIcon down = glyphs::chevron_down(EXTENSION_SIDE, token("text"));
            const QSize side =
                down.availableSizes().value(0, QSize(EXTENSION_SIDE, EXTENSION_SIDE));
            return QIcon(down.pixmap(side).transformed(QTransform().rotate(-90)));
        }
        return QProxyStyle::standardIcon(which, option, widget);
    }

private:
    // Drawn at the screen's density, once for each colour and density.
    const QImage& _mark(const char* colour, qreal ratio) const {
        const int pixels = std::max(1, qRound(MARK_SIDE * ratio));
        const auto key = std::make_pair(std::string(colour), pixels);
        auto it = _marks.find(key);
        if (it == _marks.end()) {
            QImage mark = glyphs::chevron_down_picture(MARK_SIDE, token(colour), pixels);
            mark.setDevicePixelRatio(static_cast<qreal>(pixels) / MARK_SIDE);
            it = _marks.emplace(key, std::move(mark)).first;
        }
        return it->second;
    }

    mutable std::map<std::pair<std::string, int>, QImage> _marks;
};

} // namespace

QPalette light_palette() {
    struct RoleToken {
        QPalette::ColorRole role;
        std::string_view name;
    };
    constexpr RoleToken colours[] = {
        {QPalette::Window, "bg"},
        {QPalette::WindowText, "text"},
        {QPalette::Base, "surface"},
        {QPalette::AlternateBase, "surface_muted"},
        {QPalette::Text, "text"},
        {QPalette::Button, "surface"},
        {QPalette::ButtonText, "text"},
        {QPalette::BrightText, "danger"},
        {QPalette::Highlight, "accent"},
        {QPalette::HighlightedText, "on_accent"},
        {QPalette::ToolTipBase, "surface"},
        {QPalette::ToolTipText, "text"},
        {QPalette::PlaceholderText, "muted"},
        {QPalette::Link, "accent"},
        {QPalette::Mid, "border_strong"},
        {QPalette::Midlight, "border"},
        {QPalette::Light, "border"},
        {QPalette::Dark, "border_strong"},
        {QPalette::Shadow, "border_strong"},
    };
    QPalette palette;
    for (const RoleToken& row : colours)
        palette.setColor(row.role, colour_of(row.name));
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, colour_of("disabled_text"));
    for (const QPalette::ColorRole role : {QPalette::Base, QPalette::Button, QPalette::Window})
        palette.setColor(QPalette::Disabled, role, colour_of("surface_muted"));
    return palette;
}

void apply_light(QApplication& app) {
    QApplication::setStyle(new LightStyle);
    QApplication::setPalette(light_palette());
    QFont font = QApplication::font();
    QStringList families;
    for (const char* family : FONT_FAMILIES)
        families << QString::fromLatin1(family);
    // Qt 6 fonts always carry a family list.
    font.setFamilies(families);
    font.setPointSize(10);
    QApplication::setFont(font);
    app.setStyleSheet(fill(APP_STYLESHEET_TEMPLATE));
}

double _channel(const QString& value) {
    QString hex = value;
    while (hex.startsWith(QLatin1Char('#')))
        hex.remove(0, 1);
    double linear[3];
    for (int i = 0; i < 3; ++i) {
        const QString part = hex.mid(i * 2, 2);
        bool ok = false;
        const int number = part.toInt(&ok, 16);
        if (!ok)
            throw std::invalid_argument("not a base-16 colour channel: '" + part.toStdString() +
                                        "'");
        const double c = number / 255.0;
        linear[i] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

double contrast_ratio(const QString& foreground, const QString& background) {
    const double first = _channel(foreground);
    const double second = _channel(background);
    const double lighter = std::max(first, second);
    const double darker = std::min(first, second);
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace orthavel::qt_style
