// The history window's construction and layout, and how its slots meet failures.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/window/history/player_widget.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_errors.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orthavel::qt_history {

namespace {

// Header keys of the seven columns, in column order.
const char* const COLUMN_KEYS[] = {"history.id",        "history.when",     "history.kind",
                                   "history.lang",      "history.duration", "history.sound",
                                   "history.transcript"};
constexpr int SOUND_COLUMN = 5;
constexpr int TRANSCRIPT_COLUMN = 6;

// Keeps a line edit wide enough to read its placeholder whole, in the font the style gives it
// once polished: the room the edit keeps around its 17 letters of text (frame, margins, the
// clear button), then the placeholder itself.
class PlaceholderWidth final : public QObject {
public:
    explicit PlaceholderWidth(QLineEdit* edit) : QObject(edit), _edit(edit) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _edit &&
            (event->type() == QEvent::Polish || event->type() == QEvent::FontChange ||
             event->type() == QEvent::StyleChange))
            fit();
        return false;
    }

private:
    void fit() {
        _edit->setMinimumWidth(0);
        const QFontMetrics metrics = _edit->fontMetrics();
        const int hint = _edit->sizeHint().width();
        const int around = hint - metrics.horizontalAdvance(QLatin1Char('x')) * 17;
        // The text's own width, not rounded down: with a pixel less it is elided.
        const int text = static_cast<int>(
            std::ceil(QFontMetricsF(_edit->font()).horizontalAdvance(_edit->placeholderText())));
        _edit->setMinimumWidth(std::max(hint, around + text + 1));
    }

    QLineEdit* _edit;
};

} // namespace

HistoryDialog::HistoryDialog(i18n::Translator tr, Opener open_db, QWidget* parent,
                             std::function<bool()> playback_allowed, bool show_times,
                             std::function<void(bool)> on_times_changed)
    : QDialog(parent), _t(std::move(tr)), _store(std::make_shared<Store>()),
      _show_times(show_times), _on_times_changed(std::move(on_times_changed)),
      _playback_allowed(playback_allowed ? std::move(playback_allowed)
                                         : std::function<bool()>([] { return true; })) {
    _store->open = std::move(open_db);
    _watch_timer = new QTimer(this);
    _watch_timer->setInterval(WATCH_INTERVAL_MS);
    connect(_watch_timer, &QTimer::timeout, this,
            [this] { _quietly([this] { _on_watch_tick(); }); });
    _build();
    _set_export_enabled(false);
    _sync_list_actions();
    _shown_once = false;
    _load(std::nullopt, true);
}

namespace {

HistoryDialog::Opener opener_of(std::unique_ptr<storage::Storage> db) {
    auto held = std::make_shared<std::unique_ptr<storage::Storage>>(std::move(db));
    return [held]() -> std::unique_ptr<storage::Storage> {
        if (!*held)
            throw storage::DatabaseError("no history store");
        return std::move(*held);
    };
}

} // namespace

HistoryDialog::HistoryDialog(i18n::Translator tr, std::unique_ptr<storage::Storage> db,
                             QWidget* parent, std::function<bool()> playback_allowed,
                             bool show_times, std::function<void(bool)> on_times_changed)
    : HistoryDialog(std::move(tr), opener_of(std::move(db)), parent, std::move(playback_allowed),
                    show_times, std::move(on_times_changed)) {}

HistoryDialog::~HistoryDialog() = default;

QString HistoryDialog::_tr(const std::string& key, const i18n::Values& values) const {
    return QString::fromStdString(_t ? _t(key, values) : key);
}

