/*
 * Checks the source card: a title switch, a device list, a badge and a level meter in one frame.
 * Two states run through the tests: checked is the switch and is announced by toggled, active is
 * the look and lets levels through. Switching the card changes both, while setActive changes only
 * the look. Most checks read the card's public children directly; the later ones send mouse
 * presses and compare grabbed pixels with the style's colours. The last test builds a demo window,
 * saves it as a picture and checks the saved file.
 */
#include "orthavel/window/widgets/qt_source.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/levels.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace src = orthavel::qt_source;
namespace mt = orthavel::qt_meter;
namespace st = orthavel::qt_style;
using orthavel::testkit::expect_near_colour;
using orthavel::testkit::rms_for_level;
using src::DeviceItem;
using src::SourceCard;

namespace {

// Runs at static initialisation so that a QApplication is ready before the first widget is built.
// GoogleTest takes ownership of the pointer.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// Expected colours are looked up in the style by name, so changing a token's value needs no new
// numbers here.
QColor colour(const char* name) {
    return QColor(st::token(name));
}

std::vector<QString> texts_of(const QComboBox* box) {
    std::vector<QString> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(box->itemText(i));
    return out;
}

// Returns the variants unconverted. An invalid variant, which marks the "no device" row, would
// look like an empty string after toString.
std::vector<QVariant> data_of(const QComboBox* box) {
    std::vector<QVariant> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(box->itemData(i));
    return out;
}

// Each entry is index, name and default mark. The box puts its "no device" row first, so device 0
// sits in row 1 and device 3 in row 2; the tests below rely on that shift.
const std::vector<DeviceItem> TWO_ROWS = {{0, "Built-in", false}, {3, "USB Audio", true}};

// The point is in the parent's coordinates, so it suits a press sent to the card. A press sent to
// the child itself needs rect().center() instead.
QPoint centre_of(const QWidget* child) {
    return child->geometry().center();
}

} // namespace

// ---- construction -------------------------------------------------------------------------

