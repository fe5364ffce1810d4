#pragma once

#include "app/state/tool_cards/mcp_tool_card.h"
#include "app/state/tool_cards/tool_card_result.h"
#include "services/mcp/mcp_progress_reporter.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;

namespace tallisk {

// "59s", "1m 0s", "2m 5s".
QString mcpElapsedText(qint64 seconds);
// 3 for 3.0, 2.5 for 2.5.
QString mcpProgressCounter(double value);
// The label beside the progress bar: "Cancelling…", "75%", the elapsed time or
// "Processing… 7".
QString mcpProgressLabel(const std::optional<McpToolProgress>& progress, const std::optional<QDateTime>& startedAt, const QDateTime& now);

// A call of an MCP server's tool: live progress with a cancel button while it runs, then a
// folded card whose expansion shows the result.
class McpToolCardView : public QWidget {
    Q_OBJECT
public:
    McpToolCardView(QString toolUseId, QString header, McpProgressReporter* reporter, bool startsExpanded = false, QWidget* parent = nullptr);
    ~McpToolCardView() override;

    // The call ended (or not) and its result card, when there is one.
    void setCall(bool running, std::optional<ToolCardResult> result);
    void toggleExpanded();

    // What the card shows, for the screen tests.
    bool isExpanded() const { return expanded_; }
    bool tickerRunning() const;
    QString progressLabelText() const;
    QString messageText() const;
    bool barIndeterminate() const;
    int barPercent() const;
    bool cancelEnabled() const;
    QWidget* cancelButton() const;
    QWidget* headerRow() const { return headerRow_; }
    QString warningText() const;
    QString summaryText() const;
    QString bodyText() const;

private:
    void rebuild();
    void buildResult();
    // Listens to its own call's progress while it runs, and at most once a frame.
    void followProgress();
    void progressChanged();

    QString toolUseId_;
    QPointer<McpProgressReporter> reporter_;
    bool expanded_;
    bool running_ = true;
    bool hovered_ = false;
    std::optional<ToolCardResult> result_;
    std::optional<QDateTime> startedAt_;
    QTimer* ticker_ = nullptr;
    QTimer* frame_ = nullptr;
    QElapsedTimer lastDrawn_;
    QMetaObject::Connection progressLink_;
    QWidget* headerRow_ = nullptr;
    QLabel* glyph_ = nullptr;
    QLabel* chevron_ = nullptr;
    QWidget* progressBox_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* label_ = nullptr;
    QWidget* cancel_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* resultBox_ = nullptr;
    QVBoxLayout* resultLayout_ = nullptr;
    QString shownMessage_;
    QString warning_;
    QString summary_;
    QString body_;
};

} // namespace tallisk
