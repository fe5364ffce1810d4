/*
 * Shows a failed load as a centred message above a retry button. An exception is first turned into
 * text by textOf and then takes the same path as a plain string, through the second constructor
 * and messageFor, which picks the final wording.
 */
#include "app/components/app_load_error.h"
#include "utils/shown_failure.h"

#include "services/sync/local_db/local_database.h"
#include "utils/exception_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The closed database is told by its raw text; any other failure reads in the screen's language.
QString textOf(std::exception_ptr error)
{
    // A null pointer holds no exception to read, so it gives empty text.
    if (!error)
        return {};
    const QString raw = exceptionText(error, QString());
    // The raw text has to pass through unchanged, because messageFor runs the same check on it
    // again to choose its own sentence.
    return isLocalDatabaseClosedError(raw) ? raw : shownFailureText(error);
}

} // namespace

QString AppLoadError::messageFor(const QString& errorText)
{
    return isLocalDatabaseClosedError(errorText) ? I(QStringLiteral("The connection to the local database was closed"))
                                                 : I(QStringLiteral("Loading failed: {error}"), {{QStringLiteral("error"), errorText}});
}

AppLoadError::AppLoadError(std::exception_ptr error, std::function<void()> onRetry, QWidget* parent)
    : AppLoadError(textOf(error), std::move(onRetry), parent)
{
}

AppLoadError::AppLoadError(const QString& errorText, std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent), message_(messageFor(errorText))
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(24, 24, 24, 24);
    // Together with the stretch at the end, this keeps the message and button vertically centred.
    col->addStretch();
    // The error may quote a name or a server's answer.
    auto* text = plainLabel(message_, this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setFont(AppControlStyles::resolve({.size = 13}).font());
    QPalette p = text->palette();
    p.setColor(QPalette::WindowText, AppColors::color(AppColors::danger));
    text->setPalette(p);
    col->addWidget(text);
    col->addSpacing(12);
    auto* retry = new AppActionButton(I(QStringLiteral("Retry")), AppActionKind::secondary, this);
    // The callback moves into the button; this widget keeps no copy.
    retry->onPressed(std::move(onRetry));
    col->addWidget(retry, 0, Qt::AlignHCenter);
    col->addStretch();
}

} // namespace tallisk
