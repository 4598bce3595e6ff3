/*
 * Checks an icon's drawing, the ICO and PNG files made from it and the QIcon given to the
 * application. The geometry is settled first: _paint() is compared with pictures redrawn here from
 * plain coordinates. After that _paint() itself serves as the expected picture for pixmaps, ICO
 * entries and the committed packaging icons, so a fault in the drawing shows up in the geometry
 * tests first. ICO bytes go through parse_ico(), which checks the layout and decodes the images
 * for the tests to compare. The tests of painting and encoding work without an application object,
 * and one test repeats that in a child process where none exists.
 */
#include "orthavel/core/platform/brand.h"
#include "orthavel/window/widgets/app_icon.h"
#include "orthavel/window/widgets/qt_toolkit.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/taken_pool.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QWidget>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace ai = orthavel::app_icon;
using orthavel::testkit::differing_pixels;
using orthavel::testkit::read_file;
using orthavel::testkit::write_file;

namespace {

// Pixmaps need a GUI application object; only the tests that make pixmaps create it, so the
// drawing and the icon files are also shown to work without one (in a child process).
void ensure_gui() {
    orthavel::testkit::ensure_application<QGuiApplication>();
}

// Reads two bytes, low byte first, as ICO files store their numbers: 76 00 gives 118. The casts to
// unsigned char keep bytes from 0x80 up from turning negative where char is signed. The caller
// must make sure that at + 1 is inside the array.
unsigned u16(const QByteArray& b, int at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// Joins two 16-bit halves, low half first. u16() returns unsigned, so shifting the high half by 16
// cannot overflow a signed int.
std::uint32_t u32(const QByteArray& b, int at) {
    return u16(b, at) | (u16(b, at + 2) << 16);
}

// One directory entry with its raw fields, plus the picture decoded from the bytes it points to.
// The size bytes are stored as they stand in the file, so 256 shows as 0 here and the true size
// comes from the image.
struct IcoImage {
    int width_byte;
    int height_byte;
    int colours;
    int reserved;
    unsigned planes;
    unsigned bits;
    std::uint32_t length;
    std::uint32_t offset;
    QImage image;
};

// Reads an ICO file back, checking what holds for every file: header fields, contiguous
// image data right after the directory and nothing after the last image.
std::vector<IcoImage> parse_ico(const QByteArray& bytes) {
    std::vector<IcoImage> result;
    EXPECT_GE(bytes.size(), 6);
    // EXPECT_GE only records a failure and goes on, and the ASSERT macros cannot be used in a
    // function that returns a value. This return keeps the header reads below inside the array.
    if (bytes.size() < 6)
        return result;
    EXPECT_EQ(u16(bytes, 0), 0u);
    EXPECT_EQ(u16(bytes, 2), 1u);
    const unsigned count = u16(bytes, 4);
    // The first picture must start right after the 6-byte header and the 16-byte entries: with 7
    // images at 6 + 112 = 118.
    std::uint32_t next = 6 + 16 * count;
    for (unsigned i = 0; i < count; ++i) {
        const int at = 6 + 16 * static_cast<int>(i);
        // A width of 128 is stored as byte 0x80, which a signed char would read as -128, hence the
        // cast on the single-byte fields.
        IcoImage e{static_cast<unsigned char>(bytes[at]),
                   static_cast<unsigned char>(bytes[at + 1]),
                   static_cast<unsigned char>(bytes[at + 2]),
                   static_cast<unsigned char>(bytes[at + 3]),
                   u16(bytes, at + 4),
                   u16(bytes, at + 6),
                   u32(bytes, at + 8),
                   u32(bytes, at + 12),
                   {}};
        EXPECT_EQ(e.offset, next) << "image " << i;
        // The next position is taken from the entry's own offset, not from the expected one, so a
        // single gap is reported once and not again for the images after it.
        next = e.offset + e.length;
        const QByteArray png = bytes.mid(static_cast<int>(e.offset), static_cast<int>(e.length));
        // The PNG signature holds no zero byte, so its eight bytes can be passed as a plain C
        // string.
        EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n")) << "image " << i;
        // Data that does not decode gives a null image, which the callers' size checks then turn
        // into a failure.
        e.image = QImage::fromData(png, "PNG");
        result.push_back(e);
    }
    // After the loop next is the end of the last picture, so trailing bytes fail here. With no
    // images it is still 6, the length of a bare header.
    EXPECT_EQ(static_cast<std::uint32_t>(bytes.size()), next);
    return result;
}

// Decodes a PNG file's content held in a string. Content that is not a PNG gives a null image, so
// callers check the size.
QImage from_bytes(const std::string& bytes) {
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()), "PNG");
}

