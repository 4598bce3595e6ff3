/*
 * Covers the portrait, the contact row and the painted look of the about window. The portrait
 * functions form a chain: _photo_dirs lists directories, _photo_in picks a file from one of them,
 * _photo_path gives the first hit, and _photo_pixmap cuts it to a disc or gives nothing, in which
 * case the dialog draws initials. The early tests call these functions directly on pictures
 * written to temporary directories; the later ones build a dialog and steer the same search
 * through ORTHAVEL_BUNDLE_DIR. portrait_of and contacts_of walk the layouts by index and depend on
 * the order of the page. The last tests render the full window and read single pixels from the
 * result.
 */
#include "orthavel/window/about/qt_about.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/about_dialog.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/url_catcher.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace orthavel::testkit::about;

namespace {

// ---------------------------------------------------------------------------------------
// Portrait images

void save_image(const fs::path& path, QSize size, const char* format = nullptr,
                QColor colour = QColor("#c06030")) {
    fs::create_directories(path.parent_path());
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    // A null format lets Qt choose the writer from the file's extension, and quality 100 keeps
    // lossy formats near the given colour. A failed assertion returns from this helper alone, not
    // from the test.
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), format, 100)) << path.string();
}

TEST(AboutPhoto, SearchListPutsTheBundleBeforeTheUnits) {
    const fs::path units = brand::units_dir() / "assets";
    {
        // An empty optional stands for a variable that is not set at all. The inner block ends
        // this state before the variable is set for the rest of the test.
        ScopedEnv none("ORTHAVEL_BUNDLE_DIR", std::nullopt);
        EXPECT_EQ(ab::_photo_dirs(), std::vector<fs::path>{units});
        EXPECT_EQ(ab::_photo_path(), ab::_photo_in(units));
    }
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    EXPECT_EQ(ab::_photo_dirs(),
              (std::vector<fs::path>{bundle / "orthavel" / "assets", bundle / "assets", units}));
    EXPECT_TRUE(units.is_absolute());
}

TEST(AboutPhoto, DirectoriesComeBeforeNamesAndOnlyRegularFilesCount) {
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    const fs::path first = bundle / "orthavel" / "assets";
    const fs::path second = bundle / "assets";

    // The files are added step by step and each answer builds on those already there, so the steps
    // cannot be reordered. At this point the first directory does not exist, and the search has to
    // pass on to the second.
    save_image(second / "author.png", {10, 10});
    EXPECT_EQ(ab::_photo_path(), second / "author.png");
    save_image(first / "author.webp", {10, 10}, "webp");
    EXPECT_EQ(ab::_photo_path(), first / "author.webp") << "the first directory wins";

    save_image(second / "author.png", {10, 10});
    save_image(second / "author.jpeg", {10, 10});
    EXPECT_EQ(ab::_photo_in(second), second / "author.jpeg") << "names in their order";

    // A test for mere existence would accept this directory as a picture, so the search has to ask
    // for a regular file.
    fs::create_directories(second / "author.jpg");
    EXPECT_EQ(ab::_photo_in(second), second / "author.jpeg") << "a directory is passed over";

    const fs::path linked = orthavel::testkit::make_temp_dir("linked");
    fs::create_symlink(second / "author.png", linked / "author.png");
    EXPECT_EQ(ab::_photo_in(linked), linked / "author.png") << "a link to a file counts";
    // The link points to itself. Following it is an error and not a plain "no", so the search must
    // take a failed status query as "not here" instead of throwing.
    fs::create_symlink(linked / "author.jpg", linked / "author.jpg");
    EXPECT_EQ(ab::_photo_in(linked), linked / "author.png") << "a link loop is passed over";

    EXPECT_EQ(ab::_photo_in(bundle / "missing"), std::nullopt);
    const fs::path locked = orthavel::testkit::make_temp_dir("locked");
    save_image(locked / "author.jpg", {10, 10});
    // Without search permission the file inside cannot even be examined, though it exists. Root is
    // not bound by these bits, so the check is left out for that user.
    fs::permissions(locked, fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(ab::_photo_in(locked), std::nullopt) << "an unsearchable directory";
    }
    // The rights come back whatever the result was, since the directory could not be emptied
    // without them.
    fs::permissions(locked, fs::perms::owner_all);
}

