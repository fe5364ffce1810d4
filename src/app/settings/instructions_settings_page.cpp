/*
 * Builds the settings page that lists a user's and a project's instruction and rule files, and
 * lets them be created, opened, switched off and deleted. The page makes one section per layer and
 * rebuilds them only when the signed-in user changes. Each section reads its folder into entries_
 * in reload(), then draws rows from entries_ and the stored list of switched-off keys. Switching
 * off changes only that list, in user settings or a project settings layer, while deleting removes
 * the file too. After such changes the loader's cached instructions are invalidated. Slow work
 * runs as tasks in the section's scope_.
 */
#include "app/settings/instructions_settings_page.h"
#include "platform/outside_text.h"

#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/mcp/mcp_server_cards.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_target.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/memory_hooks.h"
#include "app/state/settings_providers.h"
#include "instructions/qv_instructions_loader.h"
#include "services/settings_sync/user_settings_controller.h"
#include "skills/frontmatter.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/queue_once.h"
#include "utils/shown_failure.h"
#include "utils/shell/system_programs.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// Builds a wrapping label in the given size and colour, muted unless the caller passes another, as
// the error line does. Plain text format matters because names and descriptions come from files: a
// description such as "<b>x</b>" is shown as typed, not rendered.
QLabel* isGrey(const QString& s, int px = 12, QRgb rgb = AppColors::muted)
{
    auto* l = plainLabel(s);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// Gives path relative to root with forward slashes, so a key has the same form on each platform.
// With root /data and path /data/u1/rules/a.md the result is u1/rules/a.md.
QString isRelativeKey(const QString& root, const QString& path)
{
    return QDir(root).relativeFilePath(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// Creates an empty file and returns true only when it was newly made and flushed. The folder comes
// first because opening a file does not create its parents.
bool isWriteEmpty(const QString& path)
{
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    // NewOnly makes the open fail if something already exists at the path, so existing content is
    // not truncated.
    if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    return f.flush();
}

// Gives the current user id, or nothing when it is missing, empty or cannot be read. Callers thus
// treat a failed read just like being signed out.
std::optional<QString> isSignedInUser(StateContainer& c)
{
    try {
        std::optional<QString> id = c.read(currentUserIdProvider).value();
        if (id && !id->isEmpty())
            return id;
    } catch (...) {
    }
    return std::nullopt;
}

// The list in the layer, or no key at all once nothing is switched off.
SettingsTargetWriter::Transform disabledFilesChange(const QStringList& list)
{
    std::optional<Json> stored;
    if (!list.isEmpty()) {
        Json value = Json::array();
        for (const QString& k : list)
            value.push_back(k.toStdString());
        stored = value;
    }
    // The value is captured by copy because the writer runs this change after the function has
    // returned.
    return [stored](Json d) { return updateSettingsField(d, {QStringLiteral("instructions_disabled_files")}, stored); };
}

} // namespace

// Turns each rule file into an entry for one row. A file whose text could not be had still gets an
// entry with its name and key, so it can be switched or deleted.
QList<InstructionEntry> listInstructionRules(const QString& folder, const QString& appDataRoot)
{
    QList<InstructionEntry> out;
    // The rules the loader would take, found and read the way it does.
    QList<QvInstructionsLoader::RuleFile> rules = QvInstructionsLoader::ruleFiles(folder + QStringLiteral("/rules"));
    // Sorting by path gives the rows a fixed order, whatever order the loader found the files in.
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const QvInstructionsLoader::RuleFile& rule : rules) {
        const QString& path = rule.path;
        // The name is relative to the section's folder and the key to the app data root. For
        // folder /data/u1 and file /data/u1/rules/a.md, the name is rules/a.md and the key
        // u1/rules/a.md. The key is what the switched-off list stores, so changing its form would
        // detach saved switches from their files.
        InstructionEntry e{.path = path, .name = isRelativeKey(folder, path), .key = isRelativeKey(appDataRoot, path)};
        if (rule.text) {
            try {
                const SplitFrontmatterResult split = splitFrontmatter(*rule.text);
                const auto d = split.frontmatter.find("description");
                // A description that is not a string, or is blank after trimming, is left unset,
                // so no empty second line is drawn.
                if (d != split.frontmatter.end() && d->is_string()) {
                    const QString text = QString::fromStdString(d->get<std::string>()).trimmed();
                    if (!text.isEmpty())
                        e.description = text;
                }
                const auto p = split.frontmatter.find("paths");
                if (p != split.frontmatter.end())
                    e.globs = parseGlobPaths(*p);
            } catch (...) {
                // The description may already be set when reading the paths throws. Both are
                // cleared, so a file with broken frontmatter shows its name only and not half of
                // its details.
                e.description.reset();
                e.globs.reset();
            }
        }
        out << e;
    }
    return out;
}

// Accepts one or more ASCII letters, digits, underscores, hyphens or characters from U+4E00 to
// U+9FFF. Dots, slashes and spaces are refused, so "code-style" passes while "../x", "a.md" and an
// empty name do not. The \A and \z anchors cover the whole string; a $ would also let a trailing
// newline through.
bool isValidRuleName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_\\-\\x{4e00}-\\x{9fff}]+\\z"));
    return pattern.match(name).hasMatch();
}

