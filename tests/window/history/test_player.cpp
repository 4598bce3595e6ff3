#include "orthavel/window/history/player.h"

#include "support/env.h"
#include "support/fake_engine.h"
#include "support/gui.h"
#include "support/sound_server.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pl = orthavel::player;
using orthavel::testkit::FakeEngine;
using orthavel::testkit::PlayerLog;
using orthavel::testkit::SoundServer;
using Events = std::vector<std::string>;
using State = orthavel::player::PlaybackState;
using Status = orthavel::player::MediaStatus;

namespace {

// The child run of the test without any sound server sets this; it then starts none.
constexpr const char* SILENT_RUN = "ORTHAVEL_TEST_NO_SOUND_SERVER";
const bool g_silent = std::getenv(SILENT_RUN) != nullptr;

const auto* const g_app = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);
// The server's address is in the environment before the first device query of the process.
const auto* const g_sound =
    g_silent ? nullptr : ::testing::AddGlobalTestEnvironment(new SoundServer);

using Rig = orthavel::testkit::PlayerRig;

fs::path existing_file(const std::string& name = "a.wav") {
    const fs::path dir = orthavel::testkit::make_temp_dir("player");
    orthavel::testkit::write_file(dir / name, "RIFF");
    return dir / name;
}

std::string source_call(const fs::path& path) {
    return "source " +
           QUrl::fromLocalFile(pl::path_text(fs::weakly_canonical(path))).toString().toStdString();
}

} // namespace

// ---- Unit questions --------------------------------------------------------------------------

TEST(Player, AvailabilityOfThisBuild) {
    EXPECT_TRUE(pl::available());
    // Linux has no file sound of its own: the media classes are all there is.
    EXPECT_FALSE(static_cast<bool>(pl::system_sound()));
}

// ---- toggle, play, pause, resume, stop ---------------------------------------------------------

TEST(PlayerToggle, DecidesOnWhatWasAskedNotOnTheEngineState) {
    Rig r;
    // The engine loads asynchronously: right after play it still reports stopped.
    r.engine->play_reports_at_once = false;
    const fs::path a = existing_file();
    EXPECT_TRUE(r.player.toggle(a, 3000));
    EXPECT_EQ(r.engine->state, State::StoppedState);
    EXPECT_EQ(r.log.take(), (Events{"playing true"}));
    // A second click pauses, it does not restart.
    EXPECT_FALSE(r.player.toggle(a, 3000));
    EXPECT_EQ(r.log.take(), (Events{"playing false"}));
    EXPECT_TRUE(r.player.is_paused());
    EXPECT_EQ(r.player.playing(), a);
    // The engine reported nothing yet; the third click resumes.
    r.engine->take_calls();
    EXPECT_TRUE(r.player.toggle(a, 3000));
    EXPECT_EQ(r.engine->take_calls(), (Events{"play"}));
    EXPECT_EQ(r.log.take(), (Events{"playing true"}));
    EXPECT_EQ(r.player.mode(), pl::Player::Mode::playing);
}

TEST(PlayerToggle, IsPausedAsksTheModeFirst) {
    Rig r;
    const fs::path a = existing_file();
    r.player.toggle(a);
    ASSERT_EQ(r.engine->state, State::PlayingState);
    r.player.pause();
    // Whatever the engine still says.
    r.engine->state = State::PlayingState;
    EXPECT_TRUE(r.player.is_paused());
    EXPECT_TRUE(r.player.is_playing());
}