TEST(QtSourceCard, NewCard) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"),
                    orthavel::glyphs::mic_solid(20));
    EXPECT_EQ(card.kind, QStringLiteral("mic"));
    EXPECT_EQ(card.objectName(), QStringLiteral("SourceCard"));
    EXPECT_EQ(card.property("active").toBool(), false);
    // toBool also gives false for a property that was never set, so the type is checked to prove
    // that it exists from the start.
    EXPECT_EQ(card.property("active").typeId(), QMetaType::Bool);
    EXPECT_FALSE(card.isChecked());
    EXPECT_FALSE(card.isActive());
    // The card is never shown here, so isVisible would be false for all its children. isHidden
    // tells whether the badge itself was hidden.
    EXPECT_TRUE(card.badge->isHidden());
    EXPECT_EQ(card.cursor().shape(), Qt::PointingHandCursor);

    // A new card already has its "no device" row: empty text and no data, read back as nullopt.
    // The word for it is given separately through setDefaultText and appears in deviceText.
    ASSERT_EQ(card.device_box->count(), 1);
    EXPECT_TRUE(card.device_box->itemText(0).isEmpty());
    EXPECT_FALSE(card.device_box->itemData(0).isValid());
    EXPECT_EQ(card.currentDevice(), std::nullopt);
    card.setDefaultText(QString::fromStdString(orthavel::i18n::I18n("ru").t("device.default")));
    EXPECT_EQ(card.deviceText(), QStringLiteral("по умолчанию"));

    EXPECT_EQ(card.toggle->objectName(), QStringLiteral("SourceToggle"));
    EXPECT_TRUE(card.toggle->isCheckable());
    EXPECT_TRUE(card.toggle->isFlat());
    EXPECT_EQ(card.toggle->text(), QStringLiteral("Microphone"));
    EXPECT_EQ(card.toggle->iconSize(), QSize(20, 20));
    EXPECT_FALSE(card.toggle->icon().isNull());
    EXPECT_EQ(card.toggle->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(card.toggle->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(card.badge->objectName(), QStringLiteral("SourceBadge"));
    // Size, minimum and maximum all agree, so a layout can neither stretch nor squeeze the badge.
    EXPECT_EQ(card.badge->size(), QSize(18, 18));
    EXPECT_EQ(card.badge->minimumSize(), QSize(18, 18));
    EXPECT_EQ(card.badge->maximumSize(), QSize(18, 18));
    EXPECT_EQ(card.badge->alignment(), Qt::AlignCenter);
    EXPECT_EQ(card.badge->pixmap().size(), QSize(10, 10));
    EXPECT_EQ(card.device_box->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(card.level_caption->objectName(), QStringLiteral("SourceLevel"));
    EXPECT_TRUE(card.level_caption->text().isEmpty());
    EXPECT_EQ(card.meter->level(), 0.0);
    EXPECT_FALSE(card.meter->isActive());
    EXPECT_EQ(card.level_label->text(), QStringLiteral("0%"));
    // The percent label starts hidden but its text is kept up to date, so later tests can read the
    // percentage from it.
    EXPECT_TRUE(card.level_label->isHidden());

    auto* lay = qobject_cast<QVBoxLayout*>(card.layout());
    ASSERT_NE(lay, nullptr);
    EXPECT_EQ(lay->contentsMargins(), QMargins(12, 10, 12, 12));
    EXPECT_EQ(lay->spacing(), 8);
    // Must hold before itemAt is used, which returns null past the end. Items 0 and 2 are nested
    // rows, item 1 is the device list itself.
    ASSERT_EQ(lay->count(), 3);
    EXPECT_EQ(lay->itemAt(0)->layout()->spacing(), 8);
    EXPECT_EQ(lay->itemAt(2)->layout()->spacing(), 8);
    EXPECT_EQ(lay->itemAt(1)->widget(), card.device_box);
}

// ---- device list --------------------------------------------------------------------------

TEST(QtSourceCard, AnEmptyEntryReadsAsTheDefaultInTheInterfaceLanguage) {
    struct Case {
        std::string lang, text;
    };
    for (const Case& c : std::vector<Case>{{"en", "default"}, {"ru", "по умолчанию"}}) {
        SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
        // Until a default text is set, an empty entry reads as empty; the card has no wording of
        // its own.
        EXPECT_TRUE(card.deviceText().isEmpty()) << c.lang;
        card.setDefaultText(
            QString::fromStdString(orthavel::i18n::I18n(c.lang).t("device.default")));
        EXPECT_EQ(card.deviceText().toStdString(), c.text) << c.lang;
        // A named entry is shown as it stands.
        card.device_box->setItemText(0, QStringLiteral("System default"));
        EXPECT_EQ(card.deviceText(), QStringLiteral("System default")) << c.lang;
    }
}

// A row reads "index: name", with a star after the default device, and its data is the index as a
// string. Filling keeps the current row at 0 and stays silent; otherwise a refill could switch the
// card on, as a changed row does.
TEST(QtSourceCard, FillsDeviceList) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    QSignalSpy toggled(&card, &SourceCard::toggled);
    QSignalSpy changed(card.device_box, &QComboBox::currentIndexChanged);
    card.setDeviceItems(TWO_ROWS);
    EXPECT_EQ(texts_of(card.device_box),
              (std::vector<QString>{QString(), QStringLiteral("0: Built-in"),
                                    QStringLiteral("3: USB Audio ★")}));
    EXPECT_EQ(data_of(card.device_box),
              (std::vector<QVariant>{QVariant(), QVariant(QStringLiteral("0")),
                                     QVariant(QStringLiteral("3"))}));
    EXPECT_EQ(card.device_box->currentIndex(), 0);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(card.isChecked());
    // The starred row is the default device: chosen for "no device" and read back as none.
    card.setDevice(std::nullopt);
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    EXPECT_EQ(card.currentDevice(), std::nullopt);
    EXPECT_EQ(card.deviceText(), QStringLiteral("3: USB Audio ★"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(toggled.count(), 0);
}

// The choice is kept by device and not by row: device 3 moves from row 2 to row 1 and stays
// chosen. Its star is gone in the second list, so it is now read back as "3" and no longer as
// none.
TEST(QtSourceCard, RefillKeepsChoiceAndDefaultName) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    QSignalSpy toggled(&card, &SourceCard::toggled);
    card.device_box->setItemText(0, QStringLiteral("System default"));
    card.setDeviceItems(TWO_ROWS);
    EXPECT_EQ(card.device_box->itemText(0), QStringLiteral("System default"));
    card.setDevice(std::string("3"));
    ASSERT_EQ(card.device_box->currentIndex(), 2);

    card.setDeviceItems(std::vector<DeviceItem>{{3, "USB Audio", false}, {5, "Headset", true}});
    EXPECT_EQ(card.device_box->currentData(), QVariant(QStringLiteral("3")));
    EXPECT_EQ(card.device_box->currentIndex(), 1);
    EXPECT_EQ(card.currentDevice(), std::optional<std::string>("3"));

    // Device 3 has disappeared. The card falls back to the "no device" row and does not jump to
    // the starred headset in row 1.
    card.setDeviceItems(std::vector<DeviceItem>{{5, "Headset", true}});
    EXPECT_EQ(card.device_box->currentIndex(), 0);
    EXPECT_EQ(card.currentDevice(), std::nullopt);
    // The first row keeps the name the window gave it.
    EXPECT_EQ(card.device_box->itemText(0), QStringLiteral("System default"));
    EXPECT_EQ(card.deviceText(), QStringLiteral("System default"));
    EXPECT_FALSE(card.isChecked());
    EXPECT_EQ(toggled.count(), 0);
}

// With two stars the last one counts as the default, so "no device" selects row 2 and reads back
// as none. Row 1 has a star as well, yet choosing it gives "1": the star alone does not make a row
// read as none.
TEST(QtSourceCard, TwoMarkedRows) {
    SourceCard card(QStringLiteral("system"), QStringLiteral("System audio"), QIcon());
    card.setDeviceItems(std::vector<DeviceItem>{{1, "Speakers", true}, {2, "HDMI", true}});
    EXPECT_EQ(texts_of(card.device_box),
              (std::vector<QString>{QString(), QStringLiteral("1: Speakers ★"),
                                    QStringLiteral("2: HDMI ★")}));
    card.setDevice(std::nullopt);
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    EXPECT_EQ(card.currentDevice(), std::nullopt);
    card.setDevice(1);
    EXPECT_EQ(card.currentDevice(), std::optional<std::string>("1"));
}

TEST(QtSourceCard, SetDevice) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    QSignalSpy changed(card.device_box, &QComboBox::currentIndexChanged);
    card.setDeviceItems(std::vector<DeviceItem>{{0, "Built-in", false}, {3, "USB Audio", false}});
    // No row is starred here, so "no device" means row 0.
    card.setDevice(std::nullopt);
    EXPECT_EQ(card.device_box->currentIndex(), 0);
    EXPECT_EQ(card.currentDevice(), std::nullopt);

    card.setDevice(std::string("3"));
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    EXPECT_EQ(card.currentDevice(), std::optional<std::string>("3"));
    // An index can be given as a number or as a string. Number 0 is device 0 in row 1, not the "no
    // device" row.
    card.setDevice(0);
    EXPECT_EQ(card.device_box->currentIndex(), 1);
    card.setDevice(3);
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    // A name fragment never matches, nor an index not listed.
    card.setDevice(std::string("USB"));
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    card.setDevice(7);
    EXPECT_EQ(card.device_box->currentIndex(), 2);
    // setDevice has moved the row several times by now, and none of it may reach listeners: it
    // restores a setting, while a change announced by the box counts as a choice and switches the
    // card on.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(card.isChecked());
    EXPECT_FALSE(card.device_box->signalsBlocked());
}

// The same call takes rows of microphones and rows of system outputs. For an output the index
// becomes the row's data, not its key, so the data is "9" and not "k". The Cyrillic name must come
// through the std::string unharmed.
TEST(QtSourceCard, BothRowKinds) {
    SourceCard mic(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    orthavel::devices::InputDeviceRow input;
    input.index = 4;
    input.name = "Mic";
    input.is_default = true;
    mic.setDeviceItems(std::vector<orthavel::devices::InputDeviceRow>{input});
    EXPECT_EQ(mic.device_box->itemText(1), QStringLiteral("4: Mic ★"));

    SourceCard system(QStringLiteral("system"), QStringLiteral("System audio"), QIcon());
    orthavel::system_capture::OutputDeviceRow output;
    output.key = "k";
    output.index = 9;
    output.name = "Динамики";
    system.setDeviceItems(std::vector<orthavel::system_capture::OutputDeviceRow>{output});
    EXPECT_EQ(system.device_box->itemText(1), QStringLiteral("9: Динамики"));
    EXPECT_EQ(system.device_box->itemData(1), QVariant(QStringLiteral("9")));
}

// ---- switching ----------------------------------------------------------------------------

TEST(QtSourceCard, ChoosingADeviceSwitchesAnOffCardOn) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    card.setDeviceItems(TWO_ROWS);
    QSignalSpy toggled(&card, &SourceCard::toggled);

    // setCurrentIndex announces the change just as a pick by the user does, so it stands in for
    // one. The card turns on and reports its kind and the new state.
    card.device_box->setCurrentIndex(1);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0).toString(), QStringLiteral("mic"));
    EXPECT_EQ(toggled.at(0).at(1).toBool(), true);
    EXPECT_TRUE(card.isChecked());
    EXPECT_TRUE(card.isActive());

    // The card is already on, so a second choice changes the device without another signal.
    card.device_box->setCurrentIndex(2);
    EXPECT_EQ(toggled.count(), 1);

    SourceCard other(QStringLiteral("system"), QStringLiteral("System audio"), QIcon());
    other.setDeviceItems(TWO_ROWS);
    // Moves silently off row 0 first; otherwise setting index 0 below would be no change and the
    // test would prove nothing. Going back to "no device" must not switch the card on.
    other.setDevice(std::string("0"));
    QSignalSpy other_toggled(&other, &SourceCard::toggled);
    other.device_box->setCurrentIndex(0);
    EXPECT_EQ(other_toggled.count(), 0);
    EXPECT_FALSE(other.isChecked());
}

