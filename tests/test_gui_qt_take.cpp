// A dictation take in the main window, offscreen: the real engine with the synthetic model on
// the virtual microphone, recording files, SQLite and ffmpeg; and the names and texts a take
// gets by its source, combined takes included (no control starts one).
#include "orthavel/window/gui_qt.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

std::string u8(const QString& text) {
    return text.toStdString();
}

} // namespace

// ---- Names and texts by source --------------------------------------------------------------

TEST(TakeTexts, PrefixDeviceTextsAndTheCombinedMark) {
    struct Case {
        std::string source;
        std::string prefix;
        std::string status_device;
        std::optional<std::string> row_default, row_picked;
        std::string final_from_system, final_from_mic;
    };
    const std::vector<Case> cases = {
        {"mic", "mic", "Mic A", std::nullopt, "3", "hello", "hello"},
        {"system", "system", "Out B", std::nullopt, "7", "hello", "hello"},
        {"both", "system", "Mic A + Out B", "None+None", "3+7", "[S] hello", "hello"},
        // Anything else counts as the microphone.
        {"other", "mic", "Mic A", std::nullopt, "3", "hello", "hello"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gui_qt::_take_prefix(c.source), c.prefix) << c.source;
        EXPECT_EQ(u8(gui_qt::_device_text_for(c.source, QStringLiteral("Mic A"),
                                              QStringLiteral("Out B"))),
                  c.status_device)
            << c.source;
        EXPECT_EQ(gui_qt::_entry_device(c.source, std::nullopt, std::nullopt), c.row_default)
            << c.source;
        EXPECT_EQ(gui_qt::_entry_device(c.source, 3, std::string("7")), c.row_picked) << c.source;
        EXPECT_EQ(gui_qt::_shown_final("hello", "system", c.source, "S"), c.final_from_system)
            << c.source;
        EXPECT_EQ(gui_qt::_shown_final("hello", "mic", c.source, "S"), c.final_from_mic)
            << c.source;
    }
    // One side on its default.
    EXPECT_EQ(gui_qt::_entry_device("both", 3, std::nullopt), "3+None");
    EXPECT_EQ(gui_qt::_entry_device("both", std::nullopt, std::string("Speakers")),
              "None+Speakers");
}

TEST(TakeTexts, StampsAreLocalTimeAndNeverShareAName) {
    const std::string now = gui_qt::_stamp_now();
    ASSERT_EQ(now.size(), 15u) << now;
    EXPECT_EQ(now[8], '_');
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (i != 8) {
            EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
        }
    }

    const fs::path dir = testkit::make_temp_dir("stamps");
    const std::string s = "20250309_140307";
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s);
    // Each of a take's files, and a clean-up that has not reported, holds the name.
    for (const char* ending : {".wav", ".wav.part", ".txt"}) {
        const fs::path file = dir / ("system_" + s + ending);
        testkit::write_file(file, "");
        EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s + "_2") << ending;
        fs::remove(file);
    }
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s,
                                  [&](const std::string& pending) { return pending == s; }),
              s + "_2");
    testkit::write_file(dir / ("mic_" + s + ".txt"), "");
    testkit::write_file(dir / ("mic_" + s + "_2.wav"), "");
    EXPECT_EQ(gui_qt::_free_stamp(dir, "mic", s), s + "_3");
    // Another prefix's files are no concern of this one.
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s);
    // A directory that does not exist yet holds nothing.
    EXPECT_EQ(gui_qt::_free_stamp(dir / "missing", "mic", s), s);
}
