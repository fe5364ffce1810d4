/*
 * Asks the user for the values an MCP server wants, as a guided form or as JSON text, and hands
 * them to the controller. open() puts the dialog in a route and show() waits for that route to
 * end. The form's widgets come from the pending fields and are kept by field key; collectValues()
 * reads them back into one JSON object. submit() checks the tab that is selected, send() passes
 * the values on and close() emits finished. Closing the route leads back into cancel(), so
 * submitting_ and closed_ must be set by then or an answered form would also be cancelled.
 */
#include "app/components/mcp_elicitation_dialog.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "platform/outside_text.h"
#include "services/mcp/mcp_result_display.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/json_schema.h"
#include "utils/json_schema_text.h"
#include "utils/i18n/i18n_composed.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// The kind that open() passes to keepTypedText, together with the server's name and message.
const TypedTextKind elicitationText("mcp-elicitation");
} // namespace

namespace {

bool isTextLike(const McpElicitationField& f)
{
    return f.type != McpElicitationFieldType::boolean && !f.enumValues;
}

// Titles, descriptions and choices are the server's text, shown as text.
QString labelOf(const McpElicitationField& f)
{
    const QString title = displayText(OutsideText(f.title));
    return f.required ? title + QStringLiteral(" *") : title;
}

// Needs f.enumValues to be set. The default counts only when its text form is one of the choices;
// otherwise the first choice is taken, and an empty list gives an empty string.
QString initialEnum(const McpElicitationField& f)
{
    const QString d = f.defaultValue ? mcpTextForm(*f.defaultValue) : QString();
    if (f.defaultValue && f.enumValues->contains(d))
        return d;
    return f.enumValues->value(0);
}

QString initialText(const McpElicitationField& f)
{
    return f.defaultValue ? mcpTextForm(*f.defaultValue) : QString();
}

// An integer field's integer, a number field's number, else the text.
Json typedValue(const McpElicitationField& f, const QString& text)
{
    // Text that does not parse comes back as a JSON string instead of being dropped, so a caller
    // can tell by the type that it was no number.
    bool ok = false;
    if (f.type == McpElicitationFieldType::integer) {
        const qlonglong n = text.toLongLong(&ok);
        return ok ? Json(n) : Json(text.toStdString());
    }
    if (f.type == McpElicitationFieldType::number) {
        const double d = text.toDouble(&ok);
        if (!ok)
            return Json(text.toStdString());
        // A whole number typed without a point or exponent is sent as an integer: "3" gives 3,
        // while "3.0" and "1e3" stay floating-point.
        if (d == double(qlonglong(d)) && !text.contains(u'.') && !text.contains(u'e', Qt::CaseInsensitive))
            return Json(qlonglong(d));
        return Json(d);
    }
    return Json(text.toStdString());
}

QString issueLines(const QList<JsonSchemaIssue>& issues)
{
    QStringList lines;
    for (const JsonSchemaIssue& i : issues) {
        const QString finding = jsonSchemaIssueText(i);
        // An empty instance path means that the finding concerns the root object, so there is no
        // path to show.
        lines << (i.instancePath.isEmpty()
                      ? I(QStringLiteral("\u2022 {message} (the whole form)"), {{QStringLiteral("message"), finding}})
                      : I(QStringLiteral("\u2022 {message} (path: {path})"), {{QStringLiteral("message"), finding}, {QStringLiteral("path"), i.instancePath}}));
    }
    return IJoined(lines, u'\n');
}

QLabel* mutedLabel(const QString& text)
{
    auto* l = plainLabel(text);
    // The text may be a server's field description, so Qt must not detect markup in it.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 12px;"));
    return l;
}

} // namespace