// A picture whose red grows with the row and green with the column, so that a pixel of the
// disc tells where in the photograph it came from.
void save_gradient(const fs::path& path, int width, int height) {
    // The first row has red 0 and the last 255, and the columns do the same in green; in a picture
    // 400 high, row 200 gets 128. Width and height must be at least 2, as both are divided by
    // after taking off one.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(
                x, y, QColor(qRound(255.0 * y / (height - 1)), qRound(255.0 * x / (width - 1)), 0));
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
}

// What the disc shows at row `r` (column `c`) when the photograph of `full` pixels, scaled to
// `scaled`, is cut at `origin`.
double expected_channel(int full, int scaled, int origin, int r) {
    // Positions are taken at pixel centres, hence the half added before scaling and taken off
    // after it. For 400 rows scaled to 112 and cut at 14, row 42 comes from (14 + 42 + 0.5) * 400
    // / 112 - 0.5, about 201.3, which has a red of about 128.6.
    const double source = (origin + r + 0.5) * full / scaled - 0.5;
    return 255.0 * source / (full - 1);
}

TEST(AboutPhoto, PhotographsAreScaledToCoverAndCutAtTheTable) {
    // `scaled` is the photograph's size once it covers the 84-pixel square, and `cut` is where the
    // square's top left corner lies in it.
    struct Case {
        int width, height;
        QSize scaled;
        QPoint cut;
    };
    // The shorter side becomes 84 and fractions of the longer one are dropped: 500x700 gives
    // 117.6, so 117. The surplus is normally halved: 112 - 84 = 28 is cut at 14. The tall 300x600
    // is cut higher, at 25 of 84, about three tenths. The rows 500x700 and 500x701 stand on both
    // sides of that change: the same surplus of 33 is cut at 16 in one and at 9 in the other.
    // Small pictures are enlarged.
    const Case cases[] = {
        {300, 400, {84, 112}, {0, 14}}, {300, 600, {84, 168}, {0, 25}},
        {500, 700, {84, 117}, {0, 16}}, {500, 701, {84, 117}, {0, 9}},
        {600, 300, {168, 84}, {42, 0}}, {50, 50, {84, 84}, {0, 0}},
    };
    const fs::path dir = orthavel::testkit::make_temp_dir("photos");
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
        const fs::path path = dir / (where + ".png");
        save_gradient(path, c.width, c.height);
        const auto disc = ab::_photo_pixmap(path, 84);
        ASSERT_TRUE(disc.has_value()) << where;
        EXPECT_EQ(disc->size(), QSize(84, 84));
        EXPECT_EQ(disc->devicePixelRatio(), 1.0);
        const QImage image = disc->toImage().convertToFormat(QImage::Format_ARGB32);
        // The corners of the square lie outside the circle and must be fully transparent.
        for (QPoint corner : {QPoint(0, 0), QPoint(83, 0), QPoint(0, 83), QPoint(83, 83)})
            EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << where;
        // These points lie on the two centre lines, at most 30 pixels from the middle of a disc of
        // radius 42, so they are opaque. The tolerance of 3 absorbs smoothing and rounding; a cut
        // wrong by the 7 rows between 9 and 16 would shift red by about 15.
        for (int at : {12, 42, 71}) {
            const QColor down = image.pixelColor(42, at);
            EXPECT_EQ(down.alpha(), 255);
            EXPECT_NEAR(down.red(), expected_channel(c.height, c.scaled.height(), c.cut.y(), at), 3)
                << where << " row " << at;
            const QColor across = image.pixelColor(at, 42);
            EXPECT_NEAR(across.green(), expected_channel(c.width, c.scaled.width(), c.cut.x(), at),
                        3)
                << where << " column " << at;
        }
    }
}

