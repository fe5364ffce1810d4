/*
 * Builds and runs the modal editor for one custom model: a display name, a mode and one or two
 * endpoint blocks. Edits live in text controllers and in each endpoint's protocol; the flags
 * saving_, testing_ and submitted_ hold the dialog's state, and sync() derives titles, error marks
 * and button states from all of these, so code that changes a flag must call it afterwards. Saving
 * and testing run as coroutines in scope_. The dialog may close while they wait, so both look at
 * route_ again before touching the widgets. The route closes with true after a successful save and
 * with false on cancel.
 */
#include "app/settings/model_editor_dialog.h"

#include "app/components/account_overlays.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/settings/settings_typography.h"
#include "services/api/model_catalog.h"
#include "services/api/model_validator.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Marks typed text kept from this dialog. The constructor pairs it with the model's id, or with an
// empty string when a model is being added.
const TypedTextKind modelEditorText("model-editor");

// The label starts hidden and takes no space in the column until setMessage() gives it a text.
// Plain text format keeps markup in a server's error message from being rendered.
QLabel* editorMessageLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SettingsTypography::apply(label, SettingsTextRole::bodySmall);
    label->hide();
    return label;
}

// Without a text the label is hidden and the colour is never read, which is why callers that clear
// a message pass 0.
void setMessage(QLabel* label, const std::optional<QString>& text, QRgb color)
{
    label->setVisible(text.has_value());
    if (!text)
        return;
    setPlainText(label, *text);
    QPalette pal = label->palette();
    // fromRgba reads the value as 0xAARRGGBB and keeps its alpha byte, so colours passed in need
    // the leading FF to be opaque.
    pal.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(pal);
}

// Rethrows the stored exception to find out its type: a ShownError brings its own text, anything
// else falls out of the empty handler to the general wording below. The pointer must not be null,
// since rethrowing a null one is undefined; runSave() calls this only after a failure.
QString editorErrorText(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const ShownError& shown) {
        return shown.text().translated();
    } catch (...) {
    }
    return shownFailureText(e);
}

} // namespace

QString modelProtocolLabel(AiModelProtocol protocol)
{
    return protocol == AiModelProtocol::rarudarud ? QStringLiteral("Rarudarud (Dovivo)") : I(QStringLiteral("OpenAI Compatible"));
}

// Trims just as toSub() does, so a field holding only spaces counts as empty and an endpoint that
// passes here yields no empty string there. The protocol needs no check because it always has a
// value.
bool ModelEditorDialog::Endpoint::filled() const
{
    return !baseUrl->text().trimmed().isEmpty() && !apiKey->text().trimmed().isEmpty() && !model->text().trimmed().isEmpty();
}

// Takes a trimmed snapshot, so edits made after the call don't reach a request that is already
// under way.
AiSubModel ModelEditorDialog::Endpoint::toSub() const
{
    AiSubModel s;
    s.protocol = protocol;
    s.baseUrl = baseUrl->text().trimmed();
    s.model = model->text().trimmed();
    s.apiKey = apiKey->text().trimmed();
    return s;
}

// The caller gets a pointer it must not delete: the constructor makes the dialog a child of its
// route, and it is destroyed along with that route.
ModelEditorDialog* ModelEditorDialog::open(QWidget* context, std::shared_ptr<CustomModelRepository> repository, std::optional<AiModel> model,
                                           Validate validate)
{
    return new ModelEditorDialog(context, std::move(repository), std::move(model), std::move(validate));
}

