// The About window's page sections: the header row, the features, the facts frame and the
// author block with its contacts.
#include "orthavel/window/about/qt_about.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/app_icon.h"
#include "orthavel/window/widgets/glyphs.h"

#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLayoutItem>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QRectF>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace orthavel::qt_about {

namespace {

using Glyph = QIcon (*)(int, const QString&);

// Reads the bytes as UTF-8, so names with accented letters come out whole.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A glyph shown at exactly the size it was asked for.
QLabel* mark(const QIcon& icon, int size) {
    // The ratio 1.0 asks for one pixmap pixel per unit of the label, whatever the screen's
    // scaling, so the picture is never larger than the fixed label around it.
    auto* label = new QLabel();
    label->setFixedSize(size, size);
    label->setPixmap(icon.pixmap(QSize(size, size), 1.0));
    return label;
}

// The contact row: one line while it fits, else wrapped onto further lines, only ever before
// a mark so that a mark stays beside its link; items sit at the left, centred on their line.
// One fixed line would be cut off by the window's edge with ordinary contact values.
class ContactRow : public QLayout {
public:
    explicit ContactRow(int spacing) {
        setSpacing(spacing);
        setContentsMargins(0, 0, 0, 0);
    }
    // Qt leaves a layout's items to the subclass that stores them. The call is qualified because a
    // virtual call in a destructor goes no further down than this class anyway. Only the items are
    // deleted here: the widgets belong to their parent widget.
    ~ContactRow() override {
        while (QLayoutItem* item = ContactRow::takeAt(0))
            delete item;
    }

    // A widget that must stay on the line of the one before it.
    void add(QWidget* widget, bool with_previous) {
        // addWidget wraps the widget in an item and calls addItem, whose signature has no room for
        // the flag, so it travels through the member. It is cleared afterwards, so that an item
        // added by any other way starts its own group.
        _with_previous = with_previous;
        addWidget(widget);
        _with_previous = false;
    }

    // The row owns the item from here until takeAt hands it to a caller or the destructor deletes
    // it.
    void addItem(QLayoutItem* item) override { _items.push_back({item, _with_previous}); }
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override {
        // Qt walks a layout by raising the index until it gets null, so an index out of range must
        // answer null.
        return index >= 0 && index < count() ? _items[index].item : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count())
            return nullptr;
        QLayoutItem* item = _items[index].item;
        _items.erase(_items.begin() + index);
        return item;
    }
    // The row claims no spare space in either direction.
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // Only the width matters when measuring: _arrange never reads the height of the rectangle, so
    // 0 will do.
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    // The size with every group on one line. Groups 100, 102 and 90 wide with spacing 7 ask for
    // 100 + 7 + 102 + 7 + 90 = 306.
    QSize sizeHint() const override {
        int width = 0, height = 0;
        for (const Group& group : _groups()) {
            width += (width ? spacing() : 0) + group.width;
            height = std::max(height, group.height);
        }
        return {width, height};
    }
    // The widest group sets the minimum width, since lines break only between groups: groups of
    // 100, 102 and 90 give 102. The height is that of a single line; what wrapping adds is
    // reported by heightForWidth.
    QSize minimumSize() const override {
        int width = 0, height = 0;
        for (const Group& group : _groups()) {
            width = std::max(width, group.width);
            height = std::max(height, group.height);
        }
        return {width, height};
    }
    void setGeometry(const QRect& rect) override {
        // The base class stores the rectangle that geometry() later returns; the items are moved
        // by _arrange.
        QLayout::setGeometry(rect);
        _arrange(rect, true);
    }

private:
    struct Entry {
        QLayoutItem* item;
        bool with_previous;
    };
    // Items that no line break may part, with the width they take side by side, inner spacing
    // included, and the height of the tallest.
    struct Group {
        std::vector<QLayoutItem*> items;
        int width = 0;
        int height = 0;
    };