// Checks one text field and returns nullopt when it passes. Only presence and number syntax are
// judged here: "4.5" passes for a number and fails for an integer. Limits and patterns from the
// schema are left to the check in submit().
std::optional<QString> mcpElicitationFieldError(const McpElicitationField& field, const QString& text)
{
    const QString t = text.trimmed();
    // Text of spaces alone counts as empty, as it does in collectValues(), so an optional field
    // left that way passes and is then omitted.
    if (t.isEmpty())
        return field.required ? std::optional<QString>(I(QStringLiteral("Required"))) : std::nullopt;
    bool ok = false;
    if (field.type == McpElicitationFieldType::integer) {
        t.toLongLong(&ok);
        if (!ok)
            return I(QStringLiteral("Enter a whole number"));
    } else if (field.type == McpElicitationFieldType::number) {
        t.toDouble(&ok);
        if (!ok)
            return I(QStringLiteral("Enter a number"));
    }
    return std::nullopt;
}

// Returns the first problem found, in the order empty, syntax, not an object, schema; each step
// relies on the one before it. Nullopt means the text can be sent.
std::optional<QString> mcpElicitationJsonError(const Json& schema, const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return I(QStringLiteral("Required"));
    Json value;
    // Parsing has its own try block so that a mistake in the user's text is not reported as a
    // failure of the server's schema.
    try {
        value = parseJson(t);
    } catch (const std::exception& e) {
        return I(QStringLiteral("JSON syntax error: {error}"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}});
    }
    if (!value.is_object())
        return I(QStringLiteral("The JSON source must be an object"));
    try {
        const QList<JsonSchemaIssue> issues = mcpElicitationIssues(schema, value);
        if (!issues.isEmpty())
            return I(QStringLiteral("The schema check did not pass:\n{issues}"), {{QStringLiteral("issues"), issueLines(issues)}});
    } catch (const JsonSchemaError& e) {
        // Handlers are tried in order, so a schema error gets its own wording here before the
        // general handler below can take it.
        return I(QStringLiteral("The schema could not be compiled or checked: {error}"), {{QStringLiteral("error"), jsonSchemaErrorText(e)}});
    } catch (const std::exception& e) {
        return I(QStringLiteral("The schema could not be compiled or checked: {error}"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}});
    }
    return std::nullopt;
}

// Gives the JSON page its first text from the defaults. Every field gets a key, even one without a
// default, so the user sees the whole shape; collectValues() differs in leaving empty text fields
// out.
Json mcpElicitationInitialJson(const QList<McpElicitationField>& fields)
{
    Json out = Json::object();
    for (const McpElicitationField& f : fields) {
        const std::string key = f.key.toStdString();
        if (f.type == McpElicitationFieldType::boolean) {
            // A default of another type is not converted; the value is then false, matching the
            // unchecked box in buildForm().
            out[key] = f.defaultValue && f.defaultValue->is_boolean() ? f.defaultValue->get<bool>() : false;
        } else if (f.enumValues) {
            out[key] = initialEnum(f).toStdString();
        } else if (f.type == McpElicitationFieldType::integer || f.type == McpElicitationFieldType::number) {
            const QString text = initialText(f);
            const Json typed = typedValue(f, text);
            // When the default's text does not parse as a number, the server's default goes in
            // unchanged; without a default the value is an empty Json.
            out[key] = typed.is_number() ? typed : (f.defaultValue ? *f.defaultValue : Json());
        } else {
            out[key] = initialText(f).toStdString();
        }
    }
    return out;
}

