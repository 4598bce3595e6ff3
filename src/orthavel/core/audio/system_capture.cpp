/*
 * Lists the devices whose sound can be recorded and captures what one of them plays as mono signed
 * 16-bit text blocks. A loopback-capable PortAudio is bound once under a mutex, and each listing
 * or stream then makes its own instance from it. A device setting is resolved against the merged
 * row list to an index, and from there to the loopback record that SystemStream opens. PortAudio's
 * thread then pushes raw blocks into a bounded queue, while the reader takes them out, downmixes
 * and resamples them. On closing, the stream has to go before the instance it was opened from.
 */
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/audio/system_capture_platform.h"

#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#include <cstring>
#include <exception>
#include <map>
#include <set>

namespace orthavel::system_capture {

namespace {

using portaudio_lib::DeviceInfo;

const char* const LOOPBACK_NOT_FOUND =
    "Запись системного звука недоступна: не найдена библиотека PortAudio с поддержкой "
    "WASAPI loopback (portaudio.dll). Установите её: переустановите программу, библиотека "
    "кладётся рядом с ней.";

const char* const LOOPBACK_WINDOWS_ONLY =
    "Запись системного звука недоступна: для неё нужна библиотека PortAudio с поддержкой "
    "WASAPI loopback (portaudio.dll), которая работает только в Windows. Установите "
    "программу в Windows или выберите микрофон.";

const char* const PORTAUDIO_MISSING =
    "Аудиобиблиотека PortAudio не установлена, без неё устройства вывода недоступны. "
    "Установите её: sudo apt install libportaudio2";

// Appended to an output's name, this gives the name of its loopback twin. The folded form serves
// names that were casefolded first, because the search for it is exact.
constexpr std::string_view LOOPBACK_SUFFIX = " [Loopback]";
constexpr std::string_view LOOPBACK_SUFFIX_FOLDED = " [loopback]";

// `what` must not be empty: an empty pattern is found again at the same place without end. The
// search resumes where the text was cut, not from the start.
std::string remove_all(std::string text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
    return text;
}

std::string setting_text(const DeviceSpec& setting) {
    if (const int* i = std::get_if<int>(&setting))
        return std::to_string(*i);
    if (const std::string* s = std::get_if<std::string>(&setting))
        return *s;
    return {};
}

// Unset, or text with nothing but white space, means "use the default". A number is never blank,
// not even 0.
bool blank(const DeviceSpec& setting) {
    if (std::holds_alternative<std::monostate>(setting))
        return true;
    const std::string* s = std::get_if<std::string>(&setting);
    return s && utf8text::strip(utf8text::replace_invalid(*s)).empty();
}

// Only an absent name is replaced, for example by "device-3"; a name that is present but empty is
// returned as it is.
std::string device_label(const DeviceInfo& d, const char* prefix) {
    return d.name ? *d.name : prefix + std::to_string(d.index);
}

// Fits CallbackInput to the LoopbackStream interface. Sound may reach the callback before the
// constructor returns, so whatever the callback uses must be ready by then.
class PaLoopbackStream : public LoopbackStream {
public:
    PaLoopbackStream(const portaudio_lib::Api& api, int device, int channels, int rate, int frames,
                     portaudio_lib::InputCallback callback)
        : _input(api, device, channels, rate, static_cast<unsigned long>(frames),
                 std::move(callback)) {}
    void stop() override { _input.stop(); }
    void close() override { _input.close(); }

private:
    portaudio_lib::CallbackInput _input;
};

using IsLoopbackFn = int (*)(PaDeviceIndex);

// Holds one initialise/terminate pair of PortAudio, which counts such pairs, so ending this
// instance leaves the session of api() running. Streams opened from it must be closed before it is
// destroyed.
class WasapiInstance : public LoopbackInstance {
public:
    WasapiInstance(const portaudio_lib::Api& api, IsLoopbackFn is_loopback)
        : _api(api), _is_loopback(is_loopback) {
        // When initialising fails this throws out of the constructor, so the destructor does not
        // run and no unmatched terminate is made.
        portaudio_lib::check(_api, _api.initialize());
    }
    ~WasapiInstance() override { _api.terminate(); }

