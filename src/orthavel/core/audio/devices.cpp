/*
 * Folds PortAudio's raw device entries into one row per microphone and resolves a device setting
 * to an index from those rows. A live query and a ready probe feed the same folding pass, and both
 * the table and the resolver build on its result. Keys, cuts and name lengths are counted in code
 * points, so bytes of one character are not split. Nothing is cached here: a listing without a
 * probe queries PortAudio again, so an index is checked against the devices as they are now.
 */
#include "orthavel/core/audio/devices.h"

#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <exception>
#include <limits>
#include <map>

namespace orthavel::devices {

namespace {

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT advances i past an ill-formed sequence and yields a negative value, so broken
        // bytes still count as characters and the loop always ends.
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
    // U8_APPEND sets the error for a surrogate or a value above U+10FFFF; such a character is
    // dropped and the rest of the text is kept.
    if (!error)
        out.append(buf, static_cast<size_t>(len));
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

const portaudio_lib::Api& library() {
    try {
        return portaudio_lib::api();
    } catch (const dynlib::LibraryMissing&) {
        std::throw_with_nested(
            DeviceError("Аудиобиблиотека PortAudio не установлена, без неё микрофон недоступен. "
                        "Установите её: sudo apt install libportaudio2",
                        errors::Cause::library_missing));
    }
}

} // namespace

int _truncated_rate(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0)
        return 0;
    // The bound is tested before the cast because converting a double outside int's range is
    // undefined. 44100.7 becomes 44100.
    if (rate >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(rate);
}

std::string _casefold(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string _squeeze_spaces(std::string_view text) {
    std::u32string out;
    bool pending = false;
    for (char32_t c : decode(text)) {
        if (utf8text::is_space(c)) {
            // A space is only remembered here and written before the next visible character.
            // Leading space finds out empty and trailing space is never written, so "  a   b "
            // gives "a b".
            pending = !out.empty();
            continue;
        }
        if (pending)
            out.push_back(U' ');
        pending = false;
        out.push_back(c);
    }
    return encode(out);
}

std::string _head(std::string_view text, size_t count) {
    std::u32string u = decode(text);
    if (u.size() > count)
        u.resize(count);
    return encode(u);
}

size_t _length(std::string_view text) {
    return decode(text).size();
}

std::optional<int> _index_text(std::string_view text, bool& invalid) {
    invalid = false;
    size_t dashes = 0;
    while (dashes < text.size() && text[dashes] == '-')
        ++dashes;
    const std::string_view digits = text.substr(dashes);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Tested after the digit check, so "--usb" remains a name fragment while "--5" is reported as
    // a malformed index.
    if (dashes > 1) {
        invalid = true;
        return std::nullopt;
    }
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // One past the largest int is let through because "-2147483648" needs it before the sign
        // is applied; without a dash the range check below rejects it. Stopping here also keeps a
        // long run of digits from overflowing value.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            invalid = true;
            return std::nullopt;
        }
    }
    if (dashes == 1)
        value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
        invalid = true;
        return std::nullopt;
    }
    return static_cast<int>(value);
}

const portaudio_lib::Api& _sd() {
    return library();
}

std::optional<int> default_input_device() {
    // Stays outside the try: a library that can't be loaded reaches the caller as an error, while
    // a failed query below just means there is no default.
    const auto& api = _sd();
    PaDeviceIndex index = -1;
    try {
        index = api.get_default_input_device();
    } catch (...) {
        return std::nullopt;
    }
    if (index < 0)
        return std::nullopt;
    return static_cast<int>(index);
}