TEST(PlayerToggle, TheVetoStandsOnlyBeforeAStart) {
    struct Case {
        const char* name;
        std::function<void(pl::Player&, const fs::path& a)> before;
        bool to_b; // toggle another file instead of the current one
        bool answer;
        Events signals_after;
    };
    const std::vector<Case> cases = {
        {"nothing current, new file", [](pl::Player&, const fs::path&) {}, true, false, {}},
        {"playing, another file",
         [](pl::Player& p, const fs::path& a) { p.toggle(a); },
         true,
         true,
         {}},
        {"paused, another file",
         [](pl::Player& p, const fs::path& a) {
             p.toggle(a);
             p.pause();
         },
         true,
         true,
         {}},
        {"paused, same file resumes",
         [](pl::Player& p, const fs::path& a) {
             p.toggle(a);
             p.pause();
         },
         false,
         true,
         {"playing true"}},
        {"playing, same file pauses",
         [](pl::Player& p, const fs::path& a) { p.toggle(a); },
         false,
         false,
         {"playing false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        const fs::path a = existing_file("a.wav"), b = existing_file("b.wav");
        c.before(r.player, a);
        const auto mode = r.player.mode();
        const auto current = r.player.playing();
        r.log.take();
        int asked = 0;
        r.player.set_may_start([&asked] {
            ++asked;
            return false;
        });
        EXPECT_EQ(r.player.toggle(c.to_b ? b : a), c.answer);
        EXPECT_EQ(r.log.take(), c.signals_after);
        EXPECT_EQ(asked, c.to_b ? 1 : 0);
        if (c.to_b) {
            EXPECT_EQ(r.player.mode(), mode);
            EXPECT_EQ(r.player.playing(), current);
        }
    }
}

TEST(PlayerToggle, WithoutAPathOrOnAMissingFileItStops) {
    Rig r;
    // Nothing current: nothing to say.
    EXPECT_FALSE(r.player.toggle(std::nullopt));
    EXPECT_TRUE(r.log.take().empty());
    r.player.stop();
    EXPECT_TRUE(r.log.take().empty());

    r.engine->stop_reports_at_once = false;
    const fs::path a = existing_file();
    r.player.toggle(a);
    r.log.take();
    EXPECT_FALSE(r.player.toggle(a.parent_path() / "gone.wav"));
    EXPECT_EQ(r.log.take(), (Events{"playing false"}));
    EXPECT_EQ(r.player.playing(), std::nullopt);

    r.player.toggle(a);
    r.log.take();
    EXPECT_FALSE(r.player.toggle(std::nullopt));
    EXPECT_EQ(r.log.take(), (Events{"playing false"}));
    // A directory is no recording either.
    EXPECT_FALSE(r.player.toggle(a.parent_path()));
    EXPECT_EQ(r.engine->source, QUrl());
}

TEST(PlayerToggle, PlaySetsTheSourceAnewEveryTime) {
    Rig r;
    const fs::path a = existing_file();
    r.player.setSourceQuietly(a, 1000);
    EXPECT_EQ(r.engine->take_calls(), (Events{"stop", source_call(a)}));
    // Quietly loaded is not current: a toggle starts it (through the release and a reload).
    EXPECT_EQ(r.player.playing(), std::nullopt);
    EXPECT_TRUE(r.player.toggle(a));
    EXPECT_EQ(r.engine->take_calls(), (Events{"stop", "source ", source_call(a), "play"}));
    EXPECT_EQ(r.player.playing(), a);
}

// A running clip reported stopped from inside the engine's own stop() is finished there, once.
TEST(PlayerToggle, AStoppedStateFromInsideStop) {
    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "reported at once" : "not reported");
        Rig r;
        r.engine->stop_reports_at_once = at_once;
        const fs::path a = existing_file("a.wav"), b = existing_file("b.wav");
        r.player.toggle(a);
        r.log.take();
        EXPECT_TRUE(r.player.toggle(b));
        EXPECT_EQ(r.log.take(), at_once ? (Events{"playing false", "finished", "playing true"})
                                        : (Events{"playing true"}));
        EXPECT_EQ(r.player.playing(), b);
        r.player.stop();
        EXPECT_EQ(r.log.take(),
                  at_once ? (Events{"playing false", "finished"}) : (Events{"playing false"}));
        EXPECT_EQ(r.player.playing(), std::nullopt);
        EXPECT_EQ(r.player.mode(), pl::Player::Mode::none);
    }
}

TEST(PlayerState, EngineStoppedFinishesOnlyARunningClip) {
    Rig r;
    const fs::path a = existing_file();
    // No current recording (a quiet load): nothing.
    r.player.setSourceQuietly(a);
    r.engine->set_state(State::StoppedState);
    EXPECT_TRUE(r.log.take().empty());
    // Paused: the recording stays current.
    r.player.toggle(a);
    r.player.pause();
    r.log.take();
    r.engine->set_state(State::StoppedState);
    EXPECT_TRUE(r.log.take().empty());
    EXPECT_EQ(r.player.playing(), a);
    // Playing: the end of the clip.
    r.player.resume();
    r.log.take();
    r.engine->set_state(State::StoppedState);
    EXPECT_EQ(r.log.take(), (Events{"playing false", "finished"}));
    EXPECT_EQ(r.player.playing(), std::nullopt);
    // finish always says both, also with nothing current.
    r.player.finish();
    EXPECT_EQ(r.log.take(), (Events{"playing false", "finished"}));
}