    // Walks WASAPI's own numbering from 0 to deviceCount - 1 and translates each position into the
    // global device index that the other calls expect. A failed translation is a negative code and
    // ends the walk with an exception.
    void enumerate_loopback(const std::function<void(const LoopbackRecord&)>& visit) override {
        const PaHostApiIndex host = wasapi();
        const PaHostApiInfo* info = _api.get_host_api_info(host);
        // paInvalidHostApi is negative, so check throws and `info` is never null below.
        if (!info)
            portaudio_lib::check(_api, paInvalidHostApi);
        for (int i = 0; i < info->deviceCount; ++i) {
            const PaDeviceIndex dev = _api.host_api_device_index_to_device_index(host, i);
            portaudio_lib::check(_api, dev);
            // The function can also return a negative error code; such a device is left out like
            // an ordinary one and does not end the walk.
            if (_is_loopback(dev) == 1)
                visit(record(dev));
        }
    }

    // Without a default output the record is empty, with no index and no name, and callers test
    // for that.
    LoopbackRecord default_wasapi_output() override {
        const PaHostApiInfo* info = _api.get_host_api_info(wasapi());
        if (!info || info->defaultOutputDevice < 0)
            return {};
        return record(info->defaultOutputDevice);
    }

    std::optional<LoopbackRecord> default_wasapi_loopback() override {
        const PaHostApiInfo* info = _api.get_host_api_info(wasapi());
        if (!info || info->defaultOutputDevice < 0)
            return std::nullopt;
        return loopback_analogue(info->defaultOutputDevice);
    }

    // The pair is found by exact name: for "Speakers" the record "Speakers [Loopback]" is wanted.
    // If several carry that name the first one wins; the walk still runs to its end because a
    // visitor cannot stop it.
    std::optional<LoopbackRecord> loopback_analogue(int output_index) override {
        const PaDeviceInfo* out = _api.get_device_info(output_index);
        if (!out || !out->name)
            return std::nullopt;
        const std::string wanted = std::string(out->name) + std::string(LOOPBACK_SUFFIX);
        std::optional<LoopbackRecord> found;
        enumerate_loopback([&](const LoopbackRecord& r) {
            if (!found && r.name == wanted)
                found = r;
        });
        return found;
    }

    std::unique_ptr<LoopbackStream> open_input(int device, int channels, int rate, int frames,
                                               portaudio_lib::InputCallback callback) override {
        return std::make_unique<PaLoopbackStream>(_api, device, channels, rate, frames,
                                                  std::move(callback));
    }

private:
    // Throws when PortAudio has no WASAPI host, so callers can use the result as an index without
    // testing it.
    PaHostApiIndex wasapi() {
        const PaHostApiIndex host = _api.host_api_type_id_to_host_api_index(paWASAPI);
        portaudio_lib::check(_api, host);
        return host;
    }

    // The index is set even when PortAudio knows nothing about the device; the other fields then
    // stay unset and the callers put in their own defaults.
    LoopbackRecord record(PaDeviceIndex dev) {
        LoopbackRecord r;
        r.index = dev;
        if (const PaDeviceInfo* info = _api.get_device_info(dev)) {
            if (info->name)
                r.name = info->name;
            r.max_input_channels = info->maxInputChannels;
            r.default_samplerate = info->defaultSampleRate;
        }
        return r;
    }

