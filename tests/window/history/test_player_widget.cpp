/*
 * Tests the playback bar over a player whose engine is a scripted fake. A test points the bar at a
 * file, then plays the engine's part by hand, reporting positions, a duration or a state, and
 * reads the outcome from the bar's label, slider, buttons and speed box. Two records show what
 * went on underneath: the calls that reached the engine and the events the player sent out. Taking
 * a record empties it, so tests take it once before the step under test to drop what the setup
 * caused. The last two tests cover a player without an engine and a bar that makes its own player.
 */
#include "orthavel/window/history/player_widget.h"

#include "orthavel/window/widgets/qt_style.h"
#include "support/env.h"
#include "support/fake_engine.h"
#include "support/gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pl = orthavel::player;
using orthavel::player_widget::PlayerWidget;
using orthavel::testkit::FakeEngine;
using orthavel::testkit::PlayerLog;
using Events = std::vector<std::string>;
using State = orthavel::player::PlaybackState;
using Status = orthavel::player::MediaStatus;

namespace {

// Registered during static initialisation, before any test runs, since Qt widgets need a living
// QApplication. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// A bar over a player over a scripted engine.
struct Rig : orthavel::testkit::PlayerRig {
    // The base class is built first and destroyed last, so the player outlives the bar that points
    // to it.
    PlayerWidget bar{&player};
};

// The four bytes are no playable sound. They suffice because the bar needs a file that exists and
// the scripted engine decodes nothing.
fs::path existing_file(const std::string& name = "a.wav") {
    const fs::path dir = orthavel::testkit::make_temp_dir("bar");
    orthavel::testkit::write_file(dir / name, "RIFF");
    return dir / name;
}

bool all_disabled(const PlayerWidget& bar) {
    return !bar.play_btn->isEnabled() && !bar.stop_btn->isEnabled() && !bar.slider->isEnabled() &&
           !bar.rate_box->isEnabled();
}

} // namespace

