// The window's side of the global hotkeys, and typing the transcript into the program that had
// the keyboard: live while the recognition runs, or once at the end.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/utf8text.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <map>

namespace orthavel::gui_qt {

namespace {

// Byte offset of the code point numbered `points` (the end when the text is shorter).
std::size_t offset_of(const std::string& text, int points) {
    // Walks the text one code point at a time, adding the byte length that decode_at hands back.
    // For "привет" and points 2 it adds two bytes twice and returns 4. Zero or less gives 0.
    std::size_t i = 0;
    for (int n = 0; n < points && i < text.size(); ++n) {
        std::size_t len = 0;
        utf8text::decode_at(text, i, len);
        i += len;
    }
    return i;
}

// Counts code points, not bytes: "кот" gives 3 although it takes 6 bytes. _live_apply subtracts
// _common_prefix from this count, so both must use the same unit.
int length_of(const std::string& text) {
    int n = 0;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len, ++n)
        utf8text::decode_at(text, i, len);
    return n;
}

std::string joined(const std::vector<std::string>& parts, const std::string& glue) {
    std::string out;
    // Glue goes in only once something has been written, so a single part comes back without any
    // and an empty list gives an empty string.
    for (const std::string& part : parts)
        out += (out.empty() ? "" : glue) + part;
    return out;
}

const char* yes_no(bool value) {
    return value ? "True" : "False";
}

// An image put on the clipboard by this process has no bytes of its own format.
const QString IMAGE_FORMAT = QStringLiteral("application/x-qt-image");

} // namespace

// Counts the code points both texts start with. One index serves both strings, since everything
// before it matched in value and in byte length. "кот" and "код" give 2, while the byte index
// stands at 4.
int _common_prefix(const std::string& left, const std::string& right) {
    int count = 0;
    std::size_t i = 0;
    while (i < left.size() && i < right.size()) {
        std::size_t a = 0;
        std::size_t b = 0;
        // Lengths are compared as well as values: if they differed, i would no longer stand on the
        // start of a code point in both strings.
        if (utf8text::decode_at(left, i, a) != utf8text::decode_at(right, i, b) || a != b)
            break;
        i += a;
        ++count;
    }
    return count;
}

// Lends the Qt clipboard to insert::paste as three callbacks: take a copy of the content, put text
// in, put the copy back. The lambdas capture nothing, so the returned object depends on no window.
// QClipboard belongs to the GUI thread, so they have to be called there.
insert::Clipboard application_clipboard() {
    insert::Clipboard clipboard;
    clipboard.snapshot = [] {
        insert::ClipboardContent content;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // With no data the snapshot stays empty, and restore turns an empty snapshot into a
        // cleared clipboard.
        if (!data)
            return content;
        for (const QString& format : data->formats()) {
            QByteArray bytes = data->data(format);
            // The picture is written as PNG into the same byte array that is stored below. Without
            // this step the entry would be empty and restore would have no image to rebuild.
            if (format == IMAGE_FORMAT && bytes.isEmpty()) {
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                qvariant_cast<QImage>(data->imageData()).save(&buffer, "PNG");
            }
            content.emplace_back(format.toStdString(), bytes.toStdString());
        }
        return content;
    };
    clipboard.set_text = [](const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    };
    clipboard.restore = [](const insert::ClipboardContent& content) {
        if (content.empty()) {
            QGuiApplication::clipboard()->clear();
            return;
        }
        // Every format goes into one QMimeData object, since each setMimeData call replaces the
        // whole clipboard. The clipboard takes ownership of the object, so it is not deleted here.
        auto* data = new QMimeData;
        for (const auto& [format, bytes] : content) {
            const QString name = QString::fromStdString(format);
            const QByteArray raw = QByteArray::fromStdString(bytes);
            // The counterpart of the PNG step in snapshot: the image has to go back through
            // setImageData, not as raw bytes under its format name.
            if (name == IMAGE_FORMAT)
                data->setImageData(QImage::fromData(raw, "PNG"));
            else
                data->setData(name, raw);
        }
        QGuiApplication::clipboard()->setMimeData(data);
    };
    return clipboard;
}

// ---- Hotkeys ---------------------------------------------------------------------------------