    // Refers to the copy kept in the WasapiVariant, so an instance must not outlive the variant
    // that created it.
    const portaudio_lib::Api& _api;
    IsLoopbackFn _is_loopback;
};

class WasapiVariant : public LoopbackVariant {
public:
    WasapiVariant(portaudio_lib::Api api, IsLoopbackFn is_loopback)
        : _api(api), _is_loopback(is_loopback) {}
    std::unique_ptr<LoopbackInstance> create() const override {
        return std::make_unique<WasapiInstance>(_api, _is_loopback);
    }

private:
    portaudio_lib::Api _api;
    IsLoopbackFn _is_loopback;
};

// Guards the creation of g_variant. Once set it is never replaced here, which is why _loopback_lib
// can return a reference that is used after the lock is released.
std::mutex g_variant_mutex;
std::unique_ptr<WasapiVariant> g_variant;

} // namespace

// Tries the real binding instead of looking for a file, so a first successful call also leaves the
// library ready for use. A failure is not remembered and the next call tries again.
bool available() noexcept {
    // Linux would need the sound server's monitor source, macOS has no supported loopback.
    if (!platform::has_loopback())
        return false;
    try {
        _loopback_lib();
        return true;
    } catch (...) {
        return false;
    }
}

const LoopbackVariant& _loopback_lib() {
    if (!platform::has_loopback())
        throw SystemCaptureError(LOOPBACK_WINDOWS_ONLY, errors::Cause::no_loopback);
    std::lock_guard lock(g_variant_mutex);
    if (!g_variant) {
        try {
            // The loopback-capable build is the program's own PortAudio, so the indices of the
            // ordinary list and of the loopback side are the same numbers.
            dynlib::Library lib(portaudio_lib::LIBRARY_FILE,
                                "библиотека PortAudio с WASAPI loopback", "");
            IsLoopbackFn is_loopback = nullptr;
            portaudio_lib::Api api = portaudio_lib::bind(lib);
            lib.bind(is_loopback, "PaWasapi_IsLoopback");
            // Assigned last, after both binds have succeeded: a library that lacks a function
            // leaves g_variant empty and is never handed out half bound.
            g_variant = std::make_unique<WasapiVariant>(api, is_loopback);
        } catch (const dynlib::LibraryMissing&) {
            std::throw_with_nested(
                SystemCaptureError(LOOPBACK_NOT_FOUND, errors::Cause::no_loopback));
        }
    }
    return *g_variant;
}

// Only a missing library is turned into a SystemCaptureError. A PortAudioError from a refused
// initialisation passes through unchanged.
const portaudio_lib::Api& _sd() {
    try {
        return portaudio_lib::api();
    } catch (const dynlib::LibraryMissing&) {
        std::throw_with_nested(
            SystemCaptureError(PORTAUDIO_MISSING, errors::Cause::library_missing));
    }
}

// The key under which an output and its loopback meet: "Speakers" and "Speakers [Loopback]" both
// give "speakers". The suffix is removed before the cut to 20, otherwise a long name could keep a
// piece of it. Names that differ only beyond the cut share a key and count as one device.
std::string _name_key(std::string_view name, bool loopback) {
    std::string folded = devices::_casefold(name);
    if (loopback)
        folded = remove_all(std::move(folded), LOOPBACK_SUFFIX_FOLDED);
    return devices::_head(devices::_squeeze_spaces(folded), 20);
}

// Merges three sources in order of preference: outputs (each replaced by its loopback where there
// is one), loopbacks without an output, and stereo mix inputs. A key is used for one row only, so
// at most one row can be marked as the default at the end.
std::vector<OutputDeviceRow>
_build_output_rows(const std::vector<DeviceInfo>& devices, std::optional<int> default_index,
                   const std::vector<LoopbackRecord>& loopbacks,
                   const std::function<std::optional<std::string>()>& default_wasapi_output_name) {
    static const char* const kMicPrefixes[] = {"microphone", "микрофон"};
    static const char* const kExcluded[] = {"dax",
                                            "microsoft sound mapper",
                                            "primary sound driver",
                                            "line in",
                                            "лин. вход",
                                            "стерео микшер",
                                            "тв-тюнер",
                                            "tuner"};

    std::vector<OutputDeviceRow> outputs;
    std::set<std::string> seen;
    for (const auto& d : devices) {
        if (d.max_output_channels < 1)
            continue;
        const std::string name = device_label(d, "device-");
        const std::string folded = devices::_casefold(name);
        bool skip = false;
        // Microphone words count only at the start of the name, the excluded words anywhere in it.
        // Both lists are in lower case, hence the folded name.
        for (const char* p : kMicPrefixes)
            skip = skip || folded.starts_with(p);
        for (const char* w : kExcluded)
            skip = skip || folded.find(w) != std::string::npos;
        if (skip)
            continue;
        std::string key = _name_key(name, false);
        // The same output is often listed by several host APIs; the first entry with a given key
        // stays and gives the row its index.
        if (!seen.insert(key).second)
            continue;
        outputs.push_back({key, d.index, name, d.max_output_channels,
                           devices::_truncated_rate(d.default_samplerate), false, false});
    }

    // The vector keeps the order in which keys first appeared and the map gives each key's place
    // in it. A key can gather several loopbacks; the last one is used below.
    std::vector<std::pair<std::string, std::vector<OutputDeviceRow>>> loops;
    std::map<std::string, size_t> loop_at;
    for (const auto& r : loopbacks) {
        const int index = r.index.value_or(-1);
        if (index < 0)
            continue;
        const std::string raw = r.name ? *r.name : "loopback-" + std::to_string(index);
        if (remove_all(devices::_casefold(raw), LOOPBACK_SUFFIX_FOLDED).find("dax") !=
            std::string::npos)
            continue;
        const std::string key = _name_key(raw, true);
        // A missing or zero channel count becomes 2, and below a missing or zero rate becomes
        // 48000.
        const int channels = r.max_input_channels.value_or(0) != 0 ? *r.max_input_channels : 2;
        const double rate = r.default_samplerate.value_or(0.0);
        OutputDeviceRow row{key,
                            index,
                            remove_all(raw, LOOPBACK_SUFFIX),
                            channels,
                            rate != 0.0 ? devices::_truncated_rate(rate) : 48000,
                            true,
                            false};
        // emplace leaves an existing entry alone. For a new key the stored size is exactly the
        // place of the element pushed next.
        auto [it, fresh] = loop_at.emplace(key, loops.size());
        if (fresh)
            loops.push_back({key, {}});
        loops[it->second].second.push_back(std::move(row));
    }

    std::vector<OutputDeviceRow> rows;
    std::set<std::string> used;
    for (const auto& out : outputs) {
        auto it = loop_at.find(out.key);
        // The loopback row brings its own index, name, channels and rate, so from here on the
        // row's index may differ from the output's.
        OutputDeviceRow row = it != loop_at.end() ? loops[it->second].second.back() : out;
        row.key = out.key;
        row.is_default = false;
        rows.push_back(row);
        used.insert(out.key);
    }
    for (const auto& [key, list] : loops) {
        if (used.contains(key))
            continue;
        OutputDeviceRow row = list.back();
        row.key = key;
        row.is_default = false;
        rows.push_back(row);
        used.insert(key);
    }
    // Stereo mix is an input that records what the card plays, so it is looked for among devices
    // with input channels and reports those as its channel count.
    for (const auto& d : devices) {
        if (d.max_input_channels < 1)
            continue;
        const std::string name = device_label(d, "device-");
        const std::string folded = devices::_casefold(name);
        if (folded.find("стерео микшер") == std::string::npos &&
            folded.find("stereo mix") == std::string::npos)
            continue;
        std::string key = _name_key(name, false);
        if (used.contains(key))
            continue;
        rows.push_back({key, d.index, name, d.max_input_channels,
                        devices::_truncated_rate(d.default_samplerate), false, false});
        used.insert(key);
    }

    // Loopbacks can also stand in the ordinary list under the same index. Where two rows point to
    // one device, the one marked as loopback stays.
    std::set<int> loopback_indices;
    for (const auto& row : rows)
        if (row.loopback)
            loopback_indices.insert(row.index);
    std::erase_if(rows, [&](const OutputDeviceRow& row) {
        return !row.loopback && loopback_indices.contains(row.index);
    });

    std::optional<std::string> default_key;
    if (default_index)
        for (const auto& row : rows)
            if (row.index == *default_index) {
                default_key = row.key;
                break;
            }
    // An output replaced by its loopback no longer carries the default index, so the search above
    // can miss it. The name of WASAPI's default output then leads to the row by its key.
    if (!default_key)
        if (std::optional<std::string> name = default_wasapi_output_name())
            default_key = _name_key(*name, true);
    // An empty key comes from a default output without a name and marks nothing.
    if (default_key && !default_key->empty())
        for (auto& row : rows)
            row.is_default = row.key == *default_key;
    return rows;
}

std::vector<OutputDeviceRow> list_output_devices() {
    const auto& api = _sd();
    std::optional<int> default_index;
    if (const PaDeviceIndex d = api.get_default_output_device(); d >= 0)
        default_index = d;
    const std::vector<DeviceInfo> devices = portaudio_lib::device_list(api);

    std::vector<LoopbackRecord> loopbacks;
    if (available()) {
        try {
            auto instance = _loopback_lib().create();
            instance->enumerate_loopback([&](const LoopbackRecord& r) { loopbacks.push_back(r); });
        } catch (...) {
            // Loopback is an extra: the list is built from what was gathered.
        }
    }
    // Called only when the default index matched no row. It needs a new instance because the one
    // used for the enumeration has already ended.
    auto default_name = []() -> std::optional<std::string> {
        try {
            auto instance = _loopback_lib().create();
            return instance->default_wasapi_output().name.value_or("");
        } catch (...) {
            return std::nullopt;
        }
    };
    return _build_output_rows(devices, default_index, loopbacks, default_name);
}

// Works from the probe alone and opens no library in this process. With no loopbacks and no name
// to fall back on, the default is found by its index or not at all.
std::vector<OutputDeviceRow> list_output_devices(const portaudio_lib::Probe& probe) {
    std::optional<int> default_index;
    if (probe.default_output >= 0)
        default_index = probe.default_output;
    return _build_output_rows(probe.devices, default_index, {},
                              []() -> std::optional<std::string> { return std::nullopt; });
}

// Prefers the marked row, whose index may be that of a loopback. PortAudio's own default index is
// used only when no row is marked.
std::optional<int> default_output_device() {
    for (const auto& row : list_output_devices())
        if (row.is_default)
            return row.index;
    const auto& api = _sd();
    const PaDeviceIndex d = api.get_default_output_device();
    if (d >= 0)
        return static_cast<int>(d);
    return std::nullopt;
}

// Accepts a number, text that reads as a number, or part of a name. A number must belong to a
// listed row; the result is empty only for a blank setting on a system without a default output.
std::optional<int> resolve_output_device(const DeviceSpec& setting) {
    if (blank(setting))
        return default_output_device();
    int candidate = 0;
    if (const int* index = std::get_if<int>(&setting)) {
        candidate = *index;
    } else {
        const std::string& as_given = std::get<std::string>(setting);
        const std::string text(utf8text::strip(utf8text::replace_invalid(as_given)));
        bool invalid = false;
        const std::optional<int> parsed = devices::_index_text(text, invalid);
        if (invalid)
            throw SystemCaptureError("Устройство с индексом " + text +
                                     " не является выходным каналом");
        if (!parsed) {
            // A part of the name is enough and case does not matter: "speak" finds "Speakers".
            // With several matches the order of the list decides.
            const std::string needle = devices::_casefold(text);
            const auto rows = list_output_devices();
            for (const auto& row : rows)
                if (devices::_casefold(row.name).find(needle) != std::string::npos)
                    return row.index;
            throw SystemCaptureError(
                "Устройство вывода " + utf8text::quoted(as_given, utf8text::Escape::unprintable) +
                    " не найдено. Доступные выходы: " + devices::_index_names(rows),
                portaudio_lib::with_server(errors::Cause::sound_device_gone));
        }
        candidate = *parsed;
    }
    for (const auto& row : list_output_devices())
        if (row.index == candidate)
            return candidate;
    throw SystemCaptureError("Устройство с индексом " + std::to_string(candidate) +
                                 " не является выходным каналом",
                             portaudio_lib::with_server(errors::Cause::sound_device_gone));
}

// Meant for messages, so a setting that cannot be resolved is shown as it was given. Only
// SystemCaptureError is caught; a PortAudioError from listing the devices reaches the caller.
std::string device_name(const DeviceSpec& setting) {
    if (blank(setting))
        return "по умолчанию";
    std::optional<int> resolved;
    try {
        resolved = resolve_output_device(setting);
    } catch (const SystemCaptureError&) {
        return setting_text(setting);
    }
    if (!resolved)
        return "по умолчанию";
    // The list is built anew here, and a device may have gone since it was resolved; the setting's
    // own text is the answer then.
    for (const auto& row : list_output_devices())
        if (row.index == *resolved)
            return row.name;
    return setting_text(setting);
}

// Takes little-endian stereo frames of 4 bytes and drops an incomplete one at the end.
std::string _downmix_stereo(std::string_view data) {
    const size_t frames = data.size() / 4;
    std::string out(frames * 2, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t k = 0; k < frames; ++k) {
        const auto left = static_cast<int16_t>(in[4 * k] | (in[4 * k + 1] << 8));
        const auto right = static_cast<int16_t>(in[4 * k + 2] | (in[4 * k + 3] << 8));
        // Added as int because two 16-bit samples can overflow 16 bits; half the sum fits again.
        // The shift rounds down: 100 and 201 give 150, and a sum of -3 gives -2.
        const int sum = int{left} + int{right};
        const auto mono = static_cast<uint16_t>(static_cast<int16_t>(sum >> 1));
        out[2 * k] = static_cast<char>(mono & 0xFF);
        out[2 * k + 1] = static_cast<char>(mono >> 8);
    }
    return out;
}

// Linear interpolation over mono samples, each call on its own: nothing is carried from one block
// to the next. Equal rates return the data untouched; otherwise an odd last byte is ignored.
std::string _resample_linear(std::string_view data, int in_rate, int out_rate) {
    if (in_rate == out_rate || data.empty())
        return std::string(data);
    const size_t n = data.size() / 2;
    if (n == 0)
        return {};
    if (in_rate == 0 || out_rate == 0)
        throw std::domain_error("division by zero");
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto sample = [&](size_t i) { return static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8)); };
    const double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
    const double product = static_cast<double>(n) * ratio;
    // The length is rounded down but never to zero: 480 samples from 48000 to 24000 give 240, and
    // a single sample still gives one.
    const size_t count = std::max<size_t>(1, static_cast<size_t>(product));
    std::string out(count * 2, '\0');
    for (size_t i = 0; i < count; ++i) {
        // The place of output sample i in the input. From 24000 to 48000 the ratio is 2, so output
        // 3 lies at 1.5, halfway between samples 1 and 2.
        const double pos = static_cast<double>(i) / ratio;
        const auto left = static_cast<size_t>(pos);
        const double frac = pos - static_cast<double>(left);
        double value;
        if (left + 1 < n) {
            const double a = sample(left) * (1.0 - frac);
            const double b = sample(left + 1) * frac;
            value = a + b;
        } else {
            // Past the last pair there is nothing to interpolate towards, so the last sample is
            // held: with 4 samples at ratio 2, output 7 lies at 3.5 and takes sample 3.
            value = sample(std::min(left, n - 1));
        }
        // The step through int cuts towards zero, so -1.5 becomes -1. An interpolated value lies
        // between two 16-bit samples and therefore fits.
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(value)));
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