TEST(AboutPhoto, EveryShippedFormatDecodesAndAnythingElseGivesNothing) {
    const fs::path dir = orthavel::testkit::make_temp_dir("formats");
    const QColor colour("#c06030");
    // The loop runs over the list that the search itself uses, so a name added there is tested
    // here without further work.
    for (const char* name : ab::PHOTO_NAMES) {
        const fs::path path = dir / name;
        // extension() includes the dot, which is dropped: author.jpg gives "jpg", and that is
        // passed to the writer as "jpeg".
        const std::string ext = path.extension().string().substr(1);
        save_image(path, {120, 160}, ext == "jpg" ? "jpeg" : ext.c_str(), colour);
        const auto disc = ab::_photo_pixmap(path, 84);
        ASSERT_TRUE(disc.has_value()) << name;
        const QImage image = disc->toImage();
        // Some of these formats are lossy, so the colour may be off by up to 4.
        expect_near_colour(image.pixelColor(42, 42), colour, 4, name);
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << name;
    }
    orthavel::testkit::write_file(dir / "damaged.jpg", "\xff\xd8\xff\xe0 not really a picture");
    // A file that does not decode and a file that does not exist give the same empty result, so a
    // caller needs a single fallback for both.
    EXPECT_EQ(ab::_photo_pixmap(dir / "damaged.jpg", 84), std::nullopt);
    EXPECT_EQ(ab::_photo_pixmap(dir / "absent.png", 84), std::nullopt);
}

TEST(AboutPhoto, InitialsDiscTakesThePaletteColours) {
    for (const QPalette& palette : {QApplication::palette(), dark_palette()}) {
        // Empty initials give the bare disc, which is the background against which the letters are
        // compared below.
        const QImage plain = ab::_initials_pixmap({}, 84, palette).toImage();
        ASSERT_EQ(plain.size(), QSize(84, 84));
        for (QPoint corner : {QPoint(0, 0), QPoint(83, 0), QPoint(0, 83), QPoint(83, 83)})
            EXPECT_EQ(plain.pixelColor(corner).alpha(), 0);
        // Without letters the disc is one colour inside.
        for (QPoint inside : {QPoint(42, 42), QPoint(20, 42), QPoint(42, 70)})
            expect_near_colour(plain.pixelColor(inside), palette.color(QPalette::AlternateBase), 0,
                               "disc");

        const QImage lettered = ab::_initials_pixmap(QStringLiteral("TT"), 84, palette).toImage();
        EXPECT_GT(differing_pixels(plain, lettered), 100);
        // The letters are the muted text colour laid over the disc.
        const QColor base = palette.color(QPalette::AlternateBase);
        const QColor text = palette.color(QPalette::WindowText);
        // Drawing at 62 per cent opacity leaves 38 per cent of the disc: a text value of 0 over a
        // disc value of 200 gives 76. The blend is computed here by hand, independent of the
        // painting code.
        const QColor blend((text.red() * 62 + base.red() * 38) / 100,
                           (text.green() * 62 + base.green() * 38) / 100,
                           (text.blue() * 62 + base.blue() * 38) / 100);
        int letter_pixels = 0;
        for (int y = 0; y < 84; ++y)
            for (int x = 0; x < 84; ++x) {
                const QColor got = lettered.pixelColor(x, y);
                // Smoothed edge pixels lie between the disc's colour and the letters' and are not
                // counted, so what is counted comes from the solid inside of the strokes.
                if (std::abs(got.red() - blend.red()) <= 3 &&
                    std::abs(got.green() - blend.green()) <= 3 &&
                    std::abs(got.blue() - blend.blue()) <= 3)
                    ++letter_pixels;
            }
        EXPECT_GT(letter_pixels, 50);
    }
}