TEST(QtSourceCard, SetCheckedEmitsOncePerChange) {
    SourceCard card(QStringLiteral("system"), QStringLiteral("System audio"), QIcon());
    QSignalSpy toggled(&card, &SourceCard::toggled);
    // The receiver already finds the card's look matching its state.
    bool active_when_told = false;
    QObject::connect(&card, &SourceCard::toggled, &card,
                     [&](const QString&, bool) { active_when_told = card.isActive(); });
    card.setChecked(true);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0).toString(), QStringLiteral("system"));
    EXPECT_TRUE(toggled.at(0).at(1).toBool());
    EXPECT_TRUE(card.isActive());
    EXPECT_TRUE(active_when_told);
    EXPECT_TRUE(card.property("active").toBool());
    // Setting the state it already has emits nothing, so the count stays at 1.
    card.setChecked(true);
    EXPECT_EQ(toggled.count(), 1);
    card.setChecked(false);
    ASSERT_EQ(toggled.count(), 2);
    EXPECT_FALSE(toggled.at(1).at(1).toBool());
    EXPECT_FALSE(card.isActive());
}

// Shows the half that setActive covers: property, badge and meter follow it, while the switch
// stays off and nothing is announced.
TEST(QtSourceCard, SetActiveLeavesTheSwitchAlone) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    QSignalSpy toggled(&card, &SourceCard::toggled);
    card.setActive(true);
    EXPECT_TRUE(card.isActive());
    EXPECT_TRUE(card.property("active").toBool());
    EXPECT_FALSE(card.badge->isHidden());
    EXPECT_TRUE(card.meter->isActive());
    EXPECT_FALSE(card.isChecked());
    EXPECT_EQ(toggled.count(), 0);
    card.setActive(false);
    EXPECT_TRUE(card.badge->isHidden());
    EXPECT_FALSE(card.meter->isActive());
    EXPECT_FALSE(card.property("active").toBool());
}