std::vector<InputDeviceRow>
_fold_input_devices(const std::vector<portaudio_lib::DeviceInfo>& devices,
                    std::optional<int> default_index) {
    std::vector<InputDeviceRow> rows;
    std::map<std::string, size_t> positions;
    for (const auto& device : devices) {
        const int idx = device.index;
        if (device.max_input_channels < 1)
            continue;
        const std::string name = device.name ? *device.name : "device-" + std::to_string(idx);
        const std::string low = _casefold(name);
        if (low.starts_with("microsoft sound mapper") || low.starts_with("primary sound capture"))
            continue;
        const size_t paren = low.find(" (");
        // "Microphone (USB Audio)" splits into the base "microphone" and the inside "usb audio".
        // The base is then unified, so the Russian and English names of one microphone share a
        // key.
        std::string base(utf8text::strip(paren == std::string::npos ? low : low.substr(0, paren)));
        if (base == "микрофон" || base == "microphone")
            base = "microphone";
        if (base.starts_with("dax"))
            continue;
        std::string inside;
        if (paren != std::string::npos) {
            const std::string rest = low.substr(paren + 2);
            // Without a closing bracket find gives npos and the whole remainder is taken, so a
            // name cut short still yields its inside part.
            inside = rest.substr(0, rest.find(')'));
        }
        // "Microphone (USB Audio Device)" and "Микрофон (USB Audio Dev" both give "microphone usb
        // audio", exactly 20 code points, and fold into one row. Squeezing comes first so that
        // extra spaces don't use up the limit.
        const std::string key = _head(_squeeze_spaces(base + " " + inside), 20);
        const bool is_default = default_index && idx == *default_index;
        if (auto it = positions.find(key); it != positions.end()) {
            InputDeviceRow& previous = rows[it->second];
            const bool was_default = previous.is_default;
            // The longer name wins whichever entry supplies the index; on equal length the earlier
            // one stays.
            if (_length(name) > _length(previous.name))
                previous.name = name;
            // Index, channels and rate move together, as they describe one PortAudio entry. The
            // row keeps its place in the list.
            if (is_default && !was_default) {
                previous.index = idx;
                previous.channels = device.max_input_channels;
                previous.samplerate = _truncated_rate(device.default_samplerate);
                previous.is_default = true;
            }
            continue;
        }
        // The map holds positions, not pointers, since push_back may move the rows. The size is
        // read before the push, so it is the new row's position.
        positions.emplace(key, rows.size());
        rows.push_back({idx, name, device.max_input_channels,
                        _truncated_rate(device.default_samplerate), is_default});
    }
    return rows;
}

std::vector<InputDeviceRow> list_input_devices() {
    const auto& api = _sd();
    const std::optional<int> default_index = default_input_device();
    return _fold_input_devices(portaudio_lib::device_list(api), default_index);
}

std::vector<InputDeviceRow> list_input_devices(const portaudio_lib::Probe& probe) {
    std::optional<int> default_index;
    if (probe.default_input >= 0)
        default_index = probe.default_input;
    return _fold_input_devices(probe.devices, default_index);
}

std::optional<int> resolve_device(const DeviceSpec& setting) {
    int candidate = 0;
    // The default is returned without a check against the list, and may be no value.
    if (std::holds_alternative<std::monostate>(setting))
        return default_input_device();
    if (const int* index = std::get_if<int>(&setting)) {
        candidate = *index;
    } else {
        const std::string& as_given = std::get<std::string>(setting);
        // A word from the command line may hold broken bytes; they never count as blank.
        const std::string text(utf8text::strip(utf8text::replace_invalid(as_given)));
        if (text.empty())
            return default_input_device();
        bool invalid = false;
        const std::optional<int> parsed = _index_text(text, invalid);
        if (invalid)
            throw DeviceError("Устройство с индексом " + text + " не является входным каналом");
        // A fragment matches anywhere in the folded name, and the first row in list order wins.
        if (!parsed) {
            const std::string needle = _casefold(text);
            const auto rows = list_input_devices();
            for (const auto& row : rows)
                if (_casefold(row.name).find(needle) != std::string::npos)
                    return row.index;
            throw DeviceError("Устройство " +
                                  utf8text::quoted(as_given, utf8text::Escape::unprintable) +
                                  " не найдено. Доступные входы: " + _index_names(rows),
                              portaudio_lib::with_server(errors::Cause::sound_device_gone));
        }
        candidate = *parsed;
    }
    // Only an index that a row carries is accepted. If entries 1 and 5 fold together and 5 is the
    // default, 5 resolves and 1 is refused; a negative number such as "-5" parses but ends in the
    // error below.
    for (const auto& row : list_input_devices())
        if (row.index == candidate)
            return candidate;
    throw DeviceError("Устройство с индексом " + std::to_string(candidate) +
                          " не является входным каналом",
                      portaudio_lib::with_server(errors::Cause::sound_device_gone));
}

std::string _format_table(const std::vector<InputDeviceRow>& rows) {
    if (rows.empty())
        return "Входные аудиоустройства не найдены.";
    std::string out = "Входные устройства (микрофоны):";
    for (const auto& row : rows) {
        std::string index = std::to_string(row.index);
        // Pads to two places, so 3 lines up with 12; the test also keeps the unsigned subtraction
        // from wrapping for longer numbers.
        if (index.size() < 2)
            index.insert(0, 2 - index.size(), ' ');
        out += "\n ";
        out += row.is_default ? "*" : " ";
        out += " [" + index + "] " + row.name + "  (" + std::to_string(row.channels) + " кан., " +
               std::to_string(row.samplerate) + " Гц)";
    }
    out += "\n\n* — устройство по умолчанию. Выбрать: --device <индекс|фрагмент имени>";
    return out;
}

std::string format_devices_table() {
    return _format_table(list_input_devices());
}

} // namespace orthavel::devices