TEST(AboutPhoto, InitialsAreTheFirstLettersOfTwoWordsInCapitals) {
    struct Case {
        const char* name;
        const char* initials;
    };
    // At most two words count, and one word gives one letter. A capital can be longer than its
    // small letter: the sharp s becomes SS, so that name yields three characters. Leading,
    // trailing and repeated space, a tab and the wide U+2003 all separate words, and a name of
    // blanks gives an empty string.
    const Case cases[] = {
        {"talvoria team", "TT"},
        {"Ada", "A"},
        {"ada byron lovelace", "AB"},
        {"ßen müller", "SSM"},
        {"  élodie\t\u00e7a ", "ÉÇ"},
        {"anna\u2003berg", "AB"},
        {"", ""},
        {" \t\n ", ""},
        {"игорь петров", "ИП"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ab::_initials_of(c.name), QString::fromUtf8(c.initials)) << c.name;
}

// ---------------------------------------------------------------------------------------
// Author block and contacts

QLabel* portrait_of(AboutDialog& dialog) {
    // Item 6 of the page is the author row, and the portrait is its first item. If that section is
    // no layout the result is null, for the caller to assert on.
    auto* row = section(dialog, 6)->layout();
    return row ? widget_at<QLabel>(row, 0) : nullptr;
}

TEST(AboutAuthor, WithoutAPortraitTheDiscShowsTheInitials) {
    auto dialog = make_dialog();
    auto* row = qobject_cast<QHBoxLayout*>(section(*dialog, 6)->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 16);
    QLabel* portrait = portrait_of(*dialog);
    ASSERT_NE(portrait, nullptr);
    EXPECT_EQ(portrait->maximumSize(), QSize(84, 84));
    EXPECT_EQ(row->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(portrait->toolTip(), q(brand::AUTHOR_NAME()));
    // The assets directory of the units may hold a real photograph, which would then rightly be
    // shown, so the initials are compared only when the search finds none. The reference uses the
    // label's own palette because the disc takes its colours from it.
    if (!ab::_photo_path()) {
        const QImage want =
            ab::_initials_pixmap(ab::_initials_of(brand::AUTHOR_NAME()), 84, portrait->palette())
                .toImage();
        EXPECT_EQ(differing_pixels(image_of(portrait), want, 0), 0);
    }

    auto* column = qobject_cast<QVBoxLayout*>(row->itemAt(1)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->spacing(), 2);
    EXPECT_EQ(stretch_of(row, 1), 1);
    // The five items are name, role, biography, a fixed gap of 10 and the contact row.
    ASSERT_EQ(column->count(), 5);
    auto* name = widget_at<QLabel>(column, 0);
    auto* role = widget_at<QLabel>(column, 1);
    auto* bio = widget_at<QLabel>(column, 2);
    ASSERT_TRUE(name && role && bio);
    EXPECT_EQ(name->text(), q(brand::AUTHOR_NAME()));
    EXPECT_EQ(name->font().pointSize(), 14);
    EXPECT_EQ(name->font().weight(), QFont::DemiBold);
    EXPECT_FALSE(name->wordWrap());
    EXPECT_EQ(role->text(), en("about.author.role"));
    EXPECT_EQ(role->font().pointSize(), 10);
    EXPECT_EQ(role->palette().color(QPalette::WindowText).alpha(), 158);
    EXPECT_EQ(bio->text(), en("about.author.bio1"));
    EXPECT_EQ(bio->font().pointSize(), 10);
    EXPECT_TRUE(bio->wordWrap());
    // The biography has the full text colour; the role above it is the muted one.
    EXPECT_EQ(bio->palette().color(QPalette::WindowText).alpha(), 255);
    ASSERT_NE(column->itemAt(3)->spacerItem(), nullptr);
    EXPECT_EQ(column->itemAt(3)->spacerItem()->sizeHint().height(), 10);
    EXPECT_NE(column->itemAt(4)->layout(), nullptr);
}

TEST(AboutAuthor, TheBundledPortraitIsShownAndADamagedOneGivesInitials) {
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    const fs::path assets = bundle / "assets";
    // This colour differs from the default of save_image, so the pixel read below must come from
    // this very file.
    save_image(assets / "author.png", {200, 200}, "png", QColor("#2080c0"));
    {
        auto dialog = make_dialog();
        const QImage shown = image_of(portrait_of(*dialog));
        expect_near_colour(shown.pixelColor(42, 42), QColor("#2080c0"), 1, "photograph");
        // The stored picture is square and opaque, so a transparent corner shows that it was cut
        // to a disc on the way.
        EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0);
    }
    // Found first but not an image: the search stops there and the initials stand in.
    orthavel::testkit::write_file(assets / "author.jpg", "this is no picture");
    // The intact author.png is still in place. A search that went on after the failed decoding
    // would show its blue, so the initials prove that one hit is final. A new dialog is built to
    // run the search again.
    auto dialog = make_dialog();
    QLabel* portrait = portrait_of(*dialog);
    const QImage want =
        ab::_initials_pixmap(ab::_initials_of(brand::AUTHOR_NAME()), 84, portrait->palette())
            .toImage();
    EXPECT_EQ(differing_pixels(image_of(portrait), want, 0), 0);
    EXPECT_EQ(portrait->toolTip(), q(brand::AUTHOR_NAME()));
}

QLayout* contacts_of(AboutDialog& dialog) {
    // The path is author row, text column, fifth item. A step that is no layout gives null, which
    // callers that assert on the result can report instead of crashing.
    auto* row = section(dialog, 6)->layout();
    auto* column = row ? row->itemAt(1)->layout() : nullptr;
    return column ? column->itemAt(4)->layout() : nullptr;
}

TEST(AboutAuthor, ContactRowHoldsNineWidgetsWithTheirMarksTooltipsAndTargets) {
    auto dialog = make_dialog();
    QLayout* row = contacts_of(*dialog);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 7);
    // One button and four pairs of mark and link make nine, with the button at 0, marks at odd and
    // links at even positions; the wrapping test relies on this too.
    ASSERT_EQ(row->count(), 9);

    auto* button = widget_at<QPushButton>(row, 0);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), QStringLiteral("linkedinButton"));
    EXPECT_EQ(button->toolTip(), QString());

    const QString telegram = q(brand::TELEGRAM_URL());
    const QString mail = QStringLiteral("mailto:") + q(brand::EMAIL());
    const QString repo = q(brand::PUBLIC_REPO_URL());
    const QString site = q(brand::SITE());
    // `mark_tip` is kept apart from `target` because the two can differ: the mail mark has no
    // tooltip although its link has one.
    struct Contact {
        QIcon icon;
        QString mark_tip, text, target;
    };
    const Contact contacts[] = {
        {glyphs::send(15), telegram, QStringLiteral("@") + q(brand::TELEGRAM()), telegram},
        {glyphs::mail(15), QString(), q(brand::EMAIL()), mail},
        {glyphs::github(15), repo, en("about.github"), repo},
        {glyphs::site(15), site, en("about.site"), site},
    };
    for (int i = 0; i < 4; ++i) {
        // For i = 3 these are items 7 and 8, the last pair.
        auto* mark = widget_at<QLabel>(row, 1 + 2 * i);
        auto* link = widget_at<QLabel>(row, 2 + 2 * i);
        ASSERT_TRUE(mark && link) << i;
        const Contact& c = contacts[i];
        EXPECT_EQ(mark->maximumSize(), QSize(15, 15));
        EXPECT_EQ(differing_pixels(image_of(mark), c.icon.pixmap(QSize(15, 15), 1.0).toImage(), 0),
                  0)
            << i;
        EXPECT_EQ(mark->toolTip(), c.mark_tip) << i;
        EXPECT_EQ(link->text(), QStringLiteral("<a href=\"") + c.target + QStringLiteral("\">") +
                                    c.text + QStringLiteral("</a>"));
        EXPECT_EQ(link->toolTip(), c.target);
        EXPECT_EQ(link->textFormat(), Qt::RichText);
        EXPECT_TRUE(link->openExternalLinks());
    }
    // The identity file names no site, and the globe and its link are there all the same.
    EXPECT_EQ(site, QString());
    EXPECT_FALSE(widget_at<QLabel>(row, 8)->isHidden());
    EXPECT_EQ(widget_at<QLabel>(row, 8)->text(),
              QStringLiteral("<a href=\"\">") + en("about.site") + QStringLiteral("</a>"));
    expect_drawn_in(image_of(widget_at<QLabel>(row, 1)),
                    QColor(QString::fromLatin1(glyphs::TELEGRAM)), "plane");
}

