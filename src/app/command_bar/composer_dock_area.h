#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QPropertyAnimation;
class QVariantAnimation;

namespace tallisk {

// The area under the composer's top row that holds at most one dock panel. Its height follows
// the panel (180 ms, ease-out cubic, content clipped); a new panel slides up from 18 % of its
// height below while it fades in over the last 22 % of 180 ms, the old one fades out in 120 ms.
class ComposerDockArea : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int dockHeight READ dockHeight WRITE setDockHeight)
public:
    static constexpr int kHeightMs = 180;
    static constexpr int kInMs = 180;
    static constexpr int kOutMs = 120;

    explicit ComposerDockArea(QWidget* parent = nullptr);

    // Shows child under key ("no-panel" with no child), height tall; the same key keeps its panel.
    void showChild(const QString& key, QWidget* child, int height);
    // The panel is done with: deleted once it has faded out, or at once when not shown.
    void release(QWidget* child);

    const QString& currentKey() const { return key_; }
    QWidget* currentChild() const { return current_; }
    int targetHeight() const { return target_; }
    int dockHeight() const { return height_; }
    void setDockHeight(int height);
    QPropertyAnimation* heightAnimation() const { return heightAnimation_; }
    QVariantAnimation* enterAnimation() const { return enterAnimation_; }

Q_SIGNALS:
    void dockHeightChanged(int height);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fadeOut(QWidget* child);
    void placeCurrent(qreal progress);

    QPointer<QWidget> current_;
    QString key_ = QStringLiteral("no-panel");
    int target_ = 0;
    int height_ = 0;
    QPropertyAnimation* heightAnimation_;
    QVariantAnimation* enterAnimation_;
};

} // namespace tallisk
