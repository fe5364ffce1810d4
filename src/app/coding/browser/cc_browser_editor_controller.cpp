/*
 * Carries out what a tab's bars ask for by changing the page model or its own view state, then
 * tells listeners through changed(). The emulated device lives in the model; the scale, the find
 * state and the counters live here. Each task method enters scope_ before it touches the model.
 * The counters only go up, so a listener can tell a repeated request from state it has already
 * seen.
 */
#include "app/coding/browser/cc_browser_editor_controller.h"

#include "app/coding/browser/cc_browser_model.h"
#include "utils/i18n/i18n.h"
#include "utils/open_url.h"

#include <QtCore/QUrl>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tallisk {

namespace {
// Written only by reportLayout() while a device is set, so it outlives switching emulation off.
std::optional<BrowserDeviceProfile> lastEmulatedDevice;
std::optional<double> lastEmulationScale;
} // namespace

CcBrowserEditorController::CcBrowserEditorController(CcBrowserModel& model) : model_(model) {}

CcBrowserEditorController::~CcBrowserEditorController()
{
    dispose();
}

void CcBrowserEditorController::resetSharedEmulation()
{
    // Open tabs keep their current device and scale; only the next switch-on starts from an empty
    // profile.
    lastEmulatedDevice.reset();
    lastEmulationScale.reset();
}

void CcBrowserEditorController::notify()
{
    if (!disposed_)
        Q_EMIT changed();
}

bool CcBrowserEditorController::emulationVisible() const
{
    return model_.device().has_value();
}

Task<void> CcBrowserEditorController::setEmulationVisible(bool visible)
{
    co_await scope_.enter();
    if (visible == emulationVisible())
        co_return;
    if (visible) {
        // Copied before the await, because another tab's controller may change the shared value
        // while this task is suspended.
        const std::optional<double> scale = lastEmulationScale;
        co_await model_.setDevice(lastEmulatedDevice.value_or(BrowserDeviceProfile{}));
        setEmulationScale(scale);
        co_return;
    }
    co_await model_.setDevice(std::nullopt);
    // Cleared directly, not through setEmulationScale(), which would also wipe the remembered
    // scale: at 0.5, off and on again gives 0.5.
    emulationScale_.reset();
    notify();
}

void CcBrowserEditorController::setEmulationScale(std::optional<double> scale)
{
    if (scale == emulationScale_)
        return;
    lastEmulationScale = scale;
    emulationScale_ = scale;
    notify();
}

Task<void> CcBrowserEditorController::resetEmulation()
{
    co_await scope_.enter();
    // An empty profile, unlike std::nullopt, keeps emulation on.
    co_await model_.setDevice(BrowserDeviceProfile{});
    setEmulationScale(std::nullopt);
}

Task<void> CcBrowserEditorController::setDimensions(std::optional<int> width, std::optional<int> height)
{
    co_await scope_.enter();
    const auto& device = model_.device();
    if (!device || (device->width == width && device->height == height))
        co_return;
    BrowserDeviceProfile next = *device;
    next.width = width;
    next.height = height;
    co_await model_.setDevice(next);
}

Task<void> CcBrowserEditorController::swapDimensions()
{
    co_await scope_.enter();
    const auto& device = model_.device();
    // One set side is enough to swap: 400 by unset becomes unset by 400.
    if (!device || (!device->width && !device->height))
        co_return;
    BrowserDeviceProfile next = *device;
    std::swap(next.width, next.height);
    co_await model_.setDevice(next);
}

Task<void> CcBrowserEditorController::applyDevicePreset(const BrowserDevicePreset& preset)
{
    co_await scope_.enter();
    // Replaces the whole profile, including a user agent set earlier, and turns emulation on if it
    // was off.
    co_await model_.setDevice(preset.profile);
}

Task<void> CcBrowserEditorController::setUserAgent(const QString& userAgent)
{
    co_await scope_.enter();
    const std::optional<QString> agent = userAgent.isEmpty() ? std::nullopt : std::optional(userAgent);
    const auto& device = model_.device();
    // Without a device the current agent counts as unset, so clearing it while emulation is off
    // does not turn emulation on.
    if (agent == (device ? device->userAgent : std::nullopt))
        co_return;
    BrowserDeviceProfile next = device.value_or(BrowserDeviceProfile{});
    next.userAgent = agent;
    co_await model_.setDevice(next);
}

void CcBrowserEditorController::reportLayout(const BrowserContainerLayout& layout)
{
    if (model_.device())
        lastEmulatedDevice = model_.device();
    // The scale is captured by value because the task may outlive the layout reference.
    scope_.spawn([this, scale = layout.scale] { return model_.setEmulationScale(scale); }, "browser emulation scale");
    // An unchanged fit stays silent, but NaN on either side counts as a change.
    if (layout.fit != fitScale_ || std::isnan(layout.fit) || std::isnan(fitScale_)) {
        fitScale_ = layout.fit;
        notify();
    }
}

Task<void> CcBrowserEditorController::showFind()
{
    co_await scope_.enter();
    const std::optional<QString> selected = co_await model_.getSelectedText();
    // Trimming comes first, so a selected line with a trailing line break still seeds the input,
    // while a break inside the text drops the seed.
    const QString text = selected.value_or(QString()).trimmed();
    if (!text.isEmpty() && !text.contains(u'\r') && !text.contains(u'\n'))
        findSeed_ = text;
    else
        findSeed_.reset();
    findVisible_ = true;
    ++findRevealSerial_;
    notify();
}

void CcBrowserEditorController::hideFind()
{
    if (!findVisible_)
        return;
    findVisible_ = false;
    notify();
    model_.stopFindInPage(true);
}

void CcBrowserEditorController::findStep(bool backwards)
{
    if (findVisible_ && !disposed_)
        Q_EMIT findStepRequested(backwards);
}

void CcBrowserEditorController::showZoomPill()
{
    ++zoomPillSerial_;
    notify();
}

Task<void> CcBrowserEditorController::zoomIn()
{
    co_await scope_.enter();
    co_await model_.zoomIn();
    // Runs even if the zoom level did not move, so the pill also answers a request at the limit.
    showZoomPill();
}

Task<void> CcBrowserEditorController::zoomOut()
{
    co_await scope_.enter();
    co_await model_.zoomOut();
    showZoomPill();
}

Task<void> CcBrowserEditorController::resetZoom()
{
    co_await scope_.enter();
    co_await model_.resetZoom();
    showZoomPill();
}

void CcBrowserEditorController::requestUrlFocus()
{
    ++urlFocusSerial_;
    notify();
}

Task<void> CcBrowserEditorController::openExternal()
{
    co_await scope_.enter();
    const QUrl url(model_.url());
    if (model_.url().isEmpty() || !url.isValid())
        co_return;
    try {
        // A local page opens in the system browser as the file it is.
        if (url.isLocalFile())
            co_await openLocalPageInSystemBrowser(url);
        else
            co_await openUrlInSystemBrowser(url);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[browser] open external failed: %s\n", e.what());
        // std::invalid_argument is taken as a refused address, any other standard exception as a
        // system failure.
        const bool refused = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
        Q_EMIT externalOpenFailed(refused ? I(QStringLiteral("Only web pages and local HTML files open in the external browser."))
                                          : I(QStringLiteral("The system could not open the external browser.")));
    }
}

void CcBrowserEditorController::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    // Also silences signals sent without a disposed_ check, such as externalOpenFailed().
    disconnect(this, nullptr, nullptr, nullptr);
}

} // namespace tallisk