// Runs on PortAudio's thread, so a full queue gives up its oldest block instead of waiting for the
// reader. The capacity must be at least 1, since a full queue is assumed to have a front.
void BlockQueue::put_dropping_oldest(std::string block) {
    {
        std::lock_guard lock(_mutex);
        if (_blocks.size() >= _capacity) {
            // Counted in bytes, not blocks, because lost_seconds turns the sum into time.
            _dropped += _blocks.front().size();
            _blocks.pop_front();
        }
        _blocks.push_back(std::move(block));
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    _ready.notify_one();
}

std::optional<std::string> BlockQueue::take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // The condition covers blocks that were queued before the wait as well as wake-ups without a
    // block.
    if (!_ready.wait_for(lock, timeout, [&] { return !_blocks.empty(); }))
        return std::nullopt;
    std::string block = std::move(_blocks.front());
    _blocks.pop_front();
    return block;
}

size_t BlockQueue::size() const {
    std::lock_guard lock(_mutex);
    return _blocks.size();
}

std::uint64_t BlockQueue::dropped() const {
    std::lock_guard lock(_mutex);
    return _dropped;
}

// Dropped blocks are raw device data, so the device's rate and channels count here, not the
// output's: 192000 bytes at 48000 in stereo are 192000 / (48000 * 2 * 2) = 1 second.
double SystemStream::lost_seconds() const {
    const double per_second = static_cast<double>(_in_rate) * 2.0 * std::max(1, _channels);
    return static_cast<double>(_queue.dropped()) / per_second;
}

