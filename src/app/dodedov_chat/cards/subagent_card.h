#pragma once

#include "types/content_block.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace tallisk {

class AppElidedLabel;
class CardGlyphButton;
class LocalAgentTaskState;
class SpinnerGlyph;
class StateContainer;
class TaskRegistry;

// "running", "completed", "failed", "killed", "async_launched" or the run's own status text.
QString subagentRunStatus(const std::optional<Json>& result);
// "1 tool use · 999 tokens · 1s" for a completed run; empty when nothing is known.
QString subagentStatsLabel(const std::optional<Json>& result);
// Below 1000 the number itself, else thousands with one decimal and "k".
QString formatSubagentTokens(qint64 tokens);

// What the transcript page of one run is opened with.
struct SubagentPageArgs {
    QString agentType;
    QString description;
    bool descriptionIsDefault = false;
    QString sidechainPath;
    QString status;
};

// The compact card of an "Agent" call: type, task, how the run stands and, for a run sent to
// the background, the way into the task panel and a stop button.
class SubagentSummaryCard : public QWidget {
    Q_OBJECT
public:
    // openPage shows the transcript page; left empty the page covers the card's window.
    SubagentSummaryCard(StateContainer& container, ToolUseBlock call, std::optional<Json> result,
                        std::function<void(const SubagentPageArgs&)> openPage = {}, QWidget* parent = nullptr);

    QString status() const { return status_; }
    // Texts as drawn, for the screen tests.
    QString titleText() const;
    QString statusText() const;
    bool spinnerShown() const;
    bool openShown() const;
    bool stopShown() const;
    bool backgrounded() const { return status_ == QLatin1String("async_launched"); }
    // The same as a tap on the open glyph.
    void openTranscript();
    // The same as a tap on the backgrounded row and its stop glyph.
    void openBackgroundView();
    void stopTask();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString currentConversationId() const;
    TaskRegistry* registry() const;
    std::shared_ptr<LocalAgentTaskState> stoppableTask() const;
    Task<void> openTranscriptImpl();
    void syncHover();

    StateContainer& container_;
    ToolUseBlock call_;
    std::optional<Json> result_;
    std::function<void(const SubagentPageArgs&)> openPage_;
    QString status_;
    bool hovered_ = false;
    AppElidedLabel* title_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    SpinnerGlyph* spinner_ = nullptr;
    CardGlyphButton* open_ = nullptr;
    QWidget* openBlank_ = nullptr;
    CardGlyphButton* stop_ = nullptr;
    QPointer<TaskRegistry> watched_;
    TaskScope tasks_;
};

} // namespace tallisk
