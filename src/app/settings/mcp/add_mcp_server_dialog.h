#pragma once

#include "services/mcp/mcp_config.h"

#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;
class AppDialogRoute;
class AppSelect;
class AppTextField;
class StateContainer;

// Tool names are built from the server name, so a name keeps to what they allow: ASCII
// letters, digits, "_" and "-". None when the name is fine, else the text to show.
std::optional<QString> mcpServerNameError(const QString& name);
// Pieces between commas and line breaks, trimmed, empty ones dropped; a piece in single or
// double quotes keeps its commas, breaks and spaces (the quotes themselves go).
QStringList parseMcpArguments(const QString& text);
// One "Key: Value" per line; lines without a name before the first colon are skipped, and a
// later line of the same name wins.
McpStringMap parseMcpHeaders(const QString& text);

// Adds one server to the file of one layer; the application's store when none is given.
class AddMcpServerDialog : public QWidget {
    Q_OBJECT
public:
    AddMcpServerDialog(StateContainer& container, ConfigScope scope, std::shared_ptr<McpConfigLoader> store, QWidget* parent = nullptr);
    ~AddMcpServerDialog() override;

    // Shows it over the window of context; the route closes without a result.
    static AppDialogRoute* open(QWidget* context, StateContainer& container, ConfigScope scope, std::shared_ptr<McpConfigLoader> store = {});

    AppTextField* nameField() const { return name_; }
    AppTextField* commandField() const { return command_; }
    AppTextField* argumentsField() const { return args_; }
    AppTextField* urlField() const { return url_; }
    AppTextField* headersField() const { return headers_; }
    AppSelect* typeSelect() const { return type_; }
    void setTransport(McpTransport transport);
    McpTransport transport() const { return transport_; }
    void save();
    std::optional<QString> errorText() const { return error_; }
    bool isSaving() const { return saving_; }
    AppActionButton* saveButton() const { return saveButton_; }
    AppActionButton* cancelButton() const { return cancelButton_; }

private:
    void sync();

    StateContainer& container_;
    ConfigScope scope_;
    std::shared_ptr<McpConfigLoader> store_;
    McpTransport transport_ = McpTransport::stdio;
    bool saving_ = false;
    std::optional<QString> error_;
    AppTextField* name_;
    AppTextField* command_;
    AppTextField* args_;
    AppTextField* url_;
    AppTextField* headers_;
    AppSelect* type_;
    QLabel* errorLabel_;
    AppActionButton* saveButton_ = nullptr;
    AppActionButton* cancelButton_ = nullptr;
};

} // namespace tallisk
