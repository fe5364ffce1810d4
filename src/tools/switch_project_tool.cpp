/*
 * Resolves a project id or name to a known project and makes it the active one through a callback.
 * The permission check and the run each resolve the input afresh with the same lookup, so each
 * judges the project list as it stands at that moment. A completed switch records the project's
 * id, which lets later checks for that project pass without a card. An unknown project passes the
 * check too, and the run then refuses it with an error that lists the choices.
 */
#include "tools/switch_project_tool.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

SwitchProjectTool::SwitchProjectTool(std::function<QList<ProjectMeta>()> projects, std::function<QString()> activeProjectId,
                                     std::function<Task<void>(QString projectId)> setActive)
    : projects_(std::move(projects)), activeProjectId_(std::move(activeProjectId)), setActive_(std::move(setActive))
{
}

QString SwitchProjectTool::description() const
{
    return QStringLiteral(
        "Switch the active project context. Each project has its own root path, permission rules and working "
        "directories. Call this when the user clearly means to work in another project.\n\n"
        "Pass `project_id` (the canonical id from the project list) or `project_name` (case-insensitive). The user "
        "sees a confirmation card the first time per conversation for a given project; later switches to it in the "
        "same conversation skip the card. Returns the resolved project's details.");
}

Json SwitchProjectTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"project_id", Json{{"type", "string"}, {"description", "An existing project id from the project list (preferred)."}}},
                      {"project_name", Json{{"type", "string"}, {"description", "A project name, compared without regard to case."}}}}},
                {"additionalProperties", false}};
}

std::optional<ProjectMeta> SwitchProjectTool::resolve(const Json& input) const
{
    const QList<ProjectMeta> all = projects_ ? projects_() : QList<ProjectMeta>();
    // The id goes before the name, but an id that matches nothing falls through: id "x9" with name
    // "demo" still finds a project called Demo. Ids must match exactly after trimming. Of two
    // projects with the same name, the first in the list is taken.
    const QString id = jsonString(input, "project_id").trimmed();
    if (!id.isEmpty())
        for (const ProjectMeta& p : all)
            if (p.id == id)
                return p;
    const QString name = jsonString(input, "project_name").trimmed().toLower();
    if (!name.isEmpty())
        for (const ProjectMeta& p : all)
            if (p.name.toLower() == name)
                return p;
    return std::nullopt;
}

PermissionDecision SwitchProjectTool::checkPermissions(const Json& input) const
{
    const std::optional<ProjectMeta> target = resolve(input);
    // An unknown target needs no card because the run throws before it changes anything.
    if (!target || approved_.contains(target->id) || (activeProjectId_ && activeProjectId_() == target->id))
        return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = I(QStringLiteral("Switch project"));
    ask.message = I(QStringLiteral("Switch to “{name}”. Later switches to the same project in this session will not ask again."), {{QStringLiteral("name"), target->name}});
    ask.confirmLabel = I(QStringLiteral("Switch"));
    ask.cancelLabel = QString::fromUtf8("取消");
    return ask;
}

Task<Json> SwitchProjectTool::executeData(Json input)
{
    const std::optional<ProjectMeta> target = resolve(input);
    if (!target) {
        QStringList args;
        // Keys with a leading underscore stay out of the error text. Texts print bare and other
        // values as JSON, so {"project_name": "foo", "_x": 1} reads args={project_name: foo}.
        for (auto it = input.begin(); it != input.end(); ++it)
            if (!it.key().starts_with('_'))
                args << QString::fromStdString(it.key()) + QStringLiteral(": ") +
                    (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump()));
        QStringList known;
        for (const ProjectMeta& p : projects_ ? projects_() : QList<ProjectMeta>())
            known << p.id + QStringLiteral(" (") + p.name + QStringLiteral(")");
        throw ToolArgumentError(QStringLiteral("No matching project for args={") + args.join(QStringLiteral(", ")) +
                                QStringLiteral("}. Known projects: ") +
                                (known.isEmpty() ? QStringLiteral("(none)") : known.join(QStringLiteral(", "))) + QStringLiteral("."));
    }
    const QString kind = target->kind == ProjectKind::sandbox ? QStringLiteral("sandbox") : QStringLiteral("user");
    // Read before the switch, so already_active tells what the call found and not what it left
    // behind.
    const bool active = activeProjectId_ && activeProjectId_() == target->id;
    if (!active) {
        co_await setActive_(target->id);
        // Recorded only after the switch has completed: if setActive_ throws, the next attempt
        // asks again. A project found already active is not recorded, so a later return to it
        // still shows the card.
        approved_.insert(target->id);
    }
    co_return Json{{"project_id", target->id}, {"name", target->name}, {"kind", kind}, {"already_active", active}};
}

} // namespace tallisk
