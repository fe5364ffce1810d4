#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <functional>
#include <utility>
#include <vector>

namespace tallisk {

class ManualTimers;

// A timer for a delay someone waits out: a long press, a poll, a hidden page's freeze, a call's
// limit, a panel that clears itself. It runs on a QTimer; started while a test holds a
// ManualTimers, it runs on that one's time instead, which moves only when the test moves it.
class DelayTimer : public QObject {
    Q_OBJECT

public:
    explicit DelayTimer(QObject* parent = nullptr);
    ~DelayTimer() override;

    void setInterval(int ms) { intervalMs_ = ms; }
    int interval() const { return intervalMs_; }
    void setSingleShot(bool singleShot) { singleShot_ = singleShot; }
    bool isSingleShot() const { return singleShot_; }
    void setTimerType(Qt::TimerType type) { timer_.setTimerType(type); }
    // Starts over from now, as QTimer::start does.
    void start();
    void start(int ms);
    void stop();
    bool isActive() const;

    // Calls fn once after ms, unless context is gone by then.
    static void singleShot(int ms, QObject* context, std::function<void()> fn);

Q_SIGNALS:
    void timeout();

private:
    friend class ManualTimers;
    QTimer timer_;
    int intervalMs_ = 0;
    bool singleShot_ = false;
    // The test time this timer waits on while it is active there.
    ManualTimers* manual_ = nullptr;
};

// Test time for every DelayTimer started while it lives; one at a time, on the thread of the
// timers it drives. advanceMs fires what falls due, in order, before it returns.
class ManualTimers {
public:
    ManualTimers();
    ~ManualTimers();
    ManualTimers(const ManualTimers&) = delete;
    ManualTimers& operator=(const ManualTimers&) = delete;

    void advanceMs(qint64 ms);
    // Moves on to the earliest active timer and fires it; false when none waits.
    bool fireNext();
    qint64 nowMs() const { return now_; }
    // Active timers on this time.
    int pending() const { return int(entries_.size()); }

    static ManualTimers* current();

private:
    friend class DelayTimer;
    struct Entry {
        qint64 due;
        quint64 order;
        QPointer<DelayTimer> timer;
    };
    void add(DelayTimer* timer, qint64 due);
    void remove(DelayTimer* timer);
    bool fireFirstDueBy(qint64 limit);

    std::vector<Entry> entries_;
    qint64 now_ = 0;
    quint64 order_ = 0;
};

} // namespace tallisk
