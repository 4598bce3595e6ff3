// Loading models with the real engine and the synthetic model, its progress ticker, and the
// ASCII junctions.
#include "orthavel/core/speech/models.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/transcribe.h"

#include "support/console_capture.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/models_fixture.h"
#include "support/piped_graph.h"
#include "support/speech_model.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace models_fixture;

using testkit::ConsoleCapture;

// ---- Loading ---------------------------------------------------------------------------

namespace {

// Reports can arrive on the ticker's thread while the test thread reads them, so the mutex guards
// calls, and the condition variable lets a third thread wait for a particular report. The callback
// captures this, so a Recorder has to outlive the callbacks it hands out.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, double>> calls;

    models::LoadProgress callback() {
        return [this](std::string_view phase, double elapsed) {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::string(phase), elapsed);
            cv.notify_all();
        };
    }
    // Returns a copy made under the lock, so a report that arrives late cannot change the list
    // while a test walks through it.
    std::vector<std::pair<std::string, double>> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

} // namespace

TEST_F(Models, LoadsAnInstalledModel) {
    // The model goes into the download directory because the load below names no directories of
    // its own.
    testkit::make_speech_model(models::DOWNLOAD_MODEL_DIR());
    Recorder rec;
    ConsoleCapture out;
    engine::ModelPtr model =
        models::load_model(std::nullopt, "ru", std::nullopt, false, rec.callback());
    ASSERT_TRUE(model);
    const auto calls = rec.snapshot();
    // Checking, loading at zero and ready are the fixed reports; ticks may add more between the
    // last two, depending on how long the build takes, so only a lower bound holds.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("checking"), 0.0));
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    EXPECT_EQ(calls.back().first, "ready");
    EXPECT_GE(calls.back().second, 0.0);
    // Looks only at ticks: the two opening reports and the closing one are left out, and with
    // exactly three calls the body does not run.
    for (size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, "loading");
        // The round trip through int accepts whole seconds only: 3.0 stays 3.0, while 3.2 would
        // come back as 3.0 and differ.
        EXPECT_EQ(calls[i].second, static_cast<double>(static_cast<int>(calls[i].second)));
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test; ticker
    // lines may follow the first line.
    EXPECT_EQ(out.out().rfind("Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n", 0), 0u)
        << out.out();
    EXPECT_EQ(out.out().find("скачиваю"), std::string::npos);
    // The loaded model recognises.
    auto recognizer = engine::new_recognizer(model, 16000.0f, true);
    EXPECT_TRUE(recognizer);
}

TEST_F(Models, SizeShownComesFromTheDirectoryName) {
    const fs::path place = make_temp_dir("place");
    // Only the large model is installed and no size is requested, so the [large/ru] in the printed
    // line has to come from what was found on disk.
    testkit::make_speech_model(place, LARGE_RU);
    ConsoleCapture out;
    ASSERT_TRUE(models::load_model(Dirs{place}, "ru"));
    EXPECT_EQ(out.out().rfind("Загружаю модель: vosk-model-ru-0.42  [large/ru]\n", 0), 0u)
        << out.out();
}

TEST_F(Models, MissingModelWithoutDownload) {
    const fs::path place = make_temp_dir("place");
    ConsoleCapture out;
    // Without a size the message names only the language; with one it adds the size in brackets,
    // as the second call shows. Both go out as the exception's text, and nothing is printed.
    EXPECT_EQ(stop_message([&] { models::load_model(Dirs{place}, "ru", std::nullopt, false); }),
              "Модель для 'ru' не найдена в " + place.string() +
                  ". Запустите: talvoria download --lang ... --size ...");
    EXPECT_EQ(stop_message([&] { models::load_model(std::nullopt, "de", "large", false); }),
              "Модель для 'de' [large] не найдена в " + models::DOWNLOAD_MODEL_DIR().string() +
                  ". Запустите: talvoria download --lang ... --size ...");
    EXPECT_EQ(out.out(), "");
}

TEST_F(Models, StopFlagSetBeforeTheBuild) {
    testkit::make_speech_model(models::DOWNLOAD_MODEL_DIR());
    // Already raised before the call. The model is installed and downloading is allowed, yet the
    // load gives up after its first report, before the loading line is printed.
    models::StopFlag stop{true};
    Recorder rec;
    ConsoleCapture out;
    EXPECT_THROW(models::load_model(std::nullopt, "ru", "small", true, rec.callback(), &stop),
                 models::DownloadCancelled);
    using Calls = std::vector<std::pair<std::string, double>>;
    const Calls expected{{"checking", 0.0}};
    EXPECT_EQ(rec.snapshot(), expected);
    EXPECT_EQ(out.out(), "");
}