TEST(PlayerState, WithoutAnOutputNothingStartsUntilOneComes) {
    Rig r;
    r.engine->output = false;
    EXPECT_FALSE(r.player.has_output());
    const fs::path a = existing_file();
    // Nothing would be heard: no start, no signal, the engine not even asked.
    EXPECT_FALSE(r.player.toggle(a));
    EXPECT_FALSE(r.player.play_from(a, 1.0));
    EXPECT_EQ(r.player.playing(), std::nullopt);
    EXPECT_EQ(r.player.mode(), pl::Player::Mode::none);
    EXPECT_TRUE(r.log.take().empty());
    EXPECT_TRUE(r.engine->take_calls().empty());
    // A device that comes later is taken at the next start.
    r.engine->output = true;
    EXPECT_TRUE(r.player.toggle(a));
    EXPECT_EQ(r.log.take(), (Events{"playing true"}));
}

// ---- the pending position ----------------------------------------------------------------------

TEST(PlayerPending, ASeekWhileAStartedClipLoads) {
    Rig r;
    const fs::path a = existing_file();
    r.player.toggle(a);
    r.engine->take_calls();
    r.log.take();
    // Two seeks while loading: no engine call, no signal; only the second counts.
    r.player.seek_to(1.0);
    r.player.seek_to(2.5);
    EXPECT_TRUE(r.engine->take_calls().empty());
    EXPECT_TRUE(r.log.take().empty());
    EXPECT_EQ(r.player.pending_position_ms(), 2500);
    // EndOfMedia makes the engine movable but applies nothing.
    r.engine->set_status(Status::EndOfMedia);
    EXPECT_TRUE(r.engine->take_calls().empty());
    r.engine->set_status(Status::LoadedMedia);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 2500"}));
    EXPECT_EQ(r.player.pending_position_ms(), std::nullopt);
    // Later status changes have nothing to apply.
    r.engine->set_status(Status::BufferedMedia);
    EXPECT_TRUE(r.engine->take_calls().empty());
}

TEST(PlayerPending, AQuietLoadKeepsThePositionForTheNextStart) {
    Rig r;
    const fs::path a = existing_file();
    r.player.setSourceQuietly(a);
    r.player.seek_to(4.0);
    // Reported at once: the bar shows where the next start begins.
    EXPECT_EQ(r.log.take(), (Events{"position 4000"}));
    r.engine->take_calls();
    // Applied when loaded, and still waiting: the next play loads the file anew.
    r.engine->set_status(Status::LoadedMedia);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 4000"}));
    EXPECT_EQ(r.player.pending_position_ms(), 4000);
    // Movable and nothing current: applied at once, reported, and kept.
    r.player.seek_to(60.0);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 60000"}));
    EXPECT_EQ(r.log.take(), (Events{"position 60000"}));
    EXPECT_EQ(r.player.pending_position_ms(), 60000);
    // The start reloads and lands there once loaded.
    r.player.toggle(a);
    EXPECT_EQ(r.player.pending_position_ms(), 60000);
    r.engine->take_calls();
    r.engine->set_status(Status::BufferingMedia);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 60000"}));
    EXPECT_EQ(r.player.pending_position_ms(), std::nullopt);
    // Movable with a current recording: applied at once, nothing waits.
    r.log.take();
    r.player.seek_to(1.5);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 1500"}));
    EXPECT_EQ(r.log.take(), (Events{"position 1500"}));
    EXPECT_EQ(r.player.pending_position_ms(), std::nullopt);
}