// Used for the chat and the vision block alike. A null `from` gives empty fields and the OpenAI
// compatible protocol; otherwise it is read only during this call and may point to a local. The
// title stays blank until sync() sets it.
ModelEditorDialog::Endpoint ModelEditorDialog::makeEndpoint(QWidget* parent, const AiSubModel* from)
{
    Endpoint e;
    e.protocol = from ? from->protocol : AiModelProtocol::openaiCompat;
    // The controllers belong to the dialog, not to the block, while the widgets made below are
    // children of the block.
    e.baseUrl = new AppTextController(from ? from->baseUrl : QString(), this);
    e.apiKey = new AppTextController(from ? from->apiKey : QString(), this);
    e.model = new AppTextController(from ? from->model : QString(), this);
    e.block = new QWidget(parent);
    auto* column = new QVBoxLayout(e.block);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(8);
    e.title = plainLabel(e.block);
    e.title->setTextFormat(Qt::PlainText);
    e.title->setObjectName(QStringLiteral("modelEndpointTitle"));
    QFont tf = SettingsTypography::font(SettingsTextRole::labelLarge, e.title->font());
    tf.setWeight(QFont::DemiBold);
    e.title->setFont(tf);
    column->addWidget(e.title);
    AppSelect::Options so;
    so.value = int(e.protocol);
    so.options = {{int(AiModelProtocol::openaiCompat), modelProtocolLabel(AiModelProtocol::openaiCompat)},
                  {int(AiModelProtocol::rarudarud), modelProtocolLabel(AiModelProtocol::rarudarud)}};
    so.appearance = AppSelectAppearance::outlined;
    e.protocolSelect = new AppSelect(so, e.block);
    e.protocolSelect->setObjectName(QStringLiteral("modelProtocolSelect"));
    column->addWidget(e.protocolSelect);
    // Appends each field to e.fields, so the order of the three calls below matters: sync()
    // matches index 0 to the base URL, 1 to the key and 2 to the model ID.
    const auto field = [&](AppTextController* controller, const QString& label, std::optional<QString> hint, bool masked, const char* name) {
        AppTextFieldOptions o;
        o.controller = controller;
        o.label = label;
        o.hint = hint;
        o.obscureText = masked;
        auto* f = new AppTextField(o, e.block);
        f->setObjectName(QString::fromLatin1(name));
        if (masked)
            neverKeepTypedText(f); // a key stays in the secure store
        connect(f, &AppTextField::changed, this, [this] { sync(); });
        column->addWidget(f);
        e.fields << f;
    };
    field(e.baseUrl, I(QStringLiteral("Base URL")), QStringLiteral("https://api.example.com/v1"), false, "modelBaseUrlField");
    field(e.apiKey, I(QStringLiteral("API key")), std::nullopt, true, "modelApiKeyField");
    field(e.model, I(QStringLiteral("Model ID")), QStringLiteral("gpt-4o-mini / deepseek-v4-pro / ..."), false, "modelIdField");
    // The endpoint is returned by value, so no signal handler may hold a reference to `e`. That is
    // why callers connect protocolSelect themselves, once the endpoint sits in chat_ or vision_.
    return e;
}

// An empty `model` means adding, a set one means editing. `context` is dereferenced for its window
// and must not be null.
ModelEditorDialog::ModelEditorDialog(QWidget* context, std::shared_ptr<CustomModelRepository> repository, std::optional<AiModel> model,
                                     Validate validate)
    : repository_(std::move(repository)), model_(std::move(model)), validate_(std::move(validate))
{
    // A caller can pass its own check in place of the real one; without it, tests go through
    // validateModel.
    if (!validate_)
        validate_ = [](AiSubModel s) { return validateModel(std::move(s)); };
    mode_ = model_ ? model_->mode : CompositeMode::single;
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    name_ = new AppTextController(model_ ? model_->displayName : QString(), this);
    AppTextFieldOptions no;
    no.controller = name_;
    no.label = I(QStringLiteral("Display name"));
    nameField_ = new AppTextField(no, body_);
    nameField_->setObjectName(QStringLiteral("modelDisplayNameField"));
    connect(nameField_, &AppTextField::changed, this, [this] { sync(); });
    column->addWidget(nameField_);

    AppSelect::Options mo;
    mo.value = int(mode_);
    mo.options = {{int(CompositeMode::single), I(QStringLiteral("Single endpoint (chat + vision share it)"))},
                  {int(CompositeMode::multi), I(QStringLiteral("Split chat / vision"))}};
    mo.label = I(QStringLiteral("Mode"));
    mo.appearance = AppSelectAppearance::outlined;
    mo.menuAlignment = AppSelectMenuAlignment::right;
    modeSelect_ = new AppSelect(mo, body_);
    modeSelect_->setObjectName(QStringLiteral("modelModeSelect"));
    connect(modeSelect_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            setMode(CompositeMode(v.toInt()));
    });
    column->addWidget(modeSelect_);

    // A multi-mode model's chat block edits its "chat_tools" sub-model.
    const AiSubModel* chatFrom = nullptr;
    // Stays null unless a split model is being edited.
    const AiSubModel* visionFrom = nullptr;
    if (model_) {
        chatFrom = model_->child(model_->mode == CompositeMode::multi ? QStringLiteral("chat_tools") : QStringLiteral("chat"));
        if (model_->mode == CompositeMode::multi)
            visionFrom = model_->child(QStringLiteral("vision"));
    }
    chat_ = makeEndpoint(body_, chatFrom);
    chat_.block->setObjectName(QStringLiteral("modelChatEndpoint"));
    column->addWidget(chat_.block);
    connect(chat_.protocolSelect, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            setProtocol(chat_, AiModelProtocol(v.toInt()));
    });
    // A single-mode model gets no vision block here; setMode() builds it on the first switch to
    // split mode. Either way vision_ is set whenever mode_ is multi.
    if (model_ && model_->mode == CompositeMode::multi) {
        vision_ = makeEndpoint(body_, visionFrom);
        vision_->block->setObjectName(QStringLiteral("modelVisionEndpoint"));
        column->addWidget(vision_->block);
        connect(vision_->protocolSelect, &AppSelect::changed, this, [this](const QVariant& v) {
            if (v.isValid() && vision_)
                setProtocol(*vision_, AiModelProtocol(v.toInt()));
        });
    }
    error_ = editorMessageLabel(body_, "modelEditorError");
    column->addWidget(error_);
    testMessage_ = editorMessageLabel(body_, "modelEditorTestMessage");
    column->addWidget(testMessage_);

    test_ = new AppActionButton(I(QStringLiteral("Test connection")), AppActionKind::text);
    test_->setObjectName(QStringLiteral("modelEditorTest"));
    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel_->setObjectName(QStringLiteral("modelEditorCancel"));
    save_ = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    save_->setObjectName(QStringLiteral("modelEditorSave"));
    AppDialogShell::Options so;
    so.title = model_ ? I(QStringLiteral("Edit custom model")) : I(QStringLiteral("Add custom model"));
    so.body = body_;
    so.scrollBody = true; // a split model and a result line outgrow the dialog
    so.actions = {test_, cancel_, save_};
    so.width = 560;
    so.maxHeight = 620;
    // The route is created only after the whole body and its buttons exist, since the shell
    // receives them through its options.
    route_ = new AppDialogRoute(context->window(), new AppDialogShell(so));
    // Ties the dialog's lifetime to the route, so it needs no other owner.
    setParent(route_);
    // What was typed goes to the account's drafts when its session ends under the dialog; the
    // key never does (a secret stays in the secure store).
    keepTypedText(route_, modelEditorText, model_ ? model_->id : QString());
    test_->onPressed([this] { testConnection(); });
    cancel_->onPressed([this] {
        if (route_)
            route_->close(QVariant(false));
    });
    save_->onPressed([this] { save(); });
    // Must run before the first show: it fills in the endpoint titles and sets the starting button
    // states.
    sync();
    route_->show();
    nameField_->focusInput();
}