    // Built afresh on each call, so a changed size hint or visibility shows at the next layout
    // pass without any cache to reset. Hidden widgets report themselves empty and take neither
    // width nor spacing.
    std::vector<Group> _groups() const {
        std::vector<Group> groups;
        for (const Entry& entry : _items) {
            if (entry.item->isEmpty())
                continue;
            // The second test covers a first visible item that was meant to follow another:
            // without a group to join, back() would be undefined.
            if (!entry.with_previous || groups.empty())
                groups.emplace_back();
            Group& group = groups.back();
            const QSize hint = entry.item->sizeHint();
            // Spacing goes only between items: a mark of 15 and a link of 80 with spacing 7 make
            // 102.
            group.width += (group.items.empty() ? 0 : spacing()) + hint.width();
            group.height = std::max(group.height, hint.height());
            group.items.push_back(entry.item);
        }
        return groups;
    }

    // Lays the groups out in `rect` (or only measures) and gives the height taken.
    int _arrange(const QRect& rect, bool apply) const {
        std::vector<std::vector<const Group*>> lines;
        // The lines hold pointers into this vector, so it must stay unchanged and alive until the
        // end of the method; const sees to the first.
        const std::vector<Group> groups = _groups();
        int x = 0;
        for (const Group& group : groups) {
            // The test x > 0 keeps a group wider than the rectangle on the line it has just
            // opened, instead of leaving an empty line above it. In a width of 300 with spacing 7,
            // groups 100 and 102 reach x = 209; a third of 90 would need 306, so it opens a second
            // line.
            if (lines.empty() || (x > 0 && x + spacing() + group.width > rect.width())) {
                lines.emplace_back();
                x = 0;
            } else if (x > 0) {
                x += spacing();
            }
            lines.back().push_back(&group);
            x += group.width;
        }
        int y = rect.y();
        for (const auto& line : lines) {
            int height = 0;
            for (const Group* group : line)
                height = std::max(height, group->height);
            int left = rect.x();
            for (const Group* group : line)
                for (QLayoutItem* item : group->items) {
                    const QSize hint = item->sizeHint();
                    if (apply)
                        item->setGeometry(
                            QRect(QPoint(left, y + (height - hint.height()) / 2), hint));
                    // The same spacing follows the last item of a group, and so also parts it from
                    // the next group, as the first pass counted it.
                    left += hint.width() + spacing();
                }
            y += height + spacing();
        }
        return lines.empty() ? 0 : y - spacing() - rect.y();
    }

    std::vector<Entry> _items;
    // Set only while add() runs; addItem copies it into the entry.
    bool _with_previous = false;
};

} // namespace

QHBoxLayout* AboutDialog::_header() {
    auto* row = new QHBoxLayout();
    row->setSpacing(16);

    auto* icon = new QLabel();
    icon->setFixedSize(ICON_SIZE, ICON_SIZE);
    icon->setPixmap(app_icon::qicon().pixmap(QSize(ICON_SIZE, ICON_SIZE), 1.0));
    icon->setScaledContents(false);
    // Aligned to the top, the icon stays level with the name when the tagline wraps and the column
    // grows taller.
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    column->addWidget(_label(q(brand::NAME()), 21, true));
    column->addWidget(_label(_t("about.tagline"), 11, false, true, true));

    auto* badges = new QHBoxLayout();
    badges->setSpacing(8);
    badges->addWidget(_version_pill());
    badges->addWidget(_label(_t("about.platform"), 10, false, true));
    badges->addStretch(1);
    column->addLayout(badges);

    row->addLayout(column, 1);
    return row;
}

QLabel* AboutDialog::_version_pill() {
    QLabel* pill = _label(q(_version), 9.5, false, true);
    pill->setAlignment(Qt::AlignCenter);
    pill->setStyleSheet(QString::fromLatin1(PILL_STYLE));
    return pill;
}

