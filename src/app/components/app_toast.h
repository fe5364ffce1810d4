#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QTimer;
class QVariantAnimation;

namespace tallisk {

enum class AppToastType { success, error, info, warning };
QString toString(AppToastType type);

class AppToastSlide;

struct AppToastOptions {
    AppToastType type = AppToastType::info;
    std::optional<int> durationMs{};
    std::optional<QString> actionLabel{};
    std::function<void()> onAction{};
};

// Short non-blocking messages at the top centre of the window; one at a time. The overlay is
// the top-level window of the widget a caller passes.
class AppToast {
public:
    AppToast() = delete;
    static constexpr int defaultDurationMs = 2200;
    static constexpr int actionDurationMs = 4500;
    static constexpr int slideInMs = 220;
    static constexpr int slideOutMs = 180;

    static void show(QWidget* context, const QString& message, AppToastOptions options = {});
    static void showOnOverlay(QWidget* overlay, const QString& message, AppToastOptions options = {});
    static void success(QWidget* context, const QString& message);
    static void error(QWidget* context, const QString& message);
    static void warning(QWidget* context, const QString& message, std::optional<int> durationMs = {});
    static void info(QWidget* context, const QString& message, std::optional<int> durationMs = {});
    static void dismiss();
    // Capture before asynchronous work, so the toast still shows after the screen closed.
    static QPointer<QWidget> captureOverlay(QWidget* context);

    // The toast that is current, if any; older ones may still be sliding out.
    static AppToastSlide* current();
    static const QTimer* dismissTimer();
};

// One toast card; removes itself after sliding out.
class AppToastSlide : public QWidget {
    Q_OBJECT
public:
    AppToastSlide(QWidget* overlay, QString message, AppToastType type, std::optional<QString> actionLabel,
                  std::function<void()> action);

    const QString& message() const { return message_; }
    AppToastType type() const { return type_; }
    bool hasAction() const { return actionButton_ != nullptr; }
    QWidget* actionButton() const { return actionButton_; }
    bool isReady() const { return ready_; }
    bool isDismissing() const { return dismissing_; }
    void dismissAndRemove();
    static QColor accentColor(AppToastType type);

Q_SIGNALS:
    void ready();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    int cardHeightFor(int width) const;
    int textWidthFor(int cardWidth) const;

    // The window may go first (closed while this slides out): never follow a dangling pointer.
    QPointer<QWidget> overlay_;
    QString message_;
    AppToastType type_;
    QWidget* actionButton_ = nullptr;
    QVariantAnimation* ctrl_;
    double t_ = 0;
    bool ready_ = false;
    bool dismissing_ = false;
};

} // namespace tallisk
