// The source card: a pressable card that switches one audio source on and off.
#include "orthavel/window/widgets/qt_source.h"

#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariant>

namespace orthavel::qt_source {

SourceCard::SourceCard(const QString& kind, const QString& title, const QIcon& icon,
                       QWidget* parent)
    : QFrame(parent), kind(kind) {
    setObjectName(QStringLiteral("SourceCard"));
    setProperty("active", false);
    _active = false;
    setCursor(Qt::PointingHandCursor);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(12, 10, 12, 12);
    lay->setSpacing(8);

    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    toggle = new QPushButton(this);
    toggle->setObjectName(QStringLiteral("SourceToggle"));
    toggle->setCheckable(true);
    toggle->setFlat(true);
    toggle->setIcon(icon);
    toggle->setIconSize(QSize(20, 20));
    toggle->setText(title);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(toggle, &QPushButton::toggled, this, &SourceCard::_on_toggled);
    // A disabled button swallows presses; a locked card's title passes them to the card.
    toggle->installEventFilter(this);
    head->addWidget(toggle, 1);

    badge = new QLabel(this);
    badge->setObjectName(QStringLiteral("SourceBadge"));
    badge->setPixmap(glyphs::check(10, qt_style::token("on_accent")).pixmap(QSize(10, 10)));
    badge->setFixedSize(18, 18);
    badge->setAlignment(Qt::AlignCenter);
    badge->hide();
    head->addWidget(badge);
    lay->addLayout(head);

    device_box = new qt_pickers::LateListBox(this);
    device_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    device_box->addItem(QString());
    connect(device_box, &QComboBox::currentIndexChanged, this, [this](int) { _device_changed(); });
    lay->addWidget(device_box);
    _default_index.reset();

    auto* level_row = new QHBoxLayout();
    level_row->setSpacing(8);
    level_caption = new QLabel(this);
    level_caption->setObjectName(QStringLiteral("SourceLevel"));
    level_row->addWidget(level_caption);
    meter = new qt_meter::SegmentedLevelBar(this);
    level_row->addWidget(meter, 1);
    level_label = new QLabel(QStringLiteral("0%"), this);
    level_label->hide();
    level_row->addWidget(level_label);
    lay->addLayout(level_row);
}

void SourceCard::setChecked(bool checked) {
    toggle->setChecked(checked);
}

bool SourceCard::isChecked() const {
    return toggle->isChecked();
}

void SourceCard::setActive(bool active) {
    _active = active;
    setProperty("active", _active);
    badge->setVisible(_active);
    meter->setActive(_active);
    // The sheet's rules for an active card apply only after a re-polish. The title's colour
    // comes from a rule on the card's state, and a child keeps the rules it was polished
    // with, so the title is re-polished too. A card not polished yet takes its state at its
    // first polish, and one polished in this state needs none.
    if (!_polished_active || *_polished_active == _active)
        return;
    _polished_active = _active;
    style()->unpolish(this);
    style()->polish(this);
    toggle->style()->unpolish(toggle);
    toggle->style()->polish(toggle);
}

void SourceCard::setTitle(const QString& title) {
    toggle->setText(title);
}

void SourceCard::setLevelCaption(const QString& text) {
    level_caption->setText(text);
    meter->setAccessibleName(text);
}

void SourceCard::setDefaultText(const QString& text) {
    _default_text = text;
}

void SourceCard::setDeviceItems(const std::vector<DeviceItem>& items) {
    const QVariant current = device_box->currentData();
    // The main window names the default entry only when the language changes; keep its name
    // so a refill never leaves the first row blank.
    const QString default_text = device_box->count() > 0 ? device_box->itemText(0) : QString();
    const QSignalBlocker blocker(device_box);
    device_box->clear();
    device_box->addItem(default_text);
    _default_index.reset();
    for (const DeviceItem& item : items) {
        const QString mark = item.is_default ? QStringLiteral(" ★") : QString();
        const QString index = QString::number(item.index);
        device_box->addItem(index + QStringLiteral(": ") + QString::fromStdString(item.name) + mark,
                            index);
        if (item.is_default)
            _default_index = device_box->count() - 1;
    }
    if (current.isValid()) {
        const int found = device_box->findData(current.toString());
        if (found >= 0)
            device_box->setCurrentIndex(found);
    }
}

namespace {

// Input and output rows carry more than the card reads: it keeps the index, name and mark.
template <typename Row> std::vector<DeviceItem> items_of(const std::vector<Row>& rows) {
    std::vector<DeviceItem> items;
    items.reserve(rows.size());
    for (const Row& row : rows)
        items.push_back({row.index, row.name, row.is_default});
    return items;
}

} // namespace

void SourceCard::setDeviceItems(const std::vector<devices::InputDeviceRow>& rows) {
    setDeviceItems(items_of(rows));
}

void SourceCard::setDeviceItems(const std::vector<system_capture::OutputDeviceRow>& rows) {
    setDeviceItems(items_of(rows));
}

void SourceCard::setDevice(const std::optional<std::string>& device) {
    const QSignalBlocker blocker(device_box);
    if (!device) {
        // With no saved device the card shows the one the system uses, with its star.
        device_box->setCurrentIndex(_default_index.value_or(0));
        return;
    }
    const int found = device_box->findData(QString::fromStdString(*device));
    if (found >= 0)
        device_box->setCurrentIndex(found);
}

void SourceCard::setDevice(int index) {
    setDevice(std::optional<std::string>(std::to_string(index)));
}

std::optional<std::string> SourceCard::currentDevice() const {
    const QVariant value = device_box->currentData();
    if (!value.isValid())
        return std::nullopt;
    if (_default_index && device_box->currentIndex() == *_default_index)
        return std::nullopt;
    return value.toString().toStdString();
}

QString SourceCard::deviceText() const {
    const QString text = device_box->currentText();
    return text.isEmpty() ? _default_text : text;
}

void SourceCard::setLevel(double rms) {
    if (!_active)
        return;
    meter->setLevel(rms);
    const int percent = static_cast<int>(meter->level() * 100.0);
    const QString text = QString::number(percent) + QStringLiteral("%");
    level_label->setText(text);
    meter->setToolTip(text);
    meter->setAccessibleDescription(text);
}

void SourceCard::resetLevel() {
    meter->reset();
    level_label->setText(QStringLiteral("0%"));
}

void SourceCard::setEnabled(bool enabled) {
    QFrame::setEnabled(enabled);
    toggle->setEnabled(enabled);
    device_box->setEnabled(enabled);
}

void SourceCard::setLocked(bool locked) {
    toggle->setEnabled(!locked);
    device_box->setEnabled(!locked);
}

void SourceCard::mousePressEvent(QMouseEvent* event) {
    const QPoint position = event->position().toPoint();
    // A press on the list (also a locked one) belongs to the list.
    if (!device_box->geometry().contains(position))
        toggle->setChecked(!toggle->isChecked());
    QFrame::mousePressEvent(event);
}

bool SourceCard::event(QEvent* event) {
    // Sent as the card is first polished, with the sheet's rules for its state of now.
    if (event->type() == QEvent::Polish)
        _polished_active = _active;
    return QFrame::event(event);
}

bool SourceCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toggle && event->type() == QEvent::MouseButtonPress && !toggle->isEnabled() &&
        isEnabled()) {
        auto* press = static_cast<QMouseEvent*>(event);
        QMouseEvent mapped(press->type(), toggle->mapTo(this, press->position()),
                           press->scenePosition(), press->globalPosition(), press->button(),
                           press->buttons(), press->modifiers(), press->pointingDevice());
        mousePressEvent(&mapped);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void SourceCard::_on_toggled(bool checked) {
    setActive(checked);
    Q_EMIT toggled(kind, checked);
}

void SourceCard::_device_changed() {
    if (device_box->currentData().isValid() && !isChecked())
        toggle->setChecked(true);
}

} // namespace orthavel::qt_source