TEST(QtSourceCard, PressesOnTheCard) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* card =
        new SourceCard(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon(), &window);
    card->setDeviceItems(TWO_ROWS);
    card->setLevelCaption(QStringLiteral("Level"));
    row->addWidget(card);
    window.resize(360, 160);
    window.show();
    // Delivers the queued layout events, so the geometry used for the presses below is settled.
    QApplication::sendPostedEvents();
    QSignalSpy toggled(card, &SourceCard::toggled);

    // Outside the list: on, and again off (also an on card is switched).
    const QPoint corner(card->width() - 3, card->height() - 3);
    // The point is 3 pixels in from the bottom right, inside the 12-pixel margin, so no child lies
    // under it. The check keeps the test from passing for the wrong reason if the layout changes.
    ASSERT_FALSE(card->device_box->geometry().contains(corner));
    QTest::mouseClick(card, Qt::LeftButton, {}, corner);
    EXPECT_TRUE(card->isChecked());
    QTest::mouseClick(card, Qt::LeftButton, {}, corner);
    EXPECT_FALSE(card->isChecked());
    EXPECT_EQ(toggled.count(), 2);

    // Presses on labels and the meter pass on to the card.
    QTest::mouseClick(card->level_caption, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(card->isChecked());
    // The caption press switched the card on, so this one switches it off, which brings the count
    // to 4.
    QTest::mouseClick(card->meter, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(card->isChecked());

    // A press inside the list's geometry never switches, not even while the list is locked.
    QTest::mouseClick(card, Qt::LeftButton, {}, centre_of(card->device_box));
    EXPECT_FALSE(card->isChecked());
    // The top-left pixel still belongs to the list, so the edge is tested as well as the centre.
    QTest::mouseClick(card, Qt::LeftButton, {}, card->device_box->geometry().topLeft());
    EXPECT_FALSE(card->isChecked());
    card->setLocked(true);
    // A disabled widget does not take mouse events and Qt hands them on to its parent. The card
    // therefore receives this press and has to notice that it falls on the list.
    QTest::mouseClick(card->device_box, Qt::LeftButton, {}, card->device_box->rect().center());
    EXPECT_FALSE(card->isChecked());
    // Two presses in the corner, one on the caption and one on the meter make 4; the three on the
    // list added none.
    EXPECT_EQ(toggled.count(), 4);

    // A press on a locked card's title still switches it.
    QTest::mouseClick(card->toggle, Qt::LeftButton, {}, card->toggle->rect().center());
    EXPECT_TRUE(card->isChecked());
    // The disabled title button passes its press to the card in the same way, but here the card
    // does switch.
    EXPECT_EQ(toggled.count(), 5);
    card->setLocked(false);
    // The enabled title button switches by its own click.
    QTest::mouseClick(card->toggle, Qt::LeftButton, {}, card->toggle->rect().center());
    EXPECT_FALSE(card->isChecked());
    // Exactly one more signal: a press the button handles itself must not be handled by the card
    // again, which would switch it straight back.
    EXPECT_EQ(toggled.count(), 6);
}

// ---- levels -------------------------------------------------------------------------------

TEST(QtSourceCard, InactiveCardIgnoresLevels) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    // A full level on a card that is off leaves meter, label and tooltip as they were.
    card.setLevel(1.0);
    EXPECT_EQ(card.meter->level(), 0.0);
    EXPECT_EQ(card.level_label->text(), QStringLiteral("0%"));
    EXPECT_TRUE(card.meter->toolTip().isEmpty());
}