// Pending must not be null, since its server name, message, fields and schema are read here and in
// the page builders. The controller may be null: the dialog then closes without passing an answer
// on.
McpElicitationDialog::McpElicitationDialog(McpPendingElicitationPtr pending, std::shared_ptr<McpElicitationController> controller,
                                           QWidget* parent)
    : QWidget(parent), pending_(std::move(pending)), controller_(std::move(controller))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(new AppGlyphView(AppGlyph::helpCircle, 18, QColor(0x25, 0x63, 0xeb)));
    auto* title = plainLabel(I(QStringLiteral("MCP form")));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    header->addWidget(title, 1);
    auto* closeButton = new AppActionButton(QStringLiteral("\u2715"), AppActionKind::text);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->onPressed([this] { cancel(); });
    header->addWidget(closeButton);
    layout->addLayout(header);

    tabs_ = new QTabBar;
    tabs_->addTab(I(QStringLiteral("Guided form")));
    tabs_->addTab(I(QStringLiteral("JSON source")));
    layout->addWidget(tabs_);

    // The server names itself here so that its form cannot pass for one of the application's.
    auto* asker = plainLabel(I(QStringLiteral("Asked by the MCP server “{server}”"), {{QStringLiteral("server"), displayText(OutsideText(pending_->serverName))}}));
    asker->setObjectName(QStringLiteral("askingServer"));
    asker->setWordWrap(true);
    asker->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 12px;"));
    layout->addWidget(asker);

    // The server's words, drawn as they are: as markup they would load the images they name.
    QLabel* message = outsideLabel(OutsideText(pending_->message), nullptr, OutsideLines::many);
    message->setWordWrap(true);
    message->setObjectName(QStringLiteral("message"));
    message->setStyleSheet(QStringLiteral("background: #f3f4f6; border-radius: 6px; padding: 8px;"));
    layout->addWidget(message);

    pages_ = new QStackedWidget;
    pages_->addWidget(buildForm());
    pages_->addWidget(buildJson());
    layout->addWidget(pages_, 1);
    // Connected after both pages are built, because adding the first tab already changes the
    // current index and the handler needs json_. Values flow one way, from form to JSON: returning
    // to the form leaves its fields as they were, and each switch to the JSON tab writes its text
    // anew.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        // The JSON text always starts from what the form holds now.
        if (index == 1)
            json_->setText(QString::fromUtf8(toJsonBytesPretty(collectValues(), 2)));
        pages_->setCurrentIndex(index);
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancelButton_->onPressed([this] { cancel(); });
    submitButton_ = new AppActionButton(I(QStringLiteral("Submit and confirm")), AppActionKind::primary);
    submitButton_->onPressed([this] { submit(); });
    buttons->addWidget(cancelButton_);
    buttons->addWidget(submitButton_);
    layout->addLayout(buttons);
}

// Makes one input for each field and files it by key in switches_, selects_ or texts_. The type
// tests run in the same order as in mcpElicitationInitialJson(), so a boolean field gets a check
// box even if it also lists choices.
QWidget* McpElicitationDialog::buildForm()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    banner_ = new QLabel;
    banner_->setTextFormat(Qt::PlainText); // it quotes the server's schema
    banner_->setWordWrap(true);
    banner_->setStyleSheet(QStringLiteral("background: #fef2f2; color: #b91c1c; border-radius: 6px; padding: 8px;"));
    banner_->hide();
    layout->addWidget(banner_);
    for (const McpElicitationField& f : pending_->fields) {
        if (f.type == McpElicitationFieldType::boolean) {
            auto* box = new QCheckBox(labelOf(f));
            box->setChecked(f.defaultValue && f.defaultValue->is_boolean() && f.defaultValue->get<bool>());
            switches_.insert(f.key, box);
            layout->addWidget(box);
            if (f.description && !f.description->isEmpty())
                layout->addWidget(mutedLabel(displayText(OutsideText(*f.description), OutsideLines::many)));
        } else if (f.enumValues) {
            AppSelect::Options o;
            o.label = labelOf(f);
            // The option's value stays the server's own string and only its label goes through
            // displayText, so the answer still matches the schema's choice exactly.
            for (const QString& v : *f.enumValues)
                o.options.append(AppSelectOption{v, displayText(OutsideText(v))});
            o.value = initialEnum(f);
            auto* select = new AppSelect(o);
            selects_.insert(f.key, select);
            layout->addWidget(select);
            if (f.description && !f.description->isEmpty())
                layout->addWidget(mutedLabel(displayText(OutsideText(*f.description), OutsideLines::many)));
        } else {
            AppTextFieldOptions o;
            o.label = labelOf(f);
            if (f.description && !f.description->isEmpty())
                o.help = displayText(OutsideText(*f.description), OutsideLines::many);
            o.initialValue = initialText(f);
            if (f.type == McpElicitationFieldType::number || f.type == McpElicitationFieldType::integer)
                o.keyboardType = AppKeyboardType::number;
            // The field is captured by value, so the validator does not depend on the loop
            // variable, which is gone when the user types.
            o.validator = [f](const QString& text) { return mcpElicitationFieldError(f, text); };
            auto* field = new AppTextField(o);
            texts_.insert(f.key, field);
            layout->addWidget(field);
        }
    }
    layout->addStretch(1);
    return page;
}

