#pragma once

#include "services/mcp/mcp_elicitation.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QStackedWidget;
class QTabBar;

namespace tallisk {

class AppActionButton;
class AppDialogRoute;
class AppSelect;
class AppTextField;

// The form of a pending form-mode elicitation, filled field by field or as JSON text, sent to
// the controller. Modal; only its own buttons close it.
class McpElicitationDialog : public QWidget {
    Q_OBJECT
public:
    McpElicitationDialog(McpPendingElicitationPtr pending, std::shared_ptr<McpElicitationController> controller,
                         QWidget* parent = nullptr);

    static AppDialogRoute* open(QWidget* context, McpPendingElicitationPtr pending,
                                std::shared_ptr<McpElicitationController> controller);
    // Completes when the dialog closes.
    static Task<void> show(QWidget* context, McpPendingElicitationPtr pending,
                           std::shared_ptr<McpElicitationController> controller);

    // The values the form holds now, in field order.
    Json collectValues() const;
    void selectTab(int index);
    int selectedTab() const;
    void submit();
    void cancel();

    // For tests and the card.
    AppTextField* textField(const QString& key) const { return texts_.value(key); }
    QCheckBox* switchOf(const QString& key) const { return switches_.value(key); }
    AppSelect* selectOf(const QString& key) const { return selects_.value(key); }
    AppTextField* jsonField() const { return json_; }
    QString errorBanner() const;
    bool isSubmitting() const { return submitting_; }

Q_SIGNALS:
    void finished();

private:
    QWidget* buildForm();
    QWidget* buildJson();
    void send(Json values);
    void close();

    McpPendingElicitationPtr pending_;
    std::shared_ptr<McpElicitationController> controller_;
    QTabBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QLabel* banner_ = nullptr;
    AppTextField* json_ = nullptr;
    AppActionButton* cancelButton_ = nullptr;
    AppActionButton* submitButton_ = nullptr;
    QHash<QString, AppTextField*> texts_;
    QHash<QString, QCheckBox*> switches_;
    QHash<QString, AppSelect*> selects_;
    bool submitting_ = false;
    bool closed_ = false;
};

// The checks of one text-like field on its trimmed text: "Required", "Enter a whole number", "Enter a number".
std::optional<QString> mcpElicitationFieldError(const McpElicitationField& field, const QString& text);
// The JSON tab's check against the schema; none when the text may be sent.
std::optional<QString> mcpElicitationJsonError(const Json& schema, const QString& text);
// The JSON text the JSON tab starts from.
Json mcpElicitationInitialJson(const QList<McpElicitationField>& fields);

} // namespace tallisk
