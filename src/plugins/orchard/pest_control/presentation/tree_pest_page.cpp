/*
 * Shows the pest sections of one plant and keeps them in step with the tree provider. The
 * constructor builds the bar and the scroll area once, subscribes to the provider and then calls
 * rebuild, which is also the subscription's callback. rebuild turns the provider's state into a
 * single widget, the sections or a one-line message, and swaps it in at the top of body_. content_
 * holds the widget on show and shownJson_ the tree text behind it, so an unchanged tree costs no
 * new widgets.
 */
#include "plugins/orchard/pest_control/presentation/tree_pest_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "plugins/orchard/pest_control/presentation/pest_archive_card.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <memory>

namespace tallisk {

TreePestPage::TreePestPage(StateContainer& container, QString treeId, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), treeId_(std::move(treeId)), router_(router)
{
    setObjectName(QStringLiteral("TreePestPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    connect(frame.back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/orchard/plants")); });
    frame.barRow->addWidget(pest_ui::label(QStringLiteral("植物详情"), 20, QStringLiteral("#0F172A"), frame.bar, true));
    frame.barRow->addStretch();
    frame.column->addWidget(frame.bar);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    body_ = new QVBoxLayout(inner);
    body_->setContentsMargins(16, 12, 16, 24);
    body_->setSpacing(12);
    // The stretch stays last because rebuild inserts at index 0; it takes the spare height and
    // holds short content at the top.
    body_->addStretch();
    scroll->setWidget(inner);
    frame.column->addWidget(scroll, 1);
    // A std::exception from watch does not end construction: rebuild below reads the same provider
    // and shows as an error label whatever that read throws.
    try {
        container_.watch(treeByIdProvider(treeId_), this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    // Fills the page at once instead of waiting for a first notification; body_ must exist by now.
    rebuild();
}

void TreePestPage::rebuild()
{
    QWidget* next = nullptr;
    QString json;
    try {
        const auto& state = container_.read(treeByIdProvider(treeId_)).value();
        using Kind = AsyncValue<std::optional<TreeEntity>>::Kind;
        // The value is tested before the kind, so a state that carries a tree shows it even if its
        // kind is loading or error.
        if (state.value && *state.value) {
            const TreeEntity& tree = **state.value;
            json = toJsonText(tree.toJson());
            // Same tree text and something on show: returning here keeps the existing banner and
            // card with whatever state they hold.
            if (json == shownJson_ && content_)
                return;
            // Owned here until release, so if the banner or card constructor throws, the
            // half-built sections are freed and the catch below shows the error instead.
            auto sections = std::make_unique<QWidget>();
            auto* column = new QVBoxLayout(sections.get());
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(12);
            // What tapping the banner opens is the full tree page's to decide.
            column->addWidget(new SeasonalPestAlertBanner(container_, tree.id, {}, sections.get()));
            column->addWidget(pest_ui::label(tree.cultivarName.value_or(QStringLiteral("—")), 18, QStringLiteral("#0F172A"), sections.get(), true));
            column->addWidget(new PestArchiveCard(container_, tree, sections.get()));
            next = sections.release();
        } else if (state.kind == Kind::loading) {
            next = pest_ui::label(QStringLiteral("…"), 14, QStringLiteral("#64748B"));
        } else if (state.kind == Kind::error) {
            next = pest_ui::label(QStringLiteral("Error: ") + failureText(state.error), 14, QStringLiteral("#EF4444"));
        } else {
            next = pest_ui::label(QStringLiteral("未找到该植物"), 14, QStringLiteral("#64748B"));
        }
    } catch (...) {
        next = pest_ui::label(QStringLiteral("Error: ") + failureText(std::current_exception()), 14, QStringLiteral("#EF4444"));
    }
    // Empty for the message labels, so the next tree that arrives differs from it and is built
    // even if it equals the one shown before the message.
    shownJson_ = json;
    // Deletion waits for the event loop, so code of the old sections that is still running when
    // rebuild is called does not lose its widget.
    if (content_)
        content_->deleteLater();
    content_ = next;
    body_->insertWidget(0, content_);
}

} // namespace tallisk