// The percentage is cut, not rounded. In doubles 0.57 * 100 is just below 57 and gives "56%", and
// 0.58 * 100 is just below 58 and gives "57%", while 0.5 gives exactly 50.
TEST(QtSourceCard, PercentTruncates) {
    struct Case {
        double level;
        const char* text;
    };
    const Case cases[] = {{1.0, "100%"}, {0.0, "0%"}, {0.57, "56%"}, {0.58, "57%"}, {0.5, "50%"}};
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    // Needed first, because an inactive card drops levels.
    card.setActive(true);
    for (const Case& c : cases) {
        // setLevel takes a loudness, not a meter level, so the input that produces the wanted
        // level is worked out first. The two ends are passed as they are.
        const double rms = c.level == 1.0 ? 1.0 : (c.level == 0.0 ? 0.0 : rms_for_level(c.level));
        card.setLevel(rms);
        // Compared exactly on purpose: a level off in its last digit could land on the other side
        // of a whole percent and make the text checks below meaningless.
        ASSERT_EQ(card.meter->level(), c.level);
        EXPECT_EQ(card.level_label->text(), QString::fromUtf8(c.text)) << c.level;
        EXPECT_EQ(card.meter->toolTip(), QString::fromUtf8(c.text)) << c.level;
        EXPECT_EQ(card.meter->accessibleDescription(), QString::fromUtf8(c.text)) << c.level;
    }
}

