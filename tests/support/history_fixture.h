// What the history window's test files share: the styled application and the private sound
// server of the run, a store in a fresh place, entries, answered message boxes and waits.
#pragma once

#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/history/qt_history.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/env.h"
#include "support/gui.h"
#include "support/light_style.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace history_fixture {

namespace fs = std::filesystem;
namespace hist = orthavel::qt_history;
namespace storage = orthavel::storage;
namespace pl = orthavel::player;
using hist::HistoryDialog;
using orthavel::testkit::ModalAnswer;
using orthavel::testkit::SoundServer;
using Segments = std::vector<orthavel::transcribe::TimedSegment>;

// A child run of a test that needs no sound server at all sets this; it then starts none.
constexpr const char* SILENT_RUN = "ORTHAVEL_TEST_NO_SOUND_SERVER";
const bool g_silent = std::getenv(SILENT_RUN) != nullptr;

// The bar's real engine plays into the server's loudspeaker.
const auto* const g_sound =
    g_silent ? nullptr : ::testing::AddGlobalTestEnvironment(new SoundServer);

inline const orthavel::i18n::I18n& english() {
    static const orthavel::i18n::I18n tr("en");
    return tr;
}

inline QString en(const std::string& key, const orthavel::i18n::Values& values = {}) {
    return QString::fromStdString(english().t(key, values));
}

// A history database in a temporary data directory, seeded through the store itself.
struct History {
    fs::path dir = orthavel::testkit::make_temp_dir("data");
    fs::path db = dir / "history.db";
    storage::Storage store{db};

    std::int64_t add(storage::Entry entry, const Segments& cues = {}) {
        if (!entry.created_at)
            entry.created_at = "2025-03-14T09:30:00";
        const std::int64_t id = store.add(entry);
        if (!cues.empty())
            store.save_cues(id, cues);
        return id;
    }

    // A recording under a name the program gives its own, so that deletion takes it along.
    fs::path recording(const std::string& stamp, double seconds = 0.0) {
        const fs::path path = dir / ("mic_" + stamp + ".wav");
        if (seconds > 0)
            orthavel::testkit::write_script_wav(path, {{seconds, 440.0}});
        return path;
    }

    void sql(const std::string& statement, const storage::Params& params = {}) {
        storage::Connection conn = store._connect();
        conn.execute(statement, params);
    }

    struct Options {
        std::function<bool()> playback_allowed = {};
        bool show_times = true;
        std::function<void(bool)> on_times_changed = {};
    };
    // The window once its first fill has come in.
    std::unique_ptr<HistoryDialog> open(Options options) {
        auto d = std::make_unique<HistoryDialog>(
            english().translator(), std::make_unique<storage::Storage>(db), nullptr,
            std::move(options.playback_allowed), options.show_times,
            std::move(options.on_times_changed));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d->busy(); }, 10000));
        return d;
    }
    std::unique_ptr<HistoryDialog> open() { return open(Options{}); }
};

// Runs the event loop until the window's reads and changes of the store have come back.
inline bool settled(const HistoryDialog& d, int ms = 10000) {
    return QTest::qWaitFor([&] { return !d.busy(); }, ms);
}

inline storage::Entry entry(const std::string& kind, const std::string& text) {
    storage::Entry e;
    e.kind = kind;
    e.text = text;
    e.lang = "en";
    e.audio_s = 1.0;
    return e;
}

// The text a message box shows, and a click on one of its buttons.
struct BoxSeen {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};
std::function<void(QWidget*)> answer_box(BoxSeen& seen, QMessageBox::StandardButton button) {
    return [&seen, button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            w->close();
            return;
        }
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.format = box->textFormat();
        if (QAbstractButton* def = box->defaultButton())
            seen.default_button = box->standardButton(def);
        box->button(button)->click();
    };
}

inline bool wait_for(const std::function<bool()>& done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
}

inline Segments three_cues() {
    return {{0.0, 1.5, " Hello there. "}, {2.0, 3.2, "Second line"}, {3725.4, 3726.0, "late"}};
}

} // namespace history_fixture
