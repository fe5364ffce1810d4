/*
 * Builds the AI chat settings page from a group of chat preferences and a card that shows the last
 * sync and can start one. The constructor watches the providers behind these rows, and a change in
 * them or in the language schedules a rebuild from what the container then holds. Selects and the
 * switch write their changes to the container, not to the page. A manual sync runs as a coroutine
 * in scope_, while busy_ blocks a second run and outlives rebuilds, so a button made during a sync
 * starts out busy.
 */
#include "app/settings/ai_chat_settings_page.h"

#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/preference_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "query_engine/system_prompt.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QHBoxLayout>

namespace tallisk {

namespace {

// Each string is both the option's label and the value saved as the reply language. Changing one
// would leave a saved value that matches no option. The names are shown untranslated, in their own
// script.
const char* const kReplyLanguages[] = {"中文", "English", "日本語", "한국어", "Français", "Deutsch", "Español"};

// Applies a change to a copy of the settings that the controller passes in, so the edit starts
// from the current document and leaves the fields it does not touch as they were. The callback is
// held by value and does not depend on the caller's stack.
void updateAi(StateContainer& c, std::function<void(AiSettings&)> change)
{
    c.read(userSettingsControllerProvider)->update([change](const UserSettings& current) -> std::optional<UserSettings> {
        UserSettings out = current;
        change(out.ai);
        return out;
    });
}

// The last sync time taking the room left, cut with an ellipsis.
class LastSyncView : public QWidget {
public:
    LastSyncView(const AsyncValue<std::optional<QDateTime>>& state, QWidget* parent) : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        // While loading, the view holds just the ring and label_ stays null, which is why text()
        // and sizeHint() check it.
        if (state.kind == AsyncValue<std::optional<QDateTime>>::Kind::loading) {
            auto* ring = new SettingsLoadingView(this);
            ring->setFixedSize(20, 20);
            ring->setMinimumHeight(20);
            row->addWidget(ring, 0, Qt::AlignRight | Qt::AlignVCenter);
            return;
        }
        label_ = new AppElidedLabel(this);
        label_->setObjectName(QStringLiteral("lastSyncText"));
        if (state.kind == AsyncValue<std::optional<QDateTime>>::Kind::error) {
            label_->setText(QStringLiteral("—"));
            label_->setTextColor(QColor(0x94, 0xA3, 0xB8));
        } else {
            QFont f = SettingsTypography::font(SettingsTextRole::bodyMedium, label_->font());
            f.setWeight(QFont::DemiBold);
            label_->setFont(f);
            // Two optionals are nested here: the outer one says whether a value was loaded, the
            // inner one whether a sync ever took place. An absent value at either level reads as
            // never synced.
            label_->setText(formatLastSync(state.value ? *state.value : std::nullopt, QDateTime::currentDateTime()));
        }
        row->addWidget(label_, 1);
    }
    QString text() const { return label_ ? label_->text() : QString(); }
    QSize sizeHint() const override
    {
        // Asks for the full width of the text plus 4 pixels, so the text is cut when the row gives
        // it less than that. Without a label the width matches the 20 pixel ring.
        return {label_ ? label_->fontMetrics().horizontalAdvance(label_->text()) + 4 : 20, 24};
    }

private:
    AppElidedLabel* label_ = nullptr;
};

} // namespace

// Picks the largest unit that fits and rounds down by integer division: 90 seconds give 1 minute,
// 7199 seconds give 1 hour. The current time is a parameter, so the result depends on the
// arguments, the time zone and the interface language.
QString formatLastSync(const std::optional<QDateTime>& lastSync, const QDateTime& now)
{
    if (!lastSync)
        return I(QStringLiteral("Never synced"));
    const QDateTime local = lastSync->toLocalTime();
    const qint64 seconds = local.secsTo(now);
    // A sync time slightly ahead of the local clock gives a negative difference, which also lands
    // here and reads as just now.
    if (seconds < 30)
        return I(QStringLiteral("Just now"));
    if (seconds < 60)
        return ICount(seconds, QStringLiteral("1 second ago"), QStringLiteral("{count} seconds ago"));
    if (seconds < 3600)
        return ICount(seconds / 60, QStringLiteral("1 minute ago"), QStringLiteral("{count} minutes ago"));
    if (seconds < 86400)
        return ICount(seconds / 3600, QStringLiteral("1 hour ago"), QStringLiteral("{count} hours ago"));
    // Days are counted up to 29; from 30 full days on, the date is shown instead.
    if (seconds < 30 * 86400)
        return ICount(seconds / 86400, QStringLiteral("1 day ago"), QStringLiteral("{count} days ago"));
    const QDate d = local.date();
    // Month and day are padded to two digits, so 5 March 2024 becomes 2024-03-05. The date is
    // taken from the local time, so it is the day as seen on this device.
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.day(), 2, 10, QLatin1Char('0'));
}