SystemStream::SystemStream(const DeviceSpec& device, int sample_rate, int block)
    : SystemStream(_loopback_lib(), device, sample_rate, block) {}

// The instance comes first because the search for the loopback goes through it.
// SystemCaptureErrors pass unchanged; other standard exceptions are nested in one that names the
// device.
SystemStream::SystemStream(const LoopbackVariant& variant, const DeviceSpec& device,
                           int sample_rate, int block)
    : _p(variant.create()), _in_rate(sample_rate), _out_rate(sample_rate) {
    try {
        const std::optional<int> index = resolve_output_device(device);
        // Without a resolved output, WASAPI is asked for the loopback of its own default.
        const std::optional<LoopbackRecord> record =
            index ? _p->loopback_analogue(*index) : _p->default_wasapi_loopback();
        if (!record || record->empty())
            throw SystemCaptureError("Устройство " + device_name(device) +
                                         " не поддерживает loopback",
                                     errors::Cause::no_loopback);
        _stream = _open(*record, sample_rate, block);
    } catch (const SystemCaptureError&) {
        _p.reset();
        throw;
    } catch (const std::exception& e) {
        _p.reset();
        // A cause the original error already knows is kept; only an unknown one becomes
        // sound_failed.
        std::throw_with_nested(SystemCaptureError(
            "Не удалось открыть системный звук (" + device_name(device) + "): " + e.what(),
            errors::cause_of(e) == errors::Cause::unknown ? errors::Cause::sound_failed
                                                          : errors::cause_of(e)));
    }
}

