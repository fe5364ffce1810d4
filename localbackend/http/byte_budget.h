#pragma once

#include <QtCore/QtGlobal>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace tallisk::http {

// The bytes a server holds for its clients, each holder (a request coming in, replies or frames
// waiting for a peer) under its own cap and all of them together under the server's: a holder
// that would pass its cap is the one to close; one that would pass the server's first has the
// biggest holders that hold more than it would closed, and is refused only when it is the
// biggest itself. So one client, or many at once, cannot make the process grow past its
// budget, nor keep an ordinary request out by filling it.
class ByteBudget {
public:
    explicit ByteBudget(qint64 total) : total_(total) {}

    // One holder's account: what it holds now, given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share()
        {
            release();
            leave();
        }

        // Counts against budget from now on, up to cap; without a budget nothing is counted.
        // close ends the holder to make room for others: it must give back what it holds (what
        // it leaves is given back for it) and must not destroy any other holder at once.
        void open(std::shared_ptr<ByteBudget> budget, qint64 cap, std::function<void()> close = {})
        {
            release();
            leave();
            budget_ = std::move(budget);
            cap_ = cap;
            close_ = std::move(close);
            if (budget_ && close_)
                budget_->holders_.push_back(this);
        }

        // Now holds bytes; false (and nothing more counted) when that passes this holder's cap or
        // the server's total.
        bool hold(qint64 bytes)
        {
            if (!budget_)
                return true;
            bytes = std::max<qint64>(bytes, 0);
            if (bytes > cap_)
                return false;
            const qint64 delta = bytes - held_;
            if (delta > 0 && budget_->used_ + delta > budget_->total_)
                budget_->makeRoom(this, bytes, delta);
            if (delta > 0 && budget_->used_ + delta > budget_->total_)
                return false;
            budget_->used_ += delta;
            held_ = bytes;
            return true;
        }
        void release() { hold(0); }
        qint64 held() const { return held_; }

    private:
        friend class ByteBudget;
        void leave()
        {
            if (budget_ && close_)
                std::erase(budget_->holders_, this);
        }

        std::shared_ptr<ByteBudget> budget_;
        qint64 cap_ = 0;
        qint64 held_ = 0;
        std::function<void()> close_;
    };

    qint64 used() const { return used_; }
    qint64 total() const { return total_; }

private:
    // Closes the biggest holders other than self, each holding more than self would, until
    // delta more fits.
    void makeRoom(const Share* self, qint64 wants, qint64 delta)
    {
        while (used_ + delta > total_) {
            Share* biggest = nullptr;
            for (Share* h : holders_)
                if (h != self && h->held_ > wants && (!biggest || h->held_ > biggest->held_))
                    biggest = h;
            if (!biggest)
                return;
            const std::function<void()> close = biggest->close_;
            close();
            if (std::find(holders_.begin(), holders_.end(), biggest) != holders_.end())
                biggest->release();
        }
    }

    qint64 total_;
    qint64 used_ = 0;
    // The holders that can be closed to make room.
    std::vector<Share*> holders_;
};

} // namespace tallisk::http
