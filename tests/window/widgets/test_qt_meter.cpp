/*
 * Checks a recording button with a level ring, a segmented level meter and a continuous level bar,
 * along with the loudness scale they share. Levels go in through setLevel(); the button eases
 * towards them on each _tick(), while the two bars take them over at once. The result is read in
 * two ways: paint_ops() renders a widget into a recording paint engine and yields its drawing
 * calls in order, and picture() renders it into an image for pixel checks. Expected colours come
 * from the style tokens, and expected geometry is spelled out in pixels.
 */
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/gui.h"
#include "support/levels.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPixmap>
#include <QTest>
#include <QTextItem>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace mt = orthavel::qt_meter;
using orthavel::qt_style::token;
using orthavel::testkit::expect_near_colour;
using orthavel::testkit::rms_for_level;

namespace {

// Registered during static initialisation because GoogleTest needs its environments before the run
// starts, and widgets need a QApplication to exist. GoogleTest takes ownership of the object, so
// nothing here deletes it.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// Expected colours are looked up by token name, so the tests follow the style's palette instead of
// repeating its values.
QColor colour(const char* name) {
    return QColor(token(name));
}

// One drawing call as the paint engine receives it, with the pen and brush then in effect.
struct Op {
    // The kind tells which fields are filled: path for Path, pixmap and source for Pixmap, text
    // and point for Text. The rect holds the bounds for all kinds but Text, where it stays empty.
    enum Kind { Path, Ellipse, Pixmap, Text, Polygon } kind = Path;
    QPainterPath path;
    QRectF rect;
    QPixmap pixmap;
    QRectF source;
    QString text;
    QPointF point;
    QPen pen;
    QBrush brush;
};

// A paint engine that draws nothing and writes down every call.
class RecordingEngine : public QPaintEngine {
public:
    // With all features claimed, QPainter passes primitives on instead of emulating them, so an
    // ellipse arrives as an ellipse. Transforms are not applied here either: coordinates are
    // recorded as the widget gave them.
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // QPainter gives up on a device whose engine returns false here, and then nothing would be
    // recorded.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // A state update carries just what changed, marked by dirty flags. Pen and brush are therefore
    // remembered here, and push() copies them into each later call.
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & DirtyPen)
            _pen = state.pen();
        if (state.state() & DirtyBrush)
            _brush = state.brush();
    }
    // Rounded rectangles and arcs arrive here as paths. Both the path and its bounds are kept: the
    // bounds suit simple placement checks, the path itself corner radii and arc ends.
    void drawPath(const QPainterPath& path) override {
        Op op = make(Op::Path, path.boundingRect());
        op.path = path;
        push(op);
    }
    void drawEllipse(const QRectF& rect) override { push(make(Op::Ellipse, rect)); }
    void drawPixmap(const QRectF& rect, const QPixmap& pixmap, const QRectF& source) override {
        Op op = make(Op::Pixmap, rect);
        op.pixmap = pixmap;
        op.source = source;
        push(op);
    }
    void drawTextItem(const QPointF& point, const QTextItem& item) override {
        // A text item has a position but no rectangle, so the rect stays empty and the point is
        // stored instead.
        Op op = make(Op::Text, {});
        op.text = item.text();
        op.point = point;
        push(op);
    }
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
        QPolygonF polygon;
        for (int i = 0; i < count; ++i)
            polygon << points[i];
        push(make(Op::Polygon, polygon.boundingRect()));
    }
    Type type() const override { return QPaintEngine::User; }

    std::vector<Op> ops;

private:
    static Op make(Op::Kind kind, const QRectF& rect) {
        Op op;
        op.kind = kind;
        op.rect = rect;
        return op;
    }
    // Stamps the call with the pen and brush in force at this moment; a later state change does
    // not alter calls already recorded.
    void push(Op op) {
        op.pen = _pen;
        op.brush = _brush;
        ops.push_back(std::move(op));
    }
    QPen _pen;
    QBrush _brush;
};

// Pairs the recording engine with a fixed size, so a widget can be rendered without a screen or an
// image. Results are the same on displays of different density because the metrics below are
// constant.
class RecordingDevice : public QPaintDevice {
public:
    explicit RecordingDevice(QSize size) : _size(size) {}
    ~RecordingDevice() override = default;
    QPaintEngine* paintEngine() const override { return &_engine; }
    std::vector<Op>& ops() { return _engine.ops; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return _size.width();
        case PdmHeight:
            return _size.height();
        case PdmWidthMM:
            // Millimetres at 96 dpi: 25.4 / 96 written in whole numbers as 254 / 960. A width of
            // 300 px gives 79 mm after truncation.
            return _size.width() * 254 / 960;
        case PdmHeightMM:
            return _size.height() * 254 / 960;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return std::numeric_limits<int>::max();
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt expects the device pixel ratio multiplied by this scale, so returning the scale
            // itself means a ratio of 1. At that ratio a 22 px icon is recorded as a 22 x 22
            // pixmap.
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    QSize _size;
    // Mutable because paintEngine() is const but has to hand out a pointer through which the
    // painter changes the engine.
    mutable RecordingEngine _engine;
};

// The empty render flags leave out the window background and the children, which Qt draws by
// default, so the list holds the widget's own calls alone. It is returned as a copy because the
// device dies with this function.
std::vector<Op> paint_ops(QWidget& widget) {
    RecordingDevice device(widget.size());
    widget.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    return device.ops();
}

// The widget painted alone on a transparent image.
QImage picture(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // Straight alpha keeps colour and opacity apart: a half-transparent pill can be compared with
    // its token colour plus an alpha value.
    return image.convertToFormat(QImage::Format_ARGB32);
}

QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// The angle in degrees (Qt's: counter-clockwise from three o'clock) of a point on a circle.
double angle_of(const QPointF& point, const QPointF& centre) {
    // Widget y grows downwards, so it is subtracted the other way round to make angles
    // counter-clockwise. The point (28, 5) around the centre (28, 28) gives atan2(23, 0), which is
    // 90 degrees, or twelve o'clock.
    return std::atan2(centre.y() - point.y(), point.x() - centre.x()) * 180.0 / M_PI;
}

// Reduces a recording to its order of calls, which tests compare before they index into the list.
std::vector<Op::Kind> kinds_of(const std::vector<Op>& ops) {
    std::vector<Op::Kind> kinds;
    for (const Op& op : ops)
        kinds.push_back(op.kind);
    return kinds;
}

} // namespace

