/*
 * Asks through a confirm dialog whether to install the work environment and hands the caller a
 * plain yes or no; the installation itself is not started here.
 */
#include "app/work_environment_prompt.h"

#include "app/components/app_dialogs.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QWidget>

namespace tallisk {

Task<bool> showWorkEnvironmentDeploymentPrompt(QWidget* context)
{
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Once installed, the agent can use its own set of local development tools (runtimes, package "
                                      "managers and common command-line tools) without changing what the system already has. It installs "
                                      "in the background; follow its progress on the “Work environment deployment” page at any time."));
    options.cancelLabel = I(QStringLiteral("Not Now"));
    const std::optional<ConfirmResult> answer =
        co_await AppConfirmDialog::show(context, I(QStringLiteral("Install")), I(QStringLiteral("Work environment deployment")), std::move(options));
    // The check of answer comes first because it may be empty; an empty answer and an unconfirmed
    // one both become false.
    co_return answer && answer->confirmed;
}

} // namespace tallisk
