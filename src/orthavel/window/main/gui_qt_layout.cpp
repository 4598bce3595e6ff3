// The builders of the window's widget tree. They set no visible text: the retranslation and
// the state methods give every text, so one path serves the first show and every language.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_source.h"
#include "orthavel/window/widgets/qt_style.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace orthavel::gui_qt {

namespace st = qt_style;

// The sheet comes first and every widget is made inside its parent, in the order of the focus
// chain: a widget that moves into a styled tree is restyled with everything under it, once
// for every move.
void MainWindow::_build_ui() {
    _apply_style();
    _build_menu();
    // The parent is given at once, so the whole tree grows inside the styled window.
    auto* central = new QWidget(this);
    central->setObjectName("Central");
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(20, 16, 20, 14);
    column->setSpacing(12);
    column->addWidget(_build_setup(central));
    progress = new QProgressBar(central);
    // Equal ends of the range make a bar that shows activity without a percentage. It stays hidden
    // until work begins.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    progress->hide();
    column->addWidget(progress);
    column->addWidget(_build_transport(central));
    // The only row with a stretch factor, so spare height goes to the transcript and the other
    // rows keep their own.
    column->addWidget(_build_transcript(central), 1);
    column->addWidget(_build_footer(central));
    setCentralWidget(central);
    // There from the start, its height the same with or without a note: a note that comes
    // later moves nothing above it.
    statusBar()->setSizeGripEnabled(false);
    // Looks the cards up by object name, so it has to run after both have been built.
    _apply_card_shadows(central);
    // Listing the sound devices loads the sound system's plugins, which takes longer than
    // the whole first frame: the lists are filled right after it (event()).
    device_box->setItemText(0, t("label.default_device"));
    system_card->device_box->setItemText(0, t("label.default_device"));
    _apply_source_selection();
}

void MainWindow::_build_menu() {
    qt_toolkit::leave_out_absent_global_menu();
    QMenuBar* bar = menuBar();
    // Makes an action without a title and ties it to a handler. The connection keeps its own copy
    // of target, so the handler outlives this method and the inner reference points at that copy.
    const auto add = [this](QMenu* menu, auto target) {
        QAction* action = menu->addAction(QString());
        connect(action, &QAction::triggered, this, [target] { _guarded([&] { target(); }); });
        return action;
    };
    QMenu* file = bar->addMenu(QString());
    act_open = add(file, [this] { _pick_file(); });
    act_history = add(file, [this] { _open_history(); });
    act_copy = add(file, [this] { _copy(); });
    act_insert = add(file, [this] {
        // One borrowed clipboard at a time: a press during a paste is dropped.
        if (!_paste_busy)
            _insert_into_active_window();
    });
    // A disabled action also ignores its shortcut, so where inserting is not available Ctrl+Return
    // does nothing either.
    act_insert->setEnabled(insert::available(_services.input_api));
    act_copy_times = add(file, [this] { _copy_with_times(); });
    act_exit = add(file, [this] { close(); });

    QMenu* settings = bar->addMenu(QString());
    act_prefs = settings->addAction(QString());
    act_prefs->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    connect(act_prefs, &QAction::triggered, this,
            [this] { _guarded([this] { _open_settings(); }); });
    act_out_dir = add(settings, [this] { _open_out_dir(); });

    QMenu* help = bar->addMenu(QString());
    act_about = add(help, [this] { _about(); });
    act_report = add(help, [this] { _report_issue(); });

    // A dialog this build leaves out has no entry to open it.
    act_history->setEnabled(static_cast<bool>(_services.dialogs.history));
    // The services are tested for holding a callable at all. An entry switched off here takes its
    // shortcut with it, as with Ctrl+, for the settings.
    act_prefs->setEnabled(static_cast<bool>(_services.dialogs.settings));
    act_about->setEnabled(static_cast<bool>(_services.dialogs.about));

    act_copy->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
    act_history->setShortcut(QKeySequence(QStringLiteral("Ctrl+H")));
    // Return is the main Enter key; the one on the number pad is a different key to Qt.
    act_insert->setShortcut(QKeySequence(QStringLiteral("Ctrl+Return")));
}

