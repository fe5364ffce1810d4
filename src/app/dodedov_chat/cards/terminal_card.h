#pragma once

#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/cards/terminal_card_shell.h"
#include "types/content_block.h"
#include "utils/shell/shell_exec.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

// Whether a user message is shell or local-command output rather than something the user wrote.
bool isTerminalMessage(const QString& text);

// "12s · 40 lines · 2048 bytes"; the seconds only once some have passed.
QString shellProgressFooterText(const ShellProgress& progress);

// The terminal icon with a "!" after it: the user's own shell commands.
class TerminalBangIcon : public QWidget {
    Q_OBJECT
public:
    explicit TerminalBangIcon(QWidget* parent = nullptr);
};

// A shell command in a terminal card: the title bar over the command after its prompt, the
// output, and a footer with the progress of a live run.
class TerminalCard : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> description;
        bool showTitleBar = false;
        QWidget* icon = nullptr;
        std::function<void()> onStop, onBackground;
        std::optional<QString> cwd;
        std::optional<QString> statusLabel;
        QString command;
        QList<ToolResultSegment> segments;
        bool running = false;
        bool initiallyExpanded = false;
        bool followOutput = false;
        std::optional<ShellProgress> progress;
        // Shown under the command when there is no output.
        QWidget* resultRow = nullptr;
    };
    explicit TerminalCard(Options options, QWidget* parent = nullptr);

    // New output of a live run, without rebuilding the card.
    void setProgress(const QList<ToolResultSegment>& segments, const std::optional<ShellProgress>& progress);

    TerminalCardShell* shell() const { return shell_; }
    TerminalOutputBody* output() const { return output_; }
    QLabel* footer() const { return footer_; }

private:
    TerminalCardShell* shell_;
    TerminalOutputBody* output_;
    QLabel* footer_ = nullptr;
};

// The agent's Bash call: its command, description and output, with background and stop
// buttons while it runs.
class BashToolCardView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        bool initiallyExpanded = false;
        // Present means the button is offered; each is given the call's id.
        std::function<void(const QString& toolCallId)> onShellBackground;
        std::function<void(const QString& toolCallId)> onCancelToolCall;
        ChatLinkHandlers links;
    };
    BashToolCardView(const ToolUseBlock& block, const std::optional<ToolCardResult>& result, Options options,
                     QWidget* parent = nullptr);
    TerminalCard* card() const { return card_; }

private:
    TerminalCard* card_;
};

// A shell-mode or local-command message of the user's, with the output joined to it.
class BashTerminalMessage : public QWidget {
    Q_OBJECT
public:
    BashTerminalMessage(const QString& content, const std::optional<QString>& mergedOutput, const std::optional<QString>& cwd,
                        QWidget* parent = nullptr);
    // None for a caveat, which shows nothing.
    TerminalCard* card() const { return card_; }

    struct Output {
        QString stdoutText, stderrText;
        std::optional<QString> warning;
        bool operator==(const Output&) const = default;
    };
    static Output parseTerminalOutput(const QString& text);

private:
    TerminalCard* card_ = nullptr;
};

} // namespace tallisk
