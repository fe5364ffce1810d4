#pragma once

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <QtCore/QList>

#include <functional>

namespace tallisk {

class AppActionButton;
class SpinnerAnimation;

enum class SettingsNoticeKind { info, warning, error };

// One line of small text coloured by its kind.
class SettingsNotice : public QLabel {
    Q_OBJECT
public:
    SettingsNotice(const QString& message, SettingsNoticeKind kind, QWidget* parent = nullptr);
    static QColor colorOf(SettingsNoticeKind kind);
};

// Centred small grey text in a card.
class SettingsEmptyView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsEmptyView(const QString& message, QWidget* parent = nullptr);
};

// The message in red, and "Retry" under it when retrying helps.
class SettingsErrorView : public QWidget {
    Q_OBJECT
public:
    SettingsErrorView(const QString& message, std::function<void()> onRetry = {}, QWidget* parent = nullptr);
    QString message() const;
    AppActionButton* retryButton() const { return retry_; }

private:
    QLabel* message_;
    AppActionButton* retry_ = nullptr;
};

// A centred progress ring.
class SettingsLoadingView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsLoadingView(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {64, 64}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SpinnerAnimation* spin_;
};

// Buttons right-aligned on one line, wrapping onto further lines when they do not fit,
// spacing apart in both directions.
class AppActionButtonBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultSpacing = 8;

    explicit AppActionButtonBar(const QList<QWidget*>& children, int spacing = kDefaultSpacing, QWidget* parent = nullptr);

    int spacing() const { return spacing_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;
    bool event(QEvent* e) override;

private:
    // Places the shown buttons in width (only when apply) and returns the height they need.
    int arrange(int width, bool apply) const;

    QList<QWidget*> buttons_;
    int spacing_;
};

} // namespace tallisk
