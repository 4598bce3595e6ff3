// One selectable audio source of the main window, drawn as a card: its title, a tick while it
// is the selected source, its device list and a live level meter.
#pragma once

#include <QFrame>
#include <QIcon>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"

class QComboBox;
class QLabel;
class QMouseEvent;
class QPushButton;

namespace orthavel::qt_meter {
class SegmentedLevelBar;
}

namespace orthavel::qt_source {

// What the card reads of a device row.
struct DeviceItem {
    int index = 0;
    std::string name;
    bool is_default = false;
};

class SourceCard : public QFrame {
    Q_OBJECT

public:
    SourceCard(const QString& kind, const QString& title, const QIcon& icon,
               QWidget* parent = nullptr);

    // The title button's checked state is the card's on/off state; a change emits toggled.
    void setChecked(bool checked);
    bool isChecked() const;
    // Marks the card as the selected source; emits nothing.
    void setActive(bool active);
    bool isActive() const { return _active; }

    void setTitle(const QString& title);
    void setLevelCaption(const QString& text);
    // What deviceText() says when the chosen entry shows no text.
    void setDefaultText(const QString& text);

    // Refills the list after its default entry, keeping the chosen device while it is listed
    // and the default entry's text; emits nothing.
    void setDeviceItems(const std::vector<DeviceItem>& items);
    void setDeviceItems(const std::vector<devices::InputDeviceRow>& rows);
    void setDeviceItems(const std::vector<system_capture::OutputDeviceRow>& rows);
    // Selects a saved device (an index as text or number; no value: the default); emits nothing.
    void setDevice(const std::optional<std::string>& device);
    void setDevice(int index);
    // The chosen device as an index text; no value for the default entry and the default device.
    std::optional<std::string> currentDevice() const;
    // The shown text of the chosen entry, or the default text when it is empty.
    QString deviceText() const;

    // Shows the level only while the card is active.
    void setLevel(double rms);
    void resetLevel();

    // Hides QWidget::setEnabled: enabling the card also lifts a lock.
    void setEnabled(bool enabled);
    // Freezes the title button and the list; the meter keeps painting.
    void setLocked(bool locked);

    const QString kind;
    QPushButton* toggle = nullptr;
    QLabel* badge = nullptr;
    QComboBox* device_box = nullptr;
    QLabel* level_caption = nullptr;
    qt_meter::SegmentedLevelBar* meter = nullptr;
    QLabel* level_label = nullptr;

Q_SIGNALS:
    void toggled(const QString& kind, bool checked);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_toggled(bool checked);
    void _device_changed();

    bool _active = false;
    // The state the sheet's rules were last applied for; none before the first polish.
    std::optional<bool> _polished_active;
    QString _default_text;
    // Row of the device marked as the system's default, if any.
    std::optional<int> _default_index;
};

} // namespace orthavel::qt_source