QWidget* McpElicitationDialog::buildJson()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mutedLabel(I(QStringLiteral("Edit deeply nested JSON source directly here; it is checked strictly against the schema."))));
    AppTextFieldOptions o;
    o.initialValue = QString::fromUtf8(toJsonBytesPretty(mcpElicitationInitialJson(pending_->fields), 2));
    o.maxLines = std::nullopt;
    o.minLines = 8;
    o.keyboardType = AppKeyboardType::multiline;
    o.textInputAction = AppTextInputAction::newline;
    o.style = AppTextStyle{.family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family()};
    // A copy for the validator to capture, so that it holds no reference into pending_.
    const Json schema = pending_->requestedSchema;
    o.validator = [schema](const QString& text) { return mcpElicitationJsonError(schema, text); };
    json_ = new AppTextField(o);
    layout->addWidget(json_, 1);
    return page;
}

// Reads the form as it stands, without checking it; both submit() and the switch to the JSON tab
// use it. A key missing from a map yields a null pointer, so the chain of tests finds the one kind
// of input the field has.
Json McpElicitationDialog::collectValues() const
{
    Json out = Json::object();
    for (const McpElicitationField& f : pending_->fields) {
        const std::string key = f.key.toStdString();
        if (QCheckBox* box = switches_.value(f.key)) {
            out[key] = box->isChecked();
        } else if (AppSelect* select = selects_.value(f.key)) {
            // With nothing selected the key is still written, as an empty string.
            out[key] = select->value().isValid() ? select->value().toString().toStdString() : std::string();
        } else if (AppTextField* field = texts_.value(f.key)) {
            const QString text = field->text().trimmed();
            // An empty text field is omitted rather than sent as "", so the schema check sees an
            // optional field as absent. In an integer field " 7 " becomes 7, and spaces alone add
            // no key.
            if (!text.isEmpty())
                out[key] = typedValue(f, text);
        }
    }
    return out;
}

void McpElicitationDialog::selectTab(int index)
{
    // Going through the tab bar sets off the same handler as a click, which refreshes the JSON
    // text and turns the page.
    tabs_->setCurrentIndex(index);
}

int McpElicitationDialog::selectedTab() const
{
    return tabs_->currentIndex();
}

QString McpElicitationDialog::errorBanner() const
{
    // isHidden() tells whether the banner itself was hidden, so a message is still returned while
    // the dialog or its page is not on screen.
    return banner_->isHidden() ? QString() : banner_->text();
}

// Sends the JSON text or the form's values, depending on the selected tab. A failed check returns
// before send(), so submitting_ stays false and the user can correct the input and try again.
void McpElicitationDialog::submit()
{
    if (submitting_ || closed_)
        return;
    if (selectedTab() == 1) {
        if (!json_->validate())
            return;
        Json value;
        try {
            // The validator from buildJson() has already parsed the text and checked it against
            // the schema; it is parsed again here to get the value.
            value = parseJson(json_->text().trimmed());
        } catch (const std::exception&) {
            return;
        }
        if (!value.is_object())
            return;
        send(std::move(value));
        return;
    }
    // Cleared first, so that a message from an earlier attempt does not stand beside the result of
    // this one.
    banner_->clear();
    banner_->hide();
    bool fieldsPass = true;
    for (const McpElicitationField& f : pending_->fields) {
        // validate() comes before fieldsPass in the expression: the other way round, the first
        // failure would short-circuit the rest and later fields would not be validated.
        if (AppTextField* field = texts_.value(f.key))
            fieldsPass = field->validate() && fieldsPass;
        if (AppSelect* select = selects_.value(f.key); select && f.required &&
                                                       (!select->value().isValid() || select->value().toString().trimmed().isEmpty()))
            fieldsPass = false;
    }
    if (!fieldsPass)
        return;
    const Json values = collectValues();
    try {
        // The fields passed one by one; this checks the whole object against the schema, including
        // rules that the field validators do not know.
        const QList<JsonSchemaIssue> issues = mcpElicitationIssues(pending_->requestedSchema, values);
        if (!issues.isEmpty()) {
            setPlainText(banner_, I(QStringLiteral("Check failed:\n{issues}"), {{QStringLiteral("issues"), issueLines(issues)}}));
            banner_->show();
            return;
        }
    } catch (const JsonSchemaError& e) {
        setPlainText(banner_, I(QStringLiteral("Compiling the schema or checking failed: {error}"), {{QStringLiteral("error"), jsonSchemaErrorText(e)}}));
        banner_->show();
        return;
    } catch (const std::exception& e) {
        setPlainText(banner_, I(QStringLiteral("Compiling the schema or checking failed: {error}"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}}));
        banner_->show();
        return;
    }
    send(values);
}