// ---- loudness scale ---------------------------------------------------------------------

TEST(QtMeterScale, DbOf) {
    // The scale is 20 * log10(rms) with a floor of -50 dB. Zero, negative and NaN input land on
    // the floor, as does 0.001, which would be -60 dB.
    EXPECT_DOUBLE_EQ(mt::db_of(0.0), -50.0);
    EXPECT_DOUBLE_EQ(mt::db_of(-0.3), -50.0);
    EXPECT_DOUBLE_EQ(mt::db_of(1.0), 0.0);
    EXPECT_NEAR(mt::db_of(2.0), 6.0206, 5e-5);
    EXPECT_DOUBLE_EQ(mt::db_of(0.001), -50.0);
    EXPECT_DOUBLE_EQ(mt::db_of(std::numeric_limits<double>::quiet_NaN()), -50.0);
    // There is a floor but no ceiling: infinity passes through here, and it is level_of() that
    // limits it to 1.
    EXPECT_TRUE(std::isinf(mt::db_of(std::numeric_limits<double>::infinity())));
}

// The level maps -50 dB to 0 and -12 dB to 1, clamped at both ends. An rms of 0.1 is -20 dB, so
// (-20 + 50) / 38 = 0.78947; 0.01 is -40 dB and gives 10 / 38 = 0.26316.
TEST(QtMeterScale, LevelOf) {
    struct Case {
        double rms;
        double level;
    };
    const Case cases[] = {
        {0.0, 0.0},
        {-1.0, 0.0},
        {0.001, 0.0},
        {std::pow(10.0, -2.5), 0.0},
        {0.01, 0.26316},
        {0.1, 0.78947},
        {std::pow(10.0, -0.6), 1.0},
        {0.2512, 1.0},
        {5.0, 1.0},
        {std::numeric_limits<double>::infinity(), 1.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(mt::level_of(c.rms), c.level, 5e-6) << c.rms;
    // These two rms values fall on the thresholds where the button's ring changes colour, 0.92 and
    // 0.78.
    EXPECT_NEAR(mt::level_of(0.177), 0.92, 1e-3);
    EXPECT_NEAR(mt::level_of(0.0959), 0.78, 1e-3);
}

// ---- record button: state ----------------------------------------------------------------

TEST(QtMeterButton, Construction) {
    mt::RecordButton button;
    EXPECT_TRUE(button.isCheckable());
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(button.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(button.minimumHeight(), 56);
    EXPECT_EQ(button.maximumHeight(), 56);
    EXPECT_EQ(button.minimumWidth(), 200);
    // Minimum and maximum height are equal, so a layout cannot stretch the button vertically.
    EXPECT_TRUE(button.hasMouseTracking());
    EXPECT_FALSE(button.hovered());
    EXPECT_EQ(button.level(), 0.0);
    EXPECT_EQ(button.target(), 0.0);
    const auto timers = button.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    // A repeating 16 ms timer drives the easing at roughly 60 ticks a second, and it already runs
    // on a new button.
    EXPECT_EQ(timers.front()->interval(), 16);
    EXPECT_FALSE(timers.front()->isSingleShot());
    EXPECT_TRUE(timers.front()->isActive());
}

// While rising, each tick covers 70 % of the remaining distance. For a target of 0.78947 the first
// tick gives 0.55263, and the second adds 0.7 * 0.23684 to reach 0.71842.
TEST(QtMeterButton, RiseTicksAndColours) {
    struct Step {
        double level;
        const char* colour;
    };
    struct Case {
        double rms;
        double target;
        std::vector<Step> ticks;
    };
    const Case cases[] = {
        {0.1,
         0.78947,
         {{0.55263, "success"}, {0.71842, "success"}, {0.76816, "success"}, {0.78308, "warning"}}},
        {0.5, 1.0, {{0.7, "success"}, {0.91, "warning"}, {0.973, "danger"}, {0.9919, "danger"}}},
    };
    for (const Case& c : cases) {
        mt::RecordButton button;
        button.setLevel(c.rms);
        EXPECT_NEAR(button.target(), c.target, 5e-6);
        // setLevel() moves the target alone; the shown level stays put until a tick.
        EXPECT_EQ(button.level(), 0.0);
        int n = 0;
        for (const Step& step : c.ticks) {
            // Ticks are made by hand. The button's own timer cannot add any, since nothing here
            // runs the event loop.
            button._tick();
            ++n;
            EXPECT_NEAR(button.level(), step.level, 5e-6) << "rms " << c.rms << " tick " << n;
            EXPECT_EQ(button._level_colour(), token(step.colour))
                << "rms " << c.rms << " tick " << n;
        }
    }
}

// Falling is slower than rising: a tick takes away about 8 %. From 1.0, 0.92 to the power 55 is
// 0.0102 and to the power 56 is 0.0094, so the one-percent mark is passed on tick 56.
TEST(QtMeterButton, DecayReachesOnePercentOnTick56) {
    mt::RecordButton button;
    button.setLevel(1.0);
    // Each tick leaves 30 % of the gap, so after 60 of them the level equals 1 to within rounding.
    for (int i = 0; i < 60; ++i)
        button._tick();
    ASSERT_NEAR(button.level(), 1.0, 1e-12);
    button.setLevel(0.0);
    EXPECT_EQ(button.target(), 0.0);
    int first = 0;
    // The loop ends at the first tick that meets the limit; first stays 0 if none of the 80 does.
    for (int tick = 1; tick <= 80 && first == 0; ++tick) {
        button._tick();
        if (button.level() <= 0.01)
            first = tick;
    }
    EXPECT_EQ(first, 56);
}

TEST(QtMeterButton, IdleRingStaysInvisibleAndNeverNegative) {
    mt::RecordButton button;
    for (int i = 0; i < 500; ++i) {
        button._tick();
        ASSERT_GE(button.level(), 0.0);
        // The ring is drawn above 0.01, so staying below that keeps it hidden.
        ASSERT_LT(button.level(), 0.01);
    }
    // The resting value is where the gain and loss of a tick balance: sin(0.016) * 0.03 * 0.1 is
    // added and 8 % is lost, so the level settles at the gain divided by 0.08, about 0.0006.
    EXPECT_NEAR(button.level(), std::sin(0.016) * 0.03 * 0.1 / 0.08, 1e-6);
}

// Counts the paints a widget gets from the event loop; paints of a test's own render() are
// left out.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        // QWidget::render() also sends a paint event through this filter, so the flag is needed to
        // tell a test's own rendering from a paint requested by the button.
        if (event->type() == QEvent::Paint && !rendering)
            ++paints;
        // Returning false lets the event go on to the widget, which still has to paint itself.
        return false;
    }
    int paints = 0;
    bool rendering = false;
};

// Through a rise, a hold, a decay to rest and a long rest, the last paint always shows what
// the button's state draws now, and a tick that changes nothing visible paints nothing.
TEST(QtMeterButton, RepaintsOnlyWhenThePictureChanges) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    // The window owns the button as its parent and deletes it, so the test does not.
    auto* button = new mt::RecordButton(&window);
    button->setText(QStringLiteral("Record"));
    layout->addWidget(button);
    window.resize(320, 80);
    window.show();
    // An unexposed window gets no paints from the event loop, and the counts below would mean
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PaintCounter counter(button);
    QTimer* timer = button->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);

    const auto fresh = [&] {
        counter.rendering = true;
        const QImage image = picture(*button);
        counter.rendering = false;
        return image;
    };
    // Delivers the paints still pending from showing the window before the reference picture is
    // taken.
    QApplication::processEvents();
    QImage shown = fresh();
    int steps = 0;
    int changed = 0;
    // One tick by hand, its repaint delivered, then the picture the state draws now: when it
    // differs from the one last shown, the tick must have painted.
    const auto step = [&] {
        button->_tick();
        // Read after the tick and before events are processed, because the tick's repaint request
        // is delivered by the two calls below. A higher count afterwards is that repaint.
        const int before = counter.paints;
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        const QImage now = fresh();
        ++steps;
        if (now != shown) {
            ++changed;
            EXPECT_GT(counter.paints, before) << "tick " << steps << " changed the picture";
            shown = now;
        }
    };

    button->setLevel(0.1);
    // setLevel() starts the timer, so it is stopped again after each call; otherwise its own ticks
    // would mix with the counted ones.
    timer->stop();
    for (int i = 0; i < 80; ++i)
        step();
    button->setLevel(0.0);
    timer->stop();
    // The ring fades out within the first few dozen ticks; the rest of the 700 are the long rest,
    // in which the picture should stay the same.
    for (int i = 0; i < 700; ++i)
        step();
    // Guards against passing for nothing: without changed pictures the check inside step would
    // never run.
    EXPECT_GT(changed, 20) << "the ring never moved";
    EXPECT_LT(button->level(), 0.01);
    EXPECT_LT(counter.paints, steps / 2) << "most ticks change nothing that shows";

    // At rest: no tick changes anything, so the timer pauses and nothing is painted.
    const int resting = counter.paints;
    for (int i = 0; i < 200; ++i)
        step();
    EXPECT_EQ(counter.paints, resting);
    button->_tick();
    EXPECT_FALSE(timer->isActive());
    // Lets the event loop run for several 16 ms intervals, so a late tick or a leftover repaint
    // would show up in the count.
    QTest::qWait(100);
    EXPECT_EQ(counter.paints, resting);

    // A new level wakes it, and the ring shows again.
    button->setLevel(0.5);
    EXPECT_TRUE(timer->isActive());
    timer->stop();
    for (int i = 0; i < 10; ++i)
        step();
    EXPECT_GT(counter.paints, resting);
    // Ten ticks towards a target of 1.0 bring the level almost to full, far above the limit for
    // drawing the ring.
    EXPECT_TRUE(mt::RecordButton::_ring_of(button->level()).drawn);
    button->reset();
    EXPECT_TRUE(timer->isActive());
}

