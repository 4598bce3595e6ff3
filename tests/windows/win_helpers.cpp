#include "win_helpers.h"

#include "win_support.h"

#include "orthavel/core/audio/sound.h"
#include "orthavel/core/install/payload_platform.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/window/history/player_sound.h"

#include <windows.h>

#include <mmsystem.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

namespace orthavel::wintest {

namespace {

HWND g_edit = nullptr;

LRESULT CALLBACK editor_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE:
        g_edit =
            CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL,
                            0, 0, 600, 400, window, nullptr, GetModuleHandleW(nullptr), nullptr);
        return 0;
    case WM_ACTIVATE:
    case WM_SETFOCUS:
        // Whoever activates the editor types into its text.
        if (g_edit)
            SetFocus(g_edit);
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A program with a text field, as the user's editor is.
int editor(const std::wstring& title) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = editor_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = EDITOR_CLASS;
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(0, EDITOR_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  50, 50, 640, 480, nullptr, nullptr, cls.hInstance, nullptr);
    if (!window)
        return 3;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

void signal_ready(const std::wstring& name) {
    // The starter made the event; this opens it.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    SetEvent(ready);
}

// Another program that holds Ctrl+Alt+D.
int hold_hotkey() {
    if (!RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'D'))
        return 3;
    signal_ready(L"OrthavelHotkeyHeld");
    pump(120);
    return 0;
}

// Switches its new console to UTF-8 as every start does, writes the text's UTF-8 bytes to it
// and reads back what the console shows.
int console_say(const std::wstring& text) {
    console::setup_console();
    if (GetConsoleOutputCP() != CP_UTF8 || GetConsoleCP() != CP_UTF8)
        return 1;
    const std::string bytes = utf8(text);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    std::wstring shown(text.size(), L'\0');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0},
                                &read);
    shown.resize(read);
    return shown == text ? 0 : 2;
}

// Lines through the console unit into redirected standard streams.
int pipe_lines() {
    console::setup_console();
    console::line(console::Stream::out, "Привет, мир ✓ 你好");
    console::write(console::Stream::out, "\xff\xfe broken\n");
    console::line(console::Stream::err, "ошибка");
    return 0;
}

// Registers the two tones as the start and end sounds of this account, then plays one of them
// and stays while it sounds.
int sound(const std::wstring& which, const std::wstring& start_wav, const std::wstring& end_wav) {
    for (const auto& [alias, wav] :
         {std::pair{L"SystemAsterisk", start_wav}, std::pair{L"SystemExclamation", end_wav}}) {
        const std::wstring key =
            std::wstring(L"AppEvents\\Schemes\\Apps\\.Default\\") + alias + L"\\.Current";
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                            nullptr) != ERROR_SUCCESS)
            return 3;
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wav.c_str()),
                       static_cast<DWORD>((wav.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    if (which == L"start")
        sound::started();
    else
        sound::stopped();
    Sleep(2500);
    return 0;
}

// The player's own file sound: started, heard for a moment, then silenced.
int player(const std::wstring& wav) {
    if (!player::system_sound_exists())
        return 3;
    const std::u16string path(wav.begin(), wav.end());
    const bool started = player::system_sound_play(path.c_str());
    std::printf("started: %s\n", started ? "yes" : "no");
    std::fflush(stdout);
    Sleep(1500);
    player::system_sound_silence();
    Sleep(3000);
    return started ? 0 : 4;
}

// A tone played by Wine's own wave output, none of the program's code on the way: the control
// that tells whether Wine's sound reaches the sound server at all. Returns once it has played.
int control_tone(double seconds, double freq_hz) {
    constexpr DWORD rate = 16000;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            12000.0 * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = rate * 2;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(done), 0,
                    CALLBACK_EVENT) != MMSYSERR_NOERROR)
        return 3;
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(samples.data());
    header.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
    int status = 4;
    if (waveOutPrepareHeader(out, &header, sizeof header) == MMSYSERR_NOERROR) {
        if (waveOutWrite(out, &header, sizeof header) == MMSYSERR_NOERROR) {
            const DWORD limit = GetTickCount() + static_cast<DWORD>(seconds * 1000) + 10000;
            while (!(header.dwFlags & WHDR_DONE) && GetTickCount() < limit)
                WaitForSingleObject(done, 100);
            status = (header.dwFlags & WHDR_DONE) ? 0 : 5;
        }
        waveOutReset(out);
        waveOutUnprepareHeader(out, &header, sizeof header);
    }
    waveOutClose(out);
    CloseHandle(done);
    return status;
}

// Every Uninstall entry as "name<TAB>location<TAB>whether the file is there", one a line.
int uninstall_entries(const std::wstring& file) {
    for (const auto& [name, location] : payload::platform::uninstall_entries()) {
        std::error_code ec;
        const bool there = std::filesystem::exists(location / file, ec);
        const std::u8string where = location.u8string();
        std::printf("%s\t%s\t%s\n", name.c_str(), reinterpret_cast<const char*>(where.c_str()),
                    there ? "found" : "missing");
    }
    return 0;
}

} // namespace

int run_helper(const std::vector<std::wstring>& words) {
    const auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::wstring(); };
    const std::wstring& word = words[0];
    if (word == L"--editor")
        return editor(arg(1));
    if (word == L"--hold-hotkey")
        return hold_hotkey();
    if (word == L"--console-say")
        return console_say(arg(1));
    if (word == L"--pipe-lines")
        return pipe_lines();
    if (word == L"--sound")
        return sound(arg(1), arg(2), arg(3));
    if (word == L"--player")
        return player(arg(1));
    if (word == L"--control-tone")
        return control_tone(std::stod(arg(1)), std::stod(arg(2)));
    if (word == L"--uninstall-entries")
        return uninstall_entries(arg(1));
    return 2;
}

} // namespace orthavel::wintest
