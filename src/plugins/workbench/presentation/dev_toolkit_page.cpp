/*
 * Builds the settings page for code intelligence: a switch for the setting and a notice shown when
 * it is on but no enabled plugin brings a language server. The constructor lays out the widgets
 * once; after that refresh() alone sets the switch and the notice from the container's providers.
 * A click sends the new value to the settings controller and then refreshes, and changes of the
 * setting or of the plugin list lead to the same refresh, so the page keeps no state of its own.
 */
#include "plugins/workbench/presentation/dev_toolkit_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/router/app_router.h"
#include "app/state/settings_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugins/general/presentation/general_episodes_page.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/state/state_container.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QLabel* toolkitLabel(const QString& text, int px, QRgb rgb, QWidget* parent, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    // Keeps Qt from guessing rich text, so markup characters in a translation appear as they are.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setWordWrap(true);
    // name() gives the colour without its alpha: 0xFF92400E becomes "#92400e".
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

bool languageServerAvailable(const QList<LoadedPlugin>& plugins)
{
    for (const LoadedPlugin& p : plugins) {
        const Json& servers = p.manifest.lspServers;
        // A manifest may hold its servers as an object or an array; null, {} and [] all count as
        // none. A disabled plugin does not count even if it declares servers.
        if (p.enabled && !servers.is_null() && !(servers.is_object() && servers.empty()) && !(servers.is_array() && servers.empty()))
            return true;
    }
    return false;
}

} // namespace

DevToolkitPage::DevToolkitPage(StateContainer& container, AppRouter* router, QWidget* parent) : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("DevToolkitPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::white);
    QVBoxLayout* column = frame.column;
    QWidget* bar = frame.bar;
    QHBoxLayout* barRow = frame.barRow;
    AppGlyphButton* back = frame.back;
    connect(back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/")); });
    barRow->addWidget(toolkitLabel(I(QStringLiteral("Code Intelligence")), 20, AppColors::ink, bar, true));
    barRow->addStretch();
    column->addWidget(bar);

    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 8, 16, 8);
    auto* texts = new QVBoxLayout;
    texts->addWidget(toolkitLabel(I(QStringLiteral("LSP code intelligence")), 16, AppColors::ink, row));
    texts->addWidget(toolkitLabel(I(QStringLiteral("When on, the AI can query code by meaning (go to definition, find references, hover documentation and more). A plugin that provides a language server must be installed first.")), 13,
                                  AppColors::slate, row));
    rowLayout->addLayout(texts, 1);
    switch_ = new EpisodesSwitch(row);
    switch_->setObjectName(QStringLiteral("lspSwitch"));
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
        // Saved with the controller's usual delay.
        if (std::shared_ptr<UserSettingsController> controller = container_.read(userSettingsControllerProvider))
            controller->update([on](const UserSettings& s) -> std::optional<UserSettings> {
                // Changes a copy of the settings the controller passes in, so the other fields
                // keep their current values.
                UserSettings next = s;
                next.lspEnabled = on;
                return next;
            });
        // Sets the switch back to what the provider says, so without a controller the click does
        // not leave it showing a value that was not taken.
        refresh();
    });
    rowLayout->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addWidget(row);

    notice_ = new QWidget(this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setAttribute(Qt::WA_StyledBackground);
    // The #notice selector limits the border and background to this widget; a bare rule would also
    // style the label and link inside it.
    notice_->setStyleSheet(QStringLiteral("#notice { background: #FFFBEB; border: 1px solid #FCD34D; border-radius: 8px; }"));
    auto* noticeColumn = new QVBoxLayout(notice_);
    noticeColumn->setContentsMargins(12, 10, 12, 10);
    QLabel* text = toolkitLabel(I(QStringLiteral("LSP is on, but no language server plugin is installed, so LSP code intelligence is not available yet. It takes effect once a language server plugin (such as the Dart language server) is installed.")),
                                13, 0xFF92400E, notice_);
    text->setObjectName(QStringLiteral("noticeText"));
    noticeColumn->addWidget(text);
    auto* link = new AppActionButton(I(QStringLiteral("Install from the plugin market ›")), AppActionKind::text, notice_);
    link->setObjectName(QStringLiteral("marketLink"));
    link->onPressed([this] {
        if (router_)
            router_->go(QStringLiteral("/settings/plugins/marketplace"));
    });
    link_ = link;
    noticeColumn->addWidget(link, 0, Qt::AlignLeft);
    auto* noticeRow = new QHBoxLayout;
    noticeRow->setContentsMargins(16, 0, 16, 0);
    noticeRow->addWidget(notice_);
    column->addLayout(noticeRow);
    column->addStretch();

    // Registered after the switch and notice exist, because refresh() uses both without a null
    // check. The direct call at the end sets the first state.
    container_.watch(lspEnabledProvider, this, [this] { refresh(); });
    container_.watch(loadedPluginsProvider, this, [this] { refresh(); });
    refresh();
}

void DevToolkitPage::refresh()
{
    const bool on = container_.read(lspEnabledProvider).value();
    // setChecked does not emit clicked, so showing a stored value does not write it back to the
    // settings.
    switch_->setChecked(on);
    switch_->update();
    // With the setting off the notice stays hidden whatever is installed; with it on, one enabled
    // plugin with a server is enough to hide it.
    notice_->setVisible(on && !languageServerAvailable(container_.read(loadedPluginsProvider)));
}

} // namespace tallisk