// reset() skips the easing: both the target and the shown level go to 0 without a tick. Two ticks
// after a 0.5 block the level is 0.91, so there is something to drop.
TEST(QtMeterButton, ResetDropsAtOnce) {
    mt::RecordButton button;
    button.setLevel(0.5);
    button._tick();
    button._tick();
    ASSERT_GT(button.level(), 0.5);
    button.reset();
    EXPECT_EQ(button.level(), 0.0);
    EXPECT_EQ(button.target(), 0.0);
}

// The target does not decay by itself. A level stays until the next setLevel() or reset(), however
// many ticks pass in between.
TEST(QtMeterButton, TargetHoldsBetweenBlocks) {
    mt::RecordButton button;
    button.setLevel(0.1);
    for (int i = 0; i < 200; ++i)
        button._tick();
    EXPECT_NEAR(button.level(), mt::level_of(0.1), 1e-9);
}

// The lower edge of each band belongs to it: 0.92 is already danger and 0.78 already warning,
// while anything lower is success.
TEST(QtMeterButton, ColourBandEdges) {
    mt::RecordButton button;
    const std::pair<double, const char*> cases[] = {{0.92, "danger"},  {0.9199, "warning"},
                                                    {0.78, "warning"}, {0.7799, "success"},
                                                    {0.0, "success"},  {1.0, "danger"}};
    for (const auto& [level, name] : cases) {
        // Sets the shown level directly, since easing would hardly land on an exact edge.
        button._set_level_for_tests(level);
        EXPECT_EQ(button._level_colour(), token(name)) << level;
    }
}

