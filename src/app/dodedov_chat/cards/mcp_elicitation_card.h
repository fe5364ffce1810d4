#pragma once

#include "services/mcp/mcp_elicitation.h"

#include <QtWidgets/QFrame>

#include <memory>

class QLabel;

namespace tallisk {

class AppActionButton;

// What a running MCP tool asks of the user: a form to fill in, or an action on a web page.
// It follows the controller's one pending elicitation and hides while there is none.
class McpElicitationCard : public QFrame {
    Q_OBJECT
public:
    explicit McpElicitationCard(std::shared_ptr<McpElicitationController> controller, QWidget* parent = nullptr);

    McpPendingElicitationPtr pending() const { return pending_; }
    // The title row's text for the pending mode.
    QString titleText() const;
    // The link line as shown; empty when there is none.
    QString urlText() const;
    // The action button labels, left to right.
    QStringList actionLabels() const;
    bool isWaiting() const;
    // Presses the action labelled so (as a user would); false when there is no such button.
    bool press(const QString& label);

    // Confirms first, then hands a parsable link to the system browser; failures stay silent.
    void openLink();

private:
    void rebuild();

    std::shared_ptr<McpElicitationController> controller_;
    McpPendingElicitationPtr pending_;
    QWidget* body_ = nullptr;
};

} // namespace tallisk
