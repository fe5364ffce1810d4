/*
 * Lets the user add one MCP server to the configuration of a single scope. The dialog keeps the
 * fields of all transports at once and sync() shows those that fit the chosen one, along with the
 * error text and the busy state of the buttons. save() checks the name and the transport's
 * required field, turns the typed text into a config with the parsers here, writes it and closes
 * the route. A failure at any step leaves the dialog open with its reason. The buttons are made in
 * open(), after the constructor, so sync() also has to work without them.
 */
#include "app/settings/mcp/add_mcp_server_dialog.h"
#include "app/components/account_overlays.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/state/mcp/mcp_providers.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// The kind under which open() files the typed text of this dialog.
const TypedTextKind addMcpServerText("add-mcp-server");
} // namespace

namespace {

// The colour goes into the palette's WindowText role, which QLabel draws its text with; the text
// is never read as markup.
QLabel* adNote(const QString& text, QRgb rgb = AppColors::muted)
{
    auto* l = plainLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(12);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// Written out as ASCII ranges because QChar::isLetterOrNumber() would also accept letters such as
// "é".
bool adIsNameChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

} // namespace

std::optional<QString> mcpServerNameError(const QString& name)
{
    // Needs its own check: the loop below finds nothing wrong with an empty name.
    if (name.isEmpty())
        return I(QStringLiteral("Enter a server name"));
    for (QChar c : name)
        if (!adIsNameChar(c))
            return I(QStringLiteral("Use only letters, digits, \"_\" and \"-\" in the server name"));
    // Tool names join the server name to the tool's with "__"; a server "a__b" or "a_" would
    // make tool names that rules for the server "a" also name.
    if (name.contains(QStringLiteral("__")) || name.endsWith(u'_'))
        return I(QStringLiteral("Do not use \"__\" or a final \"_\" in the server name"));
    // So "a_b" and "_a" pass, while "a__b" and "a_" do not.
    return std::nullopt;
}

// One pass with a small state: the open quote, if any, and whether the current piece had quotes.
// For -y, "a, b" , c the blank after the first comma is skipped, the quoted comma is kept, and the
// blank after the closing quote is trimmed, giving "-y", "a, b" and "c". Quotes may also start
// inside a piece: --x="a,b" gives --x=a,b.
QStringList parseMcpArguments(const QString& text)
{
    QStringList out;
    QString piece;
    qsizetype keep = 0; // characters up to the end of the last quoted part are never trimmed
    bool quoted = false;
    QChar quote;
    // Ends the current piece and resets the state for the next. Trailing blanks go only down to
    // keep, so "a " in quotes keeps its blank. An empty piece is dropped unless it had quotes,
    // which is how "" passes an empty argument.
    auto finish = [&] {
        qsizetype end = piece.size();
        while (end > keep && piece[end - 1].isSpace())
            --end;
        piece.truncate(end);
        if (!piece.isEmpty() || quoted)
            out << piece;
        piece.clear();
        keep = 0;
        quoted = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Inside quotes everything but the same quote character is text, including commas, line
        // breaks and the other kind of quote.
        if (!quote.isNull()) {
            if (c == quote) {
                quote = QChar();
                keep = piece.size();
            } else
                piece += c;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quote = c;
            quoted = true;
            continue;
        }
        if (c == u',' || c == u'\n' || c == u'\r') {
            finish();
            continue;
        }
        // Leading blanks are skipped only before any quote; after an empty quoted part they belong
        // to the piece.
        if (piece.isEmpty() && !quoted && c.isSpace())
            continue;
        piece += c;
    }
    // A quote left open runs to the end of the text and keeps its trailing blanks like a closed
    // one.
    if (!quote.isNull())
        keep = piece.size();
    // The last piece has no separator after it.
    finish();
    return out;
}

McpStringMap parseMcpHeaders(const QString& text)
{
    McpStringMap out;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the "\r" of Windows line ends.
        const QString line = raw.trimmed();
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // -1 means no colon and 0 no name before it; both skip the line.
        if (line.isEmpty() || colon <= 0)
            continue;
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        bool replaced = false;
        // A repeated name gets the new value but keeps its first position. Names are compared with
        // their case, so "Accept" and "accept" stay two headers.
        for (auto& [k, v] : out)
            if (k == name) {
                v = value;
                replaced = true;
            }
        if (!replaced)
            out.emplace_back(name, value);
    }
    return out;
}

