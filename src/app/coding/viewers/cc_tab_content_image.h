#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QImage;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tallisk {

class AnimationFrameStream;
class AppContributionScope;
class CcImageStatusBar;
class CcImageViewport;
class CcImageViewportController;
class StateContainer;
struct DecodedImage;

// The content of an image tab: the decoded file in a zoomable viewport over a checkerboard,
// with the status bar under it. Decoding runs on a worker; the file watcher's changes reload
// it and a deletion closes the tab. While its tab is the active visible one it handles the
// image commands and sets the image context keys.
class CcTabContentImage : public QWidget {
    Q_OBJECT
public:
    enum class Display { loading, shown, error };

    CcTabContentImage(StateContainer& container, TabItem tab, QWidget* parent = nullptr);
    ~CcTabContentImage() override;

    // Another tab value; only a new file path reloads.
    void setTab(TabItem tab);

    Display display() const;
    QString errorText() const;
    bool notFound() const { return m_notFound; }
    bool isActive() const { return m_active; }
    bool canCopy() const;
    const DecodedImage* image() const { return m_image.get(); }
    CcImageViewportController* controller() const { return m_controller; }
    CcImageViewport* viewport() const;
    CcImageStatusBar* statusBar() const;
    // The frame of an animation on screen; the frames advance on a timer of this thread and
    // were all decoded on the worker (one at a time while one past the bounds plays).
    int frameShown() const { return m_frame ? *m_frame : 0; }
    // The number of loads that finished (for waiting on a reload).
    int loadsDone() const { return m_loadsDone; }

    void copyImage();

Q_SIGNALS:
    void loadFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct LoadOutcome;
    void load();
    void applyLoad(int generation, std::shared_ptr<LoadOutcome> outcome);
    void rebuild();
    QWidget* buildError();
    QWidget* buildViewer();
    void onHover(std::optional<QPoint> at);
    void onFileChanged();
    void syncActive();
    void setActive(bool active);
    void syncContextKeys();
    void showContextMenu(QPoint globalPos);
    void startPlaying();
    void stopPlaying();
    void syncPlayButton();
    void playNextFrame(int generation);

    StateContainer& m_container;
    TabItem m_tab;
    CcImageViewportController* m_controller = nullptr;
    std::unique_ptr<AppContributionScope> m_scope;
    std::shared_ptr<const DecodedImage> m_image;
    std::optional<QString> m_error;
    bool m_notFound = false;
    bool m_active = false;
    int m_loadGeneration = 0;
    int m_hoverGeneration = 0;
    int m_loadsDone = 0;
    std::optional<QDateTime> m_lastChange;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_body;
    QPointer<CcImageViewport> m_viewport;
    QPointer<CcImageStatusBar> m_statusBar;
    QTimer* m_frameTimer = nullptr; // owned; replaced on every load
    std::shared_ptr<int> m_frame;
    // An animation past the bounds, played on request one decoded frame at a time.
    std::shared_ptr<AnimationFrameStream> m_stream;
    std::shared_ptr<QImage> m_streamed; // the frame on screen while it plays
    QPointer<QPushButton> m_playButton;
    bool m_playing = false;
    int m_playGeneration = 0;
};

} // namespace tallisk
