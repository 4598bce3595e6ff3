// Design tokens, the window style sheet, the card shadow and the light application style.
#include "orthavel/window/widgets/qt_style.h"

#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>
#include <QWidget>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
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
    {"QComboBox::drop-down", "border: none; width: 28px"},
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

// A PNG of the picture's straight RGBA rows, compressed by zlib. The toolkit's picture writer
// asks every image plugin first, and those load on a worker at the start (qt_toolkit): the
// window would wait for them before its first frame. These marks need nothing more.
QByteArray png_bytes(const QImage& picture) {
    const auto put32 = [](QByteArray& out, quint32 value) {
        for (const int shift : {24, 16, 8, 0})
            out.append(static_cast<char>((value >> shift) & 0xFF));
    };
    const auto chunk = [&](QByteArray& out, const char* type, const QByteArray& data) {
        put32(out, static_cast<quint32>(data.size()));
        const QByteArray body = QByteArray(type, 4) + data;
        out += body;
        put32(out, static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()),
                                              static_cast<uInt>(body.size()))));
    };
    const QImage image = picture.convertToFormat(QImage::Format_RGBA8888);
    // Each row after its filter byte, 0: no filter.
    QByteArray rows;
    for (int y = 0; y < image.height(); ++y) {
        rows.append('\0');
        rows.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    QByteArray packed(static_cast<qsizetype>(packed_size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(rows.constData()), static_cast<uLong>(rows.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(static_cast<qsizetype>(packed_size));
    QByteArray header;
    put32(header, static_cast<quint32>(image.width()));
    put32(header, static_cast<quint32>(image.height()));
    // 8 bits a channel, colour with alpha, deflate, adaptive filters, no interlace.
    header.append("\x08\x06\x00\x00\x00", 5);
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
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

std::optional<std::future<QString>>& arrows_ahead() {
    static std::optional<std::future<QString>> pending;
    return pending;
}

QString write_combo_arrows() {
    constexpr int side = 10;
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return {};
    QString rules;
    const std::pair<const char*, const char*> states[] = {{"", "muted"},
                                                          {":disabled", "disabled_text"}};
    for (const auto& [state, colour] : states) {
        // Named by what it shows, so a drawing of another size or colour never stands in.
        const QString file = QDir(dir).filePath(
            QStringLiteral("combo-arrow-%1px-%2.png").arg(side).arg(token(colour).mid(1)));
        // Drawn at the size it is shown at (a larger picture would change the box's layout),
        // and at twice that beside it, which the toolkit takes on a screen of double density.
        for (const int scale : {1, 2}) {
            const QString target = scale == 1 ? file : file.chopped(4) + QStringLiteral("@2x.png");
            // An empty one is what a crash right after the renaming can leave.
            if (QFileInfo(target).size() > 0)
                continue;
            // Written beside its place and renamed, so no half-written picture is ever read;
            // not forced to the disk, as a picture that can be drawn again need not be.
            QTemporaryFile out(target + QStringLiteral(".XXXXXX"));
            const QByteArray png =
                png_bytes(glyphs::chevron_down_picture(side, token(colour), side * scale));
            if (png.isEmpty() || !out.open() || out.write(png) != png.size() || !out.flush())
                return {};
            // Closed first: an open file cannot be renamed everywhere.
            const QString written = out.fileName();
            out.close();
            std::error_code failed;
            std::filesystem::rename(std::filesystem::path(written.toStdU16String()),
                                    std::filesystem::path(target.toStdU16String()), failed);
            if (failed)
                return {};
        }
        rules += QStringLiteral("QComboBox::down-arrow%1 { image: url(\"%2\"); width: %3px; "
                                "height: %3px; }\n")
                     .arg(QLatin1String(state), file)
                     .arg(side);
    }
    return rules;
}

} // namespace

QString combo_arrow_rules() {
    if (std::optional<std::future<QString>>& pending = arrows_ahead()) {
        std::future<QString> ahead = std::move(*pending);
        pending.reset();
        try {
            if (QString rules = ahead.get(); !rules.isEmpty())
                return rules;
        } catch (...) {
            // Written here instead.
        }
    }
    return write_combo_arrows();
}

void draw_combo_arrows_ahead() {
    if (!arrows_ahead())
        arrows_ahead() = qt_toolkit::in_pool(write_combo_arrows);
}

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
    QApplication::setStyle(QStringLiteral("Fusion"));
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
