// Where the program keeps its files on Windows, from the environment Wine gives a profile
// whose name is not ASCII, and the file calls that reach them.
#include "win_support.h"

#include "orthavel/core/audio/audio_sink_platform.h"
#include "orthavel/core/history/take_journal_platform.h"
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/apart_platform.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/brand_platform.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib_platform.h"
#include "orthavel/core/platform/single_instance_platform.h"
#include "orthavel/core/settings/config_platform.h"
#include "orthavel/core/speech/models_platform.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/window/main/gui_qt_platform.h"
#include "orthavel/window/widgets/app_icon_platform.h"

#include <gtest/gtest.h>

#include <shobjidl.h>

#include <cstdio>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace orthavel::wintest {

namespace {

fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of the test's own in the profile, removed afterwards.
class Places : public testing::Test {
protected:
    void SetUp() override {
        _profile = env(L"USERPROFILE");
        ASSERT_FALSE(_profile.empty());
        _dir = fs::path(_profile) / L"Тест файлов";
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(_dir, ec);
    }

    std::wstring _profile;
    fs::path _dir;
};

TEST_F(Places, TheHomeAndTheLockDirectoryKeepAProfileNameOutsideTheCodePage) {
    // The profile's name has letters no single ANSI code page holds.
    ASSERT_NE(_profile.find(L"Алёна"), std::wstring::npos) << utf8(_profile);
    ASSERT_NE(_profile.find(L"李"), std::wstring::npos) << utf8(_profile);
    const std::string home = brand::user_home();
    EXPECT_EQ(home, utf8(_profile));
    EXPECT_TRUE(fs::is_directory(from_utf8(home)));
    const fs::path lock_base = single_instance::platform::lock_base();
    EXPECT_EQ(lock_base, fs::path(env(L"LOCALAPPDATA")));
    EXPECT_TRUE(fs::is_directory(lock_base));

    const fs::path value = _dir / L"ключ 李";
    brand::platform::set_environment("ORTHAVEL_TEST_PLACE", value);
    EXPECT_EQ(env(L"ORTHAVEL_TEST_PLACE"), value.wstring());
}

TEST_F(Places, SettingsAndRecordingsAreWrittenByTheirWholeName) {
    const fs::path settings = _dir / L"настройки 李.json";
    std::FILE* f = config::platform::open_file(settings, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("{}\n", 1, 3, f), 3u);
    EXPECT_TRUE(config::platform::sync_file(f));
    std::fclose(f);
    EXPECT_EQ(read_all(settings), "{}\n");
    f = config::platform::open_file(settings, "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(config::platform::process_id(), static_cast<int>(GetCurrentProcessId()));

    const fs::path recording = _dir / L"запись 李.wav.part";
    f = audio_sink::platform::open_for_writing(recording);
    ASSERT_NE(f, nullptr);
    std::fputs("RIFF", f);
    std::fclose(f);
    EXPECT_EQ(read_all(recording), "RIFF");
}

TEST_F(Places, ATakesTextIsWrittenByItsWholeNameAndCommitted) {
    // The journal: bytes as they are.
    const fs::path journal = _dir / L"запись 李.txt.part";
    std::FILE* f = take_journal::platform::open_new(journal, false);
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("одна фраза\n", f), 0);
    std::fflush(f);
    EXPECT_TRUE(take_journal::platform::sync(f));
    std::fclose(f);
    EXPECT_EQ(read_all(journal), "одна фраза\n");
    // The text file: the system's own line end.
    const fs::path text = _dir / L"запись 李.txt.saving";
    f = take_journal::platform::open_new(text, true);
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("текст\n", f), 0);
    std::fflush(f);
    EXPECT_TRUE(take_journal::platform::sync(f));
    std::fclose(f);
    EXPECT_EQ(read_all(text), "текст\r\n");
    EXPECT_EQ(take_journal::platform::open_new(_dir / L"нет такой" / L"x.txt", true), nullptr);
    // Windows ends the program through its window messages: no signal pipe here.
    EXPECT_EQ(gui_qt::platform::watch_quit_requests(nullptr), -1);
    gui_qt::platform::stop_watching_quit_requests();
}

TEST_F(Places, TheModelsUnitTellsWritableDirectoriesAndLiveProcesses) {
    EXPECT_TRUE(models::platform::writable_directory(_dir));
    EXPECT_FALSE(models::platform::writable_directory(_dir / L"нет такой"));
    EXPECT_TRUE(models::platform::engine_needs_ascii_path());
    EXPECT_TRUE(models::platform::process_alive(models::platform::process_id()));
    Helper ended({L"--no-such-helper"});
    ASSERT_NE(ended.wait(10), STILL_ACTIVE);
    EXPECT_FALSE(models::platform::process_alive(static_cast<int>(ended.pid())));
}