// A reset clears the meter and the label but leaves tooltip and accessible description at the last
// level. The card stays active, so the next level is taken again.
TEST(QtSourceCard, ResetLevelKeepsTheTooltip) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    card.setActive(true);
    card.setLevel(rms_for_level(0.57));
    ASSERT_EQ(card.level_label->text(), QStringLiteral("56%"));
    card.resetLevel();
    EXPECT_EQ(card.meter->level(), 0.0);
    EXPECT_EQ(card.level_label->text(), QStringLiteral("0%"));
    EXPECT_EQ(card.meter->toolTip(), QStringLiteral("56%"));
    EXPECT_EQ(card.meter->accessibleDescription(), QStringLiteral("56%"));
    EXPECT_TRUE(card.isActive());
}

// Locking disables only the title button and the device list. The card and its meter stay enabled,
// so levels keep arriving while the choice is fixed.
TEST(QtSourceCard, LockAndEnable) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    card.setActive(true);
    card.setLocked(true);
    EXPECT_FALSE(card.toggle->isEnabled());
    EXPECT_FALSE(card.device_box->isEnabled());
    EXPECT_TRUE(card.isEnabled());
    EXPECT_TRUE(card.meter->isEnabled());
    card.setLevel(1.0);
    EXPECT_EQ(card.meter->level(), 1.0);
    // The card was never disabled, yet this call lifts the lock from both children. Code that
    // wants to keep a card locked has to lock it again after enabling it.
    card.setEnabled(true);
    EXPECT_TRUE(card.toggle->isEnabled());
    EXPECT_TRUE(card.device_box->isEnabled());
    // Disabling the card, unlike locking it, takes the meter along with the rest.
    card.setEnabled(false);
    EXPECT_FALSE(card.isEnabled());
    EXPECT_FALSE(card.meter->isEnabled());
    EXPECT_FALSE(card.toggle->isEnabled());
    card.setEnabled(true);
    EXPECT_TRUE(card.meter->isEnabled());
    EXPECT_TRUE(card.toggle->isEnabled());
}

TEST(QtSourceCard, TitleAndCaption) {
    SourceCard card(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon());
    card.setTitle(QStringLiteral("Микрофон"));
    EXPECT_EQ(card.toggle->text(), QStringLiteral("Микрофон"));
    card.setLevelCaption(QStringLiteral("Уровень"));
    EXPECT_EQ(card.level_caption->text(), QStringLiteral("Уровень"));
    // The caption also names the meter for assistive tools, so translating it updates both.
    EXPECT_EQ(card.meter->accessibleName(), QStringLiteral("Уровень"));
}

// ---- look ---------------------------------------------------------------------------------

