#pragma once

#include <QtWidgets/QWidget>

#include <optional>

class QScrollArea;

namespace tallisk {

class AppFormFocusScope;

// The frame of the application's own dialogs: heading, body or children, action row.
class AppDialogShell : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> title{};
        std::optional<QString> subtitle{};
        QWidget* titleView = nullptr;
        QWidget* body = nullptr; // when given, children are not shown
        // A body that can outgrow the maximum height scrolls inside it, its fields keeping their
        // height, instead of being squashed into what is left.
        bool scrollBody = false;
        QList<QWidget*> children{};
        QList<QWidget*> actions{}; // empty fixed-width spacers are dropped
        int width = 420;
        int maxHeight = 620;
        int actionsGap = 20; // space above the action row
    };
    explicit AppDialogShell(Options options, QWidget* parent = nullptr);

    // An empty horizontal spacer, as callers put between actions; the action row drops it.
    static QWidget* hSpacer(int width);
    // Side margin for a window of this width: 40 from 500 px up, else 16.
    static int sideInset(int windowWidth);
    QList<QWidget*> shownActions() const { return actions_; }
    AppFormFocusScope* focusScope() const { return scope_; }
    QSize sizeForWindow(QSize window) const;
    // Scrolls a scrolling body so that w, inside it, is in view.
    void ensureVisible(QWidget* w);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Options options_;
    AppFormFocusScope* scope_;
    QWidget* actionRow_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<QWidget*> actions_;
};

// A modal dialog over a window: a dimming barrier that closes it on a click outside or
// Escape, with the dialog centred inside the window's margins. Deletes itself when closed.
class AppDialogRoute : public QWidget {
    Q_OBJECT
public:
    AppDialogRoute(QWidget* window, AppDialogShell* shell, bool barrierDismissible = true);
    AppDialogShell* shell() const { return shell_; }
    // Closes with a result (an invalid QVariant: dismissed).
    void close(const QVariant& result = {});
    static AppDialogRoute* of(QWidget* inside);

Q_SIGNALS:
    void closed(const QVariant& result);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    AppDialogShell* shell_;
    bool dismissible_;
    bool closed_ = false;
    bool relayoutQueued_ = false;
};

} // namespace tallisk