TEST(PlayerPending, StopAndTheEndForgetIt) {
    {
        Rig r;
        const fs::path a = existing_file();
        r.player.toggle(a);
        r.player.seek_to(2.0);
        r.player.stop();
        EXPECT_EQ(r.player.pending_position_ms(), std::nullopt);
        r.player.toggle(a);
        r.engine->take_calls();
        r.engine->set_status(Status::LoadedMedia);
        EXPECT_TRUE(r.engine->take_calls().empty()) << "the next load starts at 0";
    }
    {
        Rig r;
        r.player.seek_to(2.0);
        r.player.finish();
        EXPECT_EQ(r.player.pending_position_ms(), std::nullopt);
    }
    {
        // A seek while loading survives a play of another file before the load finished.
        Rig r;
        r.engine->stop_reports_at_once = false;
        const fs::path a = existing_file("a.wav"), b = existing_file("b.wav");
        r.player.setSourceQuietly(a);
        r.player.seek_to(3.0);
        r.player.play(b);
        r.engine->take_calls();
        r.engine->set_status(Status::LoadedMedia);
        EXPECT_EQ(r.engine->take_calls(), (Events{"position 3000"}));
    }
}

// A start at a line: loaded, moved, and only then started, once the load's report is over.
TEST(PlayerPending, PlayFromLoadsMovesThenStarts) {
    struct Row {
        const char* name;
        std::function<void(pl::Player&)> meanwhile;
        Events at_load, after;
        pl::Player::Mode mode;
    };
    const std::vector<Row> rows = {
        {"undisturbed",
         [](pl::Player&) {},
         {},
         {"position 2000", "play"},
         pl::Player::Mode::playing},
        // The position waits for the next start, as after any pause.
        {"paused meanwhile",
         [](pl::Player& p) { p.pause(); },
         {"position 2000"},
         {},
         pl::Player::Mode::paused},
        {"stopped meanwhile", [](pl::Player& p) { p.stop(); }, {}, {}, pl::Player::Mode::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        const fs::path a = existing_file();
        // A clip that plays, then is paused.
        ASSERT_TRUE(r.player.toggle(a));
        r.engine->set_status(Status::BufferedMedia);
        r.player.pause();
        r.engine->take_calls();
        r.log.take();

        ASSERT_TRUE(r.player.play_from(a, 2.0));
        EXPECT_EQ(r.engine->take_calls(), (Events{"stop", "source ", source_call(a)}));
        // The old start's stop is no end of the clip.
        EXPECT_EQ(r.log.take(), (Events{"playing true"}));
        EXPECT_EQ(r.player.playing(), a);
        EXPECT_EQ(r.player.mode(), pl::Player::Mode::playing);
        row.meanwhile(r.player);
        r.engine->take_calls();
        r.engine->set_status(Status::LoadedMedia);
        EXPECT_EQ(r.engine->take_calls(), row.at_load);
        QCoreApplication::processEvents();
        EXPECT_EQ(r.engine->take_calls(), row.after);
        EXPECT_EQ(r.player.mode(), row.mode);
    }
}

TEST(PlayerPending, ASeekAtTheEndIsAppliedAtOnce) {
    Rig r;
    const fs::path a = existing_file();
    r.player.toggle(a);
    r.engine->set_status(Status::EndOfMedia);
    r.engine->take_calls();
    r.log.take();
    r.player.seek_to(1.0);
    EXPECT_EQ(r.engine->take_calls(), (Events{"position 1000"}));
    EXPECT_EQ(r.log.take(), (Events{"position 1000"}));
}

// ---- seek numbers and speed ------------------------------------------------------------------

TEST(PlayerSeek, SecondsToMilliseconds) {
    const std::vector<std::pair<double, qint64>> cases = {
        {252.0, 252000}, {1.0009, 1000}, {-3.0, 0}, {0.0, 0}, {0.0004, 0}, {3725.4, 3725400}};
    for (const auto& [seconds, ms] : cases) {
        Rig r;
        r.engine->status = Status::LoadedMedia;
        r.player.seek_to(seconds);
        EXPECT_EQ(r.engine->take_calls(), (Events{"position " + std::to_string(ms)})) << seconds;
    }
}

TEST(PlayerSeek, ByShareOfTheLength) {
    struct Case {
        double fraction;
        qint64 length;
        std::optional<qint64> lands;
    };
    const std::vector<Case> cases = {{0.5, 3001, 1500},
                                     {1.0, 1001, 1000},
                                     {1.5, 4123, 4123},
                                     {-0.2, 4123, 0},
                                     {0.5, 0, std::nullopt}};
    for (const Case& c : cases) {
        Rig r;
        r.engine->status = Status::LoadedMedia;
        r.engine->length = c.length;
        r.player.seek_fraction(c.fraction);
        const Events want = c.lands ? Events{"position " + std::to_string(*c.lands)} : Events{};
        EXPECT_EQ(r.engine->take_calls(), want) << c.fraction << " of " << c.length;
    }
}

TEST(PlayerSeek, TheRateHasAFloor) {
    const std::vector<std::pair<double, std::string>> cases = {{0.1, "rate 0.25"},
                                                               {0.0, "rate 0.25"},
                                                               {-1.0, "rate 0.25"},
                                                               {3.0, "rate 3"},
                                                               {1.25, "rate 1.25"}};
    for (const auto& [rate, call] : cases) {
        Rig r;
        r.player.set_rate(rate);
        EXPECT_EQ(r.engine->take_calls(), (Events{call})) << rate;
    }
}

TEST(PlayerSeek, AnnouncedLengthsAndEngineReports) {
    Rig r;
    r.player.announce_duration(4200);
    r.engine->report_duration(3000);
    r.engine->report_position(750);
    EXPECT_EQ(r.log.take(), (Events{"duration 4200", "duration 3000", "position 750"}));
    EXPECT_EQ(r.player.duration_ms(), 3000);
    EXPECT_EQ(r.player.position_ms(), 750);
    EXPECT_TRUE(r.player.can_scrub());
}

// ---- a player without an engine and the fallback clock -----------------------------------------

namespace {

// A file sound and a clock the test moves by hand.
struct FallbackRig {
    double now = 0.0;
    bool sound_starts = true;
    std::vector<std::string> sounds;
    pl::Player player{nullptr,
                      pl::SystemSound{[this](const QString& path) {
                                          sounds.push_back("play " + path.toStdString());
                                          return sound_starts;
                                      },
                                      [this] { sounds.push_back("silence"); }},
                      [this] { return now; }};
    PlayerLog log{player};
};

} // namespace

TEST(PlayerWithoutEngine, EveryBranchOfABuildWithoutMediaClasses) {
    pl::Player p(nullptr, {}, {});
    PlayerLog log(p);
    const fs::path a = existing_file();
    EXPECT_FALSE(p.has_output());
    EXPECT_FALSE(p.can_scrub());
    EXPECT_EQ(p.engine(), nullptr);
    p.setSourceQuietly(a, -50);
    EXPECT_EQ(p.duration_ms(), 0);
    p.setSourceQuietly(a, 2500);
    EXPECT_EQ(p.duration_ms(), 2500);
    EXPECT_EQ(p.playing(), std::nullopt);
    // No file sound here: nothing plays, the state stays as play set it.
    EXPECT_FALSE(p.toggle(a, 2500));
    EXPECT_EQ(p.playing(), a);
    EXPECT_FALSE(p.is_playing());
    EXPECT_TRUE(log.take().empty());
    p.seek_to(1.0);
    p.set_rate(2.0);
    EXPECT_EQ(p.pending_position_ms(), std::nullopt);
    p.resume();
    EXPECT_TRUE(log.take().empty());
    // pause is a stop.
    p.pause();
    EXPECT_EQ(log.take(), (Events{"playing false"}));
    EXPECT_EQ(p.playing(), std::nullopt);
    EXPECT_EQ(p.position_ms(), 0);
}

TEST(PlayerFallback, TheClockReportsAndEndsAtTheGivenLength) {
    FallbackRig r;
    const fs::path a = existing_file();
    EXPECT_TRUE(r.player.toggle(a, 1000));
    EXPECT_EQ(r.sounds, (Events{"silence", "play " + a.string()}));
    EXPECT_TRUE(r.player.fallback_timer()->isActive());
    EXPECT_EQ(r.player.fallback_timer()->interval(), 200);
    EXPECT_EQ(r.log.take(), (Events{"playing true"}));
    for (const double at : {0.2, 0.4, 0.6, 0.8}) {
        r.now = at;
        r.player._on_fallback_tick();
    }
    EXPECT_EQ(r.log.take(),
              (Events{"position 200", "position 400", "position 600", "position 800"}));
    // The first tick at or past the length reports its own reading, then the end.
    r.now = 1.05;
    r.player._on_fallback_tick();
    EXPECT_EQ(r.log.take(), (Events{"position 1050", "playing false", "finished"}));
    EXPECT_FALSE(r.player.fallback_timer()->isActive());
    EXPECT_EQ(r.player.position_ms(), 0);
    EXPECT_EQ(r.player.playing(), std::nullopt);
    EXPECT_EQ(r.sounds.back(), "silence");
}

TEST(PlayerFallback, LengthZeroNeverEnds) {
    FallbackRig r;
    r.player.play(existing_file(), 0);
    r.now = 60.0;
    r.player._on_fallback_tick();
    EXPECT_EQ(r.log.take(), (Events{"playing true", "position 60000"}));
    EXPECT_TRUE(r.player.fallback_timer()->isActive());
    EXPECT_EQ(r.player.position_ms(), 60000);
}

TEST(PlayerFallback, PauseIsAStop) {
    FallbackRig r;
    r.player.play(existing_file(), 5000);
    r.now = 1.0;
    r.player.pause();
    EXPECT_EQ(r.log.take(), (Events{"playing true", "playing false"}));
    EXPECT_FALSE(r.player.fallback_timer()->isActive());
    EXPECT_EQ(r.player.position_ms(), 0);
    EXPECT_EQ(r.player.duration_ms(), 5000);
    EXPECT_EQ(r.sounds.back(), "silence");
}

TEST(PlayerFallback, ASoundThatDoesNotStart) {
    FallbackRig r;
    r.sound_starts = false;
    EXPECT_FALSE(r.player.play(existing_file(), 5000));
    EXPECT_FALSE(r.player.fallback_timer()->isActive());
    EXPECT_TRUE(r.log.take().empty());
    EXPECT_EQ(r.player.duration_ms(), 0);
}

TEST(PlayerFallback, ANewPlayStartsTheClockFromZero) {
    FallbackRig r;
    r.player.play(existing_file("a.wav"), 5000);
    r.now = 2.0;
    r.player.play(existing_file("b.wav"), 500);
    EXPECT_EQ(r.player.position_ms(), 0);
    r.now = 2.5;
    r.player._on_fallback_tick();
    EXPECT_EQ(r.log.take(), (Events{"playing true", "playing true", "position 500", "playing false",
                                    "finished"}));
}

// ---- the real engine -------------------------------------------------------------------------

namespace {

// Waits with the event loop running until `done` holds or `ms` pass.
bool wait_for(const std::function<bool()>& done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
}

fs::path tone_wav(double seconds) {
    const fs::path dir = orthavel::testkit::make_temp_dir("tone");
    return orthavel::testkit::write_script_wav(dir / "tone.wav", {{seconds, 440.0}});
}

} // namespace

TEST(PlayerRealEngine, PlaysAGeneratedRecording) {
    ASSERT_FALSE(g_silent);
    ASSERT_TRUE(pl::has_audio_output());
    const fs::path wav = tone_wav(3.0);
    pl::Player p;
    ASSERT_TRUE(p.has_output());
    PlayerLog log(p);
    std::vector<qint64> positions;
    QObject::connect(&p, &pl::Player::positionChanged, &p,
                     [&positions](qint64 ms) { positions.push_back(ms); });

    // The length is known before anything plays.
    p.setSourceQuietly(wav, 3000);
    ASSERT_TRUE(wait_for([&] { return p.duration_ms() > 0; }));
    EXPECT_NEAR(static_cast<double>(p.duration_ms()), 3000.0, 50.0);
    EXPECT_EQ(p.playing(), std::nullopt);

    // A seek made while the clip loads lands there.
    positions.clear();
    ASSERT_TRUE(p.toggle(wav, 3000));
    p.seek_to(1.5);
    ASSERT_TRUE(wait_for([&] { return SoundServer::open_playbacks() == 1; }));
    ASSERT_TRUE(wait_for([&] { return !positions.empty() && positions.back() >= 1700; }));
    // It jumped there; it did not play its way through the first second and a half.
    EXPECT_TRUE(std::any_of(positions.begin(), positions.end(),
                            [](qint64 ms) { return ms >= 1500 && ms < 1600; }));
    EXPECT_TRUE(std::none_of(positions.begin(), positions.end(),
                             [](qint64 ms) { return ms > 400 && ms < 1500; }));
    EXPECT_EQ(SoundServer::open_playbacks(), 1);

    // pause holds the position.
    p.pause();
    QTest::qWait(300);
    const qint64 held = p.position_ms();
    QTest::qWait(500);
    EXPECT_NEAR(static_cast<double>(p.position_ms()), static_cast<double>(held), 20.0);
    EXPECT_TRUE(p.is_paused());

    // Resumed, it runs to the end: playingChanged(false), then finished.
    log.take();
    p.resume();
    QSignalSpy ended(&p, &pl::Player::finished);
    ASSERT_TRUE(ended.wait(10000));
    Events seen;
    for (const std::string& e : log.take())
        if (e.rfind("position", 0) != 0 && e.rfind("duration", 0) != 0)
            seen.push_back(e);
    EXPECT_EQ(seen, (Events{"playing true", "playing false", "finished"}));
    EXPECT_EQ(p.playing(), std::nullopt);

    // Started again and stopped: released, and the stream is gone.
    ASSERT_TRUE(p.toggle(wav, 3000));
    ASSERT_TRUE(wait_for([&] { return SoundServer::open_playbacks() == 1; }));
    p.stop();
    EXPECT_TRUE(wait_for([&] { return SoundServer::open_playbacks() == 0; }));
    EXPECT_EQ(p.playing(), std::nullopt);
}

// Without any sound server no output is made and nothing crashes; run in a process of its own,
// since the device list is read once per process.
TEST(PlayerRealEngine, WithoutAnySoundServer) {
    if (!g_silent) {
        const auto r = orthavel::testkit::run(
            {"/proc/self/exe", "--gtest_filter=PlayerRealEngine.WithoutAnySoundServer"},
            {std::string(SILENT_RUN) + "=1", "PULSE_SERVER=unix:/nonexistent/pulse.sock"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    EXPECT_FALSE(pl::has_audio_output());
    pl::Player p;
    EXPECT_FALSE(p.has_output());
    EXPECT_TRUE(p.can_scrub());
    // The file loads and moves, but nothing claims to play where nothing can be heard; the
    // process stays up.
    const fs::path wav = tone_wav(1.0);
    p.setSourceQuietly(wav, 1000);
    p.seek_to(0.5);
    EXPECT_FALSE(p.toggle(wav, 1000));
    EXPECT_EQ(p.playing(), std::nullopt);
    QTest::qWait(1500);
    p.pause();
    p.stop();
    EXPECT_EQ(p.playing(), std::nullopt);
    EXPECT_EQ(p.mode(), pl::Player::Mode::none);
}

// A sound server that starts after the process first looked for one: the toolkit never lists
// it, and playback goes through it all the same once it answers. Run in a process of its own
// that starts without a server, since the toolkit looks once per process.
TEST(PlayerRealEngine, ASoundServerStartedLaterIsPlayedThrough) {
    if (!g_silent) {
        const auto r = orthavel::testkit::run(
            {"/proc/self/exe",
             "--gtest_filter=PlayerRealEngine.ASoundServerStartedLaterIsPlayedThrough"},
            {std::string(SILENT_RUN) + "=1", "PULSE_SERVER=unix:/nonexistent/pulse.sock"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    const fs::path wav = tone_wav(3.0);
    pl::Player p;
    p.setSourceQuietly(wav, 3000);
    EXPECT_FALSE(p.toggle(wav, 3000)) << "no server yet: nothing to play through";
    EXPECT_FALSE(p.has_output());
    SoundServer server;
    // Stopped however the test ends.
    const struct Stopping {
        SoundServer& server;
        ~Stopping() { server.TearDown(); }
    } stopping{server};
    server.SetUp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(pl::has_audio_output()) << "the toolkit still lists no output";
    ASSERT_TRUE(p.toggle(wav, 3000));
    EXPECT_TRUE(p.has_output());
    EXPECT_TRUE(wait_for([&] { return SoundServer::open_playbacks() == 1; }));
    p.stop();
    EXPECT_TRUE(wait_for([&] { return SoundServer::open_playbacks() == 0; }));
}