void MainWindow::_register_hotkeys() {
    if (!_hotkeys->available())
        return;
    // winId() makes the native window if there is none yet, so there is a real handle to register
    // the keys with.
    const auto hwnd = static_cast<insert::Handle>(winId());
    // The order matters: the check for "stop" below reads what the pass for "record" left in
    // _hotkey_refused.
    const std::pair<const char*, std::optional<std::string>> bindings[] = {
        {"record", cfg.hotkey_record}, {"stop", cfg.hotkey_stop}};
    // Compared as parsed keys, not as text. When the record key does not parse, this is empty and
    // the check below is passed over, so two unreadable settings are not reported as the same key.
    const std::optional<hotkey::Hotkey> record = hotkey::parse(cfg.hotkey_record);
    for (const auto& [name, setting] : bindings) {
        const std::string combination = setting.value_or("");
        // Bound already for recording: the system would refuse it as taken by another program,
        // although this window holds it. (A record key that was refused is tried again.)
        const bool record_bound = _hotkey_refused.empty();
        if (std::string_view(name) == "stop" && record && record_bound &&
            hotkey::parse(combination) == record) {
            hotkey::_log(std::string(name) + ": " + combination + " — совпадает с клавишей записи");
            _hotkey_refused.push_back({name, combination, std::string(SAME_AS_RECORD)});
            // The system is never asked for this key; the entry just stored is what lets
            // _hotkey_report explain why.
            continue;
        }
        const std::string_view result = _hotkeys->register_(name, combination, hwnd);
        if (result == hotkey::TAKEN)
            console::line(console::Stream::out,
                          "Горячая клавиша " + combination + " уже занята другой программой");
        // A key that silently does nothing looks exactly like a microphone that does not hear.
        if (result != hotkey::OK)
            _hotkey_refused.push_back({name, combination, std::string(result)});
    }
}

// Builds the sentence in three steps: which keys work or are taken, then the remaining reasons one
// after another, then the roles in brackets. It reads the settings and _hotkey_refused and
// registers nothing itself.
QString MainWindow::_hotkey_report() {
    if (!_hotkeys->available())
        return t("hotkeys.unsupported");
    const std::string record = cfg.hotkey_record.value_or("");
    const std::string stop = cfg.hotkey_stop.value_or("");
    if (record.empty() && stop.empty())
        return t("hotkeys.none");
    // Each role by what happened to it: a combination that works for one role is free even
    // when the other role could not have it too.
    std::vector<std::string> free;
    std::map<std::string, std::vector<std::string>> refused; // reason → combinations
    const std::pair<const char*, const std::string*> roles_wanted[] = {{"record", &record},
                                                                       {"stop", &stop}};
    for (const auto& [name, key] : roles_wanted) {
        if (key->empty())
            continue;
        // A role with no entry in _hotkey_refused counts as working; otherwise its key goes into
        // the list for that reason, which the map creates on first use.
        const auto refusal =
            std::find_if(_hotkey_refused.begin(), _hotkey_refused.end(),
                         [name = name](const RefusedHotkey& r) { return r.name == name; });
        std::vector<std::string>& into =
            refusal == _hotkey_refused.end() ? free : refused[refusal->reason];
        // Two roles with one combination in the same group name it once: if both were refused as
        // taken, the text lists the key a single time.
        if (std::find(into.begin(), into.end(), *key) == into.end())
            into.push_back(*key);
    }
    // A copy, because the next line erases the entry. It is erased so that the loop over the other
    // reasons does not tell about taken keys a second time.
    const std::vector<std::string> taken = refused[std::string(hotkey::TAKEN)];
    refused.erase(std::string(hotkey::TAKEN));
    // With one key working and one taken the text is "partly"; with none working and some taken,
    // "all_taken". When both lists are empty, each key was refused for another reason, and the
    // loop below names it.
    QString first;
    if (!taken.empty())
        first = free.empty() ? t("hotkeys.all_taken", {{"keys", joined(taken, ", ")}})
                             : t("hotkeys.partly",
                                 {{"free", joined(free, ", ")}, {"taken", joined(taken, ", ")}});
    else if (free.empty())
        first = t("hotkeys.not_working");
    else
        first = t("hotkeys.on", {{"keys", joined(free, ", ")}});
    // Every other reason in its own words.
    for (const auto& [reason, keys] : refused) {
        if (keys.empty())
            continue;
        const std::string key = reason == SAME_AS_RECORD    ? "hotkeys.same_as_record"
                                : reason == hotkey::INVALID ? "hotkeys.invalid"
                                                            : "hotkeys.refused";
        // The sentence so far is passed in as "first" and comes back longer, so two different
        // reasons end up in one text.
        first = t("hotkeys.also", {{"first", first.toStdString()},
                                   {"more", t(key, {{"keys", joined(keys, ", ")}}).toStdString()}});
    }
    // A stop key that only repeats the record key stops nothing.
    const bool stop_repeats = refused.contains(std::string(SAME_AS_RECORD));
    QStringList roles;
    if (!record.empty())
        roles << t("hotkeys.role_record", {{"key", record}});
    if (!stop.empty() && !stop_repeats)
        roles << t("hotkeys.role_stop", {{"key", stop}});
    return first + QStringLiteral(" (") + roles.join(QStringLiteral("; ")) + QStringLiteral(")");
}