namespace {

// A card in a window under the application's sheet, not shown yet.
struct SheetedCard {
    // The window owns the card as its child, so the raw pointer below is valid as long as this
    // struct lives and must not be deleted.
    QWidget window;
    SourceCard* card;
    SheetedCard() {
        window.setStyleSheet(st::STYLESHEET());
        auto* row = new QHBoxLayout(&window);
        card =
            new SourceCard(QStringLiteral("mic"), QStringLiteral("Microphone"), QIcon(), &window);
        row->addWidget(card);
        window.resize(360, 160);
    }
    // Kept apart from the constructor so that a test can set the card's state before the first
    // polish.
    void show() {
        window.show();
        QApplication::sendPostedEvents();
    }
};

} // namespace

TEST(QtSourceCardLook, ActiveAndInactive) {
    SheetedCard shown;
    SourceCard* card = shown.card;
    shown.show();

    // Samples the middle row, away from the corners: column 0 is the border and column 1 the
    // background next to it, inside the margin where no child covers it. Each call grabs the card
    // anew.
    const auto look = [&] {
        const QImage image = card->grab().toImage();
        const int y = image.height() / 2;
        return std::pair{image.pixelColor(0, y), image.pixelColor(1, y)};
    };
    auto [edge, inside] = look();
    expect_near_colour(edge, colour("border_strong"), 2, "inactive border");
    expect_near_colour(inside, colour("surface"), 2, "inactive background");
    // The sheet's text colour ends up in the button's palette, so this shows whether the title was
    // restyled and not just the frame.
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("text"));

    // Qt does not apply a sheet again by itself when a dynamic property changes, so new colours
    // show that setActive refreshes the look of the card and its title.
    card->setActive(true);
    std::tie(edge, inside) = look();
    // Only the colours change: the border stays one pixel wide.
    expect_near_colour(edge, colour("accent"), 2, "active border");
    expect_near_colour(inside, colour("accent_soft"), 2, "active background");
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("accent"));
    EXPECT_FALSE(card->badge->isHidden());
    // The window is on screen now, so isVisible says more than isHidden: the badge can really be
    // seen.
    EXPECT_TRUE(card->badge->isVisible());

    card->setActive(false);
    std::tie(edge, inside) = look();
    expect_near_colour(edge, colour("border_strong"), 2, "inactive again");
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("text"));
}

TEST(QtSourceCardLook, AStateSetBeforeTheFirstPolishIsTheOneShown) {
    SheetedCard shown;
    SourceCard* card = shown.card;
    // Set on and off and on again before anything is polished.
    card->setActive(true);
    // Switching back and forth this early must leave no stale style behind; only the last state
    // counts at the first polish.
    card->setActive(false);
    card->setActive(true);
    shown.show();
    const QImage image = card->grab().toImage();
    expect_near_colour(image.pixelColor(1, image.height() / 2), colour("accent_soft"), 2,
                       "active background");
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("accent"));
    // The same state again changes nothing; the other one still does.
    card->setActive(true);
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("accent"));
    card->setActive(false);
    EXPECT_EQ(card->toggle->palette().color(QPalette::ButtonText), colour("text"));
}

// ---- a demo window for a person to look at -----------------------------------------------