// Where each widget of the row stands on the page.
std::vector<QRect> contact_boxes(AboutDialog& dialog) {
    std::vector<QRect> boxes;
    QLayout* row = contacts_of(dialog);
    for (int i = 0; i < row->count(); ++i) {
        // Positions are mapped into the dialog's coordinates, so boxes of one dialog can be
        // compared with each other. They mean something only after the window has been shown and
        // its events processed.
        QWidget* widget = row->itemAt(i)->widget();
        boxes.emplace_back(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
    }
    return boxes;
}

// Every widget of the page ends inside the page's right margin: nothing is cut off.
void expect_nothing_cut(AboutDialog& dialog, const std::string& where) {
    auto* page = dialog.findChild<QWidget*>(QStringLiteral("aboutPage"));
    auto* scroll = dialog.findChild<QScrollArea*>();
    // There is no horizontal scroll bar, so whatever makes the page wider than the viewport is out
    // of reach for the user.
    EXPECT_LE(page->width(), scroll->viewport()->width()) << where;
    // 26 is the page's right margin: a page 660 wide that begins at 0 may be filled up to 634.
    // Both edges compared are the first pixel past the content, and one further pixel is allowed.
    const int right = page->mapTo(&dialog, QPoint(page->width() - 26, 0)).x();
    for (QWidget* w : page->findChildren<QWidget*>()) {
        // findChildren goes down the whole tree, but widgets inside frames and browsers are placed
        // by their own parents, so just the page's direct, visible children are held against its
        // margin.
        if (!w->isVisible() || w->parentWidget() != page)
            continue;
        EXPECT_LE(w->mapTo(&dialog, QPoint(w->width(), 0)).x(), right + 1)
            << where << " " << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
}

TEST(AboutAuthor, NothingIsCutOffAndTheContactRowWrapsOnlyBeforeAMark) {
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    // A long error text, one word of it longer than any window.
    UpdateState long_error{.status = "Could not check for updates: the host said " +
                                     std::string(300, 'x') + " and closed the connection"};
    // 900 is wide enough for a single line, 660 is the opening width and 520 the smallest. The
    // unbroken run of 300 letters must not widen the page at any of them.
    for (int width : {900, 660, 520}) {
        auto dialog = make_dialog(long_error);
        dialog->resize(width, 700);
        dialog->show();
        QApplication::processEvents();
        expect_nothing_cut(*dialog, std::to_string(width));
        const std::vector<QRect> boxes = contact_boxes(*dialog);
        for (int pair = 0; pair < 4; ++pair) {
            const QRect mark = boxes[1 + 2 * pair], link = boxes[2 + 2 * pair];
            EXPECT_NEAR(mark.center().y(), link.center().y(), 1) << "mark beside its link";
            // QRect::right() is the last pixel inside the box, so 1 leads to the edge and 7 is the
            // row's spacing: a mark at 100 with a width of 15 ends at 114, and its link starts at
            // 122.
            EXPECT_EQ(link.left(), mark.right() + 1 + 7);
        }
        // A widget that starts further left than the one before it has begun a new line. Counting
        // from 1 covers the line with the button.
        int lines = 1;
        for (std::size_t i = 1; i < boxes.size(); ++i)
            if (boxes[i].left() < boxes[i - 1].left()) {
                ++lines;
                // Marks have odd indices, so an even one here would mean that a link was torn from
                // its mark.
                EXPECT_TRUE(i % 2 == 1) << "a line starts with a mark";
                EXPECT_EQ(boxes[i].left(), boxes[0].left()) << "every line starts at the left";
            }
        if (width == 900) {
            EXPECT_EQ(lines, 1) << "one line where it fits";
        } else {
            EXPECT_GT(lines, 1);
        }
    }
}

TEST(AboutAuthor, EveryDictionaryFitsTheOpeningAndTheSmallestWidth) {
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    const std::vector<std::string> langs = i18n::available();
    // A new dictionary has to change this number, which keeps a missing file from quietly
    // shortening the loop.
    ASSERT_EQ(langs.size(), 9u);
    for (const std::string& lang : langs) {
        const i18n::I18n words(lang);
        for (int width : {660, 0}) {
            // The state fills every part of the update block, so the download button and the link
            // are shown and take part in the width check.
            AboutDialog dialog(words.translator(), "0.1.0",
                               UpdateState{.status = words.t("about.update_unknown"),
                                           .notes = "- a\n",
                                           .more_text = "x",
                                           .more_url = "https://example.org",
                                           .available = true});
            // 0: as narrow as the window goes.
            dialog.resize(std::max(width, dialog.minimumWidth()), 700);
            // Longer captions may raise the minimum width above 520 in some languages, but never
            // past 660, or the window could not open at its usual width.
            EXPECT_LE(dialog.minimumWidth(), 660) << lang;
            if (lang == "en") {
                EXPECT_EQ(dialog.minimumWidth(), 520);
            }
            dialog.show();
            QApplication::processEvents();
            expect_nothing_cut(dialog, lang + " " + std::to_string(dialog.width()));
        }
    }
}

TEST(AboutAuthor, ProfileButtonOpensTheProfileAndLinksOpenTheirTargets) {
    UrlCatcher catcher;
    auto dialog = make_dialog();
    dialog->show();
    QApplication::processEvents();
    QLayout* row = contacts_of(*dialog);
    ASSERT_NE(row, nullptr);
    auto* button = widget_at<QPushButton>(row, 0);
    EXPECT_EQ(button->text(), en("about.linkedin"));
    EXPECT_EQ(button->iconSize(), QSize(14, 14));
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button->styleSheet(),
              QStringLiteral("QPushButton { color: #0a66c2; border: 1px solid #0a66c2; "
                             "border-radius: 11px; padding: 3px 12px; background: transparent; "
                             "}QPushButton:hover { background: rgba(10, 102, 194, 0.08); }"));
    // The argument replaces the text and border colours alone. The hover tint stays as it is: 10,
    // 102, 194 are the decimal parts of #0a66c2.
    EXPECT_TRUE(ab::_profile_style(QStringLiteral("#ff0000"))
                    .endsWith(QStringLiteral("}QPushButton:hover { background: rgba(10, 102, "
                                             "194, 0.08); }")));
    EXPECT_TRUE(ab::_profile_style(QStringLiteral("#ff0000"))
                    .startsWith(QStringLiteral("QPushButton { color: #ff0000; border: 1px solid "
                                               "#ff0000;")));
    // The mark: a LinkedIn-blue square with white letters.
    const QImage mark = button->icon().pixmap(QSize(28, 28), 1.0).toImage();
    // The icon is rendered at 28 pixels, twice its size on the button, and the point near the
    // corner lies on the square and not on a letter.
    expect_near_colour(mark.pixelColor(2, 2), QColor(QString::fromLatin1(ab::LINKEDIN)), 1, "mark");

    // Two clicks must give two entries, so the button stays usable after the first and the dialog
    // stays open.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(catcher.urls, (std::vector<QString>{q(brand::LINKEDIN()), q(brand::LINKEDIN())}));
    EXPECT_TRUE(dialog->isVisible());

    // The list is emptied so that the mail link alone accounts for what is caught next.
    catcher.urls.clear();
    auto* email = widget_at<QLabel>(row, 4);
    // Item 4 is the mail link. Four pixels from the left edge at half height lies its first
    // letter; the middle of the label might miss the text if the label is wider.
    QTest::mouseClick(email, Qt::LeftButton, {}, QPoint(4, email->height() / 2));
    EXPECT_EQ(catcher.urls, std::vector<QString>{QStringLiteral("mailto:") + q(brand::EMAIL())});
}

// ---------------------------------------------------------------------------------------
// Palettes and screenshots

const UpdateState kFullState{
    .status = "Version 0.2.0 is available.",
    .notes = "- Models load in half the time\n- The history window finds words with accents\n"
             "- Subtitles keep the speaker's pauses\n- Fewer clicks to export\n",
    .more_text = "…and 3 more",
    .more_url = "https://github.com/talvoria-project/talvoria/releases/latest",
    .available = true};

// The whole page at its content height, as the user sees it.
QImage shoot(AboutDialog& dialog, const QString& name) {
    dialog.fit_to_content();
    // The height is set to the whole content plus 24 after the fit, because the fit may have been
    // capped by the screen and would then leave part of the page scrolled out of the picture.
    dialog.resize(660, page_layout(dialog)->heightForWidth(660) + 24);
    dialog.show();
    QApplication::processEvents();
    // grab() paints the widget with its children into an image, so points in the dialog's
    // coordinates can be used to read pixels from it.
    const QImage shot = dialog.grab().toImage();
    const QString path = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(name);
    EXPECT_TRUE(shot.save(path));
    std::printf("about window screenshot: %s\n", qPrintable(path));
    return shot;
}

QPoint centre_in(AboutDialog& dialog, QWidget* widget, QPoint at) {
    // `at` is a point in the widget's own coordinates, not necessarily its centre, and the result
    // is where to read it in the screenshot.
    return widget->mapTo(&dialog, at);
}

TEST(AboutScreenshot, LightWindowWithAFullUpdateBlock) {
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    auto dialog = make_dialog(kFullState);
    // A photograph in the units' assets would replace the disc whose colour is read at the end, so
    // the test stops here if there is one.
    ASSERT_FALSE(ab::_photo_path().has_value()) << "the screenshot shows the initials disc";
    const QImage shot = shoot(*dialog, QStringLiteral("about-light.png"));
    EXPECT_TRUE(dialog->update_notes->isVisible());
    EXPECT_TRUE(dialog->update_more->isVisible());
    EXPECT_TRUE(dialog->download_btn->isVisible());
    // The footer's buttons are all inside the window, at its right edge.
    const QRect download = QRect(dialog->download_btn->mapTo(dialog.get(), QPoint(0, 0)),
                                 dialog->download_btn->size());
    EXPECT_TRUE(dialog->rect().contains(download));
    QLabel* portrait = portrait_of(*dialog);
    // The point (42, 8) is at the top middle of the 84-pixel disc, above the letters, so it shows
    // the bare disc colour.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, portrait, {42, 8})),
                       QApplication::palette().color(QPalette::AlternateBase), 2, "disc");
}