// The waveform's bars as the description lists them, left to right.
constexpr double BAR_HEIGHTS[] = {0.12, 0.2, 0.3, 0.42, 0.54, 0.66, 0.54, 0.42, 0.3, 0.2, 0.12};
// Opacity of the bar at the same index in BAR_HEIGHTS. It climbs by 0.14 from 0.3 to 1.0 at the
// middle bar, index 5, and falls again the same way.
constexpr double BAR_ALPHAS[] = {0.3, 0.44, 0.58, 0.72, 0.86, 1.0, 0.86, 0.72, 0.58, 0.44, 0.3};

// The picture at 256 pixels, drawn from the literal coordinates of its description.
QImage reference_256() {
    QImage image(256, 256, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so it must be cleared before anything is painted on it.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#0b1c33"));
    // These are fractions of 256 written out: margin 0.03 gives 7.68, side 0.94 gives 240.64 and
    // corner radius 0.22 gives 56.32.
    p.drawRoundedRect(QRectF(7.68, 7.68, 240.64, 240.64), 56.32, 56.32);
    for (int i = 0; i < 11; ++i) {
        QColor c("#1e5aa8");
        c.setAlphaF(static_cast<float>(BAR_ALPHAS[i]));
        p.setBrush(c);
        const double h = 256 * BAR_HEIGHTS[i];
        // Bars are centred vertically on 117.76 and start 17.92 apart. The middle one, i = 5, is
        // 168.96 high, starts at y = 33.28 and spans x from 124.16 to 131.84, so it sits on the
        // centre line at 128.
        p.drawRoundedRect(QRectF(34.56 + i * 17.92, 117.76 - h / 2, 7.68, h), 3.84, 3.84);
    }
    QPen pen(QColor("#ffffff"));
    // 0.052 of 256, well above the 1.4 at which the width stops shrinking for small pictures.
    pen.setWidthF(13.312);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(108.16, 56.32, 39.68, 66.56), 19.84, 19.84);
    p.drawLine(QPointF(93.44, 92.16), QPointF(93.44, 128));
    p.drawLine(QPointF(162.56, 92.16), QPointF(162.56, 128));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. 2880
    // is 180 degrees, so this runs from the left side through the bottom to the right and joins
    // the two vertical lines at y = 128.
    p.drawArc(QRectF(93.44, 93.44, 69.12, 69.12), 2880, 2880);
    p.drawLine(QPointF(128, 162.56), QPointF(128, 184.32));
    p.drawLine(QPointF(103.68, 184.32), QPointF(152.32, 184.32));
    // The return value is made before the local painter is destroyed, so painting has to be ended
    // by hand while the image is still here.
    p.end();
    return image;
}

// The picture at any size from the fractions of its description, with the outline's width
// given by the caller, to see the floor of that width at small sizes.
QImage reference_at(int size, double width) {
    // Repeats the steps of reference_256() with fractions of the size. The order of drawing must
    // stay the same, because the half-transparent bars blend with the square below and the outline
    // covers the bars.
    const double s = size;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#0b1c33"));
    p.drawRoundedRect(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s), 0.22 * s, 0.22 * s);
    for (int i = 0; i < 11; ++i) {
        QColor c("#1e5aa8");
        c.setAlphaF(static_cast<float>(BAR_ALPHAS[i]));
        p.setBrush(c);
        const double h = s * BAR_HEIGHTS[i];
        p.drawRoundedRect(QRectF((0.135 + 0.07 * i) * s, 0.46 * s - h / 2, 0.03 * s, h), 0.015 * s,
                          0.015 * s);
    }
    QPen pen(QColor("#ffffff"));
    pen.setWidthF(width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // bw is the microphone's width and ax the distance of the side lines from the middle. At 256
    // they are 39.68 and 34.56, which puts the left line at 93.44 as in reference_256().
    const double cx = s / 2.0, bw = 0.155 * s, ax = 0.135 * s;
    p.drawRoundedRect(QRectF(cx - bw / 2, 0.22 * s, bw, 0.26 * s), bw / 2, bw / 2);
    p.drawLine(QPointF(cx - ax, 0.36 * s), QPointF(cx - ax, 0.5 * s));
    p.drawLine(QPointF(cx + ax, 0.36 * s), QPointF(cx + ax, 0.5 * s));
    p.drawArc(QRectF(cx - ax, 0.5 * s - ax, 2 * ax, 2 * ax), 2880, 2880);
    // The stem begins at 0.635, which is 0.5 plus the arc's radius of 0.135, so it touches the
    // lowest point of the arc.
    p.drawLine(QPointF(cx, 0.635 * s), QPointF(cx, 0.72 * s));
    p.drawLine(QPointF(cx - 0.095 * s, 0.72 * s), QPointF(cx + 0.095 * s, 0.72 * s));
    p.end();
    return image;
}