// A timer text is exactly five characters with a colon in the middle and digits around it. Values
// are not range-checked, so 99:99 passes, and non-ASCII digits count too. Longer forms such as
// 1:00:00 are treated as an ordinary label.
TEST(QtMeterButton, TimerText) {
    const std::pair<const char*, bool> cases[] = {
        {"00:07", true},
        {"59:59", true},
        {"99:99", true},
        {"\u0661\u0662:\u0663\u0664", true},
        {"\u00b2\u00b3:45", true},
        {"1:00:00", false},
        {"0:07", false},
        {"00-07", false},
        {"ab:cd", false},
        {"12345", false},
        {"", false},
        {"000:07", false},
        {"00:7 ", false},
    };
    mt::RecordButton button;
    for (const auto& [text, expected] : cases) {
        button.setText(QString::fromUtf8(text));
        EXPECT_EQ(button._is_timer_text(), expected) << text;
    }
}

// The label font is the widget's own font with just size and weight replaced, so family and
// italics set by the caller survive.
TEST(QtMeterButton, TextFont) {
    mt::RecordButton button;
    QFont base = button.font();
    base.setItalic(true);
    button.setFont(base);
    const QFont font = button._text_font();
    EXPECT_EQ(font.pixelSize(), 16);
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    EXPECT_TRUE(font.italic());
    EXPECT_EQ(font.families(), button.font().families());
}

TEST(QtMeterButton, SizeHints) {
    mt::RecordButton button;
    // 210 px is the smallest preferred width; an empty or short label does not change it.
    EXPECT_EQ(button.sizeHint(), QSize(210, 56));
    EXPECT_EQ(button.minimumSizeHint(), QSize(200, 56));
    button.setText(QStringLiteral("Go"));
    EXPECT_EQ(button.sizeHint(), QSize(210, 56));
    const QString long_label = QStringLiteral("Start recording from the microphone now");
    button.setText(long_label);
    const int advance = QFontMetrics(button._text_font()).horizontalAdvance(long_label);
    // Makes sure the label really is wide enough to exceed the 210 px floor, or the next check
    // would not exercise the text width.
    ASSERT_GT(56 + 8 + advance + 16, 210);
    EXPECT_EQ(button.sizeHint(), QSize(56 + 8 + advance + 16, 56));
    // The minimum ignores the label, so a layout may squeeze the button, and the text is then
    // shortened when painted.
    EXPECT_EQ(button.minimumSizeHint(), QSize(200, 56));
}

TEST(QtMeterButton, FontAndStyleChangesAskForTheSizeAgain) {
    QWidget parent;
    auto* layout = new QHBoxLayout(&parent);
    auto* button = new mt::RecordButton(&parent);
    layout->addWidget(button);
    parent.show();
    // Flushes the layout requests caused by building and showing the widgets, so that the count
    // starts from zero.
    QApplication::sendPostedEvents(&parent, QEvent::LayoutRequest);
    int requests = 0;
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::LayoutRequest)
                ++*count;
            return false;
        }
    } counter(&requests);
    parent.installEventFilter(&counter);

    // Enabling or disabling affects colours but not size, so it must not trigger a new layout.
    button->setEnabled(false);
    QApplication::sendPostedEvents(&parent, QEvent::LayoutRequest);
    EXPECT_EQ(requests, 0);

    QFont bigger = button->font();
    bigger.setPointSize(bigger.pointSize() + 6);
    button->setFont(bigger);
    QApplication::sendPostedEvents(&parent, QEvent::LayoutRequest);
    // At least one, not exactly one: what matters is that the layout is told to ask for the size
    // hint again.
    EXPECT_GE(requests, 1);
    parent.removeEventFilter(&counter);
}

// ---- record button: painting -------------------------------------------------------------

TEST(QtMeterButtonPaint, PillColoursByState) {
    mt::RecordButton button;
    button.resize(300, 56);
    // A spot near the right end of the pill, clear of the ring and icon on the left. The button
    // has no text, so the pixel shows the bare fill.
    const QPoint inside(300 - 14, 28);
    const auto pill_at = [&] { return picture(button).pixelColor(inside); };

    expect_near_colour(pill_at(), colour("accent"), 1, "idle");

    // The button is never shown, so real pointer events cannot reach it; enter and leave are sent
    // by hand.
    QEnterEvent enter(QPointF(100, 28), QPointF(100, 28), QPointF(100, 28));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.hovered());
    expect_near_colour(pill_at(), colour("accent_hover"), 1, "hovered");

    button.setDown(true);
    // Pressed takes precedence over hovered, and further down it also holds once the pointer has
    // left.
    expect_near_colour(pill_at(), colour("accent_pressed"), 1, "pressed while hovered");

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.hovered());
    expect_near_colour(pill_at(), colour("accent_pressed"), 1, "pressed");
    button.setDown(false);
    expect_near_colour(pill_at(), colour("accent"), 1, "released");

    button.setEnabled(false);
    // Disabling keeps the idle colour and lowers its alpha to 170 instead of switching to another
    // token.
    expect_near_colour(pill_at(), with_alpha(colour("accent"), 170), 2, "disabled");

    // Outside the capsule's rounded ends nothing is drawn.
    EXPECT_EQ(picture(button).pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(picture(button).pixelColor(299, 1).alpha(), 0);
}