// toSub() reads endpoint.protocol and not the select, so both are set together.
void ModelEditorDialog::setProtocol(Endpoint& endpoint, AiModelProtocol protocol)
{
    endpoint.protocol = protocol;
    endpoint.protocolSelect->setValue(int(protocol));
}

// The vision block is built once. Switching back to single only hides it, so its edits are still
// there if the user returns to split mode.
void ModelEditorDialog::setMode(CompositeMode mode)
{
    mode_ = mode;
    modeSelect_->setValue(int(mode));
    if (mode == CompositeMode::multi && !vision_) {
        // The vision endpoint starts as a copy of the chat endpoint; the two are edited apart.
        AiSubModel copy = chat_.toSub();
        // toSub() trims, so the raw texts are put back to make the new fields match the chat
        // fields exactly. Only the protocol is kept from the snapshot.
        copy.baseUrl = chat_.baseUrl->text();
        copy.apiKey = chat_.apiKey->text();
        copy.model = chat_.model->text();
        vision_ = makeEndpoint(body_, &copy);
        vision_->block->setObjectName(QStringLiteral("modelVisionEndpoint"));
        auto* column = static_cast<QVBoxLayout*>(body_->layout());
        // Places the block straight under the chat block: with the name at 0, the mode at 1 and
        // chat at 2, vision goes in at 3 and the two message labels move to 4 and 5. The cast
        // holds because the constructor gave body_ a QVBoxLayout.
        column->insertWidget(column->indexOf(chat_.block) + 1, vision_->block);
        connect(vision_->protocolSelect, &AppSelect::changed, this, [this](const QVariant& v) {
            if (v.isValid() && vision_)
                setProtocol(*vision_, AiModelProtocol(v.toInt()));
        });
    }
    sync();
}

// Can be called at any time and as often as needed, as it only derives the display from the
// current state. Each text field calls it on change, so a "Required" mark goes away as soon as
// something is typed.
void ModelEditorDialog::sync()
{
    const bool multi = mode_ == CompositeMode::multi;
    setPlainText(chat_.title, multi ? I(QStringLiteral("Chat endpoint")) : I(QStringLiteral("Endpoint")));
    if (vision_) {
        vision_->title->setText(I(QStringLiteral("Vision endpoint")));
        vision_->block->setVisible(multi);
    }
    // Nothing is marked before the first save attempt, so a freshly opened form shows no errors.
    const auto required = [this](AppTextField* f, AppTextController* c) {
        f->setErrorText(submitted_ && c->text().trimmed().isEmpty() ? std::optional<QString>(I(QStringLiteral("Required"))) : std::nullopt);
    };
    required(nameField_, name_);
    for (Endpoint* e : {&chat_, vision_ ? &*vision_ : nullptr}) {
        if (!e)
            continue;
        required(e->fields[0], e->baseUrl);
        required(e->fields[1], e->apiKey);
        required(e->fields[2], e->model);
    }
    // A running save blocks all three buttons, but a running test blocks only the test button: the
    // user can still save or cancel meanwhile.
    test_->setEnabled(!saving_ && !testing_);
    test_->setLoading(testing_);
    cancel_->setEnabled(!saving_);
    save_->setEnabled(!saving_);
    save_->setLoading(saving_);
}

