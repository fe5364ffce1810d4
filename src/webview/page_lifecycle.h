#pragma once

#include <QtCore/QObject>
#include "utils/delay_timer.h"

class QWebEnginePage;

namespace tallisk {

// Keeps a page's renderer at rest while nobody sees it: a page hidden for a moment is frozen
// (its timers, animations and frames stop, its document and what was typed into it stay), a
// page shown again is active. Never discarded: reloading would lose what the user typed. A page
// the engine wants kept running (playing sound, say) is left running.
class PageLifecycle : public QObject {
public:
    static constexpr int kFreezeAfterMs = 5000;

    explicit PageLifecycle(QWebEnginePage* page, int freezeAfterMs = kFreezeAfterMs);

    // Active again for a call that needs the page to run; it freezes again later if still hidden.
    void wake();

private:
    void schedule();
    void freezeIfIdle();

    QWebEnginePage* page_;
    DelayTimer freezeTimer_;
};

} // namespace tallisk