// The root comes from a macro, so the source tree to look in is fixed when the test is built.
fs::path assets_dir() {
    return fs::path(ORTHAVEL_SOURCE_ROOT) / "packaging" / "assets";
}

// Compares the pictures with ICON_SIZES by index, so the file must hold the same sizes in the same
// order. A failed ASSERT leaves this helper but not the test that called it.
void expect_shows_the_drawing(const QByteArray& ico) {
    const std::vector<IcoImage> images = parse_ico(ico);
    ASSERT_EQ(images.size(), ai::ICON_SIZES.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = ai::ICON_SIZES[i];
        ASSERT_EQ(images[i].image.size(), QSize(size, size));
        EXPECT_EQ(differing_pixels(images[i].image, ai::_paint(size)), 0) << size;
    }
}

} // namespace

TEST(AppIcon, Constants) {
    EXPECT_EQ(std::vector<int>(ai::ICON_SIZES.begin(), ai::ICON_SIZES.end()),
              (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    EXPECT_EQ(ai::APPIMAGE_ICON_SIZE, 256);
    EXPECT_STREQ(ai::NAVY_, "#0b1c33");
    EXPECT_STREQ(ai::WAVE_, "#1e5aa8");
    EXPECT_STREQ(ai::GLYPH_, "#ffffff");
    // The literal pins the id itself, while the next check ties it to the brand name. A new brand
    // name that carries through to the id fails the literal alone.
    EXPECT_EQ(ai::APP_USER_MODEL_ID(), "Talvoria.Talvoria.0");
    EXPECT_EQ(ai::APP_USER_MODEL_ID(),
              orthavel::brand::NAME() + "." + orthavel::brand::NAME() + ".0");
}

TEST(AppIcon, PictureMatchesItsGeometry) {
    const QImage image = ai::_paint(256);
    EXPECT_EQ(image.size(), QSize(256, 256));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    EXPECT_EQ(differing_pixels(image, reference_256()), 0);
}

TEST(AppIcon, NothingOutsideTheRoundedSquare) {
    // The list takes in sizes with the outline at its minimum width, 16 and 24, and 27, where the
    // width is just above it.
    for (const int s : {16, 24, 27, 48, 256}) {
        const QImage image = ai::_paint(s);
        const double lo = 0.03 * s, hi = 0.97 * s, r = 0.22 * s;
        for (int y = 0; y < s; ++y) {
            for (int x = 0; x < s; ++x) {
                // Distance between the pixel's square and the square's straight core.
                const double dx = std::max({0.0, lo + r - (x + 1.0), x - (hi - r)});
                // Each distance is measured from the pixel's edge nearest to the core and is 0
                // beside it. At s = 256 the core runs from 64 to 192, so pixel (0, 0) gets 63 both
                // ways, and 89.1 is beyond the radius of 56.32.
                const double dy = std::max({0.0, lo + r - (y + 1.0), y - (hi - r)});
                // The small factor leaves out pixels that just miss the curve, where rounding
                // could decide either way.
                const bool outside = std::hypot(dx, dy) > r * 1.001;
                if (outside) {
                    EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << s << ": " << x << "," << y;
                }
            }
        }
        // Without this an entirely blank picture would pass the test.
        EXPECT_EQ(qAlpha(image.pixel(s / 2, s / 2)), 255);
    }
}

TEST(AppIcon, BarsFadeTowardsTheEdges) {
    const int s = 256;
    const QImage image = ai::_paint(s);
    const QColor navy("#0b1c33"), wave("#1e5aa8");
    for (int i = 0; i < 11; ++i) {
        // Just below the bar's top, clear of the microphone's outline.
        const int x = static_cast<int>((0.135 + 0.07 * i + 0.015) * s);
        // The sample lies 0.015 of the size below the top, one corner radius, where the bar has
        // its full width. For the middle bar that is y = 37, while the microphone's outline starts
        // near 49.
        const int y = static_cast<int>((0.46 - BAR_HEIGHTS[i] / 2 + 0.015) * s);
        const QColor c = QColor::fromRgba(image.pixel(x, y));
        const double a = BAR_ALPHAS[i];
        EXPECT_EQ(c.alpha(), 255) << i;
        // The expected colour is the bar blended over the opaque square. For the outer bar, alpha
        // 0.3, red is 11 * 0.7 + 30 * 0.3 = 16.7. The tolerance of 2 absorbs rounding to whole
        // levels.
        EXPECT_NEAR(c.red(), navy.red() * (1 - a) + wave.red() * a, 2) << i;
        EXPECT_NEAR(c.green(), navy.green() * (1 - a) + wave.green() * a, 2) << i;
        EXPECT_NEAR(c.blue(), navy.blue() * (1 - a) + wave.blue() * a, 2) << i;
    }
    // Between two bars the square shows through.
    EXPECT_EQ(
        QColor::fromRgba(image.pixel(static_cast<int>(0.185 * s), static_cast<int>(0.46 * s))),
        navy);
}

TEST(AppIcon, PictureIsSymmetricAboutTheMiddle) {
    const QImage image = ai::_paint(256);
    int asymmetric = 0, worst = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 128; ++x) {
            // Pixel x mirrors to 255 - x, so half the columns cover the whole picture.
            const QRgb a = image.pixel(x, y), b = image.pixel(255 - x, y);
            const int d =
                std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                          std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            // Kept for the failure message, where it tells a slightly raised rounding error from a
            // part that has moved.
            worst = std::max(worst, d);
            // The rasteriser's edge coverage is not exactly mirror-symmetric.
            if (d > 12)
                ++asymmetric;
        }
    EXPECT_EQ(asymmetric, 0) << worst;
}

TEST(AppIcon, OutlineKeepsItsFloorAtSmallSizes) {
    struct Case {
        int size;
        double width;
    };
    // The natural width is 0.052 of the size. At 26 that is 1.352 and the floor of 1.4 applies,
    // while at 27 it is 1.404 and the floor no longer matters, so these two sizes pin the switch.
    for (const Case& c : {Case{16, 1.4}, Case{24, 1.4}, Case{26, 1.4}, Case{27, 1.404},
                          Case{32, 1.664}, Case{64, 3.328}}) {
        EXPECT_EQ(differing_pixels(ai::_paint(c.size), reference_at(c.size, c.width)), 0) << c.size;
    }
    // Without the floor the small picture would differ.
    EXPECT_GT(differing_pixels(ai::_paint(16), reference_at(16, 16 * 0.052)), 0);
}

TEST(AppIcon, QiconIsBuiltOnceWithEverySize) {
    ensure_gui();
    const QIcon& first = ai::qicon();
    const QIcon& second = ai::qicon();
    // Comparing addresses shows that both calls return the same object, not two equal icons.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.cacheKey(), second.cacheKey());
    QList<QSize> expected;
    for (const int s : ai::ICON_SIZES)
        expected.append(QSize(s, s));
    EXPECT_EQ(first.availableSizes(), expected);
    for (const int s : ai::ICON_SIZES) {
        const QPixmap pixmap = first.pixmap(QSize(s, s));
        // pixmap(QSize) in Qt 6 follows the application's device pixel ratio. Stopping on a wrong
        // size keeps a scaled picture out of the pixel comparison.
        ASSERT_EQ(pixmap.size(), QSize(s, s));
        EXPECT_EQ(differing_pixels(pixmap.toImage(), ai::_paint(s)), 0) << s;
    }
    const QPixmap rendered = ai::_render(48);
    EXPECT_EQ(rendered.size(), QSize(48, 48));
    EXPECT_EQ(differing_pixels(rendered.toImage(), ai::_paint(48)), 0);
}

// The icon's pictures are painted on a worker, and nothing waits for them: with every worker
// taken, a picture asked for is painted at once, the one the finished icon gives; the
// application's window icon comes once the pictures are there and a window has been drawn, not
// before.
TEST(AppIcon, APictureAskedForBeforeTheWorkerPaintedItIsPaintedAtOnce) {
    orthavel::testkit::ensure_application<QApplication>();
    // Everything below watches the window icon go from null to set, so the test has no meaning if
    // an icon was already given in this process.
    ASSERT_TRUE(QApplication::windowIcon().isNull());
    std::vector<QImage> early;
    {
        // The workers stay taken until the end of this block, so the waitForDone() below has to
        // stay outside it.
        const orthavel::testkit::TakenPool taken(orthavel::qt_toolkit::pool());
        const QIcon& icon = ai::qicon();
        for (const int s : ai::ICON_SIZES)
            early.push_back(icon.pixmap(QSize(s, s)).toImage());
        // 84 is not among the icon's own sizes, so this one has to be derived. It is appended
        // last, and the closing check relies on that position. The ratio of 1.0 keeps the screen's
        // scale out of it.
        early.push_back(icon.pixmap(QSize(84, 84), 1.0).toImage());
        ai::give_application_icon(*qApp);
        EXPECT_TRUE(QApplication::windowIcon().isNull());
    }
    // The pictures are there, and the news of it has come: no window has been drawn yet.
    orthavel::qt_toolkit::pool().waitForDone();
    // Waiting for the pool must come first: events handled before the work was done could not
    // carry its result, and the null check below would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    // Given once a first window has been drawn.
    QWidget window;
    window.resize(120, 80);
    window.show();
    // An upper limit of 30 seconds, so that an icon that fails to arrive ends in a failed test and
    // not in an endless loop.
    QDeadlineTimer limit(30000);
    while (QApplication::windowIcon().isNull() && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_FALSE(QApplication::windowIcon().isNull()) << "the pictures never came";
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), ai::qicon().cacheKey());
    std::size_t i = 0;
    for (const int s : ai::ICON_SIZES) {
        EXPECT_EQ(differing_pixels(early[i], ai::_paint(s), 0), 0) << s;
        // Only this second use advances i, so both checks look at the same picture. After the loop
        // i points at the extra 84-pixel one.
        EXPECT_EQ(differing_pixels(early[i++], ai::qicon().pixmap(QSize(s, s)).toImage(), 0), 0)
            << s;
    }
    EXPECT_EQ(differing_pixels(early[i], ai::qicon().pixmap(QSize(84, 84), 1.0).toImage(), 0), 0);
}

