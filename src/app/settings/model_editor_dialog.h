/*
 * Declares the dialog's state and its access points. The constructor is private, so a dialog comes
 * only from open(), which takes the model to edit or none for a new one. Each endpoint is a bundle
 * of text controllers and widgets, with a chat endpoint present at all times and a vision endpoint
 * that is optional. save() and testConnection() have coroutine counterparts, runSave() and
 * runTest(), with separate flags for each, and the accessors expose the inner widgets so that a
 * caller can drive the dialog without clicks.
 */
#pragma once

// Complete for the inline route() accessor.
#include "app/components/app_dialog_shell.h"

#include "models/ai_model.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;
class AppSelect;
class AppTextController;
class AppTextField;
class CustomModelRepository;
struct ModelValidationResult;

// "Rarudarud (Dovivo)" or "OpenAI Compatible".
QString modelProtocolLabel(AiModelProtocol protocol);

// Adds a custom model or edits one: name, mode, and one or two endpoints with a connection
// test. Closes with true once saved, with nothing otherwise.
class ModelEditorDialog : public QObject {
    Q_OBJECT
public:
    // The endpoint test; validateModel unless a caller gives another.
    using Validate = std::function<Task<ModelValidationResult>(AiSubModel)>;

    // Without a model the dialog adds a new one, and with a model it starts from that one's
    // values. An empty validate selects the default test.
    static ModelEditorDialog* open(QWidget* context, std::shared_ptr<CustomModelRepository> repository, std::optional<AiModel> model,
                                   Validate validate = {});

    // The pointers are plain and null by default, so an Endpoint does not own its controllers or
    // widgets and a copy refers to the same ones.
    struct Endpoint {
        AiModelProtocol protocol = AiModelProtocol::openaiCompat;
        AppTextController* baseUrl = nullptr;
        AppTextController* apiKey = nullptr;
        AppTextController* model = nullptr;
        QWidget* block = nullptr;
        QLabel* title = nullptr;
        AppSelect* protocolSelect = nullptr;
        QList<AppTextField*> fields;
        bool filled() const;
        AiSubModel toSub() const;
    };

    AppDialogRoute* route() const { return route_; }
    CompositeMode mode() const { return mode_; }
    void setMode(CompositeMode mode);
    void setProtocol(Endpoint& endpoint, AiModelProtocol protocol);
    AppTextController* name() const { return name_; }
    Endpoint& chat() { return chat_; }
    // Null while there is no vision endpoint. The pointer leads into the optional itself, so it
    // must not be kept once vision_ is reset or assigned again.
    Endpoint* vision() { return vision_ ? &*vision_ : nullptr; }
    AppSelect* modeSelect() const { return modeSelect_; }
    AppActionButton* testButton() const { return test_; }
    AppActionButton* cancelButton() const { return cancel_; }
    AppActionButton* saveButton() const { return save_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* testLabel() const { return testMessage_; }
    bool isSaving() const { return saving_; }
    bool isTesting() const { return testing_; }

    void save();
    void testConnection();

private:
    ModelEditorDialog(QWidget* context, std::shared_ptr<CustomModelRepository> repository, std::optional<AiModel> model, Validate validate);
    Endpoint makeEndpoint(QWidget* parent, const AiSubModel* from);
    Task<void> runSave();
    Task<void> runTest();
    void revealLater(QLabel* label);
    void sync();

    std::shared_ptr<CustomModelRepository> repository_;
    std::optional<AiModel> model_;
    Validate validate_;
    // Turns null by itself when the route is destroyed, so code that runs after a wait can check
    // it.
    QPointer<AppDialogRoute> route_;
    QWidget* body_ = nullptr;
    CompositeMode mode_ = CompositeMode::single;
    AppTextController* name_ = nullptr;
    AppTextField* nameField_ = nullptr;
    AppSelect* modeSelect_ = nullptr;
    Endpoint chat_;
    std::optional<Endpoint> vision_;
    QLabel* error_ = nullptr;
    QLabel* testMessage_ = nullptr;
    AppActionButton* test_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    AppActionButton* save_ = nullptr;
    bool saving_ = false;
    bool submitted_ = false;
    bool testing_ = false;
    bool testPassed_ = false;
    // The row a new model is written to, the same for every attempt of this dialog.
    QString newRowId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Declared last and therefore destroyed first, while the fields above still exist.
    TaskScope scope_;
};

} // namespace tallisk