void HistoryDialog::_build() {
    setWindowTitle(_tr("history.title"));
    setMinimumSize(900, 600);

    auto* root = new QVBoxLayout(this);

    auto* tools = new QHBoxLayout();
    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(_tr("history.search"));
    search_edit->setClearButtonEnabled(true);
    search_edit->installEventFilter(new PlaceholderWidth(search_edit));
    connect(search_edit, &QLineEdit::returnPressed, this, [this] { _act([this] { _refresh(); }); });
    search_btn = new QPushButton(_tr("history.find"), this);
    connect(search_btn, &QPushButton::clicked, this, [this] { _act([this] { _refresh(); }); });
    all_btn = new QPushButton(_tr("history.show_all"), this);
    connect(all_btn, &QPushButton::clicked, this, [this] { _act([this] { _show_all(); }); });
    tools->addWidget(search_edit);
    tools->addWidget(search_btn);
    tools->addWidget(all_btn);
    tools->addStretch(1);
    root->addLayout(tools);

    table = new QTableWidget(0, static_cast<int>(std::size(COLUMN_KEYS)), this);
    QStringList headers;
    for (const char* key : COLUMN_KEYS)
        headers << _tr(key);
    table->setHorizontalHeaderLabels(headers);
    table->setItemDelegateForColumn(SOUND_COLUMN, new SoundColumn(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(TRANSCRIPT_COLUMN, QHeaderView::Stretch);
    connect(table, &QTableWidget::currentCellChanged, this,
            [this](int, int, int, int) { _act([this] { _show_selected(); }); });
    root->addWidget(table, 1);

    player_widget = new player_widget::PlayerWidget(nullptr, this);
    player_widget->set_may_start(_playback_allowed);
    player_widget->set_no_output_hint(_tr("history.play_no_output"));
    // After the bar's own handler: the bar settles first, then the row is looked at again.
    connect(player_widget->player(), &player::Player::finished, this,
            [this] { _quietly([this] { _refresh_play_state(); }); });
    root->addWidget(player_widget);

    details = new TimedTranscript(this);
    details->setPlaceholderText(_tr("history.details_placeholder"));
    connect(details, &TimedTranscript::line_clicked, this,
            [this](double seconds) { _act([this, seconds] { _seek_to_line(seconds); }); });
    root->addWidget(details, 1);

    auto* buttons = new QHBoxLayout();
    times_box = new QCheckBox(_tr("history.show_times"), this);
    times_box->setChecked(_show_times);
    times_box->setToolTip(_tr("history.show_times_tip"));
    // Connected after the initial state, so building calls nothing back.
    connect(times_box, &QCheckBox::toggled, this,
            [this](bool checked) { _act([this, checked] { _on_times_toggled(checked); }); });
    buttons->addWidget(times_box);
    buttons->addStretch(1);

    copy_btn = _icon_button(glyphs::copy(ICON_PIXELS), "history.copy", "history.copy");
    connect(copy_btn, &QToolButton::clicked, this, [this] { _act([this] { _copy(); }); });
    buttons->addWidget(copy_btn);
    export_txt_btn = _icon_button(glyphs::file_extension(QStringLiteral("txt")),
                                  "history.export_txt", "history.export_txt_tip");
    connect(export_txt_btn, &QToolButton::clicked, this,
            [this] { _act([this] { _export(false); }); });
    buttons->addWidget(export_txt_btn);
    export_srt_btn = _icon_button(glyphs::file_extension(QStringLiteral("srt")),
                                  "history.export_srt", "history.export_srt_tip");
    connect(export_srt_btn, &QToolButton::clicked, this,
            [this] { _act([this] { _export(true); }); });
    buttons->addWidget(export_srt_btn);
    buttons->addSpacing(SPACE_BETWEEN_GROUPS);

    delete_btn = new QPushButton(_tr("history.delete"), this);
    connect(delete_btn, &QPushButton::clicked, this, [this] { _act([this] { _delete(); }); });
    buttons->addWidget(delete_btn);
    clear_btn = new QPushButton(_tr("history.clear"), this);
    connect(clear_btn, &QPushButton::clicked, this, [this] { _act([this] { _clear(); }); });
    buttons->addWidget(clear_btn);
    buttons->addStretch(1);

    auto* close_btn = new QPushButton(_tr("btn.close"), this);
    connect(close_btn, &QPushButton::clicked, this, &HistoryDialog::reject);
    buttons->addWidget(close_btn);
    root->addLayout(buttons);
}

QToolButton* HistoryDialog::_icon_button(const QIcon& icon, const std::string& label_key,
                                         const std::string& tip_key) {
    const QString label = _tr(label_key);
    auto* button = new QToolButton(this);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(ICON_PIXELS, ICON_PIXELS));
    button->setFixedSize(ICON_BUTTON, ICON_BUTTON);
    button->setProperty("role", QStringLiteral("icon"));
    button->setIcon(icon);
    // Never painted in this style, but what focus and accessibility name the button by.
    button->setText(label);
    button->setAccessibleName(label);
    button->setToolTip(_tr(tip_key));
    return button;
}

// ---- Failures ------------------------------------------------------------------------------

void HistoryDialog::_act(const std::function<void()>& body) {
    ++_act_depth;
    try {
        body();
    } catch (...) {
        if (!_failure)
            _failure = std::current_exception();
    }
    --_act_depth;
    if (_act_depth > 0 || !_failure)
        return;
    // One box for the whole action, however many of its steps failed.
    _warn(qt_errors::explain(_t, qt_errors::Doing::using_history, std::exchange(_failure, nullptr))
              .text());
}

void HistoryDialog::_quietly(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        // A locked database must not raise a box every second: the watch ends and the bar
        // offers nothing until the next refresh.
        try {
            _watch_timer->stop();
            _watch_left = 0;
            _watch_gave_up = false;
            player_widget->set_enabled_source(std::nullopt);
            player_widget->setToolTip(QString());
            _explain_the_missing_seek(std::nullopt);
        } catch (...) {
        }
    }
}

// ---- Waiting for the store -----------------------------------------------------------------

void HistoryDialog::_begin_wait() {
    if (_pending++ == 0)
        setCursor(Qt::BusyCursor);
}

void HistoryDialog::_end_wait() {
    if (--_pending == 0)
        unsetCursor();
}

void HistoryDialog::_request(Reads& reads, std::function<void()> start) {
    ++reads.generation;
    if (reads.running) {
        reads.waiting = std::move(start);
        return;
    }
    reads.running = true;
    start();
}

bool HistoryDialog::_answered(Reads& reads, int generation) {
    reads.running = false;
    if (std::function<void()> next = std::exchange(reads.waiting, nullptr)) {
        reads.running = true;
        _act(next);
    }
    return generation == reads.generation;
}

void HistoryDialog::_failed(std::exception_ptr error, Failure failure) {
    switch (failure) {
    case Failure::box:
        _act([&] { std::rethrow_exception(error); });
        return;
    case Failure::quiet:
        _watch_reading = false;
        _quietly([&] { std::rethrow_exception(error); });
        return;
    case Failure::open: {
        // Nothing to show: the window goes, and showing it again tries again.
        _shown_once = true;
        hide();
        QWidget* over = parentWidget();
        qt_errors::show_box(over, _t,
                            qt_errors::explain(_t, qt_errors::Doing::using_history, error));
        return;
    }
    }
}

void HistoryDialog::_warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, _tr("error.title"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

} // namespace orthavel::qt_history
