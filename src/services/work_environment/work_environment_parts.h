#pragma once

// What the work environment manager's files share: its errors, texts, JSON writes and processes.

#include "utils/async/task.h"
#include "utils/files/path_style.h"
#include "utils/json.h"
#include "utils/shell/process_environment.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/shown_text.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>

class QProcess;

namespace tallisk {

namespace work_environment_parts {

// Thrown to unwind a deployment the user stopped.
struct WeDeploymentCancelled : std::exception {
    const char* what() const noexcept override { return "deployment cancelled"; }
};

ShownText weDeployed();
// The manager keeps its status and failure sentences as catalog texts, so a screen words them in
// its own language, also after a restart.
ShownText weText(const QString& source, const I18nArgs& args = {});
// A text kept as it is: another program's words, or a sentence stored by an older version.
ShownText weLiteral(const QString& text);
// An application failure's own sentence; any other failure's text as it is.
ShownText weFailureShown(std::exception_ptr e);
Json weShownJson(const ShownText& text);
std::optional<ShownText> weShownFromJson(const Json& value);
Task<void> weWriteJsonOnWorker(QString path, Json value);
bool weLibreOfficeUsable(const QString& soffice);
QString weFailureText(std::exception_ptr e);
// Sets up program, arguments, environment and folder; a ".cmd" goes through the command shell
// with its arguments escaped, never as a line put together from raw text.
void weConfigureProcess(QProcess& process, const QString& executable, const QStringList& arguments, PathStyle style,
                      const EnvironmentMap& environment, const QString& workingFolder);

// A list built without an initializer list: g++ 12 miscompiles braced lists of QString
// temporaries inside coroutines.
template <typename... A>
QStringList weList(const A&... items)
{
    QStringList list;
    list.reserve(sizeof...(items));
    (list.append(QString(items)), ...);
    return list;
}

} // namespace work_environment_parts

} // namespace tallisk
