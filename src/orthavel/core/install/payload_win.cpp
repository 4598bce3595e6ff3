// The Uninstall keys of the registry, where an installer records where it put the program.
#include "orthavel/core/install/payload_platform.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>

namespace orthavel::payload::platform {

namespace {

// The first call, given no buffer, only tells the byte count; the second fills a string of exactly
// that size. The length is passed explicitly, so no terminating zero gets into the result. Empty
// input returns early because WideCharToMultiByte fails on a zero length.
std::string narrow(const std::wstring& w) {
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::optional<std::wstring> string_value(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // The registry counts in bytes and need not store a closing zero, so one spare zero character
    // is added. "App" with its terminator is 8 bytes: 5 characters here, cut back to 3 below.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    // A value that grew since its size was asked makes this call fail, and the entry then counts
    // as having no such value.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &got) !=
        ERROR_SUCCESS)
        return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

} // namespace

std::vector<std::pair<std::string, std::filesystem::path>> uninstall_entries() {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    const wchar_t* uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // The machine's list has a 64-bit and a 32-bit view, and a 32-bit installer writes to the
    // latter; the user's list is one and the same in both.
    const std::pair<HKEY, REGSAM> lists[] = {{HKEY_CURRENT_USER, 0},
                                             {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                                             {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
    for (const auto& [hive, view] : lists) {
        HKEY root = nullptr;
        if (RegOpenKeyExW(hive, uninstall, 0, KEY_READ | view, &root) != ERROR_SUCCESS)
            continue;
        for (DWORD i = 0;; ++i) {
            wchar_t sub[256];
            // Goes in as the room in sub and comes out as the length of the name, so it has to be
            // set afresh for every key.
            DWORD len = 256;
            const LONG rc = RegEnumKeyExW(root, i, sub, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            if (rc != ERROR_SUCCESS)
                continue;
            HKEY entry = nullptr;
            // The subkey is opened in the same view as its parent; without the flag the lookup
            // could land in the other list.
            if (RegOpenKeyExW(root, sub, 0, KEY_READ | view, &entry) != ERROR_SUCCESS)
                continue;
            const auto display = string_value(entry, L"DisplayName");
            const auto location = string_value(entry, L"InstallLocation");
            RegCloseKey(entry);
            // Tested only after the key is closed, so that a skipped entry leaves no handle open.
            if (!display || !location)
                continue;
            std::pair<std::string, std::filesystem::path> found(narrow(*display),
                                                                std::filesystem::path(*location));
            // A system without a 32-bit view shows the same entry through both.
            if (std::find(out.begin(), out.end(), found) == out.end())
                out.push_back(std::move(found));
        }
        RegCloseKey(root);
    }
    return out;
}

} // namespace orthavel::payload::platform
