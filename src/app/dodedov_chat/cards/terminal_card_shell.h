#pragma once

#include "app/components/app_text_style.h"
#include "app/state/tool_cards/tool_card_result.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace tallisk {

// The scrolling body of a terminal card: the command after its prompt, then the output.
class TerminalOutputBody : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> promptPrefix;
        int maxHeight = 200;
        bool followOutput = false;
        std::optional<AppTextStyle> segmentStyle; // replaces the kinds' styles when set
    };
    TerminalOutputBody(const QList<ToolResultSegment>& segments, const QString& command, Options options,
                       QWidget* parent = nullptr);
    // New output of the same command; follows it to the end when asked.
    void setSegments(const QList<ToolResultSegment>& segments);
    QScrollArea* scroller() const { return scroller_; }

private:
    void rebuild();
    QList<ToolResultSegment> segments_;
    QString command_;
    Options options_;
    QScrollArea* scroller_ = nullptr;
};

// A bordered card with a title bar (spinner, icon, status, title, buttons, chevron) over a body
// that folds by taps on the bar.
class TerminalCardShell : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString title;
        bool forceTitleBar = false;
        QWidget* icon = nullptr;                // the terminal icon when none
        std::optional<QString> statusLabel;    // none: "running"/"done"; empty: no label
        std::function<void()> onBackground, onStop;
        bool running = false;
        bool initiallyExpanded = false;
    };
    TerminalCardShell(Options options, QWidget* body, QWidget* parent = nullptr);

    bool expanded() const { return expanded_; }
    bool titleBarShown() const { return titleBar_ != nullptr; }
    QWidget* titleBar() const { return titleBar_; }
    QWidget* body() const { return body_; }
    bool hovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    Options options_;
    bool expanded_;
    bool hovered_ = false;
    QWidget* titleBar_ = nullptr;
    QWidget* body_;
    QWidget* chevron_ = nullptr;
    QWidget* backgroundButton_ = nullptr;
    QWidget* stopButton_ = nullptr;
};

} // namespace tallisk