TEST(QtMeterButtonPaint, DrawOrderAndGeometry) {
    mt::RecordButton button;
    button.resize(300, 56);
    button.setText(QStringLiteral("Record"));
    button._set_level_for_tests(0.5);
    const std::vector<Op> ops = paint_ops(button);
    const std::vector<Op::Kind> expected = {Op::Path, Op::Ellipse, Op::Path, Op::Pixmap, Op::Text};
    // The order is pill, ring track, level arc, icon, label. A mismatch has to stop the test,
    // because the checks below index the list by position.
    ASSERT_EQ(kinds_of(ops), expected);

    // The pill is inset by 2 px on each side, which leaves space for the focus ring around it.
    EXPECT_EQ(ops[0].rect, QRectF(2, 2, 296, 52));
    EXPECT_EQ(ops[0].pen.style(), Qt::NoPen);
    EXPECT_EQ(ops[0].brush.color(), colour("accent"));

    // The ring is centred on (28, 28) with a radius of 23. The icon further down runs from 17 to
    // 39 on both axes and so shares that centre.
    EXPECT_EQ(ops[1].rect, QRectF(5, 5, 46, 46));
    EXPECT_EQ(ops[1].pen.color(), QColor(255, 255, 255, 70));
    EXPECT_DOUBLE_EQ(ops[1].pen.widthF(), 3.0);
    EXPECT_EQ(ops[1].pen.capStyle(), Qt::RoundCap);
    EXPECT_EQ(ops[1].brush.style(), Qt::NoBrush);

    EXPECT_EQ(ops[2].pen.color(), colour("success"));
    EXPECT_DOUBLE_EQ(ops[2].pen.widthF(), 3.0);
    EXPECT_EQ(ops[2].pen.capStyle(), Qt::RoundCap);
    EXPECT_EQ(ops[2].brush.style(), Qt::NoBrush);

    EXPECT_EQ(ops[3].rect, QRectF(17, 17, 22, 22));
    EXPECT_EQ(ops[3].pixmap.size(), QSize(22, 22));
    EXPECT_EQ(ops[3].source, QRectF(0, 0, 22, 22));

    EXPECT_EQ(ops[4].text, QStringLiteral("Record"));
    EXPECT_NEAR(ops[4].point.x(), 62.0, 0.01);
    EXPECT_EQ(ops[4].pen.color(), colour("on_accent"));
}

// The arc starts at twelve o'clock and runs clockwise by the level's share of 5760 sixteenths, cut
// to a whole number: 0.0101 * 5760 = 58.18 becomes 58. Levels above 1 stop at a full circle.
TEST(QtMeterButtonPaint, ArcSpanForLevel) {
    struct Case {
        double level;
        int span; // sixteenths of a degree, clockwise when negative
    };
    const Case cases[] = {{0.0101, -58}, {0.25, -1440}, {0.5, -2880},
                          {0.75, -4320}, {1.0, -5760},  {1.3, -5760}};
    const QPointF centre(28, 28);
    for (const Case& c : cases) {
        mt::RecordButton button;
        button.resize(260, 56);
        button._set_level_for_tests(c.level);
        const std::vector<Op> ops = paint_ops(button);
        ASSERT_GE(ops.size(), 3u) << c.level;
        ASSERT_EQ(ops[2].kind, Op::Path) << c.level;
        const QPainterPath& arc = ops[2].path;
        const QPointF start = arc.elementAt(0);
        EXPECT_NEAR(start.x(), 28.0, 1e-6) << c.level;
        EXPECT_NEAR(start.y(), 5.0, 1e-6) << c.level;
        const QPointF end = arc.currentPosition();
        // The expected end angle. A level of 0.25 gives 90 - 1440 / 16 = 0, three o'clock; a full
        // circle gives -270, which the loop turns into 90 to match the range of atan2.
        double want = 90.0 + c.span / 16.0;
        while (want <= -180.0)
            want += 360.0;
        EXPECT_NEAR(angle_of(end, centre), want, 0.05) << c.level;
        EXPECT_NEAR(std::hypot(end.x() - 28.0, end.y() - 28.0), 23.0, 1e-3) << c.level;
        // Its length is the span's share of the whole circle (drawn as curves: within 0.1 %).
        const double length = 2 * M_PI * 23.0 * (-c.span) / 5760.0;
        // The end point alone cannot tell a full circle from an empty arc, since both end where
        // they start; the length can.
        EXPECT_NEAR(arc.length(), length, length * 1e-3) << c.level;
    }
}

// The limit itself counts as invisible: at exactly 0.01 both track and arc are left out, and just
// the pill and icon remain.
TEST(QtMeterButtonPaint, NoRingAtOrBelowOnePercent) {
    for (const double level : {0.0, 0.005, 0.01}) {
        mt::RecordButton button;
        button.resize(260, 56);
        button._set_level_for_tests(level);
        const std::vector<Op> ops = paint_ops(button);
        const std::vector<Op::Kind> expected = {Op::Path, Op::Pixmap};
        EXPECT_EQ(kinds_of(ops), expected) << level;
    }
}

TEST(QtMeterButtonPaint, ArcAfterEasingTicks) {
    // The ring follows the eased level: after each tick of a block its span and colour, for the
    // two rises of the easing (a 0.1 block to 0.78947, a 0.5 block to full scale).
    struct Step {
        int span;
        const char* colour;
    };
    struct Case {
        double rms;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {0.1, {{-3183, "success"}, {-4138, "success"}, {-4424, "success"}, {-4510, "warning"}}},
        {0.5, {{-4031, "success"}, {-5241, "warning"}, {-5604, "danger"}, {-5713, "danger"}}},
    };
    const QPointF centre(28, 28);
    for (const Case& c : cases) {
        mt::RecordButton button;
        button.resize(260, 56);
        button.setLevel(c.rms);
        int tick = 0;
        for (const Step& step : c.steps) {
            button._tick();
            ++tick;
            // Recomputed from the level as a check on the table: after the first 0.1 tick, 0.55263
            // * 5760 is cut to 3183.
            const int expected_span = -static_cast<int>(5760 * button.level());
            EXPECT_EQ(expected_span, step.span) << c.rms << " tick " << tick;
            const std::vector<Op> ops = paint_ops(button);
            // Without a text there is no label call: pill, track, arc and icon make four.
            ASSERT_EQ(ops.size(), 4u) << c.rms << " tick " << tick;
            EXPECT_EQ(ops[2].pen.color(), colour(step.colour)) << c.rms << " tick " << tick;
            const double length = 2 * M_PI * 23.0 * (-step.span) / 5760.0;
            EXPECT_NEAR(ops[2].path.length(), length, length * 1e-3) << c.rms << " tick " << tick;
            double want = 90.0 + step.span / 16.0;
            while (want <= -180.0)
                want += 360.0;
            EXPECT_NEAR(angle_of(ops[2].path.currentPosition(), centre), want, 0.05)
                << c.rms << " tick " << tick;
        }
    }
}