TEST_F(Places, AJunctionLeadsToAModelWhoseNameIsNotAscii) {
    const fs::path model = _dir / L"модель 李";
    fs::create_directories(model / "am");
    std::ofstream(model / "am" / "final.mdl") << "model";
    const fs::path link = _dir / "ascii_junction";
    try {
        models::platform::create_junction(link, model);
    } catch (const fs::filesystem_error& e) {
        // Refused, it leaves nothing behind where the junction was to be.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_EQ(read_all(model / "am" / "final.mdl"), "model");
        if (e.code().value() == ERROR_NOT_SUPPORTED)
            GTEST_SKIP() << "this system makes no directory junctions (" << e.what()
                         << "); the refusal was checked";
        FAIL() << e.what();
    }
    EXPECT_EQ(read_all(link / "am" / "final.mdl"), "model");
    EXPECT_TRUE(models::platform::remove_junction(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_all(model / "am" / "final.mdl"), "model");
}

TEST(Libraries, TheProgramAndItsLibrariesAreFoundByPath) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(dynlib::platform::program_file(), fs::canonical(fs::path(self)));
    std::string error;
    void* kernel = dynlib::platform::open("C:\\windows\\system32\\kernel32.dll",
                                          dynlib::Binding::at_open, error);
    ASSERT_NE(kernel, nullptr) << error;
    void* call = dynlib::platform::symbol(kernel, "GetCurrentProcessId");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(dynlib::platform::symbol(kernel, "NoSuchCall"), nullptr);
    const std::string file = dynlib::platform::file_of(call);
    EXPECT_TRUE(file.ends_with("kernel32.dll")) << file;
    EXPECT_EQ(dynlib::platform::open("C:\\нет\\такой.dll", dynlib::Binding::at_open, error),
              nullptr);
    EXPECT_FALSE(error.empty());
    // A library opened once more and closed again stays for the handle still held.
    void* again = dynlib::platform::open("C:\\windows\\system32\\kernel32.dll",
                                         dynlib::Binding::at_open, error);
    ASSERT_EQ(again, kernel) << error;
    dynlib::platform::close(again);
    EXPECT_EQ(dynlib::platform::symbol(kernel, "GetCurrentProcessId"), call);
}

// What failed is read from the codes the system's own file calls give, which are not the
// C library's numbers.
TEST_F(Places, AFailedFileCallSaysWhatFailedByTheSystemsOwnCode) {
    using errors::Cause;
    std::error_code missing;
    static_cast<void>(fs::file_size(_dir / L"нет.wav", missing));
    ASSERT_TRUE(missing);
    EXPECT_EQ(errors::cause_of(missing), Cause::no_such_file) << missing.message();
    EXPECT_EQ(errors::cause_of(fs::filesystem_error("x", _dir / L"нет", missing)),
              Cause::no_such_file);

    const fs::path held = _dir / L"занят.txt";
    std::ofstream(held) << "x";
    // Held open by another with no sharing, as a player holds a recording.
    const HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const HANDLE second = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::error_code busy(static_cast<int>(GetLastError()), std::system_category());
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    CloseHandle(holder);
    EXPECT_EQ(errors::cause_of(busy), Cause::busy) << busy.message();

    // A folder is no file to delete.
    const fs::path folder = _dir / L"папка";
    fs::create_directories(folder);
    EXPECT_FALSE(DeleteFileW(folder.c_str()));
    const std::error_code denied(static_cast<int>(GetLastError()), std::system_category());
    EXPECT_EQ(errors::cause_of(denied), Cause::access_denied) << denied.message();

    // A full disk and a quota are not made here; their codes are the system's own names.
    // 1295: a disk quota, which not every set of Windows headers names.
    for (const int full : {int{ERROR_DISK_FULL}, int{ERROR_HANDLE_DISK_FULL}, 1295})
        EXPECT_EQ(errors::cause_of(std::error_code(full, std::system_category())), Cause::disk_full)
            << full;
}

// No process of the program is started for a job here: no value, nothing said (nothing
// failed), and the caller does the work.
TEST(Apart, NoProcessIsStartedAndTheWorkIsLeftToTheCaller) {
    struct Said : console::Sink {
        std::string text;
        void write(console::Stream, std::string_view part) override { text += part; }
    } said;
    const console::ScopedSink taking(said);
    EXPECT_FALSE(apart::run("devices", {}, std::chrono::seconds(5)));
    EXPECT_TRUE(apart::platform::program_beside().empty());
    EXPECT_EQ(said.text, "");
}

TEST(Taskbar, TheProcessTakesItsIdentity) {
    ASSERT_TRUE(app_icon::platform::set_app_user_model_id("Orthavel.Талвория"));
    PWSTR id = nullptr;
    const HRESULT asked = GetCurrentProcessExplicitAppUserModelID(&id);
    if (asked == E_NOTIMPL)
        GTEST_SKIP() << "this system takes the identity but cannot tell it back";
    ASSERT_TRUE(SUCCEEDED(asked));
    EXPECT_EQ(std::wstring(id), L"Orthavel.Талвория");
    CoTaskMemFree(id);
}

} // namespace

} // namespace orthavel::wintest
