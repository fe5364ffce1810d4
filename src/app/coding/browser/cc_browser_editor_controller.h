#pragma once

#include "app/coding/browser/cc_browser_emulation.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

#include <optional>

namespace tallisk {

class CcBrowserModel;

// The per-tab hub through which a browser tab's bars reach each other and the tab's model:
// the view state that belongs to the editor, not to the page.
class CcBrowserEditorController : public QObject {
    Q_OBJECT
public:
    explicit CcBrowserEditorController(CcBrowserModel& model);
    ~CcBrowserEditorController() override;

    CcBrowserModel& model() const { return model_; }
    bool findVisible() const { return findVisible_; }
    int findRevealSerial() const { return findRevealSerial_; }
    const std::optional<QString>& findSeed() const { return findSeed_; }
    std::optional<double> emulationScale() const { return emulationScale_; }
    double fitScale() const { return fitScale_; }
    int urlFocusSerial() const { return urlFocusSerial_; }
    int zoomPillSerial() const { return zoomPillSerial_; }

    bool emulationVisible() const;
    Task<void> setEmulationVisible(bool visible);
    void setEmulationScale(std::optional<double> scale);
    Task<void> resetEmulation();
    Task<void> setDimensions(std::optional<int> width, std::optional<int> height);
    Task<void> swapDimensions();
    Task<void> applyDevicePreset(const BrowserDevicePreset& preset);
    // An empty text means the view's own user agent; set while emulation is off, it turns it on.
    Task<void> setUserAgent(const QString& userAgent);
    void reportLayout(const BrowserContainerLayout& layout);

    // Seeds the find input with a one-line selection of the page.
    Task<void> showFind();
    void hideFind();
    void findStep(bool backwards);

    Task<void> zoomIn();
    Task<void> zoomOut();
    Task<void> resetZoom();
    void requestUrlFocus();
    Task<void> openExternal();
    void dispose();

    // Shared by every tab: turning emulation on starts from the last device and scale.
    static void resetSharedEmulation();

Q_SIGNALS:
    void changed();
    void findStepRequested(bool backwards);
    // Open in External Browser did not open anything; the text says why.
    void externalOpenFailed(const QString& message);

private:
    void notify();
    void showZoomPill();

    CcBrowserModel& model_;
    bool findVisible_ = false;
    int findRevealSerial_ = 0;
    std::optional<QString> findSeed_;
    std::optional<double> emulationScale_;
    double fitScale_ = 1.0;
    int urlFocusSerial_ = 0;
    int zoomPillSerial_ = 0;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