TEST(QtMeterButtonPaint, RingPixels) {
    mt::RecordButton button;
    button.resize(260, 56);
    // A quarter level covers twelve to three o'clock. The two sample points lie on opposite sides
    // of the ring, at half past one and at half past seven.
    button._set_level_for_tests(0.25);
    const QImage image = picture(button);
    // On the arc (between twelve and three o'clock) the level colour; beyond it the faint
    // track over the pill.
    const double r = 23.0;
    const QPoint on_arc(qRound(28 + r * std::cos(M_PI / 4)), qRound(28 - r * std::sin(M_PI / 4)));
    expect_near_colour(image.pixelColor(on_arc), colour("success"), 40, "arc");
    const QPoint on_track(qRound(28 - r * std::cos(M_PI / 4)), qRound(28 + r * std::sin(M_PI / 4)));
    const QColor accent = colour("accent");
    // The track is white with alpha 70 over the accent fill, so each channel moves 70 / 255 of the
    // way towards 255.
    const QColor track(qRound(accent.red() + (255 - accent.red()) * 70 / 255.0),
                       qRound(accent.green() + (255 - accent.green()) * 70 / 255.0),
                       qRound(accent.blue() + (255 - accent.blue()) * 70 / 255.0));
    expect_near_colour(image.pixelColor(on_track), track, 12, "track");
}

// Without an icon the button draws its own glyph, a dot in the danger colour on a disc in the
// on_accent colour. An icon that has been set replaces the glyph entirely.
TEST(QtMeterButtonPaint, GlyphFallbackAndOwnIcon) {
    mt::RecordButton button;
    button.resize(260, 56);
    QImage image = picture(button);
    expect_near_colour(image.pixelColor(28, 28), colour("danger"), 6, "dot");
    expect_near_colour(image.pixelColor(28, 22), colour("on_accent"), 6, "disc");

    QPixmap green(22, 22);
    green.fill(QColor(0, 200, 0));
    button.setIcon(QIcon(green));
    image = picture(button);
    expect_near_colour(image.pixelColor(28, 28), QColor(0, 200, 0), 1, "own icon");
    // The icon covers 17 to 39 px, so (18, 18) lies just inside its corner and x = 15 just outside
    // its left edge.
    expect_near_colour(image.pixelColor(18, 18), QColor(0, 200, 0), 1, "own icon corner");
    expect_near_colour(image.pixelColor(15, 28), colour("accent"), 1, "beside the icon");
}

TEST(QtMeterButtonPaint, DisabledFadesFillAndLabelOnly) {
    mt::RecordButton button;
    button.resize(260, 56);
    button.setText(QStringLiteral("Record"));
    // With 0.9 the ring is in the warning band and clearly visible, so the recording holds all
    // five calls.
    button._set_level_for_tests(0.9);
    const std::vector<Op> enabled = paint_ops(button);
    button.setEnabled(false);
    const std::vector<Op> disabled = paint_ops(button);
    ASSERT_EQ(kinds_of(disabled), kinds_of(enabled));
    ASSERT_EQ(disabled.size(), 5u);
    // Fill and label fade by different amounts, alpha 170 and 220. Track, arc and icon must match
    // the enabled state, including the icon's pixels, which must not be greyed.
    EXPECT_EQ(disabled[0].brush.color(), with_alpha(colour("accent"), 170));
    EXPECT_EQ(disabled[1].pen.color(), enabled[1].pen.color());
    EXPECT_EQ(disabled[2].pen.color(), colour("warning"));
    EXPECT_EQ(disabled[3].pixmap.toImage(), enabled[3].pixmap.toImage());
    EXPECT_EQ(disabled[4].pen.color(), with_alpha(colour("on_accent"), 220));
}

// The button is checkable, but being checked has no look of its own; whoever shows the recording
// state does so through text or icon.
TEST(QtMeterButtonPaint, CheckedPaintsLikeUnchecked) {
    mt::RecordButton button;
    button.resize(260, 56);
    button.setText(QStringLiteral("Record"));
    const QImage unchecked = picture(button);
    button.setChecked(true);
    EXPECT_EQ(picture(button), unchecked);
}

TEST(QtMeterButtonPaint, LabelPlacement) {
    mt::RecordButton button;
    button.resize(300, 56);
    // Measured with the button's own label font, because the widget's plain font would give other
    // widths.
    const QFontMetrics metrics(button._text_font());

    button.setText(QStringLiteral("12:34"));
    std::vector<Op> ops = paint_ops(button);
    ASSERT_EQ(ops.back().kind, Op::Text);
    const double clock_width = metrics.horizontalAdvance(QStringLiteral("12:34"));
    // Centred over the whole pill between 8 px margins: (10, 2, 280, 52).
    EXPECT_NEAR(ops.back().point.x(), 10 + (280 - clock_width) / 2, 1.0);

    // This is not a timer text, so it goes back to the ordinary place beside the icon, starting at
    // x = 62.
    button.setText(QStringLiteral("1:00:00"));
    ops = paint_ops(button);
    EXPECT_NEAR(ops.back().point.x(), 62.0, 0.01);

    // At the minimum width a long label is cut to the 128 px it has.
    button.resize(200, 56);
    button.setText(QStringLiteral("Start recording from the microphone now"));
    // The label begins at 62 and ends 10 px before the right edge, 190 at this width, which leaves
    // 128 px. The cut text ends in an ellipsis that must fit in as well.
    ops = paint_ops(button);
    ASSERT_EQ(ops.back().kind, Op::Text);
    EXPECT_TRUE(ops.back().text.endsWith(QChar(0x2026))) << ops.back().text.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(ops.back().text), 128);
}

TEST(QtMeterButtonPaint, NarrowButtonDrawsNoLabel) {
    mt::RecordButton button;
    // Without this the minimum width of 200 px would override the resize below.
    button.setMinimumWidth(0);
    // At 72 px the space for the label is 72 - 10 - 62 = 0, the point where nothing is left to
    // write in.
    button.resize(72, 56);
    button.setText(QStringLiteral("Record"));
    for (const Op& op : paint_ops(button))
        EXPECT_TRUE(op.kind != Op::Text || op.text.isEmpty());
}