QString instructionEntryLine(const InstructionEntry& entry)
{
    if (!entry.globs || entry.globs->isEmpty())
        return entry.description.value_or(QString());
    return IComposed([globs = *entry.globs, description = entry.description]() -> QString {
        QStringList parts{I(QStringLiteral("Paths: ")) + globs.join(QStringLiteral(", "))};
        if (description)
            parts << *description;
        return parts.join(QStringLiteral(" · "));
    });
}

// Watches the settings document that holds this section's switched-off list, so a change made
// elsewhere redraws the switches. A project or personal section without a project id watches
// nothing. The watches only redraw; the folder itself is read again by reload().
InstructionsSection::InstructionsSection(StateContainer& container, InstructionsSectionOptions options, QWidget* parent)
    : QWidget(parent), container_(container), o_(std::move(options))
{
    setObjectName(QStringLiteral("instructionsSection"));
    // The project and personal sections of a project share one folder, so the folder alone would
    // not tell them apart. The scope is added: folder /p gives "/p|false" for project and
    // "/p|true" for personal.
    setProperty("sectionKey", QString(o_.folder + QLatin1Char('|') + (o_.scope == InstructionsScope::personal ? QStringLiteral("true") : QStringLiteral("false"))));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    if (o_.scope == InstructionsScope::user)
        container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    else if (o_.projectId && !o_.projectId->isEmpty())
        container_.watch(settingsTargetProvider(SettingsTarget{*o_.projectId, o_.scope == InstructionsScope::personal ? SettingSource::localSettings
                                                                                                                      : SettingSource::projectSettings}),
                         this, [this] { scheduleRebuild(); });
    reload();
}

InstructionsSection::~InstructionsSection() = default;

// Lists the folder again and asks for a redraw. The old error is cleared first, so a successful
// read also takes the error line away.
void InstructionsSection::reload()
{
    error_.reset();
    try {
        const QString root = FileToolsSandbox::appDataRootPathSync();
        // With showRules off the list stays empty, and the section offers only its primary file.
        entries_ = o_.showRules ? listInstructionRules(o_.folder, root) : QList<InstructionEntry>();
    } catch (...) {
        error_ = shownFailureText(std::current_exception());
    }
    // Set after a failure too; rebuild() looks at error_ first, so the failure is what gets shown.
    loaded_ = true;
    scheduleRebuild();
}

void InstructionsSection::scheduleRebuild()
{
    queueOnce(this, rebuildPending_, [this] { rebuild(); });
}

