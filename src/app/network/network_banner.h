#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace tallisk {

class NetworkStatusNotifier;

// Lays a bar over the top edge of its child while the backend is out of reach: amber, a
// warning glyph and one line. It slides and fades in and out over 220 ms and lets clicks
// through while the status is online.
class NetworkBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 220;
    static constexpr int kHeight = 32;

    NetworkBanner(NetworkStatusNotifier* status, QWidget* child, QWidget* parent = nullptr);

    QWidget* bar() const { return bar_; }
    QWidget* child() const { return child_; }
    // 0 hidden, 1 fully shown.
    double shown() const;
    QString text() const;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void sync();
    void place();

    QPointer<NetworkStatusNotifier> status_;
    QWidget* child_;
    QWidget* bar_;
    QVariantAnimation* anim_;
};

} // namespace tallisk