TEST_F(Models, BrokenModelFailsThroughTheErrorPath) {
    const fs::path place = make_temp_dir("place");
    for (auto damage :
         {testkit::ModelDamage::truncated_graph, testkit::ModelDamage::missing_model_conf}) {
        // Built anew on each pass and removed at the end of it, so the second kind of damage is
        // applied to an otherwise intact model.
        const fs::path dir = testkit::make_speech_model(place).dir;
        testkit::damage_model(dir, damage);
        Recorder rec;
        ConsoleCapture out;
        try {
            models::load_model(Dirs{place}, "ru", "small", false, rec.callback());
            ADD_FAILURE() << "loaded a broken model";
        } catch (const models::ModelLoadError& e) {
            EXPECT_STREQ(e.what(), "Failed to create a model");
        }
        const auto calls = rec.snapshot();
        ASSERT_FALSE(calls.empty());
        // The assertion above guards back() on an empty list. Which reports come before the
        // failure is left open; only a closing ready is ruled out.
        EXPECT_NE(calls.back().first, "ready");
        fs::remove_all(dir);
    }
}

// A model read while the audio is prepared: taken by the load of that model, with the same
// line and phases; any other load reads its own.
TEST_F(Models, AnEarlyReadIsTakenByTheLoadOfItsModel) {
    // Both directories hold a model of the same name, so only the path can tell the early read of
    // one from a load of the other.
    const fs::path small = make_temp_dir("small");
    const fs::path other = make_temp_dir("other");
    testkit::make_speech_model(small);
    testkit::make_speech_model(other);

    auto early = models::read_early(Dirs{small}, "ru", std::nullopt);
    ASSERT_TRUE(early);
    Recorder rec;
    ConsoleCapture out;
    engine::ModelPtr model = models::load_model(Dirs{small}, "ru", std::nullopt, false,
                                                rec.callback(), nullptr, early.get());
    ASSERT_TRUE(model);
    EXPECT_TRUE(engine::new_recognizer(model, 16000.0f, true));
    EXPECT_EQ(out.out(), "Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n");
    const auto calls = rec.snapshot();
    // An exact count, unlike the plain load: a single tick would make it four.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "checking");
    EXPECT_EQ(calls[1].first, "loading");
    EXPECT_EQ(calls[2].first, "ready");
    // A read's result can be fetched once. The load has already fetched it, so a second take()
    // throws std::future_error; if the load had read the model itself, this call would succeed.
    EXPECT_THROW(early->take(), std::future_error) << "the read was not taken";

    // Of another directory: this load reads its own model, the early read stays.
    auto elsewhere = models::read_early(Dirs{small}, "ru", "small");
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(
        models::load_model(Dirs{other}, "ru", "small", false, {}, nullptr, elsewhere.get()));
    // Still yields a model, which shows that the load from the other directory did not use up this
    // read.
    EXPECT_TRUE(elsewhere->take());
}

TEST_F(Models, NoEarlyReadOfAMissingOrLargeModel) {
    const fs::path place = make_temp_dir("place");
    // A null result means there is nothing to take in advance: first because the directory is
    // empty, then because only a large model is there, whether or not the size is asked for by
    // name.
    EXPECT_FALSE(models::read_early(Dirs{place}, "ru", std::nullopt));
    testkit::make_speech_model(place, LARGE_RU);
    EXPECT_FALSE(models::read_early(Dirs{place}, "ru", std::nullopt));
    EXPECT_FALSE(models::read_early(Dirs{place}, "ru", "large"));
}

// A model the engine refuses fails its load as a read begun there would.
TEST_F(Models, ABrokenModelReadEarlyFailsItsLoad) {
    const fs::path place = make_temp_dir("place");
    const fs::path dir = testkit::make_speech_model(place).dir;
    testkit::damage_model(dir, testkit::ModelDamage::truncated_graph);
    auto early = models::read_early(Dirs{place}, "ru", "small");
    // Starting the read succeeds even though the graph is truncated. The engine's failure is held
    // back until load_model takes the read, and comes out there as the usual ModelLoadError.
    ASSERT_TRUE(early);
    ConsoleCapture out;
    try {
        models::load_model(Dirs{place}, "ru", "small", false, {}, nullptr, early.get());
        ADD_FAILURE() << "loaded a broken model";
    } catch (const models::ModelLoadError& e) {
        EXPECT_STREQ(e.what(), "Failed to create a model");
    }
}

