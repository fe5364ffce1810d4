#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>

class QAbstractButton;
class QLabel;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace tallisk {

// The scrolling, width-limited column of a settings screen. Its children stretch to the
// column's width; the column is centred and at most maxWidth wide.
class SettingsPageContent : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultMaxWidth = 720;
    static constexpr int kInsets = 20;

    explicit SettingsPageContent(int maxWidth = kDefaultMaxWidth, QWidget* parent = nullptr);

    void addChild(QWidget* child);
    void addSpacing(int px);
    // Removes every child (deleted later: a child may be running the handler that rebuilds).
    void clear();
    QWidget* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QList<QWidget*> children() const;

private:
    QScrollArea* scroll_;
    QWidget* column_;
    QVBoxLayout* columnLayout_;
};

// A filled rounded rectangle around one child.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* child = nullptr, int insets = 16, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    static QColor fillColor();
    static constexpr double kRadius = 12;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* layout_;
};

struct SettingsScaffoldOptions {
    QString title;
    int maxWidth = SettingsPageContent::kDefaultMaxWidth;
    bool useCloseIcon = false;
    QString fallbackRoute = QStringLiteral("/settings");
    std::function<void()> onExit{};
    // For a screen shown inside another one: leaving runs this instead of going back by route.
    std::function<void()> leave{};
};

// The frame of one settings screen: a title bar with the leading close or back button and the
// actions, over either the scrolling column of children or a body of the screen's own.
class SettingsScaffold : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScaffold(SettingsScaffoldOptions options, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;
    void addAction(QWidget* action);

    // The column of children, used unless a body is set.
    void setChildren(const QList<QWidget*>& children);
    SettingsPageContent* content() const { return content_; }
    // Replaces the column entirely (loading, error, screens with their own list); null brings
    // the column back.
    void setBody(QWidget* body);
    QWidget* body() const { return body_; }

    QAbstractButton* leadingButton() const { return leading_; }
    const SettingsScaffoldOptions& options() const { return options_; }
    void setLeave(std::function<void()> leave) { options_.leave = std::move(leave); }
    // The leading button's steps: onExit, then pop when something lies beneath, else the
    // fallback location.
    void exit();

    // The screen's build from its current state; scheduleRebuild runs it once on the next turn,
    // however often it is asked for, so a control's own handler never deletes that control.
    void setRebuild(std::function<void()> rebuild);
    void scheduleRebuild();
    void rebuildNow();
    bool rebuildPending() const { return rebuildPending_; }

private:
    SettingsScaffoldOptions options_;
    QLabel* title_;
    QAbstractButton* leading_;
    QHBoxLayout* actions_;
    QVBoxLayout* outer_;
    SettingsPageContent* content_;
    QWidget* body_ = nullptr;
    std::function<void()> rebuild_;
    bool rebuildPending_ = false;
};

} // namespace tallisk
