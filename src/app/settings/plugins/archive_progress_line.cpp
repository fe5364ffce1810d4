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

QString ArchiveProgressLine::describe(const ArchiveProgress& progress)
{
    const auto n = [](qint64 v) { return QString::number(v); };
    if (progress.phase == ArchiveProgress::Phase::copying)
        return I(QStringLiteral("Copying {done} of {total} files…"), {{QStringLiteral("done"), n(progress.done)}, {QStringLiteral("total"), n(progress.total)}});
    if (progress.phase == ArchiveProgress::Phase::unpacking) {
        if (progress.total > 0)
            return I(QStringLiteral("Unpacking… {done} of {total}"), {{QStringLiteral("done"), n(progress.done)}, {QStringLiteral("total"), n(progress.total)}});
        return I(QStringLiteral("Unpacking… {done}"), {{QStringLiteral("done"), n(progress.done)}});
    }
    const auto kb = [](qint64 bytes) { return QString::number((bytes + 1023) / 1024); };
    if (progress.total > 0)
        return I(QStringLiteral("Downloading… {done} of {total} KB"), {{QStringLiteral("done"), kb(progress.done)}, {QStringLiteral("total"), kb(progress.total)}});
    return I(QStringLiteral("Downloading… {done} KB"), {{QStringLiteral("done"), kb(progress.done)}});
}

ArchiveWatch ArchiveProgressLine::start()
{
    const int id = ++serial_;
    QPointer<ArchiveProgressLine> line(this);
    // Shown from the first report: work that never downloads or unpacks (a clone, a local
    // folder) shows no line.
    ArchiveWatch watch([line, id](const ArchiveProgress& progress) {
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
    const bool shown = !isHidden();
    setParent(holder);
    setVisible(shown);
    row->addWidget(this);
    return holder;
}

void ArchiveProgressLine::finish(const ArchiveWatch& watch)
{
    if (!shown_ || !(*shown_ == watch))
        return;
    shown_.reset();
    shownId_ = 0;
    hide();
}

} // namespace tallisk
