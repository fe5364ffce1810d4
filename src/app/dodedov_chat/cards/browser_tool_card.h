#pragma once

#include "app/state/tool_cards/tool_card_result.h"
#include "types/content_block.h"

#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class TerminalCardShell;
class TerminalOutputBody;

// A script run in a browser page: the call's description over the script and, once done, the
// text it returned.
class BrowserToolCard : public QWidget {
    Q_OBJECT
public:
    BrowserToolCard(const ToolUseBlock& block, const std::optional<ToolCardResult>& result, QWidget* parent = nullptr);
    TerminalCardShell* shell() const { return shell_; }
    TerminalOutputBody* output() const { return output_; }

    // The call's arguments on one line, for a call that carries no script.
    static QString commandLine(const ToolUseBlock& block);
    // The first line trimmed, cut to 60 characters.
    static QString firstLine(const QString& text);

private:
    TerminalCardShell* shell_;
    TerminalOutputBody* output_;
};

} // namespace tallisk