// Reads the switched-off keys from stored settings on each call and keeps no copy, so rows and
// writes start from what is saved. A missing project id, a document that is not loaded or not an
// object, and a list that is not an array all give an empty set, which means everything is on.
// Items that are not strings are skipped.
QSet<QString> InstructionsSection::disabledKeys() const
{
    QSet<QString> out;
    if (o_.scope == InstructionsScope::user) {
        const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
        if (doc)
            for (const QString& k : doc->instructionsDisabledFiles)
                out.insert(k);
        return out;
    }
    if (!o_.projectId || o_.projectId->isEmpty())
        return out;
    const SettingsTarget t{*o_.projectId, o_.scope == InstructionsScope::personal ? SettingSource::localSettings : SettingSource::projectSettings};
    const AsyncValue<Json>& doc = container_.read(settingsTargetProvider(t)).value();
    if (!doc.value || !doc.value->is_object())
        return out;
    const auto it = doc.value->find("instructions_disabled_files");
    if (it == doc.value->end() || !it->is_array())
        return out;
    for (const Json& k : *it)
        if (k.is_string())
            out.insert(QString::fromStdString(k.get<std::string>()));
    return out;
}

// Starts from the whole stored set because writeDisabled() replaces the whole list. With a and b
// stored, switching b on writes just a; keys of files not listed here are kept.
void InstructionsSection::setEntryEnabled(const InstructionEntry& entry, bool on)
{
    QSet<QString> keys = disabledKeys();
    if (on)
        keys.remove(entry.key);
    else
        keys.insert(entry.key);
    scope_.spawn([this, keys] { return switchEntry(keys); }, "instruction switch");
}

// Runs the write for a switch and handles its failure, since the switch on screen has already
// moved by then.
Task<void> InstructionsSection::switchEntry(QSet<QString> keys)
{
    co_await scope_.enter();
    try {
        co_await writeDisabled(keys);
    } catch (const CancelledError&) {
        // Cancellation is passed on before the general handler, so a cancelled task does not show
        // a failed save.
        throw;
    } catch (...) {
        // The switch goes back to what is stored, and the user hears why.
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        reload();
    }
}

// Replaces the switched-off list of this section's layer with keys. User scope goes through the
// settings controller, the others through the writer for one project layer. Failures are thrown to
// the caller, which tells the user.
Task<void> InstructionsSection::writeDisabled(QSet<QString> keys)
{
    co_await scope_.enter();
    QStringList list(keys.begin(), keys.end());
    // A QSet has no fixed order, so sorting makes the same set of keys always store the same list.
    std::sort(list.begin(), list.end());
    if (o_.scope == InstructionsScope::user) {
        container_.read(userSettingsControllerProvider)->update([list](const UserSettings& current) -> std::optional<UserSettings> {
            // Starting from a copy of the current settings keeps all other fields as they are.
            UserSettings out = current;
            out.instructionsDisabledFiles = list;
            return out;
        });
        QvInstructionsLoader::invalidateAll();
        co_return;
    }
    if (!o_.projectId || o_.projectId->isEmpty())
        co_return;
    const SettingsTarget t{*o_.projectId, o_.scope == InstructionsScope::personal ? SettingSource::localSettings : SettingSource::projectSettings};
    std::shared_ptr<SettingsTargetWriter> writer = container_.read(settingsTargetWriterProvider);
    co_await writer->update(t, disabledFilesChange(list));
    // The layer and the loader are invalidated only after the write has finished; done earlier, a
    // reread could pick up the old list again.
    invalidateSettingsTarget(container_, t);
    QvInstructionsLoader::invalidateAll();
}