// A press of "record" starts a take but never ends one: during a recording it only logs and sets
// the status. The "stop" key goes straight to _stop.
void MainWindow::_on_hotkey(const std::string& name) {
    hotkey::_log("нажата «" + name + "»");
    if (name == "record") {
        if (_recording_active) {
            const std::string stop = cfg.hotkey_stop.value_or("");
            hotkey::_log(stop.empty() ? "запись уже идёт — клавиша остановки не назначена"
                                      : "запись уже идёт — останавливает «" + stop + "»");
            _set_status("status.already_recording");
            return;
        }
        if (!_can_start_job()) {
            hotkey::_log(std::string("запись сейчас начать нельзя: окно закрывается=") +
                         yes_no(_closing) + ", интерфейс не готов=" + yes_no(!_ui_ready) +
                         ", идёт запись=" + yes_no(_recording_active) +
                         ", идёт распознавание файла=" + yes_no(_file_task != nullptr));
            return;
        }
        // Taken before _start_live and _start_mic, while the program the user was typing in should
        // still have the keyboard. _start_live needs it as the live target, and
        // _insert_into_active_window falls back on the stored copy.
        const std::optional<insert::Focus> focus = insert::remember_focus(_services.input_api);
        hotkey::_log(std::string("запомнил окно: ") + (focus ? "да" : "нет"));
        _focus_before_recording = focus;
        _start_live(focus);
        _start_mic();
    } else if (name == "stop") {
        _stop();
    }
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    _guarded([&] {
        // This return leaves only the lambda, so the message still reaches the base class below.
        if (!_hotkeys)
            return;
        if (const auto decoded = hotkey::read_message(eventType, message)) {
            if (decoded->first == hotkey::WM_HOTKEY)
                hotkey::_log("пришло сообщение WM_HOTKEY (идентификатор " +
                             std::to_string(decoded->second) + ")");
            _hotkeys->dispatch(decoded->first, decoded->second);
        }
    });
    // Never consumed: the toolkit keeps every system message.
    return QMainWindow::nativeEvent(eventType, message, result);
}

// ---- Live typing -----------------------------------------------------------------------------

void MainWindow::_start_live(const std::optional<insert::Focus>& focus) {
    // _live_text is the text this take is believed to have put into the target. Left over from the
    // last take, it would make _live_apply replace characters that belong to the earlier text.
    _live_text.clear();
    _live_inserted = false;
    // A paste still waiting for its target keeps its guard until it is over.
    if (!_paste_busy)
        _live_busy = false;
    const bool wanted = cfg.auto_insert == true && cfg.live_insert == true;
    // Without a known window, or with either setting off, the focus stays empty, and
    // _live_schedule, _live_flush and _live_apply all return at once.
    _live_focus = focus && wanted ? focus : std::nullopt;
    _live_open = _live_focus.has_value();
}

// Closes the gate for timed flushes but keeps _live_focus and _live_text. _live_apply looks only
// at the focus, so it can still bring the target up to date after this call.
void MainWindow::_stop_live() {
    _live_open = false;
    if (_live_timer)
        _live_timer->stop();
}

// Starting a running timer restarts it, so a burst of calls ends in one flush, delay_ms after the
// last of them. The timer is made on first use and belongs to the window.
void MainWindow::_live_schedule(int delay_ms) {
    if (!_live_focus || !_live_open)
        return;
    if (!_live_timer) {
        _live_timer = new QTimer(this);
        _live_timer->setSingleShot(true);
        connect(_live_timer, &QTimer::timeout, this,
                [this] { _guarded([this] { _live_flush(); }); });
    }
    _live_timer->start(delay_ms);
}

// Gives the whole text of the take as it should stand now, not just what is new. Earlier words may
// change between two calls, and _live_apply works out the difference.
std::string MainWindow::_live_desired() const {
    const std::string partial = transcript.partial.value_or("");
    return postprocess::live(transcript.finals, partial, cfg.postprocess.value_or("heuristic"));
}