void ModelEditorDialog::save()
{
    if (saving_)
        return;
    // Set before the check and never reset here, so from the first attempt on the marks follow the
    // typing.
    submitted_ = true;
    const bool multi = mode_ == CompositeMode::multi;
    // The vision endpoint counts only in split mode; a hidden, half-filled one doesn't stop a
    // single-mode save.
    const bool valid = !name_->text().trimmed().isEmpty() && chat_.filled() && (!multi || (vision_ && vision_->filled()));
    if (!valid) {
        sync();
        return;
    }
    // Set before the task is spawned, so a second press returns at the guard above.
    saving_ = true;
    setMessage(error_, std::nullopt, 0);
    sync();
    scope_.spawn([this] { return runSave(); }, "custom model save");
}

// The outcome is kept in `error` and handled after the try block. Success closes the route and
// leaves saving_ set; failure keeps the dialog open with its text intact for another attempt.
Task<void> ModelEditorDialog::runSave()
{
    co_await scope_.enter();
    QList<std::pair<QString, AiSubModel>> children;
    if (mode_ == CompositeMode::multi)
        children = {{QStringLiteral("chat_tools"), chat_.toSub()}, {QStringLiteral("vision"), vision_->toSub()}};
    else
        children = {{QStringLiteral("chat"), chat_.toSub()}};
    const QString name = name_->text().trimmed();
    std::exception_ptr error;
    try {
        if (model_) {
            // The row id is the model id without its first seven characters: an id of ten
            // characters gives its last three, one of seven or fewer gives an empty string.
            const QString rowId = model_->id.mid(7);
            auto updated = repository_->update(children, name, mode_, rowId, model_->version);
            co_await std::move(updated);
        } else {
            // newRowId_ isn't changed between attempts, so a retry after a failure sends the same
            // row id again.
            auto created = repository_->create(children, name, mode_, newRowId_);
            co_await std::move(created);
        }
    } catch (const CancelledError&) {
        // Cancellation is not a failure to show, so it leaves the coroutine before any widget is
        // touched.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (!route_)
        co_return;
    if (!error) {
        route_->close(QVariant(true));
        co_return;
    }
    // Cleared before sync(), which then enables the buttons again.
    saving_ = false;
    setMessage(error_, editorErrorText(error), 0xFFEF4444);
    sync();
    revealLater(error_);
}

// Leaves submitted_ alone, so testing an incomplete form doesn't mark its empty fields as
// required.
void ModelEditorDialog::testConnection()
{
    if (saving_ || testing_)
        return;
    testing_ = true;
    setMessage(testMessage_, std::nullopt, 0);
    sync();
    scope_.spawn([this] { return runTest(); }, "custom model test");
}

Task<void> ModelEditorDialog::runTest()
{
    co_await scope_.enter();
    const AiSubModel chat = chat_.toSub();
    auto first = validate_(chat);
    ModelValidationResult result = co_await std::move(first);
    // Vision is checked only once chat has passed, so a failure message belongs to the first
    // endpoint that failed, and "Connected" in split mode means both answered. The mode and the
    // vision fields are read at this point, after the first wait.
    if (result.success && mode_ == CompositeMode::multi && vision_) {
        const AiSubModel vision = vision_->toSub();
        auto second = validate_(vision);
        result = co_await std::move(second);
    }
    // Cancel stays enabled during a test, so the route may have closed while the check was
    // running.
    if (!route_)
        co_return;
    testing_ = false;
    testPassed_ = result.success;
    setMessage(testMessage_, result.success ? I(QStringLiteral("Connected")) : result.message.value_or(QString()),
               result.success ? 0xFF22C55E : 0xFFEF4444);
    sync();
    revealLater(testMessage_);
}

// Once the body has its new height: a result or error below the fold is scrolled to.
void ModelEditorDialog::revealLater(QLabel* label)
{
    // A zero timer fires once control is back in the event loop. With `this` as its context it is
    // dropped if the dialog is destroyed first, and the QPointer covers a label deleted on its
    // own.
    QTimer::singleShot(0, this, [this, label = QPointer<QLabel>(label)] {
        if (route_ && label)
            route_->shell()->ensureVisible(label);
    });
}

} // namespace tallisk