// ---- Setup card ------------------------------------------------------------------------------

QWidget* MainWindow::_build_setup(QWidget* parent) {
    // The card is a header that stays visible and a body that folds away. The body has to be
    // filled before _toggle_setup runs at the end, because the summary reads the pickers and the
    // source title.
    _setup_panel = new QWidget(parent);
    _setup_panel->setObjectName("SetupPanel");
    btn_setup = new QPushButton(_setup_panel);
    btn_setup->setObjectName("SetupToggle");
    btn_setup->setCheckable(true);
    btn_setup->setCursor(Qt::PointingHandCursor);
    btn_setup->setFocusPolicy(Qt::StrongFocus);

    lbl_setup_summary = new QLabel(_setup_panel);
    lbl_setup_summary->setProperty("role", "hint");
    // Names from the pickers are shown as they are; with automatic detection, text that looks like
    // markup would be rendered.
    lbl_setup_summary->setTextFormat(Qt::PlainText);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(btn_setup, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(lbl_setup_summary, 0, Qt::AlignVCenter);

    // Parameters and sources share one widget, so a single call hides or shows them together.
    _setup_body = new QWidget(_setup_panel);
    auto* body = new QVBoxLayout(_setup_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    body->addLayout(_build_params(_setup_body));
    body->addWidget(_build_sources(_setup_body));

    auto* panel = new QVBoxLayout(_setup_panel);
    panel->setContentsMargins(16, 14, 16, 16);
    panel->setSpacing(8);
    panel->addLayout(header);
    panel->addWidget(_setup_body);

    // Open when nothing has been stored yet.
    const bool expanded = QSettings().value("ui/setup_expanded", true).toBool();
    // Set before the signal is connected, so restoring the state does not count as a click. The
    // call below then applies it with save off, and nothing is written back to the settings.
    btn_setup->setChecked(expanded);
    connect(btn_setup, &QPushButton::toggled, this,
            [this](bool checked) { _guarded([&] { _toggle_setup(checked); }); });
    _toggle_setup(expanded, false);
    return _setup_panel;
}

QGridLayout* MainWindow::_build_params(QWidget* parent) {
    lbl_lang = new QLabel(parent);
    lbl_lang->setProperty("role", "field");
    auto* languages = new qt_pickers::LanguageBox(parent);
    // With no model there is no language to pick: the box leads to where models are installed,
    // once the click that asked has been handled.
    languages->on_empty = [this] {
        QMetaObject::invokeMethod(
            this, [this] { _guarded([this] { _open_settings(qt_settings::Page::models); }); },
            Qt::QueuedConnection);
    };
    // The member is kept for general use; on_empty is set through the local pointer, which has the
    // more specific type.
    lang_box = languages;
    lang_box->setMinimumWidth(220);
    lang_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _fill_langs();
    lbl_size = new QLabel(parent);
    lbl_size->setProperty("role", "field");
    size_box = new qt_pickers::LateListBox(parent);
    size_box->setMinimumWidth(220);
    size_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _fill_sizes();
    // Connected only after both boxes are filled. Filling can change the current index, and the
    // handlers would then run while size_box did not exist yet or was half filled.
    connect(lang_box, &QComboBox::currentIndexChanged, this,
            [this] { _guarded([this] { _on_lang_changed(); }); });
    connect(size_box, &QComboBox::currentIndexChanged, this,
            [this] { _guarded([this] { _on_selection_changed(); }); });

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    grid->addWidget(lbl_lang, 0, 0);
    grid->addWidget(lang_box, 0, 1);
    grid->addWidget(lbl_size, 0, 2);
    grid->addWidget(size_box, 0, 3);
    // The two picker columns share the spare width equally, and the label columns keep their
    // natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return grid;
}

// Applies the open or folded state to the body, the summary, the card's look and the button. At
// start-up with an open card the body is left alone and appears with its parent; a folded card is
// hidden explicitly, and from then on each call sets the visibility directly.
void MainWindow::_toggle_setup(bool expanded, bool save) {
    // An open body never shown or hidden yet shows with the window: shown now, while the
    // window is being built, it would be laid out once more before the first frame.
    if (!expanded || _setup_body->testAttribute(Qt::WA_WState_ExplicitShowHide) ||
        _setup_panel->isVisible())
        _setup_body->setVisible(expanded);
    lbl_setup_summary->setVisible(!expanded);
    // A style sheet rule that depends on a property is not checked again when the property
    // changes. Unpolish and polish force that; without them the card would keep its former look.
    _setup_panel->setProperty("collapsed", !expanded);
    _setup_panel->style()->unpolish(_setup_panel);
    _setup_panel->style()->polish(_setup_panel);
    const QString arrow = expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8");
    // The text is built anew each time from the translation and the arrow: pointing down when
    // open, right when folded.
    btn_setup->setText(t("section.setup") + QStringLiteral("  ") + arrow);
    // The accessible name leaves the arrow out, so a screen reader gets only the title.
    btn_setup->setAccessibleName(t("section.setup"));
    if (save)
        QSettings().setValue("ui/setup_expanded", expanded);
    _update_setup_summary();
}

// Shows the choices in one line for the folded card. It may be called before the label exists and
// then does nothing.
void MainWindow::_update_setup_summary() {
    if (!lbl_setup_summary)
        return;
    // With no model installed the language picker is empty: the summary says so instead.
    const QString lang =
        lang_box->currentText().isEmpty() ? t("section.setup_no_model") : lang_box->currentText();
    // An empty size is left out instead of leaving a gap between two dots: language "Russian", no
    // size and source "Mic" give "Russian · Mic".
    QStringList parts{lang};
    if (!size_box->currentText().isEmpty())
        parts << size_box->currentText();
    parts << _source_title();
    lbl_setup_summary->setText(parts.join(QStringLiteral(" \u00B7 ")));
}

// ---- Sources and transport ---------------------------------------------------------------------

QWidget* MainWindow::_build_sources(QWidget* parent) {
    // Read once here and drawn into both icons, so these icons keep the colour that was current
    // when the cards were built.
    const QString accent = st::token("accent");
    auto* section = new QFrame(parent);
    section->setObjectName("SectionCard");
    lbl_device = new QLabel(section);
    lbl_device->setProperty("role", "section");
    mic_card = new qt_source::SourceCard("mic", QString(), glyphs::mic_solid(20, accent), section);
    system_card =
        new qt_source::SourceCard("system", QString(), glyphs::speaker_solid(20, accent), section);
    // A second name for the microphone card's own box, not another widget. The card owns it; the
    // system card's box is reached through system_card.
    device_box = mic_card->device_box;
    // One handler serves both cards, and the kind in the signal tells which of them was switched.
    for (qt_source::SourceCard* card : {mic_card, system_card})
        connect(card, &qt_source::SourceCard::toggled, this, [this](const QString& kind, bool on) {
            _guarded([&] { _on_source_toggled(kind, on); });
        });

    _sources_grid = new QGridLayout;
    _sources_grid->setHorizontalSpacing(16);
    _sources_grid->setVerticalSpacing(16);
    _sources_grid->addWidget(mic_card, 0, 0);
    _sources_grid->addWidget(system_card, 0, 1);
    // Equal stretch gives the two cards the same share of the spare width.
    _sources_grid->setColumnStretch(0, 1);
    _sources_grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(lbl_device);
    layout->addLayout(_sources_grid);
    return section;
}

QWidget* MainWindow::_build_transport(QWidget* parent) {
    auto* bar = new QFrame(parent);
    bar->setObjectName("TransportBar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);

    btn_record = new qt_meter::RecordButton(bar);
    btn_record->setMinimumWidth(210);
    btn_record->setCursor(Qt::PointingHandCursor);
    connect(btn_record, &QAbstractButton::clicked, this,
            [this] { _guarded([this] { _record_from_the_button(); }); });

    // Shared maker for the pause and stop buttons. Both begin disabled, since nothing runs at the
    // start, and get no icon or text here. The slot is copied into the connection, so it stays
    // valid after this method returns.
    const auto control = [this, bar](auto slot) {
        auto* button = new QToolButton(bar);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(16, 16));
        button->setProperty("role", "secondary");
        button->setCursor(Qt::PointingHandCursor);
        button->setEnabled(false);
        connect(button, &QToolButton::clicked, this, [slot] { _guarded([&] { slot(); }); });
        return button;
    };
    btn_pause = control([this] { _toggle_pause(); });
    btn_stop = control([this] { _stop(); });
    // Esc anywhere in the window ends a file job; a popup open takes its own Esc first.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this,
            [this] { _guarded([this] { _stop_file_by_key(); }); });

    btn_file = new QPushButton(bar);
    btn_file->setProperty("variant", "accent");
    btn_file->setIcon(glyphs::folder(18, st::token("accent")));
    btn_file->setIconSize(QSize(18, 18));
    btn_file->setMinimumHeight(40);
    btn_file->setCursor(Qt::PointingHandCursor);
    connect(btn_file, &QPushButton::clicked, this, [this] { _guarded([this] { _pick_file(); }); });

    row->addWidget(btn_record);
    row->addSpacing(2);
    row->addWidget(btn_pause);
    row->addWidget(btn_stop);
    // The stretch keeps the recording controls on the left and moves the file button to the right
    // edge.
    row->addStretch(1);
    row->addWidget(btn_file);
    return bar;
}

void MainWindow::_apply_style() {
    // Set on the window itself, the sheet reaches every widget below it, including those made
    // later.
    setStyleSheet(st::STYLESHEET());
}

void MainWindow::_apply_card_shadows(QWidget* central) {
    // The names must match those set in _build_setup and _build_transcript. A name that is not
    // found is skipped without a message, so renaming a card in one place only would quietly lose
    // its shadow.
    for (const char* name : {"SetupPanel", "TranscriptCard"})
        if (auto* card = central->findChild<QWidget*>(QString::fromLatin1(name)))
            st::apply_card_shadow(card);
}

// Drawn from the style tokens at each call, so a caller that asks again gets the colours current
// at that time.
QIcon MainWindow::_record_icon() const {
    return glyphs::record(22, st::token("on_accent"), st::token("danger"));
}

// ---- Transcript and footer -----------------------------------------------------------------

QWidget* MainWindow::_build_transcript(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("TranscriptCard");
    lbl_transcript = new QLabel(card);
    lbl_transcript->setProperty("role", "title");

    const QString muted = st::token("muted");
    // Maker for the flat buttons in the card's header. They start disabled because the transcript
    // is empty at first.
    const auto ghost = [this, card](const QIcon& icon, auto slot) {
        auto* button = new QToolButton(card);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(16, 16));
        button->setIcon(icon);
        button->setProperty("role", "ghost");
        button->setCursor(Qt::PointingHandCursor);
        button->setEnabled(false);
        connect(button, &QToolButton::clicked, this, [slot] { _guarded([&] { slot(); }); });
        return button;
    };
    // Made before the text field on purpose: Tab follows the order of creation, so the focus goes
    // from clear to copy and then into the text.
    btn_clear_text = ghost(glyphs::trash(16, muted), [this] { _clear_transcript(); });
    btn_copy_text = ghost(glyphs::copy(16, muted), [this] { _copy(); });

    text = new QPlainTextEdit(card);
    text->setObjectName("TranscriptText");
    // The user can read and select but not edit; the content is changed by code.
    text->setReadOnly(true);
    text->setPlaceholderText(t("app.empty_hint"));
    text->setFrameShape(QFrame::NoFrame);
    // Without the document's own margin the text lines up with the title, which is indented by the
    // layout alone.
    text->document()->setDocumentMargin(0);
    QFont font = text->font();
    font.setPointSize(11);
    text->setFont(font);
    // Fires for every change of the text, whoever made it, so code that writes to the field need
    // not update the copy state itself.
    connect(text, &QPlainTextEdit::textChanged, this,
            [this] { _guarded([this] { _sync_copy_enabled(); }); });

    chars = new QLabel(card);
    chars->setProperty("role", "chars");
    chars->setTextFormat(Qt::PlainText);
    chars->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    clock = new QLabel(QString::fromStdString(timefmt::clock(0)), card);
    clock->setTextFormat(Qt::PlainText);
    clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A minimum width keeps the character count to its left from moving as the digits of the clock
    // change.
    clock->setMinimumWidth(72);
    clock->setProperty("clock", true);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    layout->addLayout(header);
    header->addWidget(lbl_transcript);
    header->addStretch(1);
    header->addWidget(btn_clear_text);
    header->addWidget(btn_copy_text);
    layout->addWidget(text, 1);

    auto* meta = new QHBoxLayout;
    meta->setContentsMargins(0, 0, 0, 0);
    meta->setSpacing(12);
    layout->addLayout(meta);
    // The stretch comes first, so the count and the clock sit together at the right edge.
    meta->addStretch(1);
    meta->addWidget(chars, 0, Qt::AlignVCenter);
    meta->addWidget(clock, 0, Qt::AlignVCenter);
    return card;
}