TEST(AppIcon, TaskbarIdentityIsUnavailableHere) {
    // The id belongs to the Windows taskbar. Here the call must answer false for the default, a
    // custom and an empty id, and must not throw.
    EXPECT_FALSE(ai::set_app_user_model_id());
    EXPECT_FALSE(ai::set_app_user_model_id("Other.Id.1"));
    EXPECT_FALSE(ai::set_app_user_model_id(""));
}

// Run by PaintAndFilesNeedNoApplication in a process of its own, where nothing made a GUI
// application object.
TEST(AppIconWithoutGui, DISABLED_PaintAndIco) {
    // Checked at both ends: first that the process really starts without an application, and last
    // that none of the calls made one on the way.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const QImage image = ai::_paint(64);
    EXPECT_EQ(image.size(), QSize(64, 64));
    EXPECT_EQ(qAlpha(image.pixel(32, 32)), 255);
    expect_shows_the_drawing(ai::ico_bytes());
    const fs::path png = ai::write_png(orthavel::testkit::make_temp_dir("nogui") / "icon.png");
    EXPECT_EQ(from_bytes(read_file(png)).size(), QSize(256, 256));
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(AppIcon, PaintAndFilesNeedNoApplication) {
    // /proc/self/exe links to the running program on Linux, so the test starts itself again. The
    // extra flag is needed because a DISABLED_ test is skipped even when the filter names it.
    const auto result = orthavel::testkit::run(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=AppIconWithoutGui.DISABLED_PaintAndIco"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The exit status alone is not enough, since a filter that matches nothing can also end with
    // 0. The summary line proves that the one test ran.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(IconFiles, IcoHoldsEverySizeAsPng) {
    const QByteArray ico = ai::ico_bytes();
    const std::vector<IcoImage> images = parse_ico(ico);
    EXPECT_EQ(u16(ico, 4), 7u);
    ASSERT_EQ(images.size(), 7u);
    EXPECT_EQ(images[0].offset, 118u);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
        const IcoImage& e = images[i];
        // A single byte reaches 255, so the format writes 256 as 0.
        const int byte = sizes[i] == 256 ? 0 : sizes[i];
        EXPECT_EQ(e.width_byte, byte);
        EXPECT_EQ(e.height_byte, byte);
        EXPECT_EQ(e.colours, 0);
        EXPECT_EQ(e.reserved, 0);
        EXPECT_EQ(e.planes, 1u);
        EXPECT_EQ(e.bits, 32u);
        EXPECT_EQ(e.image.size(), QSize(sizes[i], sizes[i]));
        // The entry must be the exact output of _png(), not merely a picture that looks the same.
        EXPECT_EQ(QByteArray(ico.mid(e.offset, e.length)), ai::_png(sizes[i]));
        EXPECT_EQ(differing_pixels(e.image, ai::_paint(sizes[i])), 0) << sizes[i];
    }
}

TEST(IconFiles, SizesAreSortedAndDeduplicated) {
    const std::vector<IcoImage> two = parse_ico(ai::ico_bytes({48, 16}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].width_byte, 16);
    EXPECT_EQ(two[1].width_byte, 48);
    // Two entries put the first picture at 6 + 16 * 2 = 38.
    EXPECT_EQ(two[0].offset, 38u);

    const QByteArray twice = ai::ico_bytes({32, 32});
    EXPECT_EQ(u16(twice, 4), 1u);
    const std::vector<IcoImage> one = parse_ico(twice);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].image.size(), QSize(32, 32));

    // No sizes give a bare header with a count of 0. The length is passed because the text starts
    // with a zero byte and would otherwise count as empty.
    EXPECT_EQ(ai::ico_bytes({}), QByteArray("\x00\x00\x01\x00\x00\x00", 6));

    const std::vector<IcoImage> large = parse_ico(ai::ico_bytes({300}));
    ASSERT_EQ(large.size(), 1u);
    // Sizes above 255 are written as 0 too. Cutting 300 down to a byte would give 44, a wrong size
    // that looks valid.
    EXPECT_EQ(large[0].width_byte, 0);
    EXPECT_EQ(large[0].image.size(), QSize(300, 300));
}

