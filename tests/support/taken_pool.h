// A pool whose every thread is taken by a task that waits until the object goes: what a pool
// full of long work looks like to whatever is queued behind it.
#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace orthavel::testkit {

class TakenPool {
public:
    explicit TakenPool(QThreadPool& pool) : _pool(pool), _count(pool.maxThreadCount()) {
        for (int i = 0; i < _count; ++i)
            pool.start([this] {
                _started.release();
                _held.acquire();
            });
        _started.acquire(_count);
    }
    // Gives the threads back and waits for what was queued meanwhile.
    ~TakenPool() {
        _held.release(_count);
        _pool.waitForDone();
    }
    TakenPool(const TakenPool&) = delete;
    TakenPool& operator=(const TakenPool&) = delete;

private:
    QThreadPool& _pool;
    const int _count;
    QSemaphore _started;
    QSemaphore _held;
};

} // namespace orthavel::testkit
