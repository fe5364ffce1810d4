/*
 * Builds two settings pages over the agent list held in the state container: a list of subagent
 * definitions grouped by source, and a detail page for one definition. Both constructors register
 * the same refresh for changes to the agent list and to the language, then build once directly. A
 * tapped row puts the agent type and source name into a route query, and the detail page looks its
 * entry up again by that pair on every rebuild. No pointer to a definition is therefore kept
 * between builds.
 */
#include "app/settings/agents_settings_page.h"
#include "platform/outside_markup.h"
#include "platform/outside_text.h"

#include "agents/agent_display.h"
#include "app/components/app_colors.h"
#include "app/router/app_router.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_icons.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_typography.h"
#include "app/state/ai_providers.h"
#include "plugin_system/plugin_manifest.h"
#include "tasks/local_agent/agent_memory.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QUrlQuery>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Gives one translated word for the tile title to insert; the detail page words its memory row
// through memoryScopeDisplay instead. A value outside the three cases falls through to a null
// string.
QString agScopeName(AgentMemoryScope scope)
{
    switch (scope) {
    case AgentMemoryScope::user:
        return I(QStringLiteral("user"));
    case AgentMemoryScope::project:
        return I(QStringLiteral("project"));
    case AgentMemoryScope::local:
        return I(QStringLiteral("local"));
    }
    return {};
}

// Lays out a fixed 88 pixel label column and a value that takes the remaining width, so the values
// of stacked rows line up. Both are aligned to the top, which keeps the label beside the first
// line when the value wraps.
QWidget* agDetailRow(const QString& label, const QString& value, bool emphasize = false)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    auto* l = SettingsTypography::plainLabel(label, SettingsTextRole::bodySmall, AppColors::muted);
    l->setFixedWidth(88);
    l->setWordWrap(false);
    h->addWidget(l, 0, Qt::AlignTop);
    auto* v = new QLabel;
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SettingsTypography::apply(v, SettingsTextRole::bodyMedium);
    // A taller line for the emphasised row.
    const double height = emphasize ? 1.5 : 1.4;
    // The line height is set through HTML, so the value becomes part of markup and has to pass
    // through outsideMarkup first. Newlines are turned into <br> because HTML would fold them into
    // spaces. The factor 1.4 becomes "140%", and arg runs on the opening tag before the value is
    // appended, so a "%1" inside a description is left alone.
    v->setTextFormat(Qt::RichText);
    v->setText(QStringLiteral("<div style=\"line-height:%1%\">").arg(int(height * 100)) + outsideMarkup(OutsideText(value), OutsideLines::many).replace(u'\n', QStringLiteral("<br>"))
               + QStringLiteral("</div>"));
    // The label's own text() now returns markup, so the unformatted value is kept beside it as a
    // property.
    v->setProperty("plainText", value);
    h->addWidget(v, 1, Qt::AlignTop);
    return row;
}

} // namespace

AgentsSettingsPage::AgentsSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Subagents"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("agentsSettingsPage"));
    setProperty("routeTitle", QStringLiteral("AgentsSettingsPage"));
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(agentListProvider, this, again);
    watchI18n(this, again);
    // The first build is made here directly, so the page does not wait for a change to get its
    // content.
    rebuild();
}

QString AgentsSettingsPage::tileTitle(const AgentDisplayEntry& entry)
{
    const SubagentDefinition& d = entry.definition;
    QString title = d.agentType + QStringLiteral(" · ") + agentModelDisplay(d.model);
    // Memory is optional, and without it the title ends after the model. The scope word is
    // translated by itself and placed by the translated pattern, so a language can put it where
    // its grammar needs it.
    if (d.memory)
        title += QStringLiteral(" · ") + I(QStringLiteral("{scope} memory"), {{QStringLiteral("scope"), agScopeName(*d.memory)}});
    return title;
}

void AgentsSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Subagents")));
    const QList<AgentDisplayGroup>& groups = container_.read(agentListProvider);
    // An overridden entry is listed but not counted as active. If two sources define the same type
    // and one overrides the other, the sections show two rows in all while this count is 1.
    int active = 0;
    for (const AgentDisplayGroup& g : groups)
        for (const AgentDisplayEntry& e : g.entries)
            if (!e.overriddenBy)
                ++active;
    auto* count = SettingsTypography::plainLabel(ICount(active, QStringLiteral("1 active subagent"), QStringLiteral("{count} active subagents")), SettingsTextRole::bodySmall,
                         AppColors::muted);
    count->setObjectName(QStringLiteral("activeSubagents"));
    QList<QWidget*> children{count};
    for (const AgentDisplayGroup& g : groups) {
        // An empty group is passed over before its gap and heading are made, so no heading stands
        // without rows.
        if (g.entries.isEmpty())
            continue;
        auto* gap = new QWidget;
        gap->setFixedHeight(12);
        children << gap << new SettingsSectionLabel(agentSourceLabel(g.source) + QStringLiteral(" · ") + QString::number(g.entries.size()));
        auto* group = new SettingsGroup;
        for (const AgentDisplayEntry& e : g.entries) {
            // The type and source are copied into strings because the tap handler runs later, when
            // the list these entries belong to may have been replaced.
            const QString type = e.definition.agentType;
            const QString source = subagentSourceName(e.definition.source);
            auto* row = new SettingsNavRow(
                {.title = tileTitle(e),
                 .subtitle = e.overriddenBy ? I(QStringLiteral("Shadowed by {source}"), {{QStringLiteral("source"), agentSourceLabel(*e.overriddenBy)}})
                                            : QString(),
                 .onTap = [type, source] {
                     // The type alone does not identify a definition, since several sources can
                     // define it, so the source travels with it. The fully encoded form keeps
                     // spaces and non-ASCII letters of a type valid within the route.
                     QUrlQuery q;
                     q.addQueryItem(QStringLiteral("type"), type);
                     q.addQueryItem(QStringLiteral("source"), source);
                     if (AppRouter* r = rootNavigator())
                         r->go(QStringLiteral("/settings/agents/detail?") + q.toString(QUrl::FullyEncoded));
                 }});
            row->setObjectName(QStringLiteral("agent:") + source + u':' + type);
            row->setInsets({});
            row->setBorderRadius(0);
            group->addRow(row);
        }
        children << group;
    }
    setChildren(children);
}

// The base class is initialised before the members, so type is copied into the title before it is
// moved into type_. Unlike the list page, rebuild does not set the title again, as an agent type
// is not translated.
AgentDetailPage::AgentDetailPage(StateContainer& container, QString type, QString source, QWidget* parent)
    : SettingsScaffold({.title = type}, parent), container_(container), type_(std::move(type)), source_(std::move(source))
{
    setObjectName(QStringLiteral("agentDetailPage"));
    setProperty("routeTitle", QStringLiteral("AgentDetailPage"));
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(agentListProvider, this, again);
    watchI18n(this, again);
    rebuild();
}

// An unset list and an empty list mean opposite things, so the optional must not be flattened into
// an empty list on the way here.
QString AgentDetailPage::toolsDisplay(const std::optional<QStringList>& tools)
{
    if (!tools)
        return I(QStringLiteral("All tools"));
    if (tools->isEmpty())
        return I(QStringLiteral("None"));
    return tools->join(I(QStringLiteral(", "), {}, QStringLiteral("list separator")));
}

// Up to ten skills are named and a longer list is shown as a number: ten give ten names, eleven
// give "11 skills".
QString AgentDetailPage::skillsDisplay(const QStringList& skills)
{
    if (skills.size() > 10)
        return I(QStringLiteral("{count} skills"), {{QStringLiteral("count"), QString::number(skills.size())}});
    return IJoined(skills, I(QStringLiteral(", "), {}, QStringLiteral("list separator")));
}

