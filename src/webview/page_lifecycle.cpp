#include "webview/page_lifecycle.h"

#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>

namespace tallisk {

namespace {

using State = QWebEnginePage::LifecycleState;

// Tests and tools read the state on the page's view without the engine's headers.
void mirrorOnView(QWebEnginePage* page, State state)
{
    if (QWebEngineView* view = QWebEngineView::forPage(page))
        view->setProperty("pageLifecycle", state == State::Active ? QStringLiteral("active") : QStringLiteral("frozen"));
}

} // namespace

PageLifecycle::PageLifecycle(QWebEnginePage* page, int freezeAfterMs) : QObject(page), page_(page)
{
    freezeTimer_.setSingleShot(true);
    freezeTimer_.setInterval(freezeAfterMs);
    connect(&freezeTimer_, &DelayTimer::timeout, this, &PageLifecycle::freezeIfIdle);
    connect(page, &QWebEnginePage::visibleChanged, this, [this](bool visible) {
        if (visible)
            wake();
        else
            schedule();
    });
    // Something the engine started while the page ran (a load, a dialog) may finish later.
    connect(page, &QWebEnginePage::recommendedStateChanged, this, [this] { schedule(); });
    connect(page, &QWebEnginePage::lifecycleStateChanged, this, [this](State state) { mirrorOnView(page_, state); });
    mirrorOnView(page, page->lifecycleState());
    schedule(); // a page made in the background
}

void PageLifecycle::wake()
{
    if (page_->lifecycleState() != State::Active)
        page_->setLifecycleState(State::Active);
    schedule();
}

void PageLifecycle::schedule()
{
    if (page_->isVisible())
        freezeTimer_.stop();
    else if (page_->lifecycleState() == State::Active)
        freezeTimer_.start();
}

void PageLifecycle::freezeIfIdle()
{
    if (page_->isVisible() || page_->lifecycleState() != State::Active)
        return;
    if (page_->recommendedState() == State::Active) {
        // Busy for now: asked again when the engine's advice changes.
        return;
    }
    page_->setLifecycleState(State::Frozen);
}

} // namespace tallisk