TEST(IconFiles, HeaderAndDirectoryByteForByte) {
    const QByteArray png16 = ai::_png(16), png48 = ai::_png(48), png256 = ai::_png(256);
    // Writes a number low byte first whatever the machine's own order: 54 becomes 36 00 00 00.
    const auto le32 = [](qsizetype value) {
        const auto v = static_cast<std::uint32_t>(value);
        const char bytes[] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                              static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
        return QByteArray(bytes, 4);
    };
    // Reserved 0, type 1, three images; then per image: width, height, no palette, reserved,
    // one plane, 32 bits, the PNG's length and where it starts; then the PNGs back to back.
    QByteArray expected("\x00\x00\x01\x00\x03\x00", 6);
    const std::uint32_t first = 6 + 16 * 3;
    expected +=
        QByteArray("\x10\x10\x00\x00\x01\x00\x20\x00", 8) + le32(png16.size()) + le32(first);
    expected += QByteArray("\x30\x30\x00\x00\x01\x00\x20\x00", 8) + le32(png48.size()) +
                le32(first + png16.size());
    expected += QByteArray("\x00\x00\x00\x00\x01\x00\x20\x00", 8) + le32(png256.size()) +
                le32(first + png16.size() + png48.size());
    expected += png16 + png48 + png256;
    // The sizes are passed unsorted and with 48 twice, yet the result must equal the sorted file
    // with three images built above.
    EXPECT_EQ(ai::ico_bytes({256, 48, 16, 48}), expected);
}

