/*
 * Gives the Windows tests their text conversion, helper processes, timed message loop, window
 * lookup and clipboard access. Waiting for windows, the foreground and the clipboard goes through
 * pump_until, which keeps dispatching this thread's messages between polls. Clipboard contents
 * travel as pairs of format name and raw bytes: clipboard_now reads them, clipboard_put writes
 * them back, and system_clipboard wraps both as the callbacks a paste is given. Opening the
 * clipboard is retried for up to five seconds, and failure is reported by an exception.
 */
#include "win_support.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orthavel::wintest {

std::wstring wide(std::string_view utf8) {
    // A length of zero is an error to the conversion call, so empty text is answered here.
    if (utf8.empty())
        return {};
    // The first call only measures, the second fills. As the length is passed explicitly, no
    // terminating null is counted: the 12 bytes of "Привет" give 6 units.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // The call returns the length without the null when the value fits, the needed size when it
    // does not, and 0 when the variable is unset. The last two both end as an empty string.
    value.resize(n < value.size() ? n : 0);
    return value;
}

Helper::Helper(const std::vector<std::wstring>& words, DWORD flags) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    // The quotes keep a title with a space, such as "Редактор А", together as one argument.
    std::wstring line = L"\"" + self + L"\"";
    for (const auto& w : words)
        line += L" \"" + w + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof(start);
    // CreateProcessW may write into the command line, so it gets the string's own buffer. A failed
    // start leaves _info zeroed, which wait() and the destructor take as no process.
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &start, &_info))
        _info = {};
}

Helper::~Helper() {
    if (!_info.hProcess)
        return;
    // Ends a helper that is still running, then waits up to five seconds for it to be gone before
    // the handles are closed, since termination is asynchronous.
    if (WaitForSingleObject(_info.hProcess, 0) == WAIT_TIMEOUT)
        TerminateProcess(_info.hProcess, 1);
    WaitForSingleObject(_info.hProcess, 5000);
    CloseHandle(_info.hThread);
    CloseHandle(_info.hProcess);
}

DWORD Helper::wait(double seconds) {
    // A helper that never started also answers STILL_ACTIVE. This wait blocks without running the
    // message loop.
    if (!_info.hProcess ||
        WaitForSingleObject(_info.hProcess, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(_info.hProcess, &code);
    return code;
}

void pump(double seconds) {
    pump_until([] { return false; }, seconds);
}

bool pump_until(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        MSG msg;
        // Waiting messages are dispatched before done() is asked, so it sees their effects. It is
        // asked at least once, even when seconds is 0.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

HWND find_window(const std::wstring& title, double seconds) {
    HWND found = nullptr;
    pump_until(
        [&] {
            found = FindWindowW(nullptr, title.c_str());
            return found != nullptr;
        },
        seconds);
    return found;
}

bool bring_to_front(HWND window) {
    return pump_until(
        [&] {
            // Windows may refuse a switch of foreground, so the request is repeated on each poll
            // and success is judged by what is actually in front.
            if (GetForegroundWindow() == window)
                return true;
            SetForegroundWindow(window);
            return false;
        },
        10);
}

namespace {

// Standard formats are named by number, registered ones by their name.
std::string format_name(UINT format) {
    wchar_t name[256];
    // Predefined formats have no registered name and yield 0, so CF_UNICODETEXT becomes "#13";
    // format_id turns that back into 13.
    const int n = GetClipboardFormatNameW(format, name, 256);
    return n > 0 ? utf8(std::wstring_view(name, static_cast<std::size_t>(n)))
                 : "#" + std::to_string(format);
}

UINT format_id(const std::string& name) {
    if (name.starts_with("#"))
        return static_cast<UINT>(std::stoul(name.substr(1)));
    // Registering a name that already exists returns its existing number, so a format read earlier
    // is found again.
    return RegisterClipboardFormatW(wide(name).c_str());
}

// The clipboard stays busy for a moment while another program reads it.
bool open_clipboard() {
    return pump_until([] { return OpenClipboard(nullptr) != FALSE; }, 5);
}

// Formats whose data is a memory block (bitmaps and the like are handles of other kinds).
bool in_memory(UINT format) {
    return format != CF_BITMAP && format != CF_DSPBITMAP && format != CF_PALETTE &&
           format != CF_METAFILEPICT && format != CF_DSPMETAFILEPICT && format != CF_ENHMETAFILE &&
           format != CF_DSPENHMETAFILE && format != CF_OWNERDISPLAY;
}

} // namespace

insert::ClipboardContent clipboard_now() {
    insert::ClipboardContent out;
    if (!open_clipboard())
        throw std::runtime_error("the clipboard cannot be opened");
    for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format)) {
        if (!in_memory(format))
            continue;
        // The handle remains the clipboard's property: it is locked for copying and unlocked,
        // never freed here.
        HANDLE data = GetClipboardData(format);
        if (!data)
            continue;
        const void* bytes = GlobalLock(data);
        if (!bytes)
            continue;
        out.emplace_back(format_name(format),
                         std::string(static_cast<const char*>(bytes), GlobalSize(data)));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return out;
}

void clipboard_put(const insert::ClipboardContent& content) {
    if (!open_clipboard())
        throw std::runtime_error("the clipboard cannot be opened");
    EmptyClipboard();
    for (const auto& [name, bytes] : content) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (!block)
            continue;
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        // On success the system owns the block and it must not be freed; it is still ours only
        // when the call fails.
        if (!SetClipboardData(format_id(name), block))
            GlobalFree(block);
    }
    CloseClipboard();
}

insert::Clipboard system_clipboard() {
    insert::Clipboard clip;
    clip.snapshot = [] { return clipboard_now(); };
    clip.set_text = [](const std::string& text) {
        std::wstring w;
        for (wchar_t c : wide(text)) {
            // Edit controls break lines at a CR and LF pair, so "\nтретья" goes in as
            // "\r\nтретья".
            if (c == L'\n')
                w += L'\r';
            w += c;
        }
        const auto* raw = reinterpret_cast<const char*>(w.c_str());
        clipboard_put({{"#" + std::to_string(CF_UNICODETEXT),
                        std::string(raw, (w.size() + 1) * sizeof(wchar_t))}});
    };
    clip.restore = [](const insert::ClipboardContent& content) { clipboard_put(content); };
    return clip;
}

std::string window_text(HWND window) {
    const LRESULT n = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    // The reported length leaves out the terminating null that WM_GETTEXT writes, hence one extra
    // place. The count of characters actually copied then trims the string.
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    const LRESULT got = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return utf8(text);
}

} // namespace orthavel::wintest