QVBoxLayout* AboutDialog::_features() {
    // Asked for by size alone, so each is drawn in its default colour, INK.
    using Feature = QIcon (*)(int);
    // A function pointer carries no default arguments, so each glyph function is wrapped in a
    // lambda without captures, which converts to Feature. The second field is the middle part of
    // the dictionary keys.
    const std::pair<Feature, const char*> rows[] = {
        {[](int size) { return glyphs::shield(size); }, "offline"},
        {[](int size) { return glyphs::keyboard(size); }, "hotkey"},
        {[](int size) { return glyphs::clock(size); }, "history"},
        {[](int size) { return glyphs::export_(size); }, "export"},
    };
    auto* column = new QVBoxLayout();
    column->setSpacing(11);
    for (const auto& [glyph, key] : rows) {
        auto* row = new QHBoxLayout();
        row->setSpacing(11);
        row->addWidget(mark(glyph(GLYPH_SIZE), GLYPH_SIZE), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        // The key "offline" gives "about.feature.offline.title" and "about.feature.offline.body";
        // a new row needs both entries in the dictionaries.
        const std::string base = std::string("about.feature.") + key;
        texts->addWidget(_label(_t(base + ".title"), 11, true));
        texts->addWidget(_label(_t(base + ".body"), 10, false, true, true));
        row->addLayout(texts, 1);
        column->addLayout(row);
    }
    return column;
}

QFrame* AboutDialog::_facts() {
    auto* frame = new QFrame();
    // FACTS_STYLE selects by this name. QLabel derives from QFrame, so a sheet for plain QFrame
    // would draw the border round every label inside as well.
    frame->setObjectName(QStringLiteral("factsFrame"));
    frame->setStyleSheet(QString::fromLatin1(FACTS_STYLE));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(4);

    // No glyph marks the fact whose mark is the count badge.
    const int languages = static_cast<int>(models::known_langs().size());
    // A null glyph stands for the count badge. The badge and the caption take the same number, so
    // they cannot disagree.
    const std::vector<std::pair<Glyph, QString>> facts = {
        {&glyphs::cloud_off, _t("about.fact.offline")},
        {&glyphs::card_off, _t("about.fact.payment")},
        {nullptr, _t("about.fact.languages", {{"count", languages}})},
        {&glyphs::waveform, _t("about.fact.realtime")},
    };
    for (const auto& [glyph, text] : facts) {
        auto* cell = new QVBoxLayout();
        cell->setSpacing(5);
        if (!glyph)
            cell->addWidget(_count_badge(languages), 0, Qt::AlignHCenter);
        else
            cell->addWidget(mark(glyph(20, QString::fromLatin1(ACCENT)), 20), 0, Qt::AlignHCenter);
        QLabel* label = _label(text, 9, false, true, true);
        label->setAlignment(Qt::AlignHCenter);
        cell->addWidget(label);
        // Equal stretch shares the width evenly between the facts; the captions wrap inside their
        // cells.
        row->addLayout(cell, 1);
    }
    return frame;
}

QLabel* AboutDialog::_count_badge(int count) {
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(ACCENT)));
    painter.drawEllipse(QRectF(0, 0, 20, 20));
    QFont font = painter.font();
    font.setPointSizeF(8.4);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    // The disc was drawn with no pen to avoid an outline, but text is drawn with the pen, so it
    // needs one again.
    painter.setPen(QPen(QColor(QStringLiteral("white"))));
    painter.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, QString::number(count));
    // The painter would otherwise stay active on the pixmap until the method returns, while the
    // label already takes it.
    painter.end();

    auto* label = new QLabel();
    label->setFixedSize(20, 20);
    label->setPixmap(pixmap);
    return label;
}