TEST(QtMeterButtonPaint, FocusRingIsDrawnLast) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* button = new mt::RecordButton(&window);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    // A widget has keyboard focus only while its window is active, so focus cannot be tested
    // before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    const std::vector<Op> ops = paint_ops(*button);
    ASSERT_FALSE(ops.empty());
    const Op& ring = ops.back();
    EXPECT_EQ(ring.kind, Op::Path);
    EXPECT_EQ(ring.pen.color(), colour("focus"));
    EXPECT_DOUBLE_EQ(ring.pen.widthF(), 2.0);
    EXPECT_EQ(ring.brush.style(), Qt::NoBrush);
    // The layout decides the width here, so it is read back instead of assumed.
    const double w = button->width();
    EXPECT_EQ(ring.rect, QRectF(1, 1, w - 2, 54));
    // Corner radius 26: the straight top edge starts 26 px in from the left.
    QPainterPath expected;
    expected.addRoundedRect(QRectF(1, 1, w - 2, 54), 26, 26);
    EXPECT_EQ(ring.path, expected);

    button->clearFocus();
    const std::vector<Op> unfocused = paint_ops(*button);
    // Losing focus removes exactly one call. The running timer does not disturb the count, since
    // the idle level stays below the ring's limit.
    EXPECT_EQ(unfocused.size(), ops.size() - 1);
}

// ---- segmented meter ----------------------------------------------------------------------

namespace {

struct Segment {
    QRectF rect;
    QColor colour;
};

// Reads the segments back from left to right as painted. Each must be a filled shape without an
// outline, because a pen would widen it and eat into the gaps.
std::vector<Segment> segments_of(mt::SegmentedLevelBar& bar) {
    std::vector<Segment> segments;
    for (const Op& op : paint_ops(bar)) {
        EXPECT_EQ(op.kind, Op::Path);
        EXPECT_EQ(op.pen.style(), Qt::NoPen);
        segments.push_back({op.rect, op.brush.color()});
    }
    return segments;
}

// Turns colours into token names so that a failed comparison is readable. A colour that matches
// none of the five becomes "?" and fails against any expected name.
std::vector<std::string> colour_names(const std::vector<Segment>& segments) {
    const char* names[] = {"border", "muted", "success", "warning", "danger"};
    std::vector<std::string> out;
    for (const Segment& s : segments) {
        std::string found = "?";
        for (const char* name : names)
            if (s.colour == colour(name)) {
                found = name;
                break;
            }
        out.push_back(found);
    }
    return out;
}

// Expands runs into one name per segment: 25 success, 5 warning and 2 danger give a list of 32.
std::vector<std::string> repeat(std::initializer_list<std::pair<int, const char*>> runs) {
    std::vector<std::string> out;
    for (const auto& [count, name] : runs)
        out.insert(out.end(), count, name);
    return out;
}

} // namespace

