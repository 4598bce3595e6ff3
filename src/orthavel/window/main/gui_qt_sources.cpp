// The two source cards as one radio group kept in step with the saved source, their device
// lists, and the answers to which source, device and model size a job uses.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"

#include <QComboBox>
#include <QEvent>
#include <QTimer>
#include <QVariant>

#include <exception>
#include <utility>

namespace orthavel::gui_qt {

namespace {

// Both device lists, made on a worker: probed apart, the sound back ends' plugins never load
// into the window (they stay until the process ends once loaded, and nothing here plays or
// records yet); a probe apart that fails (said on the console) is made here instead.
DeviceLists probe_devices() {
    DeviceLists lists;
    if (const auto probe = portaudio_lib::probe_apart()) {
        lists.inputs = devices::list_input_devices(*probe);
        lists.outputs = system_capture::list_output_devices(*probe);
        return lists;
    }
    try {
        lists.inputs = devices::list_input_devices();
    } catch (const devices::DeviceError&) {
    }
    try {
        lists.outputs = system_capture::list_output_devices();
    } catch (const system_capture::SystemCaptureError&) {
    } catch (const devices::DeviceError&) {
    }
    return lists;
}

} // namespace

void MainWindow::_fill_devices() {
    // Named at once, in the language of the moment; the entries come with the lists.
    device_box->setItemText(0, t("label.default_device"));
    system_card->device_box->setItemText(0, t("label.default_device"));
    if (_devices_asked) {
        // The lists on their way may be older than what this call wants: asked again after.
        _devices_again = true;
        return;
    }
    _devices_asked = true;
    qt_workers::ask<DeviceLists>(
        this, &probe_devices,
        [this](DeviceLists lists) { _guarded([&] { _on_devices(std::move(lists)); }); },
        [this](std::exception_ptr error) {
            _guarded([&] {
                // Reported as any other fault of the window; the next take asks again.
                _devices_asked = _devices_again = false;
                std::rethrow_exception(error);
            });
        });
}

void MainWindow::_on_devices(DeviceLists lists) {
    _devices_asked = false;
    mic_card->setDeviceItems(lists.inputs);
    mic_card->setDevice(cfg.device);

    system_card->setDeviceItems(lists.outputs);
    system_card->setDevice(cfg.system_device);

    device_box->setItemText(0, t("label.default_device"));
    system_card->device_box->setItemText(0, t("label.default_device"));
    _apply_source_selection();
    _devices_listed = true;
    // A status that names the device (a take's) names the one the lists show now.
    if (_status_parts && _status_key) {
        _status_kw = _status_parts();
        status->setText(t(*_status_key, _status_kw));
    }
    // A probe made here leaves every sound back end's plugin loaded; nothing needs them until
    // a take or a test opens a device, which starts the sound library again.
    if (!_recording_active && !_mic_task)
        portaudio_lib::rest_if_idle();
    if (std::exchange(_devices_again, false))
        _fill_devices();
}

void MainWindow::_ensure_devices() {
    if (!_devices_listed)
        _fill_devices();
}

std::optional<std::string> MainWindow::_chosen_device() const {
    if (!_devices_listed)
        return cfg.device && !cfg.device->empty() ? cfg.device : std::nullopt;
    const QVariant data = device_box->currentData();
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    return data.toString().toStdString();
}

void MainWindow::_apply_source_selection() {
    std::string source = cfg.source == "system" ? "system" : "mic";
    // A system card that could only fail on the first block of sound is not put on.
    if (source == "system" && !_services.system_audio())
        source = "mic";
    if (cfg.source != source)
        cfg.source = source;
    {
        const _FlagScope updating(_updating_source);
        mic_card->setChecked(source == "mic");
        system_card->setChecked(source == "system");
    }
    _update_source_cards();
}

void MainWindow::_on_source_toggled(const QString& kind, bool checked) {
    if (_updating_source)
        return;
    qt_source::SourceCard* card = kind == QLatin1String("mic") ? mic_card : system_card;
    qt_source::SourceCard* other = card == mic_card ? system_card : mic_card;
    {
        const _FlagScope updating(_updating_source);
        if (checked && other->isChecked())
            other->setChecked(false);
        else if (!checked && !other->isChecked())
            card->setChecked(true);
    }
    cfg.source = system_card->isChecked() ? "system" : "mic";
    _save_cfg_quietly();
    _update_source_cards();
    if (_ui_ready && !_recording_active)
        _set_status_parts("status.source", [this] {
            return i18n::Values{{"source", _source_title()}};
        });
}

std::string MainWindow::_selected_source() const {
    const bool mic = mic_card->isChecked();
    const bool system = system_card->isChecked();
    if (mic && system)
        return "both";
    return system ? "system" : "mic";
}

QString MainWindow::_source_title() const {
    const std::string source = _selected_source();
    if (source == "both")
        return t("source.both");
    return t(source == "system" ? "source.system" : "source.mic");
}

void MainWindow::_update_source_cards() {
    mic_card->setActive(mic_card->isChecked());
    system_card->setActive(system_card->isChecked());
    if (!_ui_ready)
        return;
    const std::string source = _selected_source();
    const QString tip = t(source == "both"     ? "btn.record_both_tooltip"
                          : source == "system" ? "btn.record_system_tooltip"
                                               : "btn.record_tooltip");
    if (_recording_active)
        btn_record->setText(QString::fromStdString(timefmt::clock(_wall_now() - _rec_started_at)));
    else
        btn_record->setText(t("btn.start_record"));
    btn_record->setToolTip(tip);
    btn_record->setAccessibleName(tip);
    btn_record->setIcon(_record_icon());
    _update_setup_summary();
}

std::optional<int> MainWindow::_selected_device() const {
    const QVariant data = device_box->currentData();
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    try {
        return devices::resolve_device(data.toString().toStdString());
    } catch (const devices::DeviceError&) {
        return std::nullopt;
    }
}

std::optional<std::string> MainWindow::_selected_system_device() const {
    return system_card->currentDevice();
}

std::optional<std::string> MainWindow::_selected_size() const {
    const QVariant data = size_box->currentData();
    if (!data.isValid())
        return std::nullopt;
    const std::string size = data.toString().toStdString();
    if (size == "auto")
        return std::nullopt;
    return size;
}

} // namespace orthavel::gui_qt