void McpElicitationDialog::send(Json values)
{
    // Set before anything else, so that a second press or a cancel() arriving during the steps
    // below returns at once.
    submitting_ = true;
    submitButton_->setLoading(true);
    for (AppTextField* f : std::as_const(texts_))
        f->setFieldEnabled(false);
    for (QCheckBox* b : std::as_const(switches_))
        b->setEnabled(false);
    for (AppSelect* s : std::as_const(selects_))
        s->setSelectEnabled(false);
    // Values answer only the elicitation this dialog shows, never a newer one.
    if (controller_ && controller_->state() == pending_)
        controller_->submit(std::move(values));
    close();
}

// Reached from the close button, the Cancel button and the route's closed signal. After a
// submission or an earlier close it does nothing, so the controller is not told to cancel what was
// already answered.
void McpElicitationDialog::cancel()
{
    if (submitting_ || closed_)
        return;
    // As in send(), the controller may have moved on to another elicitation, which this dialog
    // must not cancel.
    if (controller_ && controller_->state() == pending_)
        controller_->cancel();
    close();
}

void McpElicitationDialog::close()
{
    // Set before the signal: finished closes the route, whose closed signal calls cancel() again,
    // and the flag ends that round.
    closed_ = true;
    Q_EMIT finished();
}

AppDialogRoute* McpElicitationDialog::open(QWidget* context, McpPendingElicitationPtr pending,
                                           std::shared_ptr<McpElicitationController> controller)
{
    // Built before pending is moved into the dialog, since the pointer is empty afterwards.
    const QString asked = pending ? pending->serverName + u'\n' + pending->message : QString();
    auto* dialog = new McpElicitationDialog(std::move(pending), std::move(controller));
    auto* shell = new AppDialogShell({.body = dialog, .width = 520, .maxHeight = 680});
    auto* route = new AppDialogRoute(context->window(), shell, false);
    keepTypedText(route, elicitationText, asked);
    // The two connections form a loop that closed_ breaks: finished closes the route, and closed
    // calls cancel(), which then returns. When the route closes first, cancel() informs the
    // controller and emits finished.
    QObject::connect(dialog, &McpElicitationDialog::finished, route, [route] { route->close(); });
    // Escape closes any route; here it counts as cancelling, so the server is never left waiting.
    QObject::connect(route, &AppDialogRoute::closed, dialog, [dialog] { dialog->cancel(); });
    return route;
}

// Resumes when the dialog is over but does not say how it ended; the values or the cancellation go
// through the controller.
Task<void> McpElicitationDialog::show(QWidget* context, McpPendingElicitationPtr pending,
                                      std::shared_ptr<McpElicitationController> controller)
{
    AppDialogRoute* route = open(context, std::move(pending), std::move(controller));
    Completer<void> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant&) mutable { done.complete(); });
    // A route destroyed without having closed must end the wait too, or the caller would never
    // resume. After an ordinary close both handlers can run, so complete() has to accept a second
    // call.
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(); });
    co_await done.future();
}

} // namespace tallisk