QString followSystemLabel(const std::optional<QString>& systemLanguage)
{
    if (!systemLanguage)
        return I(QStringLiteral("Follow system"));
    return I(QStringLiteral("Follow system ({language})"), {{QStringLiteral("language"), *systemLanguage}});
}

AiChatSettingsPage::AiChatSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("AI chat"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("aiChatSettingsPage"));
    setProperty("routeTitle", QStringLiteral("AiChatSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    container_.watch(chatDisplayModeProvider, this, [this] { scheduleRebuild(); });
    container_.watch(lastDodedovChatSyncAtProvider, this, [this] { scheduleRebuild(); });
    // The service is watched too because the sync button gets its action from it: when the service
    // appears or goes away, the button must be made anew.
    container_.watch(dodedovChatSessionSyncServiceProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

AiChatSettingsPage::~AiChatSettingsPage() = default;

// The member is declared as a plain QWidget since LastSyncView is local to this source file. The
// cast holds because syncCard is the one place that assigns it, and the result is empty while the
// time is loading.
QString AiChatSettingsPage::lastSyncText() const
{
    return lastSync_ ? static_cast<LastSyncView*>(lastSync_)->text() : QString();
}

QWidget* AiChatSettingsPage::preferencesGroup()
{
    // The handlers capture the container's address and not the page, so a detached update does not
    // refer to the page and can finish after it has closed. The container has to outlive them.
    StateContainer* c = &container_;
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("chatPreferencesGroup"));

    const ChatDisplayMode mode = container_.read(chatDisplayModeProvider).value();
    AppSelect::Options modeOptions;
    modeOptions.value = chatDisplayModeName(mode);
    modeOptions.options = {{chatDisplayModeName(ChatDisplayMode::quiet), I(QStringLiteral("Quiet"))},
                           {chatDisplayModeName(ChatDisplayMode::normal), I(QStringLiteral("Normal"))},
                           {chatDisplayModeName(ChatDisplayMode::verbose), I(QStringLiteral("Verbose"))}};
    modeOptions.width = 160;
    auto* modeSelect = new AppSelect(AppSelect::asSettingsRow(modeOptions));
    modeSelect->setObjectName(QStringLiteral("chatDisplayModeSelect"));
    connect(modeSelect, &AppSelect::changed, this, [c](const QVariant& v) {
        if (!v.isValid())
            return;
        // Turns the chosen name back into its enum value by comparing it with the names the
        // options were built from. A name that matches none of them saves nothing.
        for (ChatDisplayMode m : {ChatDisplayMode::quiet, ChatDisplayMode::normal, ChatDisplayMode::verbose})
            if (chatDisplayModeName(m) == v.toString())
                spawnDetached(c->read(chatDisplayModeProvider).update(m), "chat display mode");
    });
    group->addRow(new AppSettingRow(
        {.label = I(QStringLiteral("Conversation display mode")),
         .child = modeSelect,
         .helpText = I(QStringLiteral("Quiet: only the final reply is shown, with a loading indicator in between.\nNormal: the reasoning "
                                      "streams live and finished turns collapse automatically.\nVerbose: everything stays expanded, each "
                                      "item can be collapsed on its own."))}));

    // The document may be absent. The language select then shows the follow-system option and the
    // suggestion switch shows off.
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    AppSelect::Options langOptions;
    langOptions.value = doc && doc->ai.language ? QVariant(*doc->ai.language) : QVariant();
    // An invalid QVariant stands for no chosen language, the same value the select is given when
    // the setting is unset, so this option appears selected.
    langOptions.options << AppSelectOption{QVariant(), followSystemLabel(getSystemLocaleLanguage())};
    for (const char* name : kReplyLanguages)
        langOptions.options << AppSelectOption{QString::fromUtf8(name), QString::fromUtf8(name)};
    langOptions.width = 200;
    auto* langSelect = new AppSelect(AppSelect::asSettingsRow(langOptions));
    langSelect->setObjectName(QStringLiteral("replyLanguageSelect"));
    connect(langSelect, &AppSelect::changed, this, [c](const QVariant& v) {
        // An invalid value and an empty string both become an unset language, so the settings do
        // not end up holding an empty name.
        const std::optional<QString> language = v.isValid() && !v.toString().isEmpty() ? std::optional<QString>(v.toString()) : std::nullopt;
        updateAi(*c, [language](AiSettings& ai) { ai.language = language; });
    });
    group->addRow(new AppSettingRow({.label = I(QStringLiteral("AI reply language")), .child = langSelect}));

    group->addRow(new AppSettingToggleRow(
        {.label = I(QStringLiteral("Next-message suggestion")),
         .value = doc ? doc->ai.promptSuggestionEnabled : false,
         .onChanged = [c](bool on) { updateAi(*c, [on](AiSettings& ai) { ai.promptSuggestionEnabled = on; }); },
         .helpText = I(QStringLiteral("After each reply the AI predicts what you may type next and shows it above the input. Tap to accept "
                                      "it, or press × to dismiss.")),
         .switchKey = QStringLiteral("promptSuggestionSwitch")}));
    return group;
}

QWidget* AiChatSettingsPage::syncCard()
{
    // The click handler captures this shared pointer, so a sync keeps using the service its button
    // was built with, even if the provider changes to another one meanwhile.
    std::shared_ptr<SessionSyncService> service = container_.read(dodedovChatSessionSyncServiceProvider);
    auto* control = new QWidget;
    auto* row = new QHBoxLayout(control);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    lastSync_ = new LastSyncView(container_.read(lastDodedovChatSyncAtProvider).value(), control);
    row->addWidget(lastSync_, 1);
    // Without a service the button receives an empty function and so has no action. Passing busy_
    // makes a button created during a sync show that state from the start.
    syncButton_ = new SettingsIconActionButton(I(QStringLiteral("Sync now")), SettingsIcon::sync,
                                               service ? std::function<void()>([this, service] { runSync(service); }) : std::function<void()>(),
                                               busy_, control);
    syncButton_->setObjectName(QStringLiteral("syncNowButton"));
    row->addWidget(syncButton_);
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("chatSyncCard"));
    group->addRow(new AppSettingRow(
        {.icon = SettingsIcon::cloudSync,
         .label = I(QStringLiteral("Last sync")),
         .child = control,
         .helpText = I(QStringLiteral("Conversations sync automatically every 10 minutes by default. Use the button below to make the latest "
                                      "one show up on your other devices right away."))}));
    return group;
}

// Makes both groups anew, which also points lastSync_ and syncButton_ at the new widgets. A button
// obtained earlier through syncButton() belongs to an earlier build.
void AiChatSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("AI chat")));
    auto* gap = new QWidget;
    gap->setFixedHeight(16);
    setChildren({preferencesGroup(), gap, syncCard()});
}