void MainWindow::_live_flush() {
    // _settle runs the event loop in the middle of a paste, so the timer can fire and come back in
    // here. _live_busy turns that second call away.
    if (_live_busy || !_live_focus || !_live_open)
        return;
    if (_paste_busy) {
        // Another paste holds the clipboard: try again shortly.
        _live_schedule(LIVE_FINAL_MS);
        return;
    }
    const _FlagScope busy(_live_busy);
    const std::string before = _live_desired();
    _live_apply(before);
    // Recognition may have moved on while the paste was waiting. A new round is scheduled, since a
    // flush that fired meanwhile was turned away by _live_busy.
    if (_live_desired() != before)
        _live_schedule(LIVE_FINAL_MS);
}

// Brings the target from _live_text to desired by sending only the difference. True means the
// target is taken to hold desired; false means nothing was recorded as typed.
bool MainWindow::_live_apply(const std::string& desired) {
    if (!_live_focus)
        return false;
    const std::string current = _live_text;
    if (desired == current)
        return true;
    std::string chunk;
    int replace = 0;
    if (desired.starts_with(current)) {
        chunk = desired.substr(current.size());
    } else {
        // The end that differs is replaced. From "код да" to "кот да" two code points are common,
        // so the chunk is "т да" and replace is 6 - 2 = 4. If desired is just a shorter beginning
        // of the current text, the chunk is empty and replace alone is passed.
        const int common = _common_prefix(current, desired);
        chunk = desired.substr(offset_of(desired, common));
        replace = length_of(current) - common;
    }
    std::string_view result;
    try {
        // Held for the whole paste, because the waits inside it let other handlers run: the menu
        // entry and _live_flush check this flag before they touch the clipboard.
        const _FlagScope pasting(_paste_busy);
        insert::PasteOptions options;
        options.require_foreground = true;
        options.replace = replace;
        result = insert::paste(
            chunk, _live_focus, _services.clipboard, [](double seconds) { _settle(seconds); },
            options, _services.input_api);
    } catch (...) {
        // Whatever the target holds now is unknown: no more live typing in this take.
        _live_focus.reset();
        throw;
    }
    if (result == insert::OK) {
        // Moved forward only on success, because the next difference is measured from here.
        _live_text = desired;
        _live_inserted = true;
        return true;
    }
    // The focus and _live_text stay as they were, so a later flush tries again with everything
    // that has gathered since.
    if (result == insert::SKIPPED)
        return false;
    console::line(console::Stream::out,
                  "[вставка] живая вставка не удалась: " + std::string(result));
    // Any other failure ends live typing for this take; _start_live sets the focus anew for the
    // next one.
    _live_focus.reset();
    return false;
}

// Waits without freezing the window: events are handled between sleeps of 10 ms, so 0.25 seconds
// is about 25 rounds. Any handler may run during the wait, which is why callers hold a busy flag.
// With zero it returns at once and handles no events.
void MainWindow::_settle(double seconds) {
    QElapsedTimer clock;
    clock.start();
    const auto deadline = static_cast<qint64>(seconds * 1e9);
    while (clock.nsecsElapsed() < deadline) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

// Pastes a whole text in one go. A missing focus falls back on the one remembered at the hotkey, a
// missing text on the finalized transcript. The focus may still be empty after that, and paste is
// called all the same. The caller checks _paste_busy, as this method does not.
void MainWindow::_insert_into_active_window(std::optional<insert::Focus> focus,
                                            std::optional<std::string> text) {
    if (!focus)
        focus = _focus_before_recording;
    if (!text)
        text = transcript.finalized();
    std::string_view result;
    {
        // The inner block ends the flag as soon as the paste is over, before the log line and the
        // status.
        const _FlagScope pasting(_paste_busy);
        result = insert::paste(
            *text, focus, _services.clipboard, [](double seconds) { _settle(seconds); }, {},
            _services.input_api);
    }
    console::line(console::Stream::out, "[вставка] результат: " + std::string(result) +
                                            ", символов: " + std::to_string(length_of(*text)));
    // Any result not named here, a new one included, is shown as blocked.
    if (result == insert::OK)
        _set_status("status.inserted");
    else if (result == insert::NOTHING)
        _set_status("status.nothing_to_insert");
    else if (result == insert::CLIPBOARD)
        _set_status("status.insert_in_clipboard");
    else
        _set_status("status.insert_blocked");
}

} // namespace orthavel::gui_qt
