/*
 * Pins down the look that the style module gives the windows: colour tokens, the window sheet,
 * card shadows, the light palette and contrast figures. Expected values are written out here as
 * literals, so a change to the module shows up as a failing line and has to be made in both
 * places. The sheet tests split the sheet into one rule per line and address rules by index, while
 * the widget tests apply it to real widgets and read back palettes or pixels. The shadow tests use
 * Qt's own drop shadow effect as their reference picture. All of them run under one shared
 * QApplication, so a test that changes application-wide settings can affect those that run after
 * it.
 */
#include "orthavel/window/widgets/qt_style.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include "support/gui.h"
#include "support/taken_pool.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace st = orthavel::qt_style;

namespace {

// Registering at namespace scope puts the environment in place before the first test runs, and
// widgets need a QApplication before they can be constructed. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// The whole window sheet, one rule per line.
const char* const GOLDEN_SHEET = R"SHEET(QMainWindow, QDialog { background: #F6F8FB; }
QWidget#Central { background: #F6F8FB; }
QWidget#SetupPanel, QFrame#TranscriptCard { background: #FFFFFF; border: none; border-radius: 12px; }
QWidget#SetupPanel[collapsed="true"] { background: #F1F5F9; }
QFrame#TransportBar { background: #FFFFFF; border: 1px solid #E2E8F0; border-radius: 12px; }
QFrame#SectionCard { background: transparent; border: none; }
QFrame#Divider { background: #E2E8F0; border: none; }
QLabel[caption="true"] { color: #55637A; font-size: 13px; }
QLabel[role="section"] { color: #0F172A; font-size: 16px; font-weight: 600; }
QLabel[role="field"] { color: #0F172A; font-size: 14px; }
QLabel[role="title"] { color: #0F172A; font-size: 15px; font-weight: 600; }
QLabel[role="hint"] { color: #55637A; font-size: 12px; }
QLabel[role="chars"] { color: #55637A; font-size: 13px; }
QLabel[clock="true"] { color: #55637A; font-size: 13px; }
QLabel[clock="true"][recording="true"] { color: #DC2626; }
QComboBox, QLineEdit, QSpinBox, QDoubleSpinBox { color: #0F172A; background: #FFFFFF; border: 1px solid #7E8CA0; border-radius: 8px; padding: 7px 12px; min-height: 24px; font-size: 14px; }
QComboBox:hover, QLineEdit:hover, QSpinBox:hover, QDoubleSpinBox:hover { border-color: #55637A; }
QComboBox:focus, QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus { border-color: #2563EB; }
QComboBox:disabled, QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled { color: #9AA5B8; background: #F1F5F9; border-color: #E2E8F0; }
QComboBox::drop-down { width: 28px; height: 14px; subcontrol-position: center right; }
QComboBox QAbstractItemView { background: #FFFFFF; color: #0F172A; border: 1px solid #E2E8F0; border-radius: 8px; padding: 4px; selection-background-color: #EFF6FF; selection-color: #0F172A; outline: none; }
QPlainTextEdit, QTextEdit { color: #0F172A; background: #FFFFFF; border: 1px solid #E2E8F0; border-radius: 8px; padding: 10px 12px; selection-background-color: #EFF6FF; selection-color: #0F172A; }
QPlainTextEdit:focus, QTextEdit:focus { border-color: #2563EB; }
QPushButton { color: #0F172A; background: #FFFFFF; border: 1px solid #7E8CA0; border-radius: 8px; padding: 8px 16px; min-height: 22px; font-size: 14px; }
QPushButton:hover { background: #F1F5F9; }
QPushButton:pressed { background: #E2E8F0; }
QPushButton:focus { border-color: #2563EB; }
QPushButton:disabled { color: #9AA5B8; background: #F1F5F9; border-color: #E2E8F0; }
QPushButton[variant="accent"] { color: #2563EB; border-color: #2563EB; font-weight: 600; }
QPushButton[variant="accent"]:hover { background: #EFF6FF; }
QPushButton[variant="accent"]:pressed { background: #2563EB; color: #FFFFFF; }
QToolButton { color: #0F172A; border-radius: 8px; padding: 4px; }
QToolButton:disabled { color: #9AA5B8; }
QToolButton[role="secondary"] { background: #FFFFFF; border: 1px solid #7E8CA0; padding: 8px 14px; min-height: 22px; font-size: 14px; }
QToolButton[role="secondary"]:hover { background: #F1F5F9; }
QToolButton[role="secondary"]:pressed { background: #E2E8F0; }
QToolButton[role="secondary"]:checked { background: #EFF6FF; border-color: #2563EB; }
QToolButton[role="secondary"]:disabled { background: #F1F5F9; border-color: #E2E8F0; color: #9AA5B8; }
QToolButton[role="icon"] { background: #FFFFFF; border: 1px solid #7E8CA0; padding: 0; }
QToolButton[role="icon"]:hover { background: #F1F5F9; }
QToolButton[role="icon"]:pressed { background: #E2E8F0; }
QToolButton[role="icon"]:disabled { background: #F1F5F9; border-color: #E2E8F0; }
QToolButton[role="ghost"] { background: transparent; border: 1px solid transparent; color: #55637A; padding: 6px 10px; font-size: 13px; }
QToolButton[role="ghost"]:hover { background: #F1F5F9; color: #0F172A; }
QToolButton[role="ghost"]:pressed { background: #E2E8F0; }
QToolButton[role="ghost"]:disabled { color: #9AA5B8; }
QToolButton[role="ghost"]:focus { border-color: #2563EB; }
QToolButton[role="primary"] { background: #2563EB; color: #FFFFFF; border: none; border-radius: 28px; padding: 0 22px; min-height: 56px; font-size: 16px; font-weight: 600; }
QToolButton[role="primary"]:hover { background: #1D4ED8; }
QToolButton[role="primary"]:pressed { background: #1E40AF; }
QToolButton[role="primary"]:disabled { background: #E2E8F0; color: #9AA5B8; }
QFrame#SourceCard { background: #FFFFFF; border: 1px solid #7E8CA0; border-radius: 10px; }
QFrame#SourceCard:hover { border-color: #2563EB; }
QFrame#SourceCard[active="true"] { background: #EFF6FF; border: 1px solid #2563EB; }
QPushButton#SourceToggle { border: none; background: transparent; padding: 0; text-align: left; font-size: 15px; font-weight: 600; color: #0F172A; }
QPushButton#SourceToggle:hover { color: #2563EB; }
QPushButton#SourceToggle:focus { color: #2563EB; }
QPushButton#SourceToggle:disabled { color: #9AA5B8; }
QPushButton#SetupToggle { border: none; background: transparent; padding: 0; text-align: left; font-size: 16px; font-weight: 600; color: #0F172A; }
QPushButton#SetupToggle:hover { color: #2563EB; }
QPushButton#SetupToggle:focus { color: #2563EB; }
QFrame#SourceCard[active="true"] QPushButton#SourceToggle { color: #2563EB; }
QLabel#SourceLevel { color: #55637A; font-size: 12px; }
QLabel#SiteLink { color: #2563EB; font-size: 13px; }
QLabel#SiteLink:hover { color: #1D4ED8; }
QFrame#SourceCard QComboBox { color: #55637A; }
QFrame#SourceCard QComboBox:disabled { color: #9AA5B8; }
QLabel#SourceBadge { background: #2563EB; border: none; border-radius: 9px; font-size: 11px; font-weight: 600; padding: 0; }
QProgressBar { border: none; background: #F1F5F9; border-radius: 2px; }
QProgressBar::chunk { background: #2563EB; border-radius: 2px; }
QMenuBar { background: #F6F8FB; padding: 2px 6px; }
QMenuBar::item { padding: 6px 10px; border-radius: 6px; color: #0F172A; }
QMenuBar::item:selected { background: #F1F5F9; }
QMenu { background: #FFFFFF; border: 1px solid #E2E8F0; padding: 6px; }
QMenu::item { padding: 6px 24px 6px 12px; border-radius: 6px; color: #0F172A; }
QMenu::item:selected { background: #EFF6FF; }
QMenu::item:disabled { color: #9AA5B8; background: transparent; }
QMenu::separator { height: 1px; background: #E2E8F0; margin: 4px 8px; }
QStatusBar { background: #F6F8FB; color: #55637A; border-top: 1px solid #E2E8F0; }
QStatusBar::item { border: none; }
QToolTip { color: #0F172A; background: #FFFFFF; border: 1px solid #7E8CA0; padding: 4px 8px; }
QTabWidget::pane { border: 1px solid #E2E8F0; border-radius: 10px; background: #FFFFFF; top: -1px; }
QTabBar::tab { background: transparent; color: #55637A; padding: 8px 14px; margin-right: 4px; border-radius: 8px; }
QTabBar::tab:hover { background: #F1F5F9; }
QTabBar::tab:selected { background: #EFF6FF; color: #2563EB; font-weight: 600; }
QHeaderView::section { background: #F1F5F9; color: #55637A; border: none; border-bottom: 1px solid #E2E8F0; padding: 8px 10px; }
QTableWidget, QTableView, QListWidget, QListView { background: #FFFFFF; border: 1px solid #E2E8F0; border-radius: 10px; gridline-color: #E2E8F0; selection-background-color: #EFF6FF; selection-color: #0F172A; }
QPushButton[variant="accent"]:disabled { color: #9AA5B8; background: #F1F5F9; border-color: #E2E8F0; }
)SHEET";

// The sheet ends with a line break, which would give an empty last entry; skipping empty parts
// leaves one entry per rule. Entry i is then rule i + 1 of the sheet, and the tests with fixed
// indexes such as rules[51] rely on that.
QStringList lines_of(const QString& text) {
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Expected colours are looked up by token name, so the palette and widget tests follow a changed
// token value. A mistyped name throws from token() and fails the test, where a bad colour text
// would quietly give an invalid QColor.
QColor colour(std::string_view name) {
    return QColor(st::token(name));
}

} // namespace

// ---- tokens and tables ------------------------------------------------------------------

TEST(QtStyleTokens, TableInOrder) {
    // The order counts as well as the values, because the loop below compares entry by entry. A
    // token added in the middle must go into the same place here, or the entries after it fail
    // too.
    const std::vector<std::pair<std::string, std::string>> expected = {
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
    };
    // A fatal check, since the loop indexes both tables with the same i and a shorter TOKENS would
    // be read past its end.
    ASSERT_EQ(st::TOKENS.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::string(st::TOKENS[i].first), expected[i].first) << i;
        EXPECT_EQ(std::string(st::TOKENS[i].second), expected[i].second) << i;
        // Looks the same name up through token(), so that the table and the lookup are shown to
        // agree and not just the table.
        EXPECT_EQ(st::token(expected[i].first).toStdString(), expected[i].second);
    }
}

// Two pairs of names hold equal values: accent and focus are both #2563EB, surface and on_accent
// both #FFFFFF. Each name has to resolve by itself, so that one of a pair can be changed without
// moving the other.
TEST(QtStyleTokens, SharedValuesStaySeparateNames) {
    EXPECT_EQ(st::token("accent"), QStringLiteral("#2563EB"));
    EXPECT_EQ(st::token("focus"), QStringLiteral("#2563EB"));
    EXPECT_EQ(st::token("surface"), QStringLiteral("#FFFFFF"));
    EXPECT_EQ(st::token("on_accent"), QStringLiteral("#FFFFFF"));
}

// The lookup is exact: "Accent" fails on its capital and "accent " on its trailing space. A miss
// throws instead of giving a fallback colour, so callers must pass a name that is in the table.
TEST(QtStyleTokens, UnknownNameIsKeyNotFound) {
    for (const char* name : {"", "primary", "Accent", "accent ", "radius"})
        EXPECT_THROW(st::token(name), std::out_of_range) << name;
}

TEST(QtStyleTokens, MutedText) {
    EXPECT_EQ(st::muted_text(), QStringLiteral("#55637A"));
    EXPECT_EQ(st::muted_text(), st::token("muted"));
}

TEST(QtStyleTokens, ScalesShadowAndFonts) {
    const std::vector<std::pair<std::string, int>> space = {
        {"xs", 4}, {"sm", 8}, {"md", 12}, {"lg", 16}, {"xl", 20}, {"2xl", 24}, {"3xl", 32}};
    ASSERT_EQ(st::SPACE.size(), space.size());
    for (std::size_t i = 0; i < space.size(); ++i) {
        EXPECT_EQ(std::string(st::SPACE[i].first), space[i].first);
        EXPECT_EQ(st::SPACE[i].second, space[i].second);
    }
    // The pill radius of 28 is half the 56px minimum height that the sheet gives the primary tool
    // button, which makes its ends half circles at that height. The two numbers have to change
    // together.
    EXPECT_EQ(st::RADIUS.control, 8);
    EXPECT_EQ(st::RADIUS.card, 10);
    EXPECT_EQ(st::RADIUS.section, 12);
    EXPECT_EQ(st::RADIUS.pill, 28);
    // The same blur, offset and alpha stand as literals in toolkit_shadow() below. A change to the
    // shadow has to reach that function as well, or the pixel comparisons fail. An alpha of 38 out
    // of 255 is about 15 percent.
    EXPECT_EQ(st::SHADOW.blur, 24);
    EXPECT_EQ(st::SHADOW.offset_y, 6);
    EXPECT_EQ(st::SHADOW.alpha, 38);
    // The order is one of preference: Qt takes the first family it can find. ApplyLight checks
    // that the application font carries this list in the same order.
    const std::vector<std::string> fonts = {"Segoe UI", "Inter", "Noto Sans", "Ubuntu",
                                            "Sans Serif"};
    ASSERT_EQ(st::FONT_FAMILIES.size(), fonts.size());
    for (std::size_t i = 0; i < fonts.size(); ++i)
        EXPECT_EQ(std::string(st::FONT_FAMILIES[i]), fonts[i]);
}

// ---- the window sheet -------------------------------------------------------------------

TEST(QtStyleSheet, EveryRuleInOrder) {
    const QStringList got = lines_of(st::STYLESHEET());
    const QStringList want = lines_of(QString::fromUtf8(GOLDEN_SHEET));
    // Checks the expected text before the module's, so that a rule lost or split while editing the
    // literal is reported as such. The next check then keeps the loop from indexing past the end
    // of the shorter list.
    ASSERT_EQ(want.size(), 88);
    ASSERT_EQ(got.size(), want.size());
    for (qsizetype i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i].toStdString(), want[i].toStdString()) << "rule " << i + 1;
    // Built once: the same object on every call.
    EXPECT_EQ(&st::STYLESHEET(), &st::STYLESHEET());
}

TEST(QtStyleSheet, NoReferenceLeftAndEveryColourIsAToken) {
    const QString& sheet = st::STYLESHEET();
    // One opening and one closing brace per rule, so 88 of each. A brace doubled or dropped while
    // the sheet is put together changes the count.
    EXPECT_EQ(sheet.count(QLatin1Char('{')), 88);
    EXPECT_EQ(sheet.count(QLatin1Char('}')), 88);
    // The ordinary property text "border-radius:" has a colon after the word, so the dotted form
    // can match only a radius name that was not replaced by its number.
    EXPECT_FALSE(sheet.contains(QStringLiteral("radius.")));
    QStringList values;
    for (const auto& [name, value] : st::TOKENS)
        values << QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size()));
    // Object names ("#Central") live in the selectors; every "#" of a declaration is a colour.
    int colours = 0;
    for (const QString& rule : lines_of(sheet)) {
        // Cutting at the brace drops the selector. In the rule for QFrame#Divider, "#Divider" goes
        // and "#E2E8F0" stays to be checked.
        const QString declarations = rule.mid(rule.indexOf(QLatin1Char('{')));
        for (const auto& match :
             QRegularExpression(QStringLiteral("#\\w*")).globalMatch(declarations)) {
            // The pattern also takes a bare "#" or a short form such as "#FFF". Neither is in the
            // token list, so both fail the next check instead of being passed over.
            ++colours;
            EXPECT_TRUE(values.contains(match.captured(0))) << match.captured(0).toStdString();
        }
    }
    // Keeps the loop from passing because the pattern matched too little. A rule that gains or
    // loses a colour has to change this number too.
    EXPECT_EQ(colours, 130);
}

TEST(QtStyleSheet, RadiiInSheetOrder) {
    // Collects the radii in the order of the sheet and compares them as one list, so a radius that
    // is added, dropped or moved is noticed even if its value occurs elsewhere. Only whole pixel
    // values written with one space after the colon are matched.
    std::vector<int> radii;
    for (const auto& match : QRegularExpression(QStringLiteral("border-radius: (\\d+)px"))
                                 .globalMatch(st::STYLESHEET()))
        radii.push_back(match.captured(1).toInt());
    // Setup and transport cards, inputs, pop-up list, text edits, buttons, tool buttons, pill,
    // source card, badge, progress track and chunk, menu-bar and menu items, tab pane, tabs,
    // tables.
    const std::vector<int> expected = {12, 12, 8, 8, 8, 8, 8, 28, 10, 9, 2, 2, 6, 6, 10, 8, 10};
    EXPECT_EQ(radii, expected);
    // Ties the less common radii to their rules, since the list above shows values without
    // selectors. Indexes start at zero: rules[47] is the primary tool button, rules[51] the source
    // card and rules[67] the badge. A rule inserted higher up shifts these numbers.
    const QStringList rules = lines_of(st::STYLESHEET());
    EXPECT_TRUE(rules[2].contains(QStringLiteral("border-radius: 12px")));
    EXPECT_TRUE(rules[51].startsWith(QStringLiteral("QFrame#SourceCard {")));
    EXPECT_TRUE(rules[51].contains(QStringLiteral("border-radius: 10px")));
    EXPECT_TRUE(rules[47].contains(QStringLiteral("border-radius: 28px")));
    EXPECT_TRUE(rules[67].contains(QStringLiteral("border-radius: 9px")));
}

// A style sheet border takes its room from the widget's contents. Keeping one pixel in both states
// means that a card changes colour when it becomes active, but its contents do not move.
TEST(QtStyleSheet, ActiveSourceCardKeepsItsOnePixelBorder) {
    const QStringList rules = lines_of(st::STYLESHEET());
    EXPECT_TRUE(rules[51].contains(QStringLiteral("border: 1px solid #7E8CA0")));
    EXPECT_EQ(
        rules[53].toStdString(),
        "QFrame#SourceCard[active=\"true\"] { background: #EFF6FF; border: 1px solid #2563EB; }");
}

// A style sheet's property selectors are evaluated when a widget is polished, not when the
// property changes. Code that flips such a property at run time has to unpolish and polish the
// widget, as the last step here does.
TEST(QtStyleSheet, ClockTakesDangerOnlyAfterRepolish) {
    QWidget window;
    window.setStyleSheet(st::STYLESHEET());
    auto* layout = new QVBoxLayout(&window);
    auto* clock = new QLabel(QStringLiteral("00:00"), &window);
    // Set before the first polish, so the clock rule already matches then. The selector compares
    // text, and a true property reads as "true".
    clock->setProperty("clock", true);
    layout->addWidget(clock);
    window.ensurePolished();
    clock->ensurePolished();
    EXPECT_EQ(clock->palette().color(QPalette::WindowText), colour("muted"));

    clock->setProperty("recording", true);
    // Does nothing by design of Qt: ensurePolished() returns at once for a widget that is already
    // polished. The colour therefore stays muted although the recording selector would now match.
    clock->ensurePolished();
    EXPECT_EQ(clock->palette().color(QPalette::WindowText), colour("muted"));

    // Unpolishing drops what the sheet had set, and polishing matches the selectors afresh. The
    // recording rule now applies as well, and with two conditions against one it outranks the
    // plain clock rule, so the text turns to the danger colour.
    clock->style()->unpolish(clock);
    clock->style()->polish(clock);
    EXPECT_EQ(clock->palette().color(QPalette::WindowText), colour("danger"));
}

// QPushButton:disabled and QPushButton[variant="accent"] are equally specific, so the later one,
// the accent rule, would win and leave a disabled button blue. The last rule of the sheet names
// both conditions, which outranks either of them. It also stands after the accent hover and
// pressed rules, which are as specific as itself.
TEST(QtStyleSheet, DisabledAccentButtonLooksDisabled) {
    QWidget window;
    window.setStyleSheet(st::STYLESHEET());
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("File…"), &window);
    button->setProperty("variant", "accent");
    layout->addWidget(button);
    window.ensurePolished();
    button->ensurePolished();
    EXPECT_EQ(button->palette().color(QPalette::ButtonText), colour("accent"));
    button->setEnabled(false);
    // Matches the rules again for the disabled button, so that the palette read next comes from a
    // fresh polish.
    button->style()->unpolish(button);
    button->style()->polish(button);
    EXPECT_EQ(button->palette().color(QPalette::Disabled, QPalette::ButtonText),
              colour("disabled_text"));
    // The palette tells about the text only; the picture also covers the border. grab() renders
    // the button without showing the window. The comparison is exact, so a single pixel of pure
    // accent colour is enough to fail.
    const QImage shot = button->grab().toImage();
    bool accent_left = false;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            accent_left = accent_left || QColor(shot.pixel(x, y)) == colour("accent");
    EXPECT_FALSE(accent_left);
}

// The hover and focus rules are equally specific, so for a box in both states their order decides.
// With focus at index 17, after hover at 16, the focus colour wins; swapping the two would hide
// the focus border under the mouse.
TEST(QtStyleSheet, FocusedAndHoveredComboTakesTheLaterRule) {
    const QStringList rules = lines_of(st::STYLESHEET());
    EXPECT_TRUE(rules[16].startsWith(QStringLiteral("QComboBox:hover")));
    EXPECT_TRUE(rules[17].startsWith(QStringLiteral("QComboBox:focus")));
    EXPECT_TRUE(rules[17].contains(QStringLiteral("border-color: #2563EB")));
}

TEST(QtStyleSheet, ComboBoxesTheSheetStylesShowTheirDropDownMarkInTheirStatesColour) {
    // The quiet colour's mark, and the disabled one's, in the drop-down of a box with the sheet.
    const auto marked = [&](bool enabled) {
        QWidget host;
        host.setStyleSheet(st::STYLESHEET());
        // Declared after its parent on the stack and so destroyed first, which takes it out of the
        // host's children before the host deletes them.
        QComboBox box(&host);
        box.addItem(QStringLiteral("Deutsch"));
        // The height of 40 is what the sheet's box rule adds up to: 24 minimum height, twice 7 of
        // padding and twice 1 of border. The width leaves the text well clear of the 28px
        // drop-down on the right.
        box.resize(220, 40);
        box.setEnabled(enabled);
        host.resize(220, 40);
        const QImage shot = box.grab().toImage();
        const QColor want(st::token(enabled ? "muted" : "disabled_text"));
        int near = 0;
        // Only the drop-down's own stretch at the right end, clear of the item's text and of
        // the box's border; the mark's thin strokes are blended with the box's white.
        for (int y = 6; y < shot.height() - 6; ++y)
            for (int x = shot.width() - 28; x < shot.width() - 6; ++x) {
                const QColor got(shot.pixel(x, y));
                // Counts a pixel that is darker than the background, close to grey and not much
                // darker than the wanted colour. White and the disabled background #F1F5F9 fail on
                // red, accent blue fails on the distance between red 37 and blue 235, and the
                // normal text colour fails on its blue of 42. For the muted colour, with red 85
                // and blue 122, the distance is 37 and the lower limit for blue is 112.
                near += got.red() < 225 && std::abs(got.red() - got.blue()) <= 40 &&
                        got.blue() >= want.blue() - 10;
            }
        return near;
    };
    // A handful of matching pixels is asked for, not an exact number, because the blending of thin
    // strokes may differ between machines.
    EXPECT_GT(marked(true), 4);
    EXPECT_GT(marked(false), 4);
}

// ---- fonts ------------------------------------------------------------------------------

TEST(QtStyleFonts, EveryLanguageNameIsDrawnWithRealGlyphs) {
    // The names the language lists show: each character must be in a font of this machine,
    // where the toolkit's fallback finds it (one no installed font has is drawn as an empty
    // box).
    std::vector<QRawFont> fonts;
    for (const QString& family : QFontDatabase::families()) {
        QFont font(family);
        // Without merging, a family answers for its own glyphs and not for those borrowed from a
        // fallback font.
        font.setStyleStrategy(QFont::NoFontMerging);
        const QRawFont raw = QRawFont::fromFont(font);
        if (raw.isValid())
            fonts.push_back(raw);
    }
    // With no usable font at all, every character below would fail one by one; stopping here names
    // the real cause.
    ASSERT_FALSE(fonts.empty());
    for (const auto& [code, name] : orthavel::i18n::NATIVE_LANG_NAMES()) {
        // The 32-bit form joins surrogate pairs, so a character beyond U+FFFF is looked up once as
        // itself and not as two halves that no font has.
        for (const char32_t c : QString::fromStdString(name).toStdU32String()) {
            // Format characters, such as joiners and direction marks, and spaces have nothing to
            // draw, so a font without them leaves no empty box.
            if (QChar::category(c) == QChar::Other_Format || QChar::isSpace(c))
                continue;
            bool found = false;
            // Each character is searched for in all fonts separately, so one name may be put
            // together from several fonts, just as the fallback does when it draws.
            for (const QRawFont& font : fonts)
                found = found || font.supportsCharacter(static_cast<uint>(c));
            EXPECT_TRUE(found) << code << " " << name << ": U+" << std::hex
                               << static_cast<unsigned>(c);
        }
    }
}

// ---- card shadow ------------------------------------------------------------------------

// The toolkit's drop shadow with the window's settings: what the card shadow must paint.
QGraphicsDropShadowEffect* toolkit_shadow(QWidget* card) {
    // The card owns the effect once setGraphicsEffect() has taken it, so the returned pointer is
    // valid no longer than the card, or until another effect is set.
    auto* toolkit = new QGraphicsDropShadowEffect(card);
    toolkit->setBlurRadius(24);
    toolkit->setOffset(0, 6);
    // The red, green and blue parts equal the "text" token, #0F172A. They are literals here so
    // that the reference picture does not move with the module.
    toolkit->setColor(QColor(0x0F, 0x17, 0x2A, 38));
    card->setGraphicsEffect(toolkit);
    return toolkit;
}

// A ground styled as the window's central area with one card on it holding a title.
struct ShadowGround {
    QWidget ground;
    // Owned by the ground as its child, so it is not deleted by hand.
    QWidget* card;
    ShadowGround(const char* card_name, QSize size) {
        ground.setObjectName(QStringLiteral("Central"));
        ground.setStyleSheet(st::STYLESHEET());
        // Leaves room for the whole shadow around the card, which is placed at (40, 30): 40 pixels
        // on the left and right, 30 above and 60 below. A blur of 24 moved down by 6 reaches 24 to
        // the sides, 18 above and 30 below.
        ground.resize(size + QSize(80, 90));
        // The widget type matters, because the sheet's selectors are QWidget#SetupPanel and
        // QFrame#TranscriptCard; a plain QWidget named TranscriptCard would get no background. The
        // name is wrapped in a std::string so that the text is compared and not the pointer.
        card = std::string(card_name) == "SetupPanel" ? new QWidget(&ground) : new QFrame(&ground);
        card->setObjectName(QString::fromLatin1(card_name));
        card->setGeometry(QRect(QPoint(40, 30), size));
        auto* label = new QLabel(QStringLiteral("Transcript"), card);
        label->setProperty("role", "title");
        label->move(16, 10);
    }
    // Renders the ground with its children without needing it on the screen. The fixed format
    // makes pictures from two grounds comparable pixel by pixel.
    QImage shot() { return ground.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
};

// The card shadow draws what the toolkit's own drop shadow with the window's settings draws,
// pixel for pixel: for each card of the window sheet, at sizes with even and odd sides, sides
// long enough to be stretched and sides too short for it, with a child inside.
TEST(QtStyleShadow, TheCardShadowPaintsTheToolkitsDropShadowPixelForPixel) {
    struct Case {
        const char* card;
        QSize size;
    };
    const Case cases[] = {
        {"TranscriptCard", {960, 269}}, {"TranscriptCard", {961, 300}},
        {"TranscriptCard", {740, 161}}, {"TranscriptCard", {300, 120}},
        {"TranscriptCard", {120, 90}},  {"SetupPanel", {960, 257}},
        {"SetupPanel", {777, 403}},     {"SetupPanel", {960, 48}},
    };
    for (const Case& c : cases) {
        QImage shots[2];
        for (int ours = 0; ours < 2; ++ours) {
            // A new ground for each of the two shadows, so they share no widget state and differ
            // in the shadow alone. Index 0 holds the toolkit's picture and index 1 the module's.
            ShadowGround ground(c.card, c.size);
            if (ours)
                st::apply_card_shadow(ground.card);
            else
                toolkit_shadow(ground.card);
            // Twice: the second paint draws from what the first one kept.
            ground.shot();
            shots[ours] = ground.shot();
        }
        EXPECT_EQ(orthavel::testkit::differing_pixels(shots[0], shots[1], 0), 0)
            << c.card << " " << c.size.width() << "x" << c.size.height();
    }
}

// The window's thread never waits for a card's shadow: with every worker of the pool that
// makes it taken, the first paint makes the shadow itself, the toolkit's own, pixel for pixel.
TEST(QtStyleShadow, APaintWhileTheWorkersAreTakenMakesTheShadowItself) {
    ShadowGround toolkit("TranscriptCard", {700, 300});
    toolkit_shadow(toolkit.card);
    // The reference picture is finished before the workers are taken, so the blocked pool bears
    // only on the module's shadow.
    const QImage want = toolkit.shot();
    // Held until the end of the test, so the shadow is requested, the card resized and the picture
    // painted while the workers are still occupied.
    const orthavel::testkit::TakenPool taken(orthavel::qt_toolkit::pool());
    ShadowGround ours("TranscriptCard", {700, 300});
    st::apply_card_shadow(ours.card);
    // Goes to 701 and straight back to 700 before anything is painted. The picture must show the
    // shadow for the final size, which is also the size of the reference.
    ours.card->resize(701, 300);
    ours.card->resize(700, 300);
    EXPECT_EQ(orthavel::testkit::differing_pixels(want, ours.shot(), 0), 0);
}

// The shadow follows the card: after a move, a resize, hiding and showing again, and a second
// shadow given to the same card, the ground shows what the toolkit's shadow shows there.
TEST(QtStyleShadow, TheShadowFollowsTheCardAndIsGivenOnce) {
    ShadowGround ours("TranscriptCard", {700, 300});
    ShadowGround toolkit("TranscriptCard", {700, 300});
    // Given twice on purpose: a second shadow would lie over the first and darken the ground. The
    // count of children named CardShadow and the pixel comparisons both depend on the repeated
    // call changing nothing.
    st::apply_card_shadow(ours.card);
    st::apply_card_shadow(ours.card);
    toolkit_shadow(toolkit.card);
    EXPECT_EQ(ours.card->findChildren<QObject*>(QStringLiteral("CardShadow")).size(), 1);
    ours.ground.show();
    toolkit.ground.show();
    // What is on the screen: only what each change repainted is new there.
    const auto screen = [](QWidget& ground) {
        // Lets pending show, move and paint events run first; without this the grab could still
        // show the state before the step. Unlike grab(), which would paint the whole widget
        // afresh, this reads the window as it stands, so remains of an old shadow would be seen.
        QApplication::processEvents();
        return ground.screen()
            ->grabWindow(ground.winId())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    };
    const auto same = [&](const char* step) {
        EXPECT_EQ(
            orthavel::testkit::differing_pixels(screen(toolkit.ground), screen(ours.ground), 0), 0)
            << step;
    };
    // Compares the two before anything changes, so that a later failure can be put down to its own
    // step.
    same("shown");
    // The same change is made to both cards, including the ground left behind, where the old
    // shadow must be gone. At x = 20 the shadow's reach of 24 goes 4 pixels past the left edge of
    // the ground, so this step also covers a shadow that is cut off.
    for (QWidget* card : {ours.card, toolkit.card})
        card->setGeometry(QRect(QPoint(20, 50), QSize(640, 250)));
    same("moved and resized");
    // A hidden card must take its shadow with it; what is compared now is the bare ground.
    for (QWidget* card : {ours.card, toolkit.card})
        card->hide();
    same("hidden");
    for (QWidget* card : {ours.card, toolkit.card})
        card->show();
    same("shown again");
}

// ---- light palette and application style ------------------------------------------------

TEST(QtStylePalette, RolesInEveryGroup) {
    // Holds token names, not colours. The field "all" stands for the active and inactive groups,
    // which must be equal; the disabled group has its own column.
    struct Row {
        QPalette::ColorRole role;
        const char* all;
        const char* disabled;
    };
    // Not every role turns grey when disabled. Highlight keeps the accent colour while
    // HighlightedText changes to disabled_text, and the tool tip, link, placeholder and frame
    // roles are the same in all three groups.
    const Row rows[] = {
        {QPalette::Window, "bg", "surface_muted"},
        {QPalette::WindowText, "text", "disabled_text"},
        {QPalette::Base, "surface", "surface_muted"},
        {QPalette::AlternateBase, "surface_muted", "surface_muted"},
        {QPalette::Text, "text", "disabled_text"},
        {QPalette::Button, "surface", "surface_muted"},
        {QPalette::ButtonText, "text", "disabled_text"},
        {QPalette::BrightText, "danger", "danger"},
        {QPalette::Highlight, "accent", "accent"},
        {QPalette::HighlightedText, "on_accent", "disabled_text"},
        {QPalette::ToolTipBase, "surface", "surface"},
        {QPalette::ToolTipText, "text", "text"},
        {QPalette::PlaceholderText, "muted", "muted"},
        {QPalette::Link, "accent", "accent"},
        {QPalette::Mid, "border_strong", "border_strong"},
        {QPalette::Midlight, "border", "border"},
        {QPalette::Light, "border", "border"},
        {QPalette::Dark, "border_strong", "border_strong"},
        {QPalette::Shadow, "border_strong", "border_strong"},
    };
    const QPalette palette = st::light_palette();
    for (const Row& row : rows) {
        EXPECT_EQ(palette.color(QPalette::Active, row.role), colour(row.all)) << row.role;
        EXPECT_EQ(palette.color(QPalette::Inactive, row.role), colour(row.all)) << row.role;
        EXPECT_EQ(palette.color(QPalette::Disabled, row.role), colour(row.disabled)) << row.role;
    }
}

TEST(QtStylePalette, ApplyLight) {
    // Gives the application font two traits that apply_light() does not set. That they are still
    // there afterwards shows that it adjusts the existing font and does not replace it with a new
    // one.
    QFont before = QApplication::font();
    before.setItalic(true);
    before.setWeight(QFont::Medium);
    QApplication::setFont(before);
    // Start from another style, so that the switch is seen.
    QApplication::setStyle(QStringLiteral("Windows"));
    ASSERT_EQ(QApplication::style()->name().toLower(), QStringLiteral("windows"));

    st::apply_light(*qApp);

    const QPalette palette = QApplication::palette();
    // Reads the palette back from the application, which shows that light_palette() was really
    // installed; a few roles suffice, as the full table is checked above.
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Window), colour("bg"));
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Window), colour("bg"));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Window), colour("surface_muted"));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::AlternateBase), colour("surface_muted"));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Highlight), colour("accent"));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::PlaceholderText), colour("muted"));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::HighlightedText),
              colour("disabled_text"));

    const QFont font = QApplication::font();
    EXPECT_EQ(font.pointSize(), 10);
    EXPECT_EQ(font.families(), (QStringList{QStringLiteral("Segoe UI"), QStringLiteral("Inter"),
                                            QStringLiteral("Noto Sans"), QStringLiteral("Ubuntu"),
                                            QStringLiteral("Sans Serif")}));
    EXPECT_TRUE(font.italic());
    EXPECT_EQ(font.weight(), QFont::Medium);

    const QString sheet = qApp->styleSheet();
    // The application gets a short sheet of its own with three rules, for menu bar, menu and tool
    // tip. The full window sheet is not part of it and has to be set on a window separately.
    EXPECT_EQ(sheet.toStdString(),
              "QMenuBar { background: #F6F8FB; } QMenu { background: #FFFFFF; border: 1px solid "
              "#E2E8F0; } "
              "QToolTip { color: #0F172A; background: #FFFFFF; border: 1px solid #7E8CA0; }");
    EXPECT_FALSE(sheet.contains(QStringLiteral("{{")));
    EXPECT_FALSE(sheet.contains(QStringLiteral("}}")));
    EXPECT_EQ(sheet.count(QLatin1Char('{')), 3);

    // Leave the application as the other tests expect it; without the sheet's proxy in front,
    // the style itself shows.
    qApp->setStyleSheet(QString());
    // The installed style is a proxy around Fusion, so its name is read from the base style. The
    // fatal null check has to come before that pointer is used.
    const auto* style = qobject_cast<QProxyStyle*>(QApplication::style());
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->baseStyle()->name().toLower(), QStringLiteral("fusion"));
    // Takes back just the italic and the weight that this test added. The palette, the font
    // families and size, and the style set by apply_light() stay on the application.
    QFont plain = QApplication::font();
    plain.setItalic(false);
    plain.setWeight(QFont::Normal);
    QApplication::setFont(plain);
}

// ---- contrast ---------------------------------------------------------------------------

TEST(QtStyleContrast, Extremes) {
    // The ratio is (lighter + 0.05) / (darker + 0.05), so white and black give 1.05 / 0.05 = 21,
    // the largest possible value. The swapped call shows that the order of the arguments does not
    // matter, and equal colours give 1, the smallest.
    EXPECT_DOUBLE_EQ(st::contrast_ratio(QStringLiteral("#FFFFFF"), QStringLiteral("#000000")),
                     21.0);
    EXPECT_DOUBLE_EQ(st::contrast_ratio(QStringLiteral("#000000"), QStringLiteral("#FFFFFF")),
                     21.0);
    for (const char* c : {"#000000", "#55637A", "#FFFFFF", "#2563EB"})
        EXPECT_DOUBLE_EQ(st::contrast_ratio(QString::fromLatin1(c), QString::fromLatin1(c)), 1.0)
            << c;
    // Leading hash signs are optional and may be repeated, and hex digits may be in either case.
    // The result is the luminance of the whole colour, from 0 for black to 1 for white, and not a
    // single channel.
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("ffffff")),
                     st::_channel(QStringLiteral("#FFFFFF")));
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("##FFFFFF")), 1.0);
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("#000000")), 0.0);
}

// The sRGB conversion is linear for small values and a power curve above them, and the change lies
// between 10/255, about 0.0392, and 11/255, about 0.0431. Greys are used because the three weights
// add up to 1, so the luminance equals the converted channel.
TEST(QtStyleContrast, LinearSegmentEndsAtTen) {
    EXPECT_NEAR(st::_channel(QStringLiteral("#0A0A0A")), 0.0030353, 5e-8);
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("#0A0A0A")),
                     (0.2126 + 0.7152 + 0.0722) * (10 / 255.0 / 12.92));
    const double curve = std::pow((11 / 255.0 + 0.055) / 1.055, 2.4);
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("#0B0B0B")),
                     0.2126 * curve + 0.7152 * curve + 0.0722 * curve);
    // Near the change the two formulas almost meet: for 11 the curve gives about 0.003347 and the
    // line about 0.003339. This check makes sure that 11 is already taken from the curve.
    EXPECT_GT(st::_channel(QStringLiteral("#0B0B0B")), (11 / 255.0) / 12.92);
}

TEST(QtStyleContrast, OddTexts) {
    // The colour is read from the first six digits, so an alpha part at the end has no effect on
    // the luminance.
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("#FFFFFF80")),
                     st::_channel(QStringLiteral("#FFFFFF")));
    // The three-digit short form is refused and not widened to six digits as CSS would do. Text
    // that is not hex fails with the same exception, which contrast_ratio() passes on.
    EXPECT_THROW(st::_channel(QStringLiteral("#FFF")), std::invalid_argument);
    EXPECT_THROW(st::contrast_ratio(QStringLiteral("#GG0000"), QStringLiteral("#000000")),
                 std::invalid_argument);
    // Five digits: blue is read from the one digit left.
    const double blue = 5 / 255.0 / 12.92;
    // "#12345" splits into 12, 34 and 5. Red is 18 and green 52, both on the curve, while blue is
    // 5, which gives 5/255 or about 0.0196 and falls in the linear part.
    const double red = std::pow((0x12 / 255.0 + 0.055) / 1.055, 2.4);
    const double green = std::pow((0x34 / 255.0 + 0.055) / 1.055, 2.4);
    EXPECT_DOUBLE_EQ(st::_channel(QStringLiteral("#12345")),
                     0.2126 * red + 0.7152 * green + 0.0722 * blue);
}

TEST(QtStyleContrast, TokenTableIsLegible) {
    struct Case {
        const char* foreground;
        const char* background;
        double rounded;
    };
    // Covers the muted text on the three backgrounds it is checked against. On white, the muted
    // luminance of about 0.1226 gives 1.05 / 0.1726, which is 6.08.
    const Case cases[] = {
        {"muted", "bg", 5.72},
        {"muted", "surface", 6.08},
        {"muted", "surface_muted", 5.55},
    };
    for (const Case& c : cases) {
        const double ratio = st::contrast_ratio(st::token(c.foreground), st::token(c.background));
        // Half a unit of the second decimal, so the figure in the table is the ratio rounded to
        // two places.
        EXPECT_NEAR(ratio, c.rounded, 0.005) << c.foreground << " on " << c.background;
        // 4.5 is the minimum that WCAG level AA asks for text of normal size. Muted on
        // surface_muted, at 5.55, has the least room, so a lighter muted colour would fail there
        // first.
        EXPECT_GE(ratio, 4.5);
        EXPECT_DOUBLE_EQ(ratio,
                         st::contrast_ratio(st::token(c.background), st::token(c.foreground)));
    }
    for (const char* background : {"bg", "surface", "surface_muted"})
        EXPECT_GE(st::contrast_ratio(st::token("text"), st::token(background)), 16.0) << background;
}
