#include "utils/permissions/permission_internal_places.h"

#include "memdir/memory_paths.h"
#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>

namespace tallisk {

namespace {

// Every form of the path, as given and with links resolved, must pass: a link inside a note
// folder must not carry a write elsewhere without a question.
bool everyForm(const QString& path, const std::function<bool(const QString&)>& test)
{
    if (path.isEmpty())
        return false;
    // A link whose target does not exist yet resolves to the file a write creates.
    const QStringList forms = FsPaths::canonForms(path);
    return !forms.isEmpty() && std::all_of(forms.cbegin(), forms.cend(), test);
}

bool isUserMemoryNote(const QString& path, const QString& userId)
{
    if (userId.isEmpty())
        return false;
    QString projects;
    try {
        projects = FileToolsSandbox::userRootPath(userId) + QStringLiteral("/projects");
    } catch (const std::exception&) {
        return false;
    }
    // The note test reads names only; the folder makes it this user's own notes.
    return everyForm(path, [&](const QString& form) { return FsPaths::isWithin(projects, form) && isMemoryNotePath(form, userId); });
}

} // namespace

PermissionInternalPlaces userInternalPlaces(std::function<QString()> userId)
{
    const auto current = [userId = std::move(userId)] { return userId ? userId() : QString(); };
    PermissionInternalPlaces places;
    places.isMemoryNote = [current](const QString& path) { return isUserMemoryNote(path, current()); };
    places.isAgentMemoryPath = [current](const QString& path) {
        const QString id = current();
        return !id.isEmpty() && everyForm(path, [&](const QString& form) { return isAgentMemoryPath(form, id); });
    };
    return places;
}

} // namespace tallisk
