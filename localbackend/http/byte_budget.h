#pragma once

#include <QtCore/QtGlobal>

#include <algorithm>
#include <memory>

namespace tallisk::http {

// The bytes a server holds for its clients, each holder (a request coming in, replies or frames
// waiting for a peer) under its own cap and all of them together under the server's: a holder
// that would pass either is the one to close, so one client, or many at once, cannot make the
// process grow past its budget.
class ByteBudget {
public:
    explicit ByteBudget(qint64 total) : total_(total) {}

    // One holder's account: what it holds now, given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }

        // Counts against budget from now on, up to cap; without a budget nothing is counted.
        void open(std::shared_ptr<ByteBudget> budget, qint64 cap)
        {
            release();
            budget_ = std::move(budget);
            cap_ = cap;
        }

        // Now holds bytes; false (and nothing more counted) when that passes this holder's cap or
        // the server's total.
        bool hold(qint64 bytes)
        {
            if (!budget_)
                return true;
            bytes = std::max<qint64>(bytes, 0);
            const qint64 delta = bytes - held_;
            if (bytes > cap_ || (delta > 0 && budget_->used_ + delta > budget_->total_))
                return false;
            budget_->used_ += delta;
            held_ = bytes;
            return true;
        }
        void release() { hold(0); }
        // Within this holder's own cap, whatever the others hold.
        bool fits(qint64 bytes) const { return !budget_ || bytes <= cap_; }
        qint64 held() const { return held_; }

    private:
        std::shared_ptr<ByteBudget> budget_;
        qint64 cap_ = 0;
        qint64 held_ = 0;
    };

    qint64 used() const { return used_; }
    qint64 total() const { return total_; }

private:
    qint64 total_;
    qint64 used_ = 0;
};

} // namespace tallisk::http
