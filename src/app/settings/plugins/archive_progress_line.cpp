/*
 * Shows the progress of the archive work started last and passes a Cancel press on to it. A caller
 * takes a watch from start(), runs its work with it and hands it back to finish(). The id kept in
 * shownId_ ties incoming reports to that newest watch.
 */
#include "app/settings/plugins/archive_progress_line.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/settings/settings_typography.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

ArchiveProgressLine::ArchiveProgressLine(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("archiveProgressLine"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    text_ = SettingsTypography::plainLabel(QString(), SettingsTextRole::bodySmall, AppColors::muted);
    text_->setObjectName(QStringLiteral("archiveProgress"));
    row->addWidget(text_, 1);
    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel_->setObjectName(QStringLiteral("archiveCancel"));
    cancel_->onPressed([this] {
        if (shown_)
            shown_->cancel();
    });
    row->addWidget(cancel_, 0, Qt::AlignVCenter);
    hide();
}

QString ArchiveProgressLine::describe(const ArchiveProgress& progress) { return archiveProgressText(progress); }

ArchiveWatch ArchiveProgressLine::start()
{
    // Ids begin at 1, so the 0 that finish() leaves in shownId_ matches no watch.
    const int id = ++serial_;
    QPointer<ArchiveProgressLine> line(this);
    // Shown from the first report: work that never downloads or unpacks (a clone, a local
    // folder) shows no line.
    ArchiveWatch watch([line, id](const ArchiveProgress& progress) {
        // Drops a report that comes after the line is gone, after finish() or after a newer
        // start().
        if (!line || line->shownId_ != id)
            return;
        setPlainText(line->text_, describe(progress));
        line->show();
    });
    shown_ = watch;
    shownId_ = id;
    return watch;
}

QWidget* ArchiveProgressLine::inNewHolder()
{
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 8, 0, 0);
    // Qt hides a widget when its parent changes, so the state is read before setParent and put
    // back after it.
    const bool shown = !isHidden();
    setParent(holder);
    setVisible(shown);
    row->addWidget(this);
    return holder;
}

void ArchiveProgressLine::finish(const ArchiveWatch& watch)
{
    // A second finish() for the same watch does nothing, and a watch replaced by a later start()
    // leaves the newer work's line up.
    if (!shown_ || !(*shown_ == watch))
        return;
    shown_.reset();
    shownId_ = 0;
    hide();
}

} // namespace tallisk
