#include "app/work_environment_prompt.h"

#include "app/components/app_dialogs.h"

#include <QtWidgets/QWidget>

namespace tallisk {

Task<bool> showWorkEnvironmentDeploymentPrompt(QWidget* context)
{
    AppConfirmDialog::Options options;
    options.detail = QStringLiteral("安装后，智能体可以使用一套独立的本地开发工具（运行时、包管理器和常用命令行工具），"
                                    "不会改动系统里已有的环境。安装在后台进行，可随时在“工作环境部署”页面查看进度。");
    options.cancelLabel = QStringLiteral("暂不安装");
    const std::optional<ConfirmResult> answer =
        co_await AppConfirmDialog::show(context, QStringLiteral("安装"), QStringLiteral("工作环境部署"), std::move(options));
    co_return answer && answer->confirmed;
}

} // namespace tallisk
