// Window tests: the toolkit's application object, and pixels and colours compared with the
// tolerance of one rounding step of the rasteriser.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace orthavel::testkit {

// Widgets and pixmaps need the application object: made at the first call (unless one exists)
// and kept for the rest of the run.
template <typename Application> void ensure_application() {
    static int argc = 1;
    static char name[] = "orthavel_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new Application(argc, argv);
}

// Makes the application object before the first test of the program.
template <typename Application> class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ensure_application<Application>(); }
};

// How many pixels differ by more than `tolerance` in any channel; -1 when the sizes differ.
inline int differing_pixels(QImage a, QImage b, int tolerance = 2) {
    if (a.size() != b.size())
        return -1;
    a = a.convertToFormat(QImage::Format_ARGB32);
    b = b.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            if (d > tolerance)
                ++count;
        }
    }
    return count;
}

// Each channel, alpha included, within `tolerance` of the wanted colour.
inline void expect_near_colour(const QColor& got, const QColor& want, int tolerance,
                               const std::string& where) {
    EXPECT_NEAR(got.red(), want.red(), tolerance) << where;
    EXPECT_NEAR(got.green(), want.green(), tolerance) << where;
    EXPECT_NEAR(got.blue(), want.blue(), tolerance) << where;
    EXPECT_NEAR(got.alpha(), want.alpha(), tolerance) << where;
}

// Answers the next modal window (a message box, a file dialog, a dialog of ours) once it is
// shown: `act` gets it from a timer that polls every 10 ms for up to `timeout_ms`. Call before
// the code that opens it; `answered()` tells whether it came.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> act, int timeout_ms = 5000)
        : _state(std::make_shared<State>()) {
        _state->act = std::move(act);
        _state->left = timeout_ms / 10;
        poll(_state);
    }
    bool answered() const { return _state->done; }

private:
    struct State {
        std::function<void(QWidget*)> act;
        int left = 0;
        bool done = false;
    };
    static void poll(std::shared_ptr<State> state) {
        QTimer::singleShot(10, [state] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                state->done = true;
                state->act(modal);
            } else if (--state->left > 0) {
                poll(state);
            }
        });
    }
    std::shared_ptr<State> _state;
};

// Answers the first modal window of type D once it runs its own loop (a window shown only to
// be measured is left alone), and leaves modal windows of other types alone.
template <typename D> class AnswerOf {
public:
    explicit AnswerOf(std::function<void(D&)> act) : _act(std::move(act)) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
            if (dialog && !_done && QThread::currentThread()->loopLevel() > 0) {
                _done = true;
                _act(*dialog);
            }
        });
        _timer.start();
    }
    bool answered() const { return _done; }

private:
    std::function<void(D&)> _act;
    QTimer _timer;
    bool _done = false;
};

} // namespace orthavel::testkit