TEST_F(Download, MissingModelIsDownloadedThenLoaded) {
    const fs::path src = make_temp_dir("real");
    // A model the engine can really open is zipped here, because the load goes on to build it
    // after unpacking.
    const auto model = testkit::make_speech_model(src);
    server.route(SMALL_RU_PATH, ok(zip_model(model.dir, SMALL_RU)));
    Recorder rec;
    ConsoleCapture out;
    // An empty size is treated as small, as the [small] in the expected message shows.
    ASSERT_TRUE(models::load_model(std::nullopt, "ru", "", true, rec.callback()));
    const std::string text = out.out();
    EXPECT_EQ(
        text.rfind("Модель для 'ru' [small] не найдена, скачиваю...\nСкачиваю: " + url() + "\n", 0),
        0u)
        << text;
    EXPECT_NE(text.find("Модель готова: "), std::string::npos);
    EXPECT_NE(text.find("Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n"),
              std::string::npos);
    const auto calls = rec.snapshot();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "checking");
    // The second report is already loading at 0.0, so the download adds no reports of its own and
    // its duration is not counted in the elapsed time.
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    EXPECT_TRUE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU / "conf/model.conf"));
}

TEST_F(Download, StopDuringTheDownloadOfALoad) {
    const fs::path src = make_temp_dir("big");
    fake_model(src, SMALL_RU);
    // The extra file holds 3 * 1048576 = 3145728 bytes, three times the amount the watcher waits
    // for, so the flag can go up while much of the archive is still to come. This relies on data
    // that zip cannot shrink much.
    server.route(SMALL_RU_PATH,
                 ok(zip_model(src / SMALL_RU, SMALL_RU,
                              {{std::string(SMALL_RU) + "/big.bin", noise(3 * 1048576)}})));
    models::StopFlag stop{false};
    // Sets the flag as soon as the first chunk is on disk.
    std::thread watcher([&] {
        const fs::path part = models::DOWNLOAD_MODEL_DIR() / (std::string(SMALL_RU) + ".zip.part");
        // Polls with a pause of at least 1 ms, so about 20 seconds or more in total. After that
        // the flag is set regardless, which keeps the download from running on if the partial file
        // never reaches the size.
        for (int i = 0; i < 20000 && !stop; ++i) {
            std::error_code ec;
            // On error this overload of file_size returns the largest uintmax_t, which passes the
            // comparison. Without the ec check, a file that does not exist yet would raise the
            // flag at once.
            if (fs::file_size(part, ec) >= 1048576 && !ec)
                stop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
    });
    ConsoleCapture out;
    EXPECT_THROW(models::load_model(std::nullopt, "ru", "small", true, {}, &stop),
                 models::DownloadCancelled);
    // Joined before stop goes out of scope, because the thread writes to it by reference.
    watcher.join();
    // Cancelling also removes the partial archive, and the loading line was never reached.
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / (std::string(SMALL_RU) + ".zip.part")));
    EXPECT_EQ(out.out().find("Загружаю модель"), std::string::npos);
}

using testkit::pipe_the_graph;
using testkit::PipedGraph;

// The engine reads the decoding graph through a pipe the test fills only after the ticker
// has spoken, so the reports come from a build that is really under way.
TEST_F(Models, TickerReportsWholeSecondsWhileTheEngineBuilds) {
    const fs::path place = make_temp_dir("place");
    const PipedGraph graph = pipe_the_graph(testkit::make_speech_model(place).dir);
    Recorder rec;
    std::thread feeder([&] {
        {
            std::unique_lock lock(rec.mutex);
            // The predicate reads rec.calls directly because the lock is already held; snapshot()
            // would lock the same mutex a second time. The wait ends after 120 seconds at the
            // latest, and the graph is fed either way, so the engine is not left blocked on the
            // pipe.
            rec.cv.wait_for(lock, std::chrono::seconds(120), [&] {
                return std::count_if(rec.calls.begin(), rec.calls.end(), [](auto& c) {
                           return c.first == "loading" && c.second >= 10.0;
                       }) > 0;
            });
        }
        graph.feed();
    });
    ConsoleCapture out;
    engine::ModelPtr model = models::load_model(Dirs{place}, "ru", "small", false, rec.callback());
    feeder.join();
    ASSERT_TRUE(model);
    const auto calls = rec.snapshot();
    // One checking, one loading at 0.0, ten ticks for seconds 1 to 10 and one ready make 13.
    ASSERT_GE(calls.size(), 13u);
    EXPECT_EQ(calls[0].first, "checking");
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    double previous = 0.0;
    for (size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, "loading");
        // Equal neighbours are accepted; only a step backwards fails.
        EXPECT_GE(calls[i].second, previous);
        EXPECT_EQ(calls[i].second, static_cast<double>(static_cast<int>(calls[i].second)));
        previous = calls[i].second;
    }
    EXPECT_EQ(calls.back().first, "ready");
    EXPECT_GE(calls.back().second, 10.0);
    EXPECT_NE(out.out().find("  загрузка модели...   10 с\n"), std::string::npos) << out.out();
}

// ---- ASCII junctions -------------------------------------------------------------------