QWidget* MainWindow::_build_footer(QWidget* parent) {
    auto* footer = new QWidget(parent);
    footer->setObjectName("Footer");
    lbl_info = new QLabel(footer);
    // The icon is 18 pixels in a fixed label of 20, so the row gives it the same space whatever
    // the texts beside it do.
    lbl_info->setPixmap(glyphs::info(18, st::token("muted")).pixmap(18, 18));
    lbl_info->setFixedSize(20, 20);
    lbl_info->setToolTip(t("status.model_tip"));

    status = new QLabel(footer);
    status->setProperty("caption", true);
    // A long message wraps into more lines instead of forcing the window to grow wider.
    status->setWordWrap(true);
    status->setTextFormat(Qt::PlainText);
    elapsed = new QLabel(footer);
    elapsed->setProperty("role", "hint");
    elapsed->setWordWrap(true);
    elapsed->setTextFormat(Qt::PlainText);
    // A hidden widget takes no room in the layout, so the status line stands alone until there is
    // a time to show.
    elapsed->hide();

    // Until the product has a site of its own, the public repository stands in for it.
    const std::string& site = brand::SITE().empty() ? brand::PUBLIC_REPO_URL() : brand::SITE();
    // Escaped because the address goes into rich text, both as the link target and as the visible
    // words; a quotation mark in it would otherwise end the attribute early.
    const QString address = QString::fromStdString(site).toHtmlEscaped();
    lbl_site = new QLabel(footer);
    lbl_site->setTextFormat(Qt::RichText);
    // Both places carry the same marker, and a single arg() call fills them both.
    lbl_site->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(address));
    lbl_site->setObjectName("SiteLink");
    // Lets the label hand a click to the system's browser; by default it would only emit a signal.
    lbl_site->setOpenExternalLinks(true);
    lbl_site->setToolTip(t("menu.about"));

    _rec_started_at = 0.0;
    // Made here but not started. Once running it calls _on_rec_tick every 1000 ms, and as a child
    // of the window it is deleted with it.
    _rec_timer = new QTimer(this);
    _rec_timer->setInterval(1000);
    connect(_rec_timer, &QTimer::timeout, this, [this] { _guarded([this] { _on_rec_tick(); }); });

    auto* row = new QHBoxLayout(footer);
    row->setSpacing(10);
    // Aligned to the top, like the link on the other side, so both stay beside the first line when
    // the status wraps.
    row->addWidget(lbl_info, 0, Qt::AlignTop);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    // The column with the two texts takes all the spare width, which pushes the link to the right
    // edge.
    row->addLayout(left, 1);
    left->addWidget(status);
    left->addWidget(elapsed);
    row->addWidget(lbl_site, 0, Qt::AlignTop);
    // Its lines keep their height when the window is short: the transcript gives way instead.
    footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return footer;
}

} // namespace orthavel::gui_qt