void AgentDetailPage::rebuild()
{
    // Matching the prefix lets zh_CN and other zh locales pick the Chinese description alike.
    const bool chinese = I18n::locale().startsWith(QLatin1String("zh"));
    // Points into the list held by the container, so it is used within this build and not stored
    // in the page.
    const SubagentDefinition* found = nullptr;
    const QList<AgentDisplayGroup>& groups = container_.read(agentListProvider);
    for (const AgentDisplayGroup& g : groups) {
        for (const AgentDisplayEntry& e : g.entries)
            if (e.definition.agentType == type_ && subagentSourceName(e.definition.source) == source_) {
                found = &e.definition;
                break;
            }
        // The inner break leaves just the entries loop; this check stops the outer one, so the
        // first match wins.
        if (found)
            break;
    }
    // The definition can disappear while the page is open, as the list is watched. The page then
    // shows this message in place of its rows and returns before found is dereferenced.
    if (!found) {
        auto* missing = SettingsTypography::plainLabel(I(QStringLiteral("Subagent not found")), SettingsTextRole::bodyMedium, AppColors::muted);
        missing->setAlignment(Qt::AlignCenter);
        missing->setObjectName(QStringLiteral("agentNotFound"));
        setBody(missing);
        return;
    }
    // Takes back the message an earlier build may have set as the body, so that the rows can be
    // shown if the definition has returned.
    setBody(nullptr);
    const SubagentDefinition& d = *found;
    auto* meta = new QWidget;
    auto* column = new QVBoxLayout(meta);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* fileLine = new QHBoxLayout;
    fileLine->setSpacing(6);
    fileLine->addWidget(new SettingsIconView(SettingsIcon::robot, 16, QColor::fromRgba(AppColors::muted)));
    auto* file = SettingsTypography::plainLabel(agentFilePathDisplay(d), SettingsTextRole::bodySmall, AppColors::muted);
    file->setObjectName(QStringLiteral("agentFile"));
    fileLine->addWidget(file, 1);
    column->addLayout(fileLine);
    column->addWidget(agDetailRow(I(QStringLiteral("Description")), localizedPluginDescription(d.description, d.descriptionZh, chinese), true));
    column->addWidget(agDetailRow(I(QStringLiteral("Tools")), toolsDisplay(d.tools)));
    column->addWidget(agDetailRow(I(QStringLiteral("Model")), agentModelDisplay(d.model)));
    // Memory and skills get a row just when they are present. Tools and model always have one,
    // since an unset tool list has a meaning of its own.
    if (d.memory)
        column->addWidget(agDetailRow(I(QStringLiteral("Memory")), memoryScopeDisplay(*d.memory)));
    if (!d.skills.isEmpty())
        column->addWidget(agDetailRow(I(QStringLiteral("Skills")), skillsDisplay(d.skills)));
    auto* card = new SettingsCard(meta, 0);
    card->layout()->setContentsMargins(20, 16, 20, 18);
    card->setObjectName(QStringLiteral("agentMeta"));
    QList<QWidget*> children{card};
    // Built-in definitions end with the card above; for the other sources the system prompt
    // follows in a second card.
    if (d.source != SubagentSource::builtIn) {
        auto* gap = new QWidget;
        gap->setFixedHeight(16);
        auto* prompt = plainLabel(d.systemPrompt());
        prompt->setObjectName(QStringLiteral("agentPrompt"));
        prompt->setWordWrap(true);
        // A prompt may contain text that looks like tags. Plain text format shows it literally
        // instead of letting the label detect rich text.
        prompt->setTextFormat(Qt::PlainText);
        prompt->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont mono(QStringLiteral("monospace"));
        // The hint lets Qt choose another fixed-width font where no family has this name.
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        prompt->setFont(mono);
        children << gap << new SettingsSectionLabel(I(QStringLiteral("System prompt"))) << new SettingsCard(prompt);
    }
    setChildren(children);
}

} // namespace tallisk