SystemStream::~SystemStream() {
    close();
}

// Tries the requested rate first, then the device's own. The rates are stored after a successful
// open, and read() resamples exactly when they differ.
std::unique_ptr<LoopbackStream> SystemStream::_open(const LoopbackRecord& record, int sample_rate,
                                                    int block) {
    if (!record.index)
        throw std::invalid_argument("у устройства loopback нет индекса");
    const int index = *record.index;
    const int channels =
        record.max_input_channels.value_or(0) != 0 ? *record.max_input_channels : 2;
    // A device that gives no rate is taken to run at the requested one, which also rules out the
    // second attempt.
    int native = devices::_truncated_rate(record.default_samplerate.value_or(0.0));
    if (native == 0)
        native = sample_rate;
    // Set before opening, because the callback can run at once and computes its block size from
    // it. More than two channels are opened as two, which is what the downmix can handle.
    _channels = channels >= 2 ? 2 : 1;
    auto callback = [this](const void* data, unsigned long frames) { _callback(data, frames); };
    try {
        auto stream = _p->open_input(index, _channels, sample_rate, block, callback);
        _in_rate = sample_rate;
        _out_rate = sample_rate;
        return stream;
    } catch (const portaudio_lib::PortAudioError&) {
        // WASAPI refuses rates the endpoint does not run at; read() resamples instead.
        if (native == sample_rate)
            throw;
    }
    auto stream = _p->open_input(index, _channels, native, block, callback);
    _in_rate = native;
    _out_rate = sample_rate;
    return stream;
}