TEST(PlayerWidget, ANewBar) {
    Rig r;
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:00");
    EXPECT_TRUE(all_disabled(r.bar));
    EXPECT_EQ(r.bar.source(), std::nullopt);
    EXPECT_EQ(r.bar.player(), &r.player);
    // Seeking depends on the engine and not on a source, so this holds while the slider is still
    // disabled.
    EXPECT_TRUE(r.bar.can_seek());
    EXPECT_EQ(r.bar.time_label->property("caption").toBool(), true);
    EXPECT_EQ(r.bar.time_label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Play");
    EXPECT_EQ(r.bar.stop_btn->toolTip(), "Stop");
    EXPECT_EQ(r.bar.rate_box->toolTip(), "Speed");
    // Icon-only buttons carry their names for screen readers too.
    EXPECT_EQ(r.bar.play_btn->accessibleName(), "Play");
    EXPECT_EQ(r.bar.stop_btn->accessibleName(), "Stop");
    EXPECT_EQ(r.bar.play_btn->size(), QSize(34, 34));
    // The handle moves in a fixed 1000 steps whatever the length, so its value is a fraction of
    // the recording and not a time.
    EXPECT_EQ(r.bar.slider->maximum(), 1000);
    const QStringList rates = {QString::fromUtf8("1.0\u00d7"), QString::fromUtf8("1.25\u00d7"),
                               QString::fromUtf8("1.5\u00d7"), QString::fromUtf8("2.0\u00d7")};
    QStringList shown;
    for (int i = 0; i < r.bar.rate_box->count(); ++i)
        shown << r.bar.rate_box->itemText(i);
    EXPECT_EQ(shown, rates);
    // Building it sent no rate.
    for (const std::string& call : r.engine->calls)
        EXPECT_EQ(call.rfind("rate", 0), std::string::npos) << call;
}

TEST(PlayerWidget, ABarOnASharedPlayerStopsIt) {
    // The player owns the engine through the unique_ptr. The raw pointer stays valid because the
    // player lives to the end of the test.
    auto* engine = new FakeEngine;
    pl::Player player{std::unique_ptr<pl::Engine>(engine), {}, {}};
    // With the stop report held back, no "finished" follows in the log, and "playing false" has to
    // come from the stop request itself.
    engine->stop_reports_at_once = false;
    ASSERT_TRUE(player.toggle(existing_file()));
    // Attached after the toggle, so the log holds what building the bar causes and not the start
    // of playback.
    PlayerLog log(player);
    PlayerWidget bar(&player);
    EXPECT_EQ(log.take(), (Events{"playing false"}));
    EXPECT_EQ(player.playing(), std::nullopt);
}

TEST(PlayerWidget, TheClock) {
    struct Case {
        qint64 position_ms;
        double length_s;
        const char* text;
        int handle;
    };
    // The handle is position over length in 1000 steps: 135000 of 2850000 ms gives 47. Seconds are
    // cut and not rounded, so 59900 ms reads 00:59, and the hour field appears from 3600 s. A
    // position past the end, 90 s of 60 s, keeps its true clock while the handle stops at 1000.
    const std::vector<Case> cases = {
        {0, 0.0, "00:00 / 00:00", 0},           {135000, 2850.0, "02:15 / 47:30", 47},
        {59900, 3723.0, "00:59 / 1:02:03", 16}, {90000, 60.0, "01:30 / 01:00", 1000},
        {0, 3599.0, "00:00 / 59:59", 0},        {0, 3600.0, "00:00 / 1:00:00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig r;
        r.bar.set_enabled_source(existing_file(), c.length_s);
        r.engine->report_position(c.position_ms);
        EXPECT_EQ(r.bar.time_label->text(), c.text);
        EXPECT_EQ(r.bar.slider->value(), c.handle);
    }
}

TEST(PlayerWidget, TheLengthShowsBeforeAnythingPlays) {
    Rig r;
    const fs::path a = existing_file();
    r.bar.set_enabled_source(a, 12.5);
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:12");
    EXPECT_EQ(r.player.playing(), std::nullopt) << "loaded quietly";
    // The player hands the engine a resolved path, so the expected path is resolved too; a
    // temporary directory may be reached through a symbolic link.
    EXPECT_EQ(r.engine->source.toLocalFile().toStdString(), fs::weakly_canonical(a).string());
    EXPECT_TRUE(r.bar.play_btn->isEnabled());
    EXPECT_TRUE(r.bar.slider->isEnabled());
    // The engine's length wins once it has one; a report of 0 keeps it.
    r.engine->report_duration(13020);
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:13");
    r.engine->report_duration(0);
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:13");
    EXPECT_EQ(r.bar.total_ms(), 13020);

    // Pointing it again at the same file while it plays changes nothing.
    r.bar.play_btn->click();
    ASSERT_EQ(r.player.playing(), a);
    r.engine->report_position(4000);
    r.engine->take_calls();
    r.log.take();
    // The new reason and length must not disturb a running file: no engine call, no event, and the
    // clock keeps both the 4 s position and the engine's 13 s.
    r.bar.set_enabled_source(a, 12.5, "a reason");
    EXPECT_TRUE(r.engine->take_calls().empty());
    EXPECT_TRUE(r.log.take().empty());
    EXPECT_EQ(r.bar.time_label->text(), "00:04 / 00:13");
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Pause");
    EXPECT_EQ(r.player.playing(), a);

    // Another file stops the first; the clock reads 0 with the new length.
    const fs::path b = existing_file("b.wav");
    r.bar.set_enabled_source(b, 47.5);
    EXPECT_EQ(r.log.take(), (Events{"playing false", "finished"}));
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:47");
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Play");
}

TEST(PlayerWidget, NothingToPlayShowsTheReason) {
    Rig r;
    const fs::path a = existing_file();
    // Holding back the stop report leaves "playing false" as the sole event when the source is
    // taken away.
    r.engine->stop_reports_at_once = false;
    r.bar.set_enabled_source(a, 10.0);
    r.bar.play_btn->click();
    r.log.take();
    const QString hint = QString::fromUtf8(
        "The recording file is missing, and this sentence is long enough to be cut at the "
        "right end of the bar");
    r.bar.set_enabled_source(a.parent_path() / "gone.wav", 10.0, hint);
    EXPECT_EQ(r.log.take(), (Events{"playing false"}));
    EXPECT_TRUE(all_disabled(r.bar));
    EXPECT_EQ(r.bar.source(), std::nullopt);
    const QString shown = r.bar.time_label->text();
    // U+2026 is the ellipsis that marks a cut text. The shown part must fit 320 pixels in the
    // bar's font and, without that last character, be the beginning of the reason; the tooltip
    // carries the whole.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(r.bar.fontMetrics().horizontalAdvance(shown), 320);
    EXPECT_TRUE(hint.startsWith(shown.chopped(1)));
    EXPECT_EQ(r.bar.time_label->toolTip(), hint);
    EXPECT_EQ(r.bar.time_label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    // Plain text keeps markup in a reason literal, as the case with the b tags below shows.
    EXPECT_EQ(r.bar.time_label->textFormat(), Qt::PlainText);

    // A short reason is shown whole; no reason shows the caller's length, aligned right.
    r.bar.set_enabled_source(std::nullopt, 10.0, "Short <b>reason</b>");
    EXPECT_EQ(r.bar.time_label->text(), "Short <b>reason</b>");
    r.bar.set_enabled_source(std::nullopt, 47.5);
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:47");
    EXPECT_EQ(r.bar.time_label->toolTip(), "");
    EXPECT_EQ(r.bar.time_label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    // A reason given together with a file is kept but not shown.
    r.bar.set_enabled_source(a, -3.0, "hidden");
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:00");
    EXPECT_EQ(r.bar.hint(), "hidden");
}

TEST(PlayerWidget, TheSliderSeeksOnlyWhenLetGo) {
    Rig r;
    r.bar.set_enabled_source(existing_file(), 60.0);
    r.engine->status = Status::LoadedMedia;
    r.engine->take_calls();
    r.bar.slider->setSliderDown(true);
    // Moving a held handle sends nothing by itself; the seek waits for the release.
    r.bar.slider->setValue(500);
    // Held: position reports move the clock, not the handle.
    r.engine->report_position(6000);
    EXPECT_EQ(r.bar.slider->value(), 500);
    EXPECT_EQ(r.bar.time_label->text(), "00:06 / 01:00");
    EXPECT_TRUE(r.engine->take_calls().empty());
    r.bar.slider->setSliderDown(false);
    // The target comes from the handle, 500 of 1000 steps of 60 s, and not from the 6 s reported
    // meanwhile.
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 30000"}));

    // With no length at all a release seeks nothing.
    Rig empty;
    // Without a length argument the total is zero, so the handle's fraction stands for no moment.
    empty.bar.set_enabled_source(existing_file("b.wav"));
    empty.engine->status = Status::LoadedMedia;
    empty.engine->take_calls();
    empty.bar.slider->setSliderDown(true);
    empty.bar.slider->setValue(700);
    empty.bar.slider->setSliderDown(false);
    EXPECT_TRUE(empty.engine->take_calls().empty());
}

TEST(PlayerWidget, TheSpeedChoiceStaysWithTheBar) {
    Rig r;
    r.bar.set_enabled_source(existing_file("a.wav"), 5.0);
    r.engine->take_calls();
    r.bar.rate_box->setCurrentIndex(2);
    EXPECT_EQ(r.engine->take_calls(), (Events{"rate 1.5"}));
    r.bar.set_enabled_source(existing_file("b.wav"), 5.0);
    EXPECT_EQ(r.bar.rate_box->currentIndex(), 2);
    // rfind with position 0 tests for a prefix. The new file must not make the bar send the speed
    // again.
    for (const std::string& call : r.engine->take_calls())
        EXPECT_EQ(call.rfind("rate", 0), std::string::npos) << call;
}

TEST(PlayerWidget, PlayPauseStopAndTheEnd) {
    Rig r;
    const fs::path a = existing_file();
    r.bar.set_enabled_source(a, 10.0);
    r.bar.play_btn->click();
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Pause");
    EXPECT_EQ(r.bar.play_btn->accessibleName(), "Pause");
    r.bar.play_btn->click();
    EXPECT_TRUE(r.player.is_paused());
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Play");
    r.bar.play_btn->click();
    r.engine->report_position(5000);
    EXPECT_EQ(r.bar.slider->value(), 500);
    // The end: handle at 0, the play glyph, the clock at 0 with the length.
    r.engine->set_state(State::StoppedState);
    EXPECT_EQ(r.bar.slider->value(), 0);
    EXPECT_EQ(r.bar.play_btn->toolTip(), "Play");
    EXPECT_EQ(r.bar.time_label->text(), "00:00 / 00:10");
    EXPECT_TRUE(r.bar.stop_btn->isEnabled());
    // Stop stops and clears the current recording, the bar keeps its file.
    r.bar.play_btn->click();
    r.bar.stop_btn->click();
    EXPECT_EQ(r.player.playing(), std::nullopt);
    EXPECT_EQ(r.bar.source(), a);
}

TEST(PlayerWidget, WithoutAnEngineTheBarIsAClockOnly) {
    pl::Player player(nullptr, {}, {});
    PlayerWidget bar(&player);
    bar.set_enabled_source(existing_file(), 20.0);
    EXPECT_FALSE(bar.can_seek());
    // The play button follows the source, while the slider and the speed box also need an engine.
    EXPECT_TRUE(bar.play_btn->isEnabled());
    EXPECT_FALSE(bar.slider->isEnabled());
    EXPECT_FALSE(bar.rate_box->isEnabled());
    EXPECT_EQ(bar.time_label->text(), "00:00 / 00:20");
    // With no engine to report a duration, the caller's 20 s is the player's length.
    EXPECT_EQ(player.duration_ms(), 20000);
}

TEST(PlayerWidget, ABarOfItsOwnOwnsItsPlayer) {
    // A QPointer turns null when its object is destroyed, so it can be asked after the bar and its
    // child player are gone.
    QPointer<pl::Player> owned;
    {
        PlayerWidget bar;
        owned = bar.player();
        EXPECT_EQ(owned->parent(), &bar);
    }
    EXPECT_TRUE(owned.isNull());
}