TEST_F(Models, JunctionRoot) {
    const fs::path home = testkit::home();
    EXPECT_EQ(models::_junction_root(), home / ".local/share/orthavel/vosk_ascii");
    {
        // Each variable stays set while the next is added, so every step shows the newer one
        // winning: LOCALAPPDATA over APPDATA, and VOSK_ASCII_ROOT over both.
        ScopedEnv appdata("APPDATA", "/data/roaming");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/roaming/orthavel/vosk_ascii"));
        ScopedEnv local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/local/orthavel/vosk_ascii"));
        // An empty value counts as unset, and the result falls back to LOCALAPPDATA.
        ScopedEnv empty("VOSK_ASCII_ROOT", "");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/local/orthavel/vosk_ascii"));
        // This variable is the root itself: nothing is appended to it, and a relative path stays
        // relative.
        ScopedEnv root("VOSK_ASCII_ROOT", "rel/junctions");
        EXPECT_EQ(models::_junction_root(), fs::path("rel/junctions"));
    }
}

TEST_F(Models, JunctionNames) {
    // The suffix is the first 8 hex digits of the SHA-1 of the whole path's UTF-8 bytes.
    const auto digest = [](const std::string& text) {
        return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1)
            .toHex()
            .left(8)
            .toStdString();
    };
    const std::string ru = "/home/пользователь/models/vosk-model-small-ru-0.22";
    EXPECT_EQ(models::_junction_name(ru), "vosk_model_small_ru_0_22_" + digest(ru));
    // The run of six Cyrillic letters shrinks to one underscore, and the separator before the
    // digest adds the second. Such names differ only by their digest.
    const std::string cyr = "/данные/модель";
    EXPECT_EQ(models::_junction_name(cyr), "__" + digest(cyr));
    // The root path has no last component to build a name from, so a fixed word takes its place.
    EXPECT_EQ(models::_junction_name("/"), "models_" + digest("/"));
    // The same last component under different parents gives different names, because the digest
    // covers the full path.
    EXPECT_NE(models::_junction_name("/a/vosk-model-x"), models::_junction_name("/b/vosk-model-x"));
}

TEST_F(Models, JunctionsAreUnavailableHere) {
    const fs::path dir = fake_model(make_temp_dir("m"), SMALL_RU);
    // The failure comes as std::system_error and leaves no junction root behind.
    EXPECT_THROW(models::make_ascii_junction(dir), std::system_error);
    EXPECT_FALSE(fs::exists(models::_junction_root()));
}

// A report that is still running on the ticker when the build ends may arrive after the load
// returned; it finds everything its callback holds still alive.
TEST_F(Models, LateTickReportOutlivesTheLoad) {
    const fs::path place = make_temp_dir("place");
    const PipedGraph graph = pipe_the_graph(testkit::make_speech_model(place).dir);

    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool in_tick = false, release = false, late_done = false;
        std::vector<std::string> calls;
    };
    // Shared ownership is what the test relies on: the callback holds a copy of the pointer, so
    // the state lives as long as any copy of the callback does, even after the caller has dropped
    // its own.
    auto state = std::make_shared<State>();
    models::LoadProgress cb = [state](std::string_view phase, double elapsed) {
        std::unique_lock lock(state->mutex);
        // Only the first tick of a second or more is held here; in_tick sends later ones to the
        // ordinary path below.
        if (phase == "loading" && elapsed >= 1.0 && !state->in_tick) {
            state->in_tick = true;
            state->cv.notify_all();
            // Waiting gives up the mutex, so the load can still record its ready report while this
            // one is stuck.
            state->cv.wait(lock, [&] { return state->release; });
            state->calls.push_back("late");
            state->late_done = true;
            state->cv.notify_all();
            return;
        }
        state->calls.push_back(std::string(phase));
    };
    // Feeds the graph only once a tick is inside the callback, so the build is certain to end with
    // that report still running.
    std::thread feeder([&] {
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->in_tick; });
        }
        graph.feed();
    });
    ConsoleCapture out;
    engine::ModelPtr model = models::load_model(Dirs{place}, "ru", "small", false, cb);
    cb = nullptr; // the caller lets go of its callback
    feeder.join();
    ASSERT_TRUE(model);
    {
        std::unique_lock lock(state->mutex);
        // Nobody has set release yet, so reaching this point proves that load_model returned
        // without waiting for the stuck report.
        EXPECT_FALSE(state->late_done);
        ASSERT_FALSE(state->calls.empty());
        EXPECT_EQ(state->calls.back(), "ready");
        state->release = true;
        state->cv.notify_all();
        // The wait lets go of the mutex so the held report can finish. It sets late_done after
        // adding its entry, so late is sure to be in the list, behind ready, when the wait ends.
        state->cv.wait(lock, [&] { return state->late_done; });
        EXPECT_EQ(state->calls.back(), "late");
    }
}