// Passes a written or deleted file to the project's memory hook. Sections without a project id,
// such as the user section the page builds, return at once, so callers need not check the scope.
Task<void> InstructionsSection::sync(QString path, bool deleted)
{
    co_await scope_.enter();
    if (!o_.projectId || o_.projectId->isEmpty())
        co_return;
    // The id is copied so that the hook's callback holds its own value and does not reach back
    // into this widget.
    const QString user = o_.userId;
    try {
        MemoryFileHook hook = deleted ? buildMemoryDeleteHook(container_, [user] { return user; }, *o_.projectId)
                                      : buildMemoryWriteHook(container_, [user] { return user; }, *o_.projectId);
        co_await hook(path);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // A failing sync never stops the change made here.
    }
}

// Opens a file in the editor and leaves the settings for the main route. A missing file is created
// empty and synced first; if it cannot be created, neither the editor nor the route is touched.
void InstructionsSection::openFile(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        if (!isWriteEmpty(path))
            return;
        scope_.spawn([this, path] { return sync(path, false); }, "sync instructions file");
    }
    QvInstructionsLoader::invalidateAll();
    openFileInEditor(container_, path);
    if (AppRouter* router = rootNavigator())
        router->go(QStringLiteral("/"));
}

void InstructionsSection::openPrimaryFile()
{
    // The primary file may not exist yet; openFile() creates it on first use.
    openFile(o_.folder + QLatin1Char('/') + o_.primaryName);
}

void InstructionsSection::openRulesDir()
{
    const QString dir = o_.folder + QStringLiteral("/rules");
    // The folder is created before opening, since a project without rules may not have one yet.
    if (!makeOwnerOnlyFolders(dir)) {
        AppToast::error(this, I(QStringLiteral("Could not open the folder: {error}"), {{QStringLiteral("error"), dir}}));
        return;
    }
#ifdef Q_OS_WIN
    const bool ok = QProcess::startDetached(windowsFolderProgram(QStringLiteral("explorer.exe")), {QDir::toNativeSeparators(dir)});
#else
    const bool ok = QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
#endif
    if (!ok)
        AppToast::error(this, I(QStringLiteral("Could not open the folder: {error}"), {{QStringLiteral("error"), dir}}));
}

void InstructionsSection::askNewRule()
{
    scope_.spawn([this] { return askNewRuleTask(); }, "new rule");
}

// Asks for a name and hands it to createRule(). A cancelled dialog and an empty name both end
// quietly. The name is not trimmed, so one with a leading space is refused there.
Task<void> InstructionsSection::askNewRuleTask()
{
    co_await scope_.enter();
    AppTextInputDialogOptions options;
    options.confirmLabel = I(QStringLiteral("Create"));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.hintText = I(QStringLiteral("e.g. {example}"), {{QStringLiteral("example"), QStringLiteral("code-style")}});
    const QString message = I(QStringLiteral("File name without a path; write the content in the editor after creating it."));
    const QString title = I(QStringLiteral("New rule"));
    const std::optional<QString> name = co_await AppTextInputDialog::show(this, message, title, options);
    if (!name || name->isEmpty())
        co_return;
    createRule(*name);
}

// Creates an empty rule and opens it. The name comes without its extension: code-style becomes
// rules/code-style.md in the section's folder.
void InstructionsSection::createRule(const QString& name)
{
    if (!isValidRuleName(name)) {
        AppToast::error(this, I(QStringLiteral("The file name cannot contain a path separator")));
        return;
    }
    const QString path = o_.folder + QStringLiteral("/rules/") + name + QStringLiteral(".md");
    // exists() follows links and is false for a link whose target is gone; the second check makes
    // such a link count as a taken name.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        AppToast::error(this, I(QStringLiteral("That rule already exists")));
        return;
    }
    if (!isWriteEmpty(path))
        return;
    // The sync has to start here: openFile() below finds the file already there and syncs only
    // files it creates itself.
    scope_.spawn([this, path] { return sync(path, false); }, "sync new rule");
    reload();
    QvInstructionsLoader::invalidateAll();
    openFile(path);
}