TEST(IconFiles, WritersCreateDirectoriesAndReplaceContent) {
    // The two inner directories do not exist yet, so the first write has to create both.
    const fs::path dir = orthavel::testkit::make_temp_dir("icons") / "a" / "b";
    const fs::path ico = dir / "Talvoria.ico";
    EXPECT_EQ(ai::write_ico(ico), ico);
    const std::string written = read_file(ico);
    const QByteArray expected = ai::ico_bytes();
    EXPECT_EQ(QByteArray::fromStdString(written), expected);

    // The old content is made longer than anything written next, so a writer that failed to cut
    // the file would leave trailing x bytes and fail the comparison.
    write_file(ico, std::string(written.size() * 2, 'x'));
    ai::write_ico(ico, {16});
    EXPECT_EQ(QByteArray::fromStdString(read_file(ico)), ai::ico_bytes({16}));

    const fs::path png = dir / "Talvoria.png";
    EXPECT_EQ(ai::write_png(png), png);
    const QImage image = from_bytes(read_file(png));
    EXPECT_EQ(image.size(), QSize(256, 256));
    const std::vector<IcoImage> images = parse_ico(expected);
    // The sizes are sorted, so the last image is the 256-pixel one, the size write_png() uses by
    // default.
    EXPECT_EQ(differing_pixels(image, images.back().image), 0);

    ai::write_png(png, 48);
    EXPECT_EQ(from_bytes(read_file(png)).size(), QSize(48, 48));
}

