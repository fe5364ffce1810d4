/*
 * Turns command-line arguments into files and folders and opens them in the coding panel.
 * launchTargets sorts the arguments into openable targets and refused ones without opening
 * anything; openLaunchArguments then opens the targets in order, folders as projects and files as
 * pinned tabs, and reports all refusals in one toast. The opening runs inside a task scope kept in
 * the state container, so it ends with that container.
 */
#include "app/coding/cc_launch_targets.h"

#include "app/app_layout_manager.h"
#include "app/coding/cc_coding_panel.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_toast.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/files/regular_file.h"
#include "utils/state/provider.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

constexpr int kShownNameChars = 120;

// Opens named by a start run as long as the account's container does: a sign-in or sign-out
// replaces it, and what was still opening stops instead of reaching into the old one.
const Provider<std::shared_ptr<TaskScope>> launchOpensWorkProvider(QStringLiteral("launchOpensWorkProvider"), [](StateContainer& c) {
    auto scope = std::make_shared<TaskScope>();
    // The callback holds its own reference to the scope, so cancelling works whatever else has let
    // go of it by then.
    c.onDispose([scope] { scope->cancel(); });
    return scope;
});

QString shownName(const QString& argument)
{
    // A refused name may be thousands of characters long. One of 121 characters is shown as its
    // first 120 and an ellipsis.
    return argument.size() > kShownNameChars ? argument.left(kShownNameChars) + QChar(0x2026) : argument;
}

std::optional<LaunchTarget> targetOf(const QString& argument)
{
    if (argument.size() > kMaxLaunchArgumentChars || argument.contains(QChar(0)) || isAddressArgument(argument)
        || !QDir::isAbsolutePath(argument))
        return std::nullopt;
    const QFileInfo info(argument);
    // The result is empty when the path does not exist or a link dangles. Otherwise links are
    // resolved, and the checks below look at the same path that is later opened.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    const QFileInfo target(resolved);
    if (target.isDir() && target.isReadable() && target.isExecutable())
        return LaunchTarget{LaunchTarget::Kind::folder, resolved};
    // isFile() alone lets a FIFO or a device through on some systems.
    if (isRegularFile(resolved) && target.isReadable())
        return LaunchTarget{LaunchTarget::Kind::file, resolved};
    return std::nullopt;
}

// Outside a coroutine: GCC cannot keep an initializer list's array across a suspension.
QString refusalText(const LaunchTargets& targets)
{
    QStringList problems;
    for (const QString& refused : targets.refused)
        problems << I(QStringLiteral("Cannot open \"{name}\": it is not a file or folder you can read."),
                      {{QStringLiteral("name"), shownName(refused)}});
    if (targets.tooMany)
        problems << I(QStringLiteral("Only the first {count} files and folders were opened."),
                      {{QStringLiteral("count"), QString::number(kMaxLaunchTargets)}});
    return IJoined(problems, QLatin1Char('\n'));
}

} // namespace

bool isAddressArgument(const QString& argument)
{
    // The second character class needs at least one character, so a scheme has two or more before
    // its colon: "mailto:x" matches, "C:/x" does not. "/tmp/a:b" fails at its leading slash.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    return scheme.match(argument).hasMatch();
}

LaunchTargets launchTargets(const QStringList& arguments)
{
    LaunchTargets out;
    for (const QString& argument : arguments) {
        // Options are passed over silently: they are not listed as refused and do not use up the
        // limit.
        if (argument.startsWith(QLatin1Char('-')))
            continue;
        // Checked before the argument is examined, and only opened targets count. After 16
        // targets, a 17th non-option argument sets tooMany even if it would have been refused,
        // while a trailing option does not.
        if (int(out.open.size()) >= kMaxLaunchTargets) {
            out.tooMany = true;
            break;
        }
        if (std::optional<LaunchTarget> target = targetOf(argument))
            out.open.push_back(std::move(*target));
        else
            out.refused << argument;
    }
    return out;
}

// The arguments are taken by value because the coroutine's frame has to own them across
// suspensions.
Task<void> openLaunchArguments(QWidget* context, QStringList arguments, StateContainer& container)
{
    const std::shared_ptr<TaskScope> work = container.read(launchOpensWorkProvider);
    co_await work->enter();
    // The widget can be destroyed while a folder is opening, so the pointer is checked before each
    // target and again before the toast.
    QPointer<QWidget> alive(context);
    const LaunchTargets targets = launchTargets(arguments);
    for (const LaunchTarget& target : targets.open) {
        if (!alive)
            co_return;
        if (target.kind == LaunchTarget::Kind::folder)
            co_await handleProjectFolderDrop(alive, QStringList(target.path), container);
        else
            // Straight to the tabs: the editor's bus keeps only the last request while the
            // panel is still closed.
            applyOpenInEditorEvent(container, OpenInEditorEvent{.path = target.path, .pinned = true});
    }
    // Reached after the tabs are in place, and skipped when nothing could be opened. The panel
    // opens detached, so the refusals are shown without waiting for it.
    if (!targets.open.empty() && !container.read(codingPanelOpenProvider).value())
        spawnDetached(AppLayoutManager::openCodingPanel(container), "open coding panel");
    if (!alive)
        co_return;
    const QString problems = refusalText(targets);
    if (!problems.isEmpty())
        AppToast::show(alive, problems, AppToastOptions{.type = AppToastType::warning});
}

} // namespace tallisk