TEST(AboutScreenshot, DarkPaletteIsFollowedAndGlyphsKeepTheirColours) {
    ScopedLook look;
    // The order matters: an application style sheet could paint over the palette, and setting a
    // style resets the palette, so the sheet goes first, then comes the style, then the dark
    // palette. The dialog is built last, under all three.
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_palette());
    auto dialog = make_dialog(kFullState);
    const QImage shot = shoot(*dialog, QStringLiteral("about-dark.png"));
    const QPalette dark = dark_palette();

    // The point lies inside the page's margins of 26 and 20, where nothing but the window's
    // background is painted.
    expect_near_colour(shot.pixelColor(4, 4), dark.color(QPalette::Window), 2, "window");
    auto* header = section(*dialog, 0)->layout();
    auto* badges = header->itemAt(1)->layout()->itemAt(2)->layout();
    QLabel* pill = widget_at<QLabel>(badges, 0);
    // Four pixels in is past the border of one pixel and still within the padding of nine, so
    // neither border nor digits are hit.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, pill, {4, pill->height() / 2})),
                       dark.color(QPalette::AlternateBase), 2, "pill background");
    // The top row of pixels is the border, read at the middle to stay clear of the rounded
    // corners.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, pill, {pill->width() / 2, 0})),
                       dark.color(QPalette::Mid), 2, "pill border");
    auto* frame = qobject_cast<QFrame*>(section(*dialog, 4)->widget());
    expect_near_colour(shot.pixelColor(centre_in(*dialog, frame, {frame->width() / 2, 0})),
                       dark.color(QPalette::Mid), 2, "frame border");
    auto* tagline = widget_at<QLabel>(header->itemAt(1)->layout(), 1);
    EXPECT_EQ(tagline->palette().color(QPalette::WindowText), ab::_muted_colour(dark));
    expect_near_colour(shot.pixelColor(centre_in(*dialog, portrait_of(*dialog), {42, 8})),
                       dark.color(QPalette::AlternateBase), 2, "initials disc");

    // Drawn glyphs do not follow the palette.
    auto* features = section(*dialog, 3)->layout();
    expect_drawn_in(image_of(widget_at<QLabel>(features->itemAt(0)->layout(), 0)),
                    QColor(QString::fromLatin1(glyphs::INK)), "feature glyph");
    auto* cells = frame->layout();
    expect_drawn_in(image_of(widget_at<QLabel>(cells->itemAt(0)->layout(), 0)),
                    QColor(QString::fromLatin1(ab::ACCENT)), "fact glyph");
    // Cell 2 is the one with the number of languages, and it is held against the reference for 33
    // as in the test of the facts.
    const QImage badge = image_of(widget_at<QLabel>(cells->itemAt(2)->layout(), 0));
    EXPECT_EQ(differing_pixels(badge, badge_reference(QStringLiteral("33")), 0), 0);
}

} // namespace