// PortAudio's buffer is valid only during the callback, so the bytes are copied: 1024 stereo
// frames make a block of 4096 bytes.
void SystemStream::_callback(const void* data, unsigned long frames) {
    const size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(_channels) * 2;
    _queue.put_dropping_oldest(std::string(static_cast<const char*>(data), bytes));
}

// The requested size is ignored and one whole queued block is returned. Empty text means closed or
// no sound within the timeout, so it does not by itself mark the end.
std::string SystemStream::read(int) {
    if (_closed)
        return {};
    std::optional<std::string> block = _queue.take(READ_TIMEOUT);
    if (!block)
        return {};
    std::string out = std::move(*block);
    // Downmixed before resampling, because the resampler treats every two bytes as the next sample
    // of one channel.
    if (_channels == 2)
        out = _downmix_stereo(out);
    if (_in_rate != _out_rate)
        out = _resample_linear(out, _in_rate, _out_rate);
    return out;
}

// Stops the stream before destroying it, so that no callback reaches the queue afterwards, and
// lets the instance go last. Each step has its own catch so that a failure does not keep the later
// ones from running. A second call finds both pointers empty. A read already waiting is not woken;
// it ends with a block or its timeout.
void SystemStream::close() noexcept {
    _closed = true;
    if (_stream) {
        try {
            _stream->stop();
            try {
                _stream->close();
            } catch (...) {
            }
        } catch (...) {
        }
        try {
            _stream.reset();
        } catch (...) {
        }
    }
    if (_p) {
        try {
            _p.reset();
        } catch (...) {
        }
    }
}

#ifndef _WIN32
// Only Windows has a loopback-capable audio library (system_capture_win.cpp).
bool platform::has_loopback() {
    return false;
}
#endif

} // namespace orthavel::system_capture