TEST(QtMeterSegmented, Construction) {
    mt::SegmentedLevelBar bar;
    EXPECT_EQ(mt::SegmentedLevelBar::SEGMENTS, 32);
    EXPECT_EQ(bar.minimumHeight(), 12);
    EXPECT_EQ(bar.maximumHeight(), 12);
    EXPECT_EQ(bar.minimumWidth(), 120);
    EXPECT_EQ(bar.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(bar.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(bar.level(), 0.0);
    EXPECT_FALSE(bar.isActive());
    bar.resize(400, 12);
    // At level 0 the unlit segments are still painted, in the border colour, so the meter keeps
    // its outline when silent.
    EXPECT_EQ(colour_names(segments_of(bar)), repeat({{32, "border"}}));
}

// The number of lit segments is level * 32 rounded to the nearest whole number, with halves going
// to the even one: 0.5 gives 0, 1.5 and 2.5 both give 2, and 3.5 gives 4.
TEST(QtMeterSegmented, LitSegmentsAndColours) {
    struct Case {
        double level;
        bool active;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {1.0, true, repeat({{25, "success"}, {5, "warning"}, {2, "danger"}})},
        {1.0, false, repeat({{32, "muted"}})},
        {0.5, true, repeat({{16, "success"}, {16, "border"}})},
        {0.5 / 32, true, repeat({{32, "border"}})},
        {1.5 / 32, true, repeat({{2, "success"}, {30, "border"}})},
        {2.5 / 32, true, repeat({{2, "success"}, {30, "border"}})},
        {3.5 / 32, true, repeat({{4, "success"}, {28, "border"}})},
        {0.0, true, repeat({{32, "border"}})},
    };
    for (const Case& c : cases) {
        mt::SegmentedLevelBar bar;
        bar.resize(400, 12);
        bar.setActive(c.active);
        // The ends are passed as plain rms values, since 1.0 and 0.0 clamp to exactly those
        // levels. Other levels need an rms that maps back to them.
        bar.setLevel(c.level == 1.0 ? 1.0 : (c.level == 0.0 ? 0.0 : rms_for_level(c.level)));
        // Compared exactly because the half cases sit on a rounding edge, where the smallest
        // deviation would light a different number of segments.
        ASSERT_EQ(bar.level(), c.level);
        EXPECT_EQ(colour_names(segments_of(bar)), c.names)
            << "level " << c.level << " active " << c.active;
    }
}

// Level and active flag are independent: switching off recolours the lit segments but keeps their
// number, while reset() clears the level and leaves the flag alone.
TEST(QtMeterSegmented, InactiveKeepsLevelResetKeepsFlag) {
    mt::SegmentedLevelBar bar;
    bar.resize(400, 12);
    bar.setActive(true);
    bar.setLevel(rms_for_level(0.5));
    bar.setActive(false);
    EXPECT_EQ(colour_names(segments_of(bar)), repeat({{16, "muted"}, {16, "border"}}));
    bar.reset();
    EXPECT_FALSE(bar.isActive());
    EXPECT_EQ(colour_names(segments_of(bar)), repeat({{32, "border"}}));
    bar.setActive(true);
    bar.reset();
    EXPECT_TRUE(bar.isActive());
}

TEST(QtMeterSegmented, SegmentColourByIndex) {
    mt::SegmentedLevelBar bar;
    bar.setActive(true);
    for (int i = 0; i < 32; ++i) {
        // The steps fit the button's bands when the index is divided by 32: 25 / 32 = 0.781 is
        // past 0.78, and 30 / 32 = 0.9375 is past 0.92.
        const char* want = i >= 30 ? "danger" : (i >= 25 ? "warning" : "success");
        EXPECT_EQ(bar._segment_colour(i), colour(want)) << i;
    }
    bar.setActive(false);
    EXPECT_EQ(bar._segment_colour(31), colour("muted"));
}

// The 31 gaps of 2 px are taken off first and the rest is shared by 32 segments: (400 - 62) / 32 =
// 10.5625. A segment is never narrower than 1 px, which is reached at a width of 94.
TEST(QtMeterSegmented, Geometry) {
    struct Case {
        int width;
        double segment;
    };
    for (const Case& c : {Case{120, 1.8125}, Case{400, 10.5625}, Case{94, 1.0}, Case{60, 1.0}}) {
        mt::SegmentedLevelBar bar;
        // Two of the widths are below the bar's own minimum of 120 px, so that minimum has to be
        // lifted first.
        bar.setMinimumWidth(0);
        bar.resize(c.width, 12);
        const std::vector<Segment> segments = segments_of(bar);
        ASSERT_EQ(segments.size(), 32u);
        for (int i = 0; i < 32; ++i) {
            EXPECT_DOUBLE_EQ(segments[i].rect.x(), i * (c.segment + 2.0)) << c.width << " " << i;
            EXPECT_DOUBLE_EQ(segments[i].rect.width(), c.segment) << c.width << " " << i;
            EXPECT_DOUBLE_EQ(segments[i].rect.y(), 0.0);
            EXPECT_DOUBLE_EQ(segments[i].rect.height(), 12.0);
        }
        // Below 94 px the segments stop shrinking, so at 60 px the row still takes 94 and runs
        // past the right edge.
        if (c.width >= 94)
            EXPECT_DOUBLE_EQ(segments.back().rect.right(), c.width);
        else
            EXPECT_GT(segments.back().rect.right(), c.width);
    }
}

TEST(QtMeterSegmented, Pixels) {
    mt::SegmentedLevelBar bar;
    bar.resize(400, 12);
    bar.setActive(true);
    bar.setLevel(1.0);
    QImage image = picture(bar);
    // Segments repeat every 10.5625 + 2 = 12.5625 px at this width, and 5.28 is half a segment.
    const auto centre_of = [](int i) { return QPoint(static_cast<int>(i * 12.5625 + 5.28), 6); };
    expect_near_colour(image.pixelColor(centre_of(0)), colour("success"), 1, "0");
    expect_near_colour(image.pixelColor(centre_of(24)), colour("success"), 1, "24");
    expect_near_colour(image.pixelColor(centre_of(25)), colour("warning"), 1, "25");
    expect_near_colour(image.pixelColor(centre_of(29)), colour("warning"), 1, "29");
    expect_near_colour(image.pixelColor(centre_of(30)), colour("danger"), 1, "30");
    expect_near_colour(image.pixelColor(centre_of(31)), colour("danger"), 1, "31");
    // The gaps stay empty.
    EXPECT_EQ(image.pixelColor(11, 6).alpha(), 0);
    // Segment 0 ends at 10.5625 and segment 1 starts at 12.5625, so the pixel column at 11 lies
    // fully in the gap.
    bar.reset();
    image = picture(bar);
    expect_near_colour(image.pixelColor(centre_of(31)), colour("border"), 1, "reset");
}

// ---- continuous bar -----------------------------------------------------------------------

TEST(QtMeterBar, Construction) {
    mt::LevelBar bar;
    EXPECT_EQ(bar.minimumHeight(), 6);
    EXPECT_EQ(bar.maximumHeight(), 6);
    EXPECT_EQ(bar.level(), 0.0);
    EXPECT_FALSE(bar.isActive());
    bar.resize(300, 6);
    const std::vector<Op> ops = paint_ops(bar);
    // At level 0 the background is the sole call; an empty fill is left out instead of being drawn
    // with no width.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].rect, QRectF(0, 0, 300, 6));
    EXPECT_EQ(ops[0].brush.color(), colour("border"));
}

TEST(QtMeterBar, FillWidthAndColour) {
    struct Case {
        double level;
        bool active;
        double width;
        const char* colour;
    };
    const Case cases[] = {
        {0.001, true, 2, "accent"},
        {0.5, true, 150, "accent"},
        {1.0, true, 300, "accent"},
        {0.5, false, 150, "muted"},
    };
    for (const Case& c : cases) {
        mt::LevelBar bar;
        bar.resize(300, 6);
        bar.setActive(c.active);
        // The inverse of the loudness scale. A level of 0.5 is 0.5 * 38 - 50 = -31 dB, an rms of
        // about 0.028.
        bar.setLevel(std::pow(10.0, (c.level * 38.0 - 50.0) / 20.0));
        ASSERT_NEAR(bar.level(), c.level, 1e-9);
        const std::vector<Op> ops = paint_ops(bar);
        ASSERT_EQ(ops.size(), 2u) << c.level;
        EXPECT_EQ(ops[1].rect, QRectF(0, 0, c.width, 6)) << c.level;
        EXPECT_EQ(ops[1].brush.color(), colour(c.colour)) << c.level;
        // Corner radius 3: the fill path is the rounded rectangle of that width.
        QPainterPath expected;
        expected.addRoundedRect(QRectF(0, 0, c.width, 6), 3, 3);
        EXPECT_EQ(ops[1].path, expected) << c.level;
    }
    mt::LevelBar bar;
    bar.resize(300, 6);
    bar.setLevel(1.0);
    bar.reset();
    // After a full bar, reset() brings back the background alone, with no 2 px remnant of the
    // fill.
    EXPECT_EQ(paint_ops(bar).size(), 1u);
}