QHBoxLayout* AboutDialog::_author() {
    auto* row = new QHBoxLayout();
    row->setSpacing(16);

    auto* portrait = new QLabel();
    portrait->setFixedSize(PHOTO_SIZE, PHOTO_SIZE);
    std::optional<QPixmap> pixmap;
    if (auto path = _photo_path())
        pixmap = _photo_pixmap(*path, PHOTO_SIZE);
    // Reached both when no photograph is found and when the one found does not decode. Afterwards
    // the optional holds a picture, which the dereference below relies on.
    if (!pixmap)
        pixmap = _initials_pixmap(_initials(), PHOTO_SIZE, portrait->palette());
    portrait->setPixmap(*pixmap);
    portrait->setToolTip(q(brand::AUTHOR_NAME()));
    row->addWidget(portrait, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(_label(q(brand::AUTHOR_NAME()), 14, true));
    column->addWidget(_label(_t("about.author.role"), 10.5, false, true));
    column->addWidget(_label(_t("about.author.bio1"), 10.5, false, false, true));
    column->addSpacing(10);
    column->addLayout(_contacts());
    row->addLayout(column, 1);
    return row;
}

// The flag given to add() decides where the row may break: the button and each mark start a group,
// and each link joins the mark before it. A new contact must add its mark first and its link
// straight after.
QLayout* AboutDialog::_contacts() {
    auto* row = new ContactRow(7);
    row->add(_linkedin_button(), false);

    const QString telegram_url = q(brand::TELEGRAM_URL());
    QLabel* plane = mark(glyphs::send(15), 15);
    plane->setToolTip(telegram_url);
    row->add(plane, false);
    row->add(_link_label(QStringLiteral("@") + q(brand::TELEGRAM()), telegram_url), true);

    // The address itself is the link's text, so the envelope needs no tooltip.
    row->add(mark(glyphs::mail(15), 15), false);
    row->add(_link_label(q(brand::EMAIL()), QStringLiteral("mailto:") + q(brand::EMAIL())), true);

    const QString repo = q(brand::PUBLIC_REPO_URL());
    QLabel* github = mark(glyphs::github(15), 15);
    github->setToolTip(repo);
    row->add(github, false);
    row->add(_link_label(_t("about.github"), repo), true);

    const QString site = q(brand::SITE());
    QLabel* globe = mark(glyphs::site(15), 15);
    globe->setToolTip(site);
    row->add(globe, false);
    row->add(_link_label(_t("about.site"), site), true);
    return row;
}

QLabel* AboutDialog::_link_label(const QString& text, const QString& url) {
    // Both come from our own identity file and dictionaries, so they go in as they are.
    auto* label = new QLabel(QStringLiteral("<a href=\"") + url + QStringLiteral("\">") + text +
                             QStringLiteral("</a>"));
    // Set outright, so that the text is read as markup without Qt guessing from its content.
    label->setTextFormat(Qt::RichText);
    // Qt opens the address itself on a click, so no slot is connected.
    label->setOpenExternalLinks(true);
    label->setToolTip(url);
    return label;
}

QString AboutDialog::_initials() const {
    return _initials_of(brand::AUTHOR_NAME());
}

QPushButton* AboutDialog::_linkedin_button() {
    auto* button = new QPushButton(_t("about.linkedin"));
    button->setObjectName(QStringLiteral("linkedinButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(14, 14));
    button->setIcon(_linkedin_mark());
    button->setStyleSheet(_profile_style(QString::fromLatin1(LINKEDIN)));
    // With the dialog as context object, the connection ends when the dialog is destroyed.
    connect(button, &QPushButton::clicked, this, [this] { _open_linkedin(); });
    return button;
}

QIcon AboutDialog::_linkedin_mark() {
    // Drawn at 28, twice the 14 of the button's icon size, so that a screen scaled to 200 per cent
    // still has a pixel for each of its own.
    QPixmap pixmap(28, 28);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(LINKEDIN)));
    painter.drawRoundedRect(QRectF(0, 0, 28, 28), 3, 3);
    QFont font = painter.font();
    // Sized in pixels, not points, so the letters keep their proportion to the square at any
    // screen resolution.
    font.setPixelSize(17);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(QPen(QColor(QStringLiteral("white"))));
    painter.drawText(QRectF(0, 0, 28, 28), Qt::AlignCenter, QStringLiteral("in"));
    painter.end();
    return QIcon(pixmap);
}

void AboutDialog::_open_linkedin() {
    // This runs inside a click, and an exception must not travel on through Qt's event loop. The
    // second handler catches types outside std::exception, which have no message to print.
    try {
        // brand::LINKEDIN() is the profile's address; the unqualified LINKEDIN in this namespace
        // is a colour.
        QDesktopServices::openUrl(QUrl(q(brand::LINKEDIN())));
    } catch (const std::exception& e) {
        console::line(console::Stream::err, e.what());
    } catch (...) {
        console::line(console::Stream::err, "unknown error");
    }
}

} // namespace orthavel::qt_about