TEST(IconFiles, WriteFailureReachesTheCaller) {
    const fs::path dir = orthavel::testkit::make_temp_dir("blocked");
    // A plain file stands where the target's directory would have to be, so the path cannot be
    // created.
    write_file(dir / "file", "x");
    EXPECT_THROW(ai::write_ico(dir / "file" / "icon.ico"), fs::filesystem_error);
    EXPECT_THROW(ai::write_png(dir / "file" / "icon.png"), fs::filesystem_error);
    // Here the directory is fine but the target's own name belongs to a directory, which makes the
    // write itself fail.
    fs::create_directories(dir / "taken.png");
    EXPECT_THROW(ai::write_png(dir / "taken.png"), fs::filesystem_error);
}

TEST(IconFiles, FailedPngEncodingIsAnError) {
    // No image of that size can be made, so there is nothing to encode: the ICO must not get
    // an empty entry, and no file is written.
    for (const int size : {0, -16}) {
        // Written as try and catch because the message is examined too: it must name the size that
        // failed.
        try {
            ai::_png(size);
            ADD_FAILURE() << "no error for " << size;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(std::to_string(size)), std::string::npos)
                << error.what();
        }
    }
    // One bad size spoils the whole file, even though 16 on its own could be encoded.
    EXPECT_THROW(ai::ico_bytes({16, 0}), std::runtime_error);
    const fs::path dir = orthavel::testkit::make_temp_dir("unencodable");
    EXPECT_THROW(ai::write_ico(dir / "icon.ico", {16, 0}), std::runtime_error);
    // This holds as long as encoding is finished before the target file is opened.
    EXPECT_FALSE(fs::exists(dir / "icon.ico"));
    EXPECT_THROW(ai::write_png(dir / "icon.png", 0), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "icon.png"));
}

// The committed packaging icons are the current drawing. After changing the drawing, write
// them again with:
//   test_app_icon --gtest_also_run_disabled_tests --gtest_filter='*WritePackagingAssets'
TEST(PackagingAssets, CommittedIconsShowTheDrawing) {
    const fs::path ico = assets_dir() / (orthavel::brand::NAME() + ".ico");
    const fs::path png = assets_dir() / (orthavel::brand::NAME() + ".png");
    // Stopping here names the absent path, which says more than the decoding failures that would
    // follow.
    ASSERT_TRUE(fs::exists(ico)) << ico;
    ASSERT_TRUE(fs::exists(png)) << png;
    expect_shows_the_drawing(QByteArray::fromStdString(read_file(ico)));
    const QImage image = from_bytes(read_file(png));
    ASSERT_EQ(image.size(), QSize(256, 256));
    // Pixels are compared, not file bytes, so a PNG library that compresses differently does not
    // make the committed icon look outdated.
    EXPECT_EQ(differing_pixels(image, ai::_paint(256)), 0);
}

// Writes into the source tree, which is why an ordinary run must skip it. The files are read back
// to show that what landed on disk is the drawing.
TEST(PackagingAssets, DISABLED_WritePackagingAssets) {
    const fs::path ico = ai::write_ico(assets_dir() / (orthavel::brand::NAME() + ".ico"));
    const fs::path png = ai::write_png(assets_dir() / (orthavel::brand::NAME() + ".png"));
    expect_shows_the_drawing(QByteArray::fromStdString(read_file(ico)));
    EXPECT_EQ(from_bytes(read_file(png)).size(), QSize(256, 256));
}
