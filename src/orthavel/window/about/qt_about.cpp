// The About window's frame: the scrolling page, the update block, the footer and the
// measuring of the window's height.
#include "orthavel/window/about/qt_about.h"

#include "orthavel/core/platform/console.h"

#include <QApplication>
#include <QByteArray>
#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <exception>
#include <utility>

namespace orthavel::qt_about {

namespace {

// Release notes come from the network: a note's image or relative link must read nothing
// from the disk. Only an answer that is not null keeps the document and its image drawing
// from opening the file themselves, so an image gets a blank pixel.
class NotesBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl&) override {
        if (type != QTextDocument::ImageResource)
            return QVariant(QByteArray());
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
};

// A callback of ours failed inside a click: the window stays open and says so on the console.
template <typename Fn> void guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        console::line(console::Stream::err, e.what());
    } catch (...) {
        console::line(console::Stream::err, "unknown error");
    }
}

} // namespace

AboutDialog::AboutDialog(i18n::Translator tr, std::string version,
                         std::optional<UpdateState> update, std::function<void()> on_check,
                         std::function<void()> on_download, QWidget* parent)
    : QDialog(parent), _tr(std::move(tr)), _version(std::move(version)),
      _on_check(std::move(on_check)), _on_download(std::move(on_download)),
      _update(update.value_or(UpdateState{})) {
    setWindowTitle(_t("about.title"));
    setModal(true);
    _build();
    set_update(_update);
}

void AboutDialog::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    _page = new QWidget();
    _page->setObjectName(QStringLiteral("aboutPage"));
    auto* page = new QVBoxLayout(_page);
    page->setContentsMargins(26, 20, 26, 18);
    page->setSpacing(13);

    page->addLayout(_header());
    page->addWidget(_separator(_page));
    page->addWidget(_section_title());
    page->addLayout(_features());
    page->addWidget(_facts());
    page->addWidget(_separator(_page));
    page->addLayout(_author());

    update_notes = new NotesBrowser(_page);
    update_notes->setOpenLinks(false);
    update_notes->setOpenExternalLinks(false);
    update_notes->setMinimumHeight(120);
    update_notes->setMaximumHeight(150);
    connect(update_notes, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { _notes_link(url); });
    page->addWidget(update_notes);

    update_more = _label({}, 9.5, false, true, false, _page);
    update_more->setTextFormat(Qt::RichText);
    update_more->setOpenExternalLinks(true);
    page->addWidget(update_more);

    page->addLayout(_footer());
    scroll->setWidget(_page);

    // The page never scrolls sideways, so the window may not get narrower than the page: a
    // dictionary with long button captions would otherwise have its footer cut off.
    const int page_width =
        _page->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width();
    setMinimumSize(std::max(520, page_width), 440);
    resize(660, 440);
}

void AboutDialog::fit_to_content() {
    setAttribute(Qt::WA_DontShowOnScreen, true);
    show();
    QApplication::processEvents();
    const int content = _content_height();
    setAttribute(Qt::WA_DontShowOnScreen, false);
    hide();
    resize(width(), _fit_height(content, _room()));
}

int AboutDialog::_content_height() const {
    const QLayout* layout = _page ? _page->layout() : nullptr;
    return layout ? layout->heightForWidth(width()) : 440;
}

std::optional<int> AboutDialog::_room() {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry().height() - 80;
    return std::nullopt;
}

int _fit_height(int content, std::optional<int> room) {
    return std::max(std::min(content + 24, room.value_or(content)), 440);
}

QLabel* AboutDialog::_section_title() {
    return _label(_t("about.section"), 9, false, true);
}

QVBoxLayout* AboutDialog::_footer() {
    auto* footer = new QVBoxLayout();
    footer->setSpacing(8);

    // The status has the footer's whole width: beside the buttons it got what their captions
    // left, a few letters in a language with long ones. Network error texts land here too, so
    // nothing in them is read as markup, and a long one wraps.
    update_status = _label({}, 9.5, false, true, true);
    update_status->setTextFormat(Qt::PlainText);
    update_status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A host's word longer than any window must not widen the page past it.
    update_status->setMinimumWidth(update_status->fontMetrics().averageCharWidth() * 6);
    footer->addWidget(update_status);

    // Every action on one row, Close included.
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    footer->addLayout(row);
    version_label = _label(_t("about.version", {{"version", _version}}), 9.5, false, true);
    row->addWidget(version_label);
    row->addStretch(1);

    check_btn = new QPushButton(_t("about.update_check"));
    connect(check_btn, &QPushButton::clicked, this, [this] { _check_clicked(); });
    row->addWidget(check_btn);

    download_btn = new QPushButton(_t("about.update_download"));
    connect(download_btn, &QPushButton::clicked, this, [this] { _download_clicked(); });
    row->addWidget(download_btn);

    auto* close = new QPushButton(_t("btn.close"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(close);
    return footer;
}

void AboutDialog::_check_clicked() {
    guarded([this] {
        if (_on_check)
            _on_check();
    });
}

void AboutDialog::_download_clicked() {
    guarded([this] {
        if (_on_download)
            _on_download();
    });
}

void AboutDialog::_notes_link(const QUrl& url) {
    guarded([&url] {
        if (url.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(url);
    });
}

void AboutDialog::set_update(const UpdateState& state) {
    _update = state;
    update_status->setText(QString::fromStdString(state.status));
    download_btn->setVisible(state.available);

    update_notes->setVisible(!state.notes.empty());
    update_notes->setMarkdown(QString::fromStdString(state.notes));
    update_notes->verticalScrollBar()->setValue(0);

    const bool link = !state.more_text.empty() && state.more_url.starts_with("https://");
    if (link)
        update_more->setText(
            QStringLiteral("<a href=\"") + QString::fromStdString(state.more_url).toHtmlEscaped() +
            QStringLiteral("\">") + QString::fromStdString(state.more_text).toHtmlEscaped() +
            QStringLiteral("</a>"));
    update_more->setVisible(link);

    // A finished check makes the button usable again, whatever its result.
    check_btn->setEnabled(true);
    check_btn->setText(_t("about.update_check"));

    // A result that comes while the window is open may bring notes and a longer status: the
    // window grows to hold them where the screen has room, rather than scroll.
    if (isVisible() && !testAttribute(Qt::WA_DontShowOnScreen)) {
        const int wanted = _fit_height(_content_height(), _room());
        if (wanted > height())
            resize(width(), wanted);
    }
}

} // namespace orthavel::qt_about