// Removes the file, then syncs the removal, then cleans up its key. The entry is taken by value
// because the task waits on the dialog and on the sync, and a reload meanwhile can replace
// entries_.
Task<void> InstructionsSection::deleteEntry(InstructionEntry entry, bool confirm)
{
    co_await scope_.enter();
    if (confirm) {
        AppConfirmDialogOptions options;
        options.detail = o_.scope == InstructionsScope::user
            ? I(QStringLiteral("The file is removed from this machine; turn the switch off to pause it instead."))
            : I(QStringLiteral("The file is removed from this machine, and project files also sync the removal to other devices; turn the switch off "
                               "to pause it instead."));
        options.cancelLabel = I(QStringLiteral("Cancel"));
        options.destructive = true;
        const QString title = I(QStringLiteral("Delete {name}?"), {{QStringLiteral("name"), entry.name}});
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Delete")), title, options);
        // Closing the dialog without an answer counts as a no.
        if (!answer || !answer->confirmed)
            co_return;
    }
    try {
        // A file that is already gone is not an error, and the rest of the cleanup still runs. The
        // link check also lets a link with a missing target be removed.
        if (QFileInfo(entry.path).exists() || QFileInfo(entry.path).isSymLink()) {
            if (!QFile::remove(entry.path))
                throw Error(ErrorKind::file, QStringLiteral("cannot delete %1").arg(entry.path), QStringLiteral("file"));
        }
        co_await sync(entry.path, true);
        // Without this the key would stay in the list, and a new rule with the same name would
        // start switched off. The list is read after the sync, and written only if the key was in
        // it.
        QSet<QString> keys = disabledKeys();
        if (keys.remove(entry.key))
            co_await writeDisabled(keys);
        reload();
        QvInstructionsLoader::invalidateAll();
        AppToast::success(this, I(QStringLiteral("Deleted")));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
}

// Draws the section anew from error_, entries_ and the stored keys, without reading the folder.
// Editable sections get buttons, switches and row actions; the others show the same entries with a
// plain state text.
void InstructionsSection::rebuild()
{
    if (content_) {
        // deleteLater() removes the old rows only once control is back in the event loop, so they
        // are hidden now to keep old and new from showing together.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column_->addWidget(content_);
    if (error_) {
        column->addWidget(isGrey(I(QStringLiteral("Could not read: {error}"), {{QStringLiteral("error"), *error_}}), 12, AppColors::danger));
        return;
    }
    if (!loaded_)
        return;
    if (o_.editable) {
        QList<QWidget*> buttons;
        if (o_.showRules) {
            auto* add = new AppActionButton(I(QStringLiteral("New rule")), AppActionKind::text);
            add->setObjectName(QStringLiteral("newRuleButton"));
            add->onPressed([this] { askNewRule(); });
            auto* folder = new AppActionButton(I(QStringLiteral("Open rules folder")), AppActionKind::text);
            folder->setObjectName(QStringLiteral("openRulesFolderButton"));
            folder->onPressed([this] { openRulesDir(); });
            buttons << add << folder;
        }
        auto* primary = new AppActionButton(I(QStringLiteral("Open {name}"), {{QStringLiteral("name"), o_.primaryName}}), AppActionKind::text);
        primary->setObjectName(QStringLiteral("openPrimaryButton"));
        primary->onPressed([this] { openPrimaryFile(); });
        buttons << primary;
        auto* bar = new QHBoxLayout;
        for (QWidget* b : buttons)
            bar->addWidget(b);
        bar->addStretch(1);
        column->addLayout(bar);
    } else if (entries_.isEmpty())
        column->addWidget(isGrey(I(QStringLiteral("No rules yet"))));
    // Read once for all rows, so they all reflect the same stored state.
    const QSet<QString> off = disabledKeys();
    for (const InstructionEntry& entry : entries_) {
        const bool disabled = off.contains(entry.key);
        const QString second = instructionEntryLine(entry);
        if (o_.editable) {
            auto* actions = new QWidget;
            auto* al = new QHBoxLayout(actions);
            al->setContentsMargins(0, 0, 0, 0);
            al->setSpacing(0);
            // The callbacks hold copies of the path and entry, since reload() can replace entries_
            // while the row still exists.
            const QString path = entry.path;
            auto* open = new SettingsIconActionButton(I(QStringLiteral("Open")), SettingsIcon::document, [this, path] { openFile(path); });
            auto* del = new SettingsIconActionButton(I(QStringLiteral("Delete")), SettingsIcon::trash, [this, entry] {
                scope_.spawn([this, entry] { return deleteEntry(entry); }, "delete rule");
            });
            del->setObjectName(QStringLiteral("deleteRuleButton"));
            al->addWidget(open);
            al->addWidget(del);
            auto* visibility = new McpRowActionVisibility(actions, false);
            QLabel* sub = second.isEmpty() ? nullptr : isGrey(second, 11);
            // The stored list names what is off, so the switch shows the opposite: a key in the
            // list gives a switch that is off.
            auto* row = new AppSettingToggleRow({.label = entry.name,
                                                 .value = !disabled,
                                                 .onChanged = [this, entry](bool on) { setEntryEnabled(entry, on); },
                                                 .switchKey = QStringLiteral("ruleSwitch"),
                                                 .supportingText = sub,
                                                 .action = visibility,
                                                 .actionPlacement = AppSettingToggleActionPlacement::leading});
            row->setObjectName(QStringLiteral("instructionFileRow"));
            row->setProperty("settingsKey", entry.key);
            row->setAttribute(Qt::WA_Hover);
            // Hover over the row shows its actions.
            struct Hover : QObject {
                McpRowActionVisibility* v;
                Hover(QObject* parent, McpRowActionVisibility* target) : QObject(parent), v(target) {}
                bool eventFilter(QObject*, QEvent* e) override
                {
                    if (e->type() == QEvent::Enter)
                        v->setForceVisible(true);
                    else if (e->type() == QEvent::Leave)
                        v->setForceVisible(false);
                    // Returning false lets the row handle its events as usual; the filter only
                    // watches.
                    return false;
                }
            };
            // The row is the filter's parent, so the filter is deleted along with it.
            row->installEventFilter(new Hover(row, visibility));
            column->addWidget(row);
        } else {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("instructionFileRow"));
            row->setProperty("settingsKey", entry.key);
            auto* rl = new QHBoxLayout(row);
            rl->setContentsMargins(0, 4, 0, 4);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(isGrey(entry.name, 13));
            if (!second.isEmpty()) {
                auto* s = new AppElidedLabel;
                s->setText(second);
                s->setTextColor(QColor::fromRgba(AppColors::muted));
                texts->addWidget(s);
            }
            rl->addLayout(texts, 1);
            auto* state = isGrey(disabled ? I(QStringLiteral("Off")) : I(QStringLiteral("Enabled")));
            state->setObjectName(QStringLiteral("ruleState"));
            rl->addWidget(state);
            column->addWidget(row);
        }
    }
}

InstructionsSettingsPage::InstructionsSettingsPage(StateContainer& container, std::optional<QString> projectId, bool readOnly, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Instructions & rules"))}, parent), container_(container), projectId_(std::move(projectId)),
      readOnly_(readOnly)
{
    setObjectName(QStringLiteral("instructionsSettingsPage"));
    setProperty("routeTitle", QStringLiteral("InstructionsSettingsPage"));
    addAction(new AppHelpIcon(
        I(QStringLiteral("Lists every instructions and rules file: tap one to open it in the editor; turning the switch off only stops it loading (the "
                         "file stays), while deleting removes the file. User and project instructions load together; a rule with paths is injected "
                         "only when a matching file is touched, so an enabled switch means \"allowed to load\", not \"applies every turn\". Switch "
                         "and delete changes take effect on the next turn, while edits made in the editor are re-read on the next compaction or in "
                         "a new conversation. Personal instruction files stay on this machine only.")),
        18));
    setRebuild([this] { rebuild(); });
    // Sections keep their listing: only another user builds them anew.
    container_.watch(currentUserIdProvider, this, [this] {
        // Only a different user leads to a rebuild, because new sections would lose their state
        // and read their folders again. Signed out counts as an empty id and matches the cleared
        // shownUser_, so repeated notices while signed out do nothing.
        if (isSignedInUser(container_).value_or(QString()) != shownUser_)
            scheduleRebuild();
    });
    rebuild();
}

InstructionsSettingsPage::~InstructionsSettingsPage() = default;

// Gives the sections now in use. Replaced ones can still be found among the children until they
// are deleted, so those marked stale are left out.
QList<InstructionsSection*> InstructionsSettingsPage::sections() const
{
    QList<InstructionsSection*> out;
    for (InstructionsSection* s : findChildren<InstructionsSection*>())
        if (!s->property("stale").toBool())
            out << s;
    return out;
}

// Builds the sections for the current user. Without a project there is one editable user section;
// with a project that section becomes a disabled block at the top, followed by the project and
// personal sections.
void InstructionsSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Instructions & rules")));
    const std::optional<QString> user = isSignedInUser(container_);
    // Marked before new sections are made, so the flag lands only on the old ones.
    for (InstructionsSection* s : findChildren<InstructionsSection*>())
        s->setProperty("stale", true);
    if (!user) {
        // Clearing the shown user makes the next sign-in differ from it, even for the same person,
        // and so brings the sections back.
        shownUser_.clear();
        setChildren({isGrey(I(QStringLiteral("Sign in first")), 14, AppColors::ink)});
        return;
    }
    shownUser_ = *user;
    const QString userFolder = FileToolsSandbox::userRootPath(*user);
    auto* userSection = new InstructionsSection(container_, {.userId = *user,
                                                             .folder = userFolder,
                                                             .scope = InstructionsScope::user,
                                                             .editable = !projectId_.has_value()});
    if (!projectId_) {
        setChildren({userSection});
        return;
    }
    QList<QWidget*> children;
    children << new SettingsOverrideSection({.title = I(QStringLiteral("Global settings")),
                                             .content = userSection,
                                             .disabled = true,
                                             .initiallyExpanded = true,
                                             .onTitleTap = [] {
                                                 if (AppRouter* r = rootNavigator())
                                                     r->go(QStringLiteral("/settings/instructions"));
                                             }});
    const QString folder = projectId_->isEmpty() ? QString() : FileToolsSandbox::projectDirPathSync(*user, *projectId_);
    // When no project folder can be found, only the global block is shown, as there is nowhere to
    // list or create project files.
    if (!folder.isEmpty()) {
        auto gap = [] {
            auto* g = new QWidget;
            g->setFixedHeight(16);
            return g;
        };
        children << gap()
                 << new SettingsOverrideSection({.title = I(QStringLiteral("Project instructions & rules")),
                                                 .content = new InstructionsSection(container_, {.userId = *user,
                                                                                                 .projectId = projectId_,
                                                                                                 .folder = folder,
                                                                                                 .scope = InstructionsScope::project,
                                                                                                 .editable = !readOnly_})});
        // Uses the same folder as the project section but its own primary file and settings layer.
        // Rules are hidden here because the section above already lists them.
        children << gap()
                 << new SettingsOverrideSection({.title = I(QStringLiteral("Personal project instructions")),
                                                 .content = new InstructionsSection(container_, {.userId = *user,
                                                                                                 .projectId = projectId_,
                                                                                                 .folder = folder,
                                                                                                 .primaryName = QStringLiteral("INSTRUCTIONS.local.md"),
                                                                                                 .scope = InstructionsScope::personal,
                                                                                                 .editable = !readOnly_,
                                                                                                 .showRules = false})});
    }
    setChildren(children);
}

} // namespace tallisk
