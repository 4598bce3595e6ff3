// The light look of every window: design tokens, the spacing and radius scales, the card
// shadow, the font list, the window style sheet, and the application-wide light palette.
#pragma once

#include <QPalette>
#include <QString>

#include <array>
#include <string_view>
#include <utility>

class QApplication;
class QWidget;

namespace orthavel::qt_style {

// Colours by meaning; widgets ask for a name, never a value, so the look changes in one place.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> TOKENS = {{
    {"bg", "#F6F8FB"},
    {"surface", "#FFFFFF"},
    {"surface_muted", "#F1F5F9"},
    {"border", "#E2E8F0"},
    {"border_strong", "#7E8CA0"},
    {"text", "#0F172A"},
    {"muted", "#55637A"},
    {"accent", "#2563EB"},
    {"accent_hover", "#1D4ED8"},
    {"accent_pressed", "#1E40AF"},
    {"accent_soft", "#EFF6FF"},
    {"on_accent", "#FFFFFF"},
    {"danger", "#DC2626"},
    {"danger_soft", "#FEF2F2"},
    {"success", "#16A34A"},
    {"warning", "#D97706"},
    {"focus", "#2563EB"},
    {"disabled_text", "#9AA5B8"},
}};

// Spacing scale in px.
inline constexpr std::array<std::pair<std::string_view, int>, 7> SPACE = {{
    {"xs", 4},
    {"sm", 8},
    {"md", 12},
    {"lg", 16},
    {"xl", 20},
    {"2xl", 24},
    {"3xl", 32},
}};

// Corner radii in px.
struct Radii {
    int control = 8;
    int card = 10;
    int section = 12;
    int pill = 28;
};
inline constexpr Radii RADIUS{};

// The drop shadow that gives a card its depth instead of a border.
struct CardShadow {
    int blur = 24;
    int offset_y = 6;
    int alpha = 38;
};
inline constexpr CardShadow SHADOW{};

inline constexpr std::array<const char*, 5> FONT_FAMILIES = {"Segoe UI", "Inter", "Noto Sans",
                                                             "Ubuntu", "Sans Serif"};

// The window's style sheet, built once on first use from the tokens and radii.
const QString& STYLESHEET();

// The value of a token; std::out_of_range for a name outside TOKENS.
QString token(std::string_view name);

// The quiet label colour for dialogs that style themselves.
QString muted_text();

// Gives a card (a widget with the section radius whose own drawing is a rounded rectangle with
// its children inside) the card shadow: the same picture as the toolkit's drop shadow with
// SHADOW's settings, painted on the card's parent under its children, after the parent's own
// background (a parent that paints more than a sheet's background would cover it). Replaces a
// shadow the card had before (qt_style_shadow.cpp).
void apply_card_shadow(QWidget* card);

// A new light palette from the tokens.
QPalette light_palette();

// Fusion with the drop-down mark of the combo boxes the sheet styles, the light palette, the
// font list at 10 points and the application sheet.
void apply_light(QApplication& app);

// WCAG 2.0 contrast of two #RRGGBB texts (the "#" may be left out): 1.0 to 21.0.
// std::invalid_argument when a channel is no base-16 number.
double contrast_ratio(const QString& foreground, const QString& background);
// Relative luminance of one such text, 0.0 to 1.0; the step of contrast_ratio.
double _channel(const QString& value);

} // namespace orthavel::qt_style