void AiChatSettingsPage::runSync(std::shared_ptr<SessionSyncService> service)
{
    if (busy_)
        return;
    // Set before the coroutine is spawned, so a second click is turned away even if the first sync
    // has not begun to run.
    busy_ = true;
    syncButton_->setBusy(true);
    scope_.spawn([this, service] { return sync(service); }, "chat sync now");
}

Task<void> AiChatSettingsPage::sync(std::shared_ptr<SessionSyncService> service)
{
    co_await scope_.enter();
    // The error is kept as text and not reported in the catch block, so success and failure share
    // the refresh and the busy reset that follow.
    std::optional<QString> failure;
    try {
        co_await service->forceSyncNow();
    } catch (const CancelledError&) {
        // A cancelled sync leaves here, before the code below touches the page or shows a toast.
        throw;
    } catch (...) {
        failure = shownFailureText(std::current_exception());
    }
    // The time is read again after every forced sync; only a sync that went through says so.
    container_.invalidate(lastDodedovChatSyncAtProvider);
    if (failure)
        AppToast::info(this, I(QStringLiteral("Sync failed: {error}"), {{QStringLiteral("error"), *failure}}));
    else
        AppToast::info(this, I(QStringLiteral("Sync complete")));
    // Cleared before the rebuild is scheduled, because syncCard reads it for the next button. The
    // present button is also reset directly; it may be a newer one than was clicked, since the
    // page can rebuild while the sync is awaited.
    busy_ = false;
    if (syncButton_)
        syncButton_->setBusy(false);
    scheduleRebuild();
}

} // namespace tallisk