AddMcpServerDialog::AddMcpServerDialog(StateContainer& container, ConfigScope scope, std::shared_ptr<McpConfigLoader> store, QWidget* parent)
    : QWidget(parent), container_(container), scope_(scope), store_(std::move(store))
{
    setObjectName(QStringLiteral("addMcpServerDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    name_ = new AppTextField({.label = I(QStringLiteral("Name"))});
    name_->setObjectName(QStringLiteral("mcpNameField"));
    column->addWidget(name_);
    const QString where = scope == ConfigScope::project ? I(QStringLiteral("Saved to this project"))
        : scope == ConfigScope::local                  ? I(QStringLiteral("This machine and this project only"))
                                                       : I(QStringLiteral("Saved to global settings, available to all projects"));
    column->addWidget(adNote(where));
    AppSelect::Options typeOptions;
    typeOptions.label = I(QStringLiteral("Type"));
    // Has to match the initial value of transport_, stdio.
    typeOptions.value = QStringLiteral("stdio");
    for (const char* t : {"stdio", "sse", "http", "ws"})
        typeOptions.options << AppSelectOption{QString::fromLatin1(t), QString::fromLatin1(t)};
    typeOptions.menuAlignment = AppSelectMenuAlignment::right;
    type_ = new AppSelect(typeOptions);
    type_->setObjectName(QStringLiteral("mcpTypeSelect"));
    connect(type_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (!v.isValid())
            return;
        const QString t = v.toString();
        // An unknown text falls back to stdio.
        setTransport(t == u"sse" ? McpTransport::sse : t == u"http" ? McpTransport::http : t == u"ws" ? McpTransport::ws : McpTransport::stdio);
    });
    column->addWidget(type_);
    command_ = new AppTextField({.label = I(QStringLiteral("Command")), .hint = I(QStringLiteral("e.g. uvx / npx"))});
    command_->setObjectName(QStringLiteral("mcpCommandField"));
    args_ = new AppTextField({.label = I(QStringLiteral("Arguments")), .hint = I(QStringLiteral("Separated by commas or new lines"))});
    args_->setObjectName(QStringLiteral("mcpArgumentsField"));
    url_ = new AppTextField({.label = QStringLiteral("URL")});
    url_->setObjectName(QStringLiteral("mcpUrlField"));
    headers_ = new AppTextField({.label = I(QStringLiteral("Headers (optional)")), .hint = I(QStringLiteral("One Key: Value per line")), .maxLines = 3});
    neverKeepTypedText(headers_); // tokens stay out of the drafts
    headers_->setObjectName(QStringLiteral("mcpHeadersField"));
    // All four are in the layout from the start; switching the type only hides and shows them, so
    // typed text survives it.
    for (QWidget* w : {static_cast<QWidget*>(command_), static_cast<QWidget*>(args_), static_cast<QWidget*>(url_), static_cast<QWidget*>(headers_)})
        column->addWidget(w);
    if (scope == ConfigScope::project)
        column->addWidget(adNote(I(QStringLiteral("After adding it to the project, approve it in the list before it can be used."))));
    errorLabel_ = adNote(QString(), AppColors::danger);
    errorLabel_->setObjectName(QStringLiteral("mcpDialogError"));
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(errorLabel_);
    // Hides the URL fields and the empty error line; the buttons are still null here.
    sync();
}

AddMcpServerDialog::~AddMcpServerDialog() = default;

AppDialogRoute* AddMcpServerDialog::open(QWidget* context, StateContainer& container, ConfigScope scope, std::shared_ptr<McpConfigLoader> store)
{
    auto* dialog = new AddMcpServerDialog(container, scope, std::move(store));
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    auto* save = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    // From here on sync() can lock the buttons while a save runs.
    dialog->cancelButton_ = cancel;
    dialog->saveButton_ = save;
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Add MCP server")), .body = dialog, .actions = {cancel, save}, .width = 420, .maxHeight = 620});
    auto* route = new AppDialogRoute(context->window(), shell);
    // The scope is part of the key, so text typed for one scope is kept apart from that of
    // another.
    keepTypedText(route, addMcpServerText, QString::number(int(scope)));
    cancel->onPressed([route] { route->close(); });
    save->onPressed([dialog] { dialog->save(); });
    return route;
}

void AddMcpServerDialog::setTransport(McpTransport transport)
{
    transport_ = transport;
    // The select's values are the part after the first dot of the transport's text, so the two
    // have to stay in step. This also updates the select when the transport is set from code.
    type_->setValue(mcpTransportText(transport).section(QLatin1Char('.'), 1));
    sync();
}

void AddMcpServerDialog::sync()
{
    const bool stdio = transport_ == McpTransport::stdio;
    command_->setVisible(stdio);
    args_->setVisible(stdio);
    url_->setVisible(!stdio);
    headers_->setVisible(!stdio);
    setPlainText(errorLabel_, error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    // Null until open() has made the buttons; both are set together, so one test covers them.
    if (saveButton_) {
        saveButton_->setLoading(saving_);
        saveButton_->setEnabled(!saving_);
        cancelButton_->setEnabled(!saving_);
    }
}

void AddMcpServerDialog::save()
{
    // Also refuses another call after a successful save, since saving_ is reset only on failure.
    if (saving_)
        return;
    const QString name = name_->text().trimmed();
    if (auto bad = mcpServerNameError(name)) {
        error_ = *bad;
        sync();
        return;
    }
    // Only the fields of the chosen transport are filled; text left in the hidden fields is not
    // saved.
    McpServerConfig config;
    config.type = transport_;
    config.scope = scope_;
    if (transport_ == McpTransport::stdio) {
        const QString command = command_->text().trimmed();
        if (command.isEmpty()) {
            error_ = I(QStringLiteral("Enter a start command"));
            sync();
            return;
        }
        config.command = command;
        // A missing argument text gives an empty list, which is allowed.
        config.args = parseMcpArguments(args_->text().trimmed());
    } else {
        const QString url = url_->text().trimmed();
        if (url.isEmpty()) {
            error_ = I(QStringLiteral("Enter a server URL"));
            sync();
            return;
        }
        config.url = url;
        config.headers = parseMcpHeaders(headers_->text());
    }
    // Set before the write so that sync() locks the buttons.
    saving_ = true;
    sync();
    try {
        // A store passed to the dialog comes before the application's own.
        std::shared_ptr<McpConfigLoader> store = store_ ? store_ : container_.read(mcpConfigLoaderProvider);
        store->upsertServer(scope_, name, config);
        // The live configuration watches only folders that existed when it started: a first
        // server of a new user would otherwise wait for the next start.
        if (scope_ == ConfigScope::user) {
            // Raised after the write, so whoever reacts to the new number finds the server in the
            // file.
            Notifier<int>& revision = container_.read(mcpConfigRevisionProvider);
            revision.set(revision.value() + 1);
        }
    } catch (...) {
        // Unlocks the buttons again; the typed text is still there for another try.
        saving_ = false;
        error_ = I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), mcpConfigFailureText(std::current_exception())}});
        sync();
        return;
    }
    // Without a route around it, as when the widget is used alone, the dialog just stays.
    if (AppDialogRoute* route = AppDialogRoute::of(this))
        route->close();
}

} // namespace tallisk