TEST(QtWidgetsDemo, Screenshot) {
    QWidget window;
    window.setObjectName(QStringLiteral("Central"));
    // A plain QWidget needs this attribute to paint the background its sheet gives it. The pixel
    // check at (5, 5) at the end depends on it.
    window.setAttribute(Qt::WA_StyledBackground, true);
    window.setStyleSheet(st::STYLESHEET());
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* bar = new QFrame(&window);
    bar->setObjectName(QStringLiteral("TransportBar"));
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(12, 12, 12, 12);
    auto* button = new mt::RecordButton(bar);
    button->setText(QStringLiteral("Начать запись"));
    bar_row->addWidget(button);
    auto* clock_button = new mt::RecordButton(bar);
    clock_button->setText(QStringLiteral("01:27"));
    bar_row->addWidget(clock_button);
    bar_row->addStretch(1);
    column->addWidget(bar);

    // Created without a parent; addLayout further down hands it to the window's column. The cards
    // are given the window as parent directly.
    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    auto* mic = new SourceCard(QStringLiteral("mic"), QStringLiteral("Микрофон"),
                               orthavel::glyphs::mic_solid(20), &window);
    auto* system = new SourceCard(QStringLiteral("system"), QStringLiteral("Звук системы"),
                                  orthavel::glyphs::speaker_solid(20), &window);
    for (SourceCard* card : {mic, system}) {
        // Names the "no device" row before the lists are filled; filling keeps that name.
        card->device_box->setItemText(0, QStringLiteral("По умолчанию"));
        card->setLevelCaption(QStringLiteral("Уровень"));
        cards->addWidget(card);
    }
    mic->setDeviceItems(
        std::vector<DeviceItem>{{0, "Built-in Microphone", false}, {3, "USB Audio", true}});
    system->setDeviceItems(std::vector<DeviceItem>{{1, "Speakers", true}});
    // No device is set on either card, so both still show the named first row despite the starred
    // entries.
    column->addLayout(cards);

    auto* meters = new QVBoxLayout();
    auto* loud = new mt::SegmentedLevelBar(&window);
    loud->setActive(true);
    loud->setLevel(1.0);
    auto* bar_level = new mt::LevelBar(&window);
    bar_level->setActive(true);
    bar_level->setLevel(0.05);
    meters->addWidget(loud);
    meters->addWidget(bar_level);
    column->addLayout(meters);

    window.resize(640, 300);
    window.show();
    QApplication::sendPostedEvents();

    // Has to come before setLevel, because a card that is off ignores levels. The system card
    // stays off for contrast.
    mic->setChecked(true);
    mic->setLevel(0.08);
    // No event loop runs between here and the grab, so the ticks are made by hand and their number
    // is fixed.
    button->setLevel(0.1);
    for (int i = 0; i < 4; ++i)
        button->_tick();
    clock_button->setLevel(0.5);
    for (int i = 0; i < 6; ++i)
        clock_button->_tick();

    const QImage shot = window.grab().toImage();
    const QString path =
        QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(QStringLiteral("widgets-demo.png"));
    // Written next to the test binary, in a directory fixed at build time, and replaced by each
    // run.
    ASSERT_TRUE(shot.save(path));
    std::printf("widgets demo screenshot: %s\n", qPrintable(path));
    ASSERT_TRUE(QFileInfo::exists(path));
    // Read back from disk, so the checks below judge the file a person will open and not the
    // picture in memory.
    const QImage saved(path);
    // Holds at a device pixel ratio of 1, where window coordinates can serve directly as pixel
    // positions; the lookups below need that.
    ASSERT_EQ(saved.size(), window.size());

    // The picture shows what the widgets promise: the pill in accent, the ring's arc in its
    // band colour, the chosen card framed in accent and the other one plain.
    const QPoint pill = button->mapTo(&window, QPoint(button->width() - 12, 28));
    expect_near_colour(saved.pixelColor(pill), colour("accent"), 2, "pill");
    const QPoint arc = button->mapTo(&window, QPoint(51, 28));
    // The allowed difference is 60 here against 1 or 2 elsewhere, so this checks the arc's band
    // colour only roughly.
    expect_near_colour(saved.pixelColor(arc), colour("warning"), 60, "ring");
    const int mid = mic->height() / 2;
    expect_near_colour(saved.pixelColor(mic->mapTo(&window, QPoint(0, mid))), colour("accent"), 2,
                       "mic card");
    // The cards share one row, so the middle of the mic card also hits the left border of this
    // one.
    expect_near_colour(saved.pixelColor(system->mapTo(&window, QPoint(0, mid))),
                       colour("border_strong"), 2, "system card");
    // Lies within the column's 16-pixel margin, where only the window's own background shows.
    expect_near_colour(saved.pixelColor(5, 5), colour("bg"), 1, "window");
}
