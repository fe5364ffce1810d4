/*
 * Drives the settings pages for permissions, models and the account, and the helpers behind them,
 * and checks what is drawn as well as what is stored. Plain tests cover pure functions and single
 * widgets with tables of cases. The fixture tests sign in against a test backend, open a page in a
 * real window, act through the page's own methods or its dialogs, and wait for the asynchronous
 * result. They share one scope and one window per test, and the flags, the locale and the photo
 * picker are process-wide state that the tests set themselves.
 */
#include "app/settings/account_settings_page.h"
#include "app/coding/cc_coding_providers.h"
#include "app/settings/model_editor_dialog.h"
#include "tests/support/interface_language.h"
#include "app/components/test_english_words.h"
#include "app/settings/permissions/permission_mode_controls.h"
#include "app/settings/permissions/permission_settings_page.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/permissions/project_permission_settings_page.h"
#include "app/settings/settings_models_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_target.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/photo_picker.h"
#include "app/state/model_providers.h"
#include "feature_flags.h"
#include "platform/private_temp_folder.h"
#include "platform/backend/backend_query.h"
#include "services/api/model_catalog.h"
#include "services/api/model_validator.h"
#include "services/auth/account_exceptions.h"
#include "services/settings_sync/user_settings_controller.h"
#include "test_paths.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tests/support/test_images.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"
#include "utils/settings/settings_store.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace permission_models_settings_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

// Empty when no toast is up, so a wait on its text simply goes on until one appears.
QString toastText()
{
    AppToastSlide* t = AppToast::current();
    return t ? t->message() : QString();
}

// Takes the first visible match and skips hidden widgets of the same name, such as those in a
// closed section. Null when none is visible.
template <typename T>
T* shown(QWidget* root, const QString& name)
{
    for (T* w : root->findChildren<T*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

PermissionRule rule(const char* text)
{
    return permissionRuleValueFromString(text);
}

// Presses the confirm (true) or cancel (false) button of the dialog on top.
void answerDialog(QWidget* window, bool confirm)
{
    // The dialog is opened by a task, so it may not exist yet when this is called. A failed ASSERT
    // leaves only this helper, and the test that called it goes on.
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() != nullptr; }, 5000));
    // With several routes open, the last one found is taken as the top one.
    AppDialogRoute* route = window->findChildren<AppDialogRoute*>().last();
    QList<AppActionButton*> actions;
    for (QWidget* w : route->shell()->shownActions())
        if (auto* b = qobject_cast<AppActionButton*>(w))
            actions << b;
    // The confirm index below relies on exactly two buttons, cancel first and confirm second.
    ASSERT_EQ(actions.size(), 2);
    QTest::mouseClick(actions[confirm ? 1 : 0], Qt::LeftButton);
    // Runs pending deletions now, so that a dialog closed by the click is not found again by the
    // next lookup.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(PermissionRulesGroup, SearchFiltersCardsCountsStayAndReadOnlyGroupsOfferNoButtons)
{
    auto window = test::makeWindow(700, 700);
    auto* column = new QVBoxLayout(window.get());
    // The lists are allow, deny and ask in that order: two allowed rules, one denied rule and
    // nothing in ask.
    PermissionRuleSet rules{{rule("Bash(ls:*)"), rule("Read")}, {rule("Bash(rm:*)")}, {}};
    struct Case {
        const char* query;
        bool editable;
        QStringList shownRules;
        QStringList cards;
    };
    // Each row gives a query, whether the group can be edited, and the rules and cards that should
    // remain. "BASH" matches both Bash rules, so case does not matter, and a query of spaces
    // filters nothing.
    const Case cases[] = {
        {"", true, {"Bash(ls:*)", "Read", "Bash(rm:*)"}, {"allow", "deny"}},
        {"ls", true, {"Bash(ls:*)"}, {"allow"}},
        {"BASH", false, {"Bash(ls:*)", "Bash(rm:*)"}, {"allow", "deny"}},
        {"   ", true, {"Bash(ls:*)", "Read", "Bash(rm:*)"}, {"allow", "deny"}},
        {"nothing", true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        PermissionRulesGroupOptions o;
        o.title = QStringLiteral("Rules");
        o.rules = rules;
        o.searchable = true;
        o.emptyText = QStringLiteral("No extra rules");
        if (c.editable) {
            o.onAdd = [] {};
            o.onEdit = [](const PermissionRule&, const QString&) {};
            o.onRemove = [](const PermissionRule&, const QString&) {};
        } else {
            // With an edit callback but no add or remove callback the group counts as read-only,
            // and the checks below expect not even an edit button.
            o.onEdit = [](const PermissionRule&, const QString&) {};
        }
        auto* group = new PermissionRulesGroup(o);
        column->addWidget(group);
        window->show();
        group->searchField()->setText(QString::fromLatin1(c.query));
        // Sent by hand, so that the filter runs whether or not setText announces the change
        // itself.
        Q_EMIT group->searchField()->changed(QString::fromLatin1(c.query));
        // Rows replaced by the filter may still await deletion, and findChildren would count them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(group->shownRules(), c.shownRules);
        QStringList cards;
        // Cards are collected in a fixed order, so the list can be compared directly. The ask card
        // is looked for too, which proves that an empty bucket shows none.
        for (const char* b : {"allow", "ask", "deny"})
            for (QWidget* w : group->findChildren<QWidget*>(QStringLiteral("permissionBucketCard_") + QString::fromLatin1(b)))
                if (!w->isHidden())
                    cards << QString::fromLatin1(b);
        EXPECT_EQ(cards, c.cards);
        const QString text = drawn(group);
        // The allow card counts its whole bucket: "ls" leaves one of its rules visible, yet the
        // card still says "2 rules".
        if (c.cards.contains(QStringLiteral("allow")))
            EXPECT_TRUE(text.contains(QStringLiteral("2 rules"))) << text.toStdString();
        // A search that matches nothing shows no empty text: the set is not empty.
        EXPECT_FALSE(text.contains(QStringLiteral("No extra rules")));
        // Row buttons need a visible row, while the add button checked below depends only on the
        // group being editable and stays even for a query that matches nothing.
        const bool buttons = c.editable && !c.shownRules.isEmpty();
        EXPECT_EQ(!group->findChildren<QWidget*>(QStringLiteral("permissionRuleRemove")).isEmpty(), buttons);
        EXPECT_EQ(!group->findChildren<QWidget*>(QStringLiteral("permissionRuleEdit")).isEmpty(), buttons);
        EXPECT_EQ(group->addButton() != nullptr, c.editable);
        // Removed at once, so the next case has the column to itself.
        delete group;
    }

    // An empty set: the heading with "Add", no search even when searchable, the empty text.
    PermissionRulesGroupOptions empty;
    empty.title = QStringLiteral("Rules");
    empty.searchable = true;
    empty.emptyText = QStringLiteral("No extra rules");
    empty.onAdd = [] {};
    auto* group = new PermissionRulesGroup(empty);
    column->addWidget(group);
    // Searching is requested, but an empty set offers nothing to search.
    EXPECT_EQ(group->searchField(), nullptr);
    EXPECT_TRUE(drawn(group).contains(QStringLiteral("No extra rules")));
    EXPECT_TRUE(drawn(group).contains(QStringLiteral("Add")));
}

TEST(PermissionTexts, ModeLabelsDenialAgesAndRuleLines)
{
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // "weird" is not a known mode and must come back unchanged instead of turning into "Default".
    const std::pair<const char*, const char*> labels[] = {{"default", "Default"}, {"acceptEdits", "Accept Edits"}, {"dontAsk", "Don't Ask"},
                                                          {"bypassPermissions", "Bypass"}, {"auto", "Auto"}, {"weird", "weird"}};
    for (const auto& [stored, label] : labels)
        EXPECT_EQ(permissionDefaultModeLabel(QString::fromLatin1(stored)), QString::fromLatin1(label));
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-01-02T12:00:00Z"), Qt::ISODate);
    // The values sit near the steps of the scale: 59 * 60 = 3540 seconds still counts in minutes,
    // 3600 is the first hour, and 25 hours, 90000 seconds, read as one day.
    const std::pair<qint64, const char*> ages[] = {{30, "Just now"}, {59 * 60, "59 min ago"}, {60 * 60, "1 hour ago"}, {25 * 3600, "1 day ago"}};
    for (const auto& [seconds, text] : ages)
        EXPECT_EQ(autoModeDenialAge(now.addSecs(-seconds), now), QString::fromLatin1(text)) << seconds;
    // Lines are trimmed, blank ones are dropped, and the carriage return of a Windows line ending
    // does not stay on "b".
    EXPECT_EQ(autoModeRuleLines(QStringLiteral(" a \n\n   \nb\r\n")), (QStringList{"a", "b"}));
}

// The model editor's protocol choices read in Chinese: only the names of things stay as they are.
TEST(ModelProtocolLabels, EveryProtocolReadsInChinese)
{
    // The handle is kept in a local, so the language it sets holds for the whole loop and ends
    // with the test.
    const std::shared_ptr<void> english = test::chineseUntilDone();
    for (const AiModelProtocol p : kAiModelProtocols) {
        const QString label = modelProtocolLabel(p);
        // Names that read the same in every language are passed as exceptions. Any other English
        // word in a label is listed, and the expected list is empty.
        EXPECT_EQ(test::englishWordsOnChineseScreen({label}, test::namesInEveryLanguage()), QStringList()) << label.toStdString();
    }
}

TEST(ModelToggle, TheDefaultSmallFastModelStaysAndOneModelStaysOn)
{
    I18n::setLocale(QString::fromLatin1(I18n::english));
    const QStringList all{"A", "B", "D"};
    struct Case {
        QStringList enabled;
        const char* id;
        bool on;
        std::optional<QStringList> expected;
        const char* refusal;
    };
    // "D" is the default small fast model in every case. An empty enabled list means that all are
    // on, so switching "A" off writes out the remaining "B" and "D". "D" is added when a list
    // lacks it, as in "B", "A", "D", and an id that is no longer offered, "gone", is kept.
    const Case cases[] = {
        {{}, "A", false, QStringList{"B", "D"}, ""},
        {{"A"}, "A", false, std::nullopt, "Keep at least one model enabled"},
        {{}, "A", true, QStringList{"A", "B", "D"}, ""},
        {{"B"}, "A", true, QStringList{"B", "A", "D"}, ""},
        {{"gone", "A"}, "A", false, QStringList{"gone", "D"}, ""},
        {{"A", "B"}, "D", false, std::nullopt, "The system default small fast model cannot be disabled"},
    };
    for (const Case& c : cases) {
        const ModelToggleResult r = toggleEnabledModelIds(c.enabled, all, QStringLiteral("D"), QString::fromLatin1(c.id), c.on);
        // A refused change has no list at all, so a caller can tell it from a change that leaves
        // the list as it was.
        EXPECT_EQ(r.ids, c.expected) << c.enabled.join(',').toStdString() << " " << c.id;
        EXPECT_EQ(r.refusal, QString::fromLatin1(c.refusal));
    }
    // The amounts lie on both sides of the limits: an unknown balance and zero have colours of
    // their own, 499.99 still counts as low, and 500 is the first amount that is not low.
    const std::pair<std::optional<double>, QRgb> credits[] = {{std::nullopt, 0xFF94A3B8}, {0, 0xFFEF4444}, {499.99, 0xFFF59E0B}, {500, 0xFF22C55E}};
    for (const auto& [amount, color] : credits)
        EXPECT_EQ(creditsStatus(amount).color, color);
    EXPECT_EQ(creditsStatus(500).subtitle, QString());
    EXPECT_EQ(creditsStatus(499.99).subtitle, QStringLiteral("Credits are almost used up"));
}

// Gives each test its own signed-in scope and a window for one page. start() must come before
// open(), because the pages need the container that it returns.
class PermissionModelsPagesTest : public test::SignedInScopeFixture {
protected:
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        FileToolsSandbox::warmAppDataRoot();
        I18n::setLocale(QString::fromLatin1(I18n::english));
        // Flag overrides are global to the process. They are reset here and again in TearDown, so
        // neither an earlier test nor this one affects another.
        resetFeatureFlagsForTests();
    }
    void TearDown() override
    {
        // The window goes first, because its pages and their writers hold references to the
        // container that belongs to the scope.
        window.reset();
        scope.reset();
        resetFeatureFlagsForTests();
    }

    StateContainer& start()
    {
        scope.emplace(scopeOptions());
        return signIn(*scope);
    }

    // Puts the page into a new window, whose layout makes the window its owner. A page opened
    // earlier is destroyed with the old window.
    template <typename Page>
    Page* open(Page* page)
    {
        window = test::makeWindow(760, 1000);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        page->show();
        QCoreApplication::sendPostedEvents();
        // Layout requests are delivered at once, so texts and sizes can be read without running
        // the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return page;
    }

    // Returns a copy, so later changes need another call. The document must already be loaded,
    // since the result is dereferenced without a check.
    UserSettings document(StateContainer& c) { return *c.read(userSettingsControllerProvider)->document(); }

    // Waits until the change is stored and then delivers posted events, so that an open page can
    // react before the test goes on.
    void store(StateContainer& c, std::function<void(UserSettings&)> change)
    {
        // The change is captured by value and applied to a copy of the current document, so fields
        // it does not touch stay as they are.
        runTask(c.read(userSettingsControllerProvider)->updateAndStore([change](const UserSettings& d) -> std::optional<UserSettings> {
            UserSettings out = d;
            change(out);
            return out;
        }));
        QCoreApplication::sendPostedEvents();
    }

    std::optional<AuthScope> scope;
    std::unique_ptr<QWidget> window;
};

TEST_F(PermissionModelsPagesTest, AnAllowRuleUnderAWholeToolDenyShowsItsReasonAndAnEditMovesTheRule)
{
    StateContainer& c = start();
    // A deny rule without a pattern covers the whole tool, so each allow rule for Bash is out of
    // reach.
    store(c, [](UserSettings& d) { d.permissions.deny = {rule("Bash")}; });
    auto* page = open(new PermissionSettingsPage(c));
    PermissionRuleEditorDialog* dialog = page->showRuleDialog();
    EXPECT_TRUE(drawn(dialog->route()->shell()).contains(QStringLiteral("Applies to: Global settings · all projects")));
    // A new rule starts in the allow bucket, which is what the submit further down relies on.
    EXPECT_EQ(dialog->bucket(), QStringLiteral("allow"));
    // A blank rule does nothing.
    dialog->ruleField()->setText(QStringLiteral("   "));
    dialog->submit();
    EXPECT_FALSE(dialog->isSaving());
    // The spaces around the rule are there on purpose: the stored rule is expected without them.
    dialog->ruleField()->setText(QStringLiteral(" Bash(git push:*) "));
    dialog->submit();
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith(QStringLiteral("Blocked by the \"Bash\" deny rule")); }, 5000)) << toastText().toStdString();
    EXPECT_TRUE(toastText().contains(QStringLiteral("rule from Global rules, or remove that allow rule from Global rules"))) << toastText().toStdString();
    // The blocked rule is still saved. The toast warns about it but does not refuse it.
    EXPECT_EQ(document(c).permissions.allow, std::vector<PermissionRule>{rule("Bash(git push:*)")});
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Blocked by the \"Bash\" deny rule (from Global rules).")); }, 5000))
        << drawn(page).toStdString();
    QLabel* notice = shown<QLabel>(page, QStringLiteral("permissionRuleNotice"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->palette().color(QPalette::WindowText), QColor::fromRgba(0xFFEF4444));
    screenshot(window.get(), QStringLiteral("permissions_unreachable.png"));

    // Editing the deny rule into ask moves it in one write, to the end of ask.
    store(c, [](UserSettings& d) { d.permissions.ask = {rule("Edit")}; });
    PermissionRuleEditorDialog* edit = page->showRuleDialog(rule("Bash"), QStringLiteral("deny"));
    EXPECT_EQ(edit->ruleField()->text(), QStringLiteral("Bash"));
    EXPECT_TRUE(drawn(edit->route()->shell()).contains(QStringLiteral("Edit rule")));
    edit->setBucket(QStringLiteral("ask"));
    edit->submit();
    // The dialog closes once the edit is done, so its disappearance marks the point where the
    // result can be read.
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() == nullptr; }, 5000));
    EXPECT_EQ(document(c).permissions.ask, (std::vector<PermissionRule>{rule("Edit"), rule("Bash")}));
    // Read from the store and not from the document in memory, which proves that the move was also
    // written.
    const Json stored = runTask(c.read(settingsStoreProvider)->load(SettingSource::userSettings, QString(), c.read(currentUserIdProvider).value().value()))
                            .value_or(Json::object());
    EXPECT_EQ(UserSettings::fromJson(stored).permissions.ask, (std::vector<PermissionRule>{rule("Edit"), rule("Bash")}));
    // The allow rule is reachable now, and its row says nothing.
    ASSERT_TRUE(waitUntil([&] { return !drawn(page).contains(QStringLiteral("Blocked by")); }, 5000));
}

TEST_F(PermissionModelsPagesTest, AutoAndBypassAppearOnlyBehindTheirGatesAndAutoNeedsItsConfirmation)
{
    StateContainer& c = start();
    auto* page = open(new PermissionSettingsPage(c));
    // Looked up anew on each use, because a rebuild replaces the select and an old pointer would
    // be stale.
    const auto select = [&] { return shown<AppSelect>(page, QStringLiteral("default-permission-mode")); };
    struct Case {
        bool autoFlag, bypassFlag, optIn;
        const char* stored;
        QStringList offered;
        bool planToggle;
    };
    const QStringList four{"default", "plan", "acceptEdits", "dontAsk"};
    // The rows open one gate at a time. An opt-in alone is enough for Auto and its toggle. In the
    // last two rows both gates are closed, and the stored mode is still offered, but a stored
    // "auto" brings no plan toggle.
    const Case cases[] = {
        {false, false, false, "default", four, false},
        {false, true, false, "default", four + QStringList{"bypassPermissions"}, false},
        {true, false, false, "plan", four + QStringList{"auto"}, true},
        {false, false, true, "default", four + QStringList{"auto"}, true},
        {false, false, false, "auto", four + QStringList{"auto"}, false},
        {false, false, false, "bypassPermissions", four + QStringList{"bypassPermissions"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored);
        setFeatureFlagLocalOverride(QStringLiteral("auto_mode"), k.autoFlag);
        setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), k.bypassFlag);
        store(c, [&](UserSettings& d) {
            d.permissions.defaultMode = QString::fromLatin1(k.stored);
            d.permissions.autoModeOptIn = k.optIn;
        });
        // Rebuilt directly, so the select found next already reflects the new flags and the stored
        // mode.
        page->rebuildNow();
        AppSelect* s = select();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->value().toString(), QString::fromLatin1(k.stored));
        AppPopupMenu* list = s->openList();
        ASSERT_TRUE(list);
        const QString text = drawn(list);
        // Each mode is checked in both directions: offered ones must be drawn and the others must
        // be absent.
        for (const char* mode : {"default", "plan", "acceptEdits", "dontAsk", "auto", "bypassPermissions"})
            EXPECT_EQ(text.contains(permissionDefaultModeLabel(QString::fromLatin1(mode))), k.offered.contains(QString::fromLatin1(mode)))
                << mode << "\n" << text.toStdString();
        // Closes the open list, and the deletion is flushed, so the next case does not read an old
        // one.
        QTest::keyClick(list, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(drawn(page).contains(QStringLiteral("Use Auto during plan mode")), k.planToggle);
        // The rules section follows the flag alone. In the opt-in case the toggle is there but
        // this section is not.
        EXPECT_EQ(drawn(page).contains(QStringLiteral("Auto mode rules")), k.autoFlag);
    }
    screenshot(window.get(), QStringLiteral("permissions_modes.png"));

    // The first choice of Auto asks; cancelling changes nothing, confirming stores the opt-in
    // and then the mode.
    setFeatureFlagLocalOverride(QStringLiteral("auto_mode"), true);
    // The opt-in is cleared because the question is asked only while it is missing.
    store(c, [](UserSettings& d) {
        d.permissions.defaultMode = QStringLiteral("default");
        d.permissions.autoModeOptIn = false;
    });
    page->rebuildNow();
    page->modeWriter()->choose(QStringLiteral("auto"));
    answerDialog(window.get(), false);
    // The writer is released after a refusal too. Until then a further choice would be ignored, so
    // the test waits before it chooses again.
    ASSERT_TRUE(waitUntil([&] { return !page->modeWriter()->isWriting(); }, 5000));
    EXPECT_FALSE(document(c).permissions.autoModeOptIn);
    EXPECT_EQ(document(c).permissions.defaultMode, QStringLiteral("default"));
    page->modeWriter()->choose(QStringLiteral("auto"));
    answerDialog(window.get(), true);
    ASSERT_TRUE(waitUntil([&] { return !page->modeWriter()->isWriting(); }, 5000));
    EXPECT_TRUE(document(c).permissions.autoModeOptIn);
    EXPECT_EQ(document(c).permissions.defaultMode, QStringLiteral("auto"));
    // A second choice asks nothing; the select keeps the stored mode until the new one is stored.
    page->modeWriter()->choose(QStringLiteral("plan"));
    // The write may already be over when choose() returns. The old mode can only be observed while
    // it is still running.
    if (page->modeWriter()->isWriting()) {
        EXPECT_EQ(page->modeWriter()->shownMode(), QStringLiteral("auto"));
        // A rebuild in the middle of a write must take the held mode and not the new one from the
        // document.
        page->rebuildNow();
        EXPECT_EQ(shown<AppSelect>(page, QStringLiteral("default-permission-mode"))->value().toString(), QStringLiteral("auto"));
    }
    // Both conditions are needed: the document can change before the write has ended, and the next
    // choice is refused until it has.
    ASSERT_TRUE(waitUntil([&] { return document(c).permissions.defaultMode == QStringLiteral("plan") && !page->modeWriter()->isWriting(); }, 5000));
    page->modeWriter()->choose(QStringLiteral("auto"));
    ASSERT_TRUE(waitUntil([&] { return document(c).permissions.defaultMode == QStringLiteral("auto") && !page->modeWriter()->isWriting(); }, 5000));
    // Going back to Auto opened no dialog, because the opt-in was stored the first time.
    EXPECT_EQ(window->findChild<AppDialogRoute*>(), nullptr);

    // Bypass asks too, and only writes when confirmed while still allowed.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    // Bypass has no stored opt-in like Auto, so this goes through its own confirmation, which
    // checks the gate before and after the answer.
    page->modeWriter()->choose(QStringLiteral("bypassPermissions"));
    answerDialog(window.get(), true);
    ASSERT_TRUE(waitUntil([&] { return !page->modeWriter()->isWriting(); }, 5000));
    EXPECT_EQ(document(c).permissions.defaultMode, QStringLiteral("bypassPermissions"));
}

TEST_F(PermissionModelsPagesTest, InheritOnTheProjectModeRemovesTheOverride)
{
    StateContainer& c = start();
    const QString project = QStringLiteral("default-sandbox");
    const QString user = c.read(currentUserIdProvider).value().value();
    std::shared_ptr<SettingsStore> settings = c.read(settingsStoreProvider);
    // The layers are prepared so that each shows its part: the project sets "acceptEdits", the
    // personal layer holds only an allow rule, and the global layer below sets "plan".
    runTask(settings->save(SettingSource::projectSettings, Json::parse(R"j({"permissions":{"defaultMode":"acceptEdits"}})j"), project, user));
    runTask(settings->save(SettingSource::localSettings, Json::parse(R"j({"permissions":{"allow":["Bash(git push:*)"]}})j"), project, user));
    store(c, [](UserSettings& d) {
        d.permissions.defaultMode = QStringLiteral("plan");
        d.permissions.deny = {};
        d.permissions.ask = {};
    });
    auto* page = open(new ProjectPermissionSettingsPage(c, project));
    ASSERT_TRUE(waitUntil([&] { return shown<QLabel>(page, QStringLiteral("effectiveDefaultMode")) != nullptr; }, 5000));
    // The project's mode wins over the global "plan" as long as the override exists.
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("effectiveDefaultMode"))->text(), QStringLiteral("Default mode for new conversations: Accept Edits"));
    auto* section = shown<SettingsOverrideSection>(page, QStringLiteral("projectOverridesSection"));
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->showsOverridden());
    section->setExpanded(true);
    screenshot(window.get(), QStringLiteral("project_permissions.png"));

    // An empty mode stands for inherit and removes the key instead of writing a default in its
    // place.
    page->chooseMode(SettingSource::projectSettings, std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        auto* s = shown<SettingsOverrideSection>(page, QStringLiteral("projectOverridesSection"));
        return s && !s->showsOverridden();
    }, 5000));
    // The permissions object held nothing but the mode, so it goes as well and an empty object
    // remains.
    EXPECT_EQ(runTask(settings->load(SettingSource::projectSettings, project, user)).value_or(Json()), Json::object());
    // With the override gone the effective mode falls back to the global "plan".
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("effectiveDefaultMode"))->text(), QStringLiteral("Default mode for new conversations: Plan"));
    // The opened section stays open through the rebuild.
    EXPECT_TRUE(shown<SettingsOverrideSection>(page, QStringLiteral("projectOverridesSection"))->isExpanded());

    // A personal allow rule under a whole-tool deny of the project layer shows its notice.
    runTask(settings->save(SettingSource::projectSettings, Json::parse(R"j({"permissions":{"deny":["Bash"]}})j"), project, user));
    // The rule was saved straight to the store, past the page's own methods, so the cached project
    // layer has to be invalidated before the page can show it.
    invalidateSettingsTarget(c, {project, SettingSource::projectSettings});
    // The section is opened first, because the text of a closed one would not be drawn.
    shown<SettingsOverrideSection>(page, QStringLiteral("personalOverridesSection"))->setExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return drawn(page).count(QStringLiteral("Blocked by the \"Bash\" deny rule (from Project rules)")) >= 1; }, 5000))
        << drawn(page).toStdString();

    // A rule edit in the personal layer lands in one write.
    PermissionRuleEditorDialog* dialog = page->showRuleDialog(SettingSource::localSettings, rule("Bash(git push:*)"), QStringLiteral("allow"));
    EXPECT_TRUE(drawn(dialog->route()->shell()).contains(QStringLiteral("Applies to: Personal overrides")));
    dialog->ruleField()->setText(QStringLiteral("Read"));
    dialog->submit();
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() == nullptr; }, 5000));
    // The layer held only an allow list before. After the edit all three lists are written, the
    // empty ones included, and the old rule is replaced and not kept beside the new one.
    EXPECT_EQ(runTask(settings->load(SettingSource::localSettings, project, user)).value_or(Json()),
              Json::parse(R"j({"permissions":{"allow":["Read"],"deny":[],"ask":[]}})j"));
}

TEST_F(PermissionModelsPagesTest, ASplitModelSavesBothEndpointsAndItsKeysStayOutOfTheRow)
{
    StateContainer& c = start();
    auto* page = open(new SettingsModelsPage(c));
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Add custom model")); }, 5000)) << drawn(page).toStdString();
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("You have not added a custom model yet.")));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Credits balance")));

    QList<AiSubModel> tested;
    // Stands in for the network test: it records each endpoint it is given and rejects only
    // "vision-x". The message is filled in for a success too, so the dialog has to go by the flag.
    ModelEditorDialog* dialog = ModelEditorDialog::open(page, c.read(customModelRepositoryProvider), std::nullopt, [&](AiSubModel s) -> Task<ModelValidationResult> {
        tested << s;
        co_return ModelValidationResult{s.model != QLatin1String("vision-x"), QStringLiteral("Model 'vision-x' not found")};
    });
    // Nothing filled: every field says "Required" and nothing is sent. The body scrolls: what
    // is below the fold is read from the whole body.
    QWidget* body = dialog->chat().block->parentWidget();
    dialog->save();
    EXPECT_FALSE(dialog->isSaving());
    // Four fields are required with one endpoint: the name, the base URL, the key and the model.
    EXPECT_EQ(drawn(body).count(QStringLiteral("Required")), 4);
    dialog->name()->setText(QStringLiteral(" Split "));
    // The trailing spaces must be gone both in the tested endpoint and in the saved one.
    dialog->chat().baseUrl->setText(QStringLiteral("https://chat.example.test/v1   "));
    dialog->chat().apiKey->setText(QStringLiteral("sk-chat"));
    dialog->chat().model->setText(QStringLiteral("chat-x"));
    // Switching to two endpoints creates the vision one, so vision() is null before this and is
    // checked right after.
    dialog->setMode(CompositeMode::multi);
    ASSERT_TRUE(dialog->vision());
    // The vision endpoint starts as a copy; editing it leaves the chat endpoint alone.
    EXPECT_EQ(dialog->vision()->model->text(), QStringLiteral("chat-x"));
    dialog->vision()->model->setText(QStringLiteral("vision-x"));
    // The two keys differ, so a mix-up between the endpoints would show after saving.
    dialog->vision()->apiKey->setText(QStringLiteral("sk-vision"));
    dialog->setProtocol(*dialog->vision(), AiModelProtocol::rarudarud);
    EXPECT_EQ(dialog->chat().model->text(), QStringLiteral("chat-x"));
    EXPECT_TRUE(drawn(body).contains(QStringLiteral("Vision endpoint")));

    dialog->testConnection();
    ASSERT_TRUE(waitUntil([&] { return !dialog->isTesting(); }, 5000));
    // Both endpoints are tested by one press, and the message shown is that of the endpoint that
    // failed.
    EXPECT_EQ(tested.size(), 2);
    EXPECT_EQ(dialog->testLabel()->text(), QStringLiteral("Model 'vision-x' not found"));
    EXPECT_EQ(tested.first().baseUrl, QStringLiteral("https://chat.example.test/v1"));
    // The full dialog with its result line keeps every field at its height (the body scrolls),
    // and the result is scrolled into the user's view.
    AppDialogShell* shell = dialog->route()->shell();
    // A field squeezed below its size hint would mean that the form was compressed to fit instead
    // of scrolling.
    auto fieldsAtHeight = [&] {
        for (AppTextField* f : shell->findChildren<AppTextField*>())
            if (f->isVisible() && f->height() < f->sizeHint().height())
                return false;
        return true;
    };
    // The label's rectangle is mapped into the shell and must lie entirely inside it. Being
    // visible is not enough, since Qt also calls a widget visible when it is scrolled out of view.
    auto resultInView = [&] {
        const QRect r(dialog->testLabel()->mapTo(shell, QPoint(0, 0)), dialog->testLabel()->size());
        return dialog->testLabel()->isVisible() && shell->rect().contains(r);
    };
    EXPECT_TRUE(waitUntil([&] {
        // Layout requests are delivered on each turn, because the result line changes the height
        // of the body and scrolling depends on the new layout.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return fieldsAtHeight() && resultInView();
    }, 3000)) << "fields at height: " << fieldsAtHeight() << ", result in view: " << resultInView();
    screenshot(window.get(), QStringLiteral("model_editor_split.png"));

    // The failed connection test does not prevent saving.
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() == nullptr; }, 5000));
    // Drops the cached list, so the next read fetches the models again and sees the saved one.
    c.invalidate(availableModelsProvider);
    const QList<AiModel> models = runTask(firstAsyncDataOf<QList<AiModel>>(c, availableModelsProvider));
    ASSERT_EQ(models.size(), 1);
    const AiModel& m = models.first();
    EXPECT_EQ(m.displayName, QStringLiteral("Split"));
    EXPECT_EQ(m.mode, CompositeMode::multi);
    // With two endpoints the children are stored as "chat_tools" and "vision". A single endpoint
    // uses the name "chat" instead, as the edit further down shows.
    ASSERT_TRUE(m.child(QStringLiteral("chat_tools")) && m.child(QStringLiteral("vision")));
    EXPECT_EQ(m.child(QStringLiteral("chat_tools"))->baseUrl, QStringLiteral("https://chat.example.test/v1"));
    EXPECT_EQ(m.child(QStringLiteral("chat_tools"))->apiKey, QStringLiteral("sk-chat"));
    EXPECT_EQ(m.child(QStringLiteral("vision"))->model, QStringLiteral("vision-x"));
    EXPECT_EQ(m.child(QStringLiteral("vision"))->apiKey, QStringLiteral("sk-vision"));
    EXPECT_EQ(m.child(QStringLiteral("vision"))->protocol, AiModelProtocol::rarudarud);
    // The backend's row holds no key.
    BackendQuery q = client.from(QStringLiteral("cc_user_custom_models"));
    q.select();
    const Json rows = runTask(q.execute());
    ASSERT_EQ(rows.size(), 1u);
    const QString rowText = toJsonText(rows[0]);
    EXPECT_FALSE(rowText.contains(QStringLiteral("sk-chat"))) << rowText.toStdString();
    EXPECT_FALSE(rowText.contains(QStringLiteral("sk-vision"))) << rowText.toStdString();

    // Edited back to one endpoint, only "chat" is stored.
    ModelEditorDialog* edit = ModelEditorDialog::open(page, c.read(customModelRepositoryProvider), m);
    EXPECT_EQ(edit->chat().model->text(), QStringLiteral("chat-x"));
    EXPECT_EQ(edit->vision()->model->text(), QStringLiteral("vision-x"));
    edit->setMode(CompositeMode::single);
    edit->save();
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() == nullptr; }, 5000));
    c.invalidate(availableModelsProvider);
    const QList<AiModel> after = runTask(firstAsyncDataOf<QList<AiModel>>(c, availableModelsProvider));
    // Still one model: the edit changed the row and did not add another.
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after.first().mode, CompositeMode::single);
    // The vision endpoint is removed with the change of mode, and the chat endpoint keeps its key
    // under the new name.
    ASSERT_EQ(after.first().children.size(), 1);
    EXPECT_EQ(after.first().children.first().first, QStringLiteral("chat"));
    EXPECT_EQ(after.first().children.first().second.apiKey, QStringLiteral("sk-chat"));
    // The page is expected to pick up the change by itself, and its row names the protocol and
    // model of the one endpoint left.
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Protocol: OpenAI Compatible · Model: chat-x")); }, 5000))
        << drawn(page).toStdString();
    screenshot(window.get(), QStringLiteral("models.png"));
}

TEST(PasswordFieldErrors, FirstFailingRuleOfEachFieldCountedInCodePoints)
{
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // Eight characters outside the basic plane: 8 code points, which QString holds as 16 units.
    // This is exactly the minimum length.
    const QString astral = QString::fromUcs4(U"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
    struct Case {
        QString current, next, confirm;
        PasswordFieldErrors expected;
    };
    // Each field reports at most one error, and the fields are judged separately. "short" has 5
    // characters but matches its confirmation, so only the length is named. " new-pass" passes
    // with its leading space, which is accepted as part of the password.
    const Case cases[] = {
        {"", "", "", {"Enter your current password.", "Enter a new password.", "Re-enter the new password."}},
        {"old-pass", "short", "short", {std::nullopt, "New password must be at least 8 characters.", std::nullopt}},
        {"old-pass", "old-pass", "old-pass", {std::nullopt, "New password must differ from the current password.", std::nullopt}},
        {"old-pass", "new-pass-1", "new-pass-2", {std::nullopt, std::nullopt, "The new passwords do not match."}},
        {"old-pass", astral, astral, {}},
        {"old-pass", " new-pass", " new-pass", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passwordFieldErrors(c.current, c.next, c.confirm), c.expected) << c.next.toStdString();
}

// Replaces the system's file dialog and answers at once with one fixed path, so the avatar flow
// runs without a user.
class GivenPicture : public PhotoLibraryPicker {
public:
    explicit GivenPicture(QString path) : path_(std::move(path)) {}
    Task<QStringList> pickImages(QWidget*) override { co_return QStringList{path_}; }

private:
    QString path_;
};

// The picked picture is scaled into a private copy for the upload; when the upload fails the
// copy goes too, and nothing is left in the temporary folder.
TEST_F(PermissionModelsPagesTest, TheScaledAvatarCopyIsRemovedWhenItsUploadFails)
{
    StateContainer& c = start();
    // Removes the picked picture when the test ends, which leaves the check that it survived the
    // upload to the test itself.
    QTemporaryDir pictures;
    const QString picked = pictures.filePath(QStringLiteral("me.png"));
    {
        QFile f(picked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::pngBytes(1600, 1200, Qt::darkCyan)); // over 1024: a scaled copy is made
    }
    // The picker is global, so the last line of the test has to put the normal one back for later
    // tests.
    setPhotoLibraryPicker(std::make_shared<GivenPicture>(picked));
    auto* page = open(new AccountSettingsPage(c));
    const QDir temp(privateTemporaryFolder());
    // Finds the scaled copies by their name prefix and ignores other files in the shared temporary
    // folder.
    auto copies = [&] { return temp.entryList({QStringLiteral("tallisk_avatar_*")}, QDir::Files); };
    // Copies from elsewhere may already be there, so the later check compares with this list and
    // does not expect an empty folder.
    const QStringList before = copies();
    // Kept while the server still runs, so it can be started again at the same address at the end.
    const quint16 port = quint16(QUrl(server.backend->url()).port());
    // Clears a toast left over from before, so the wait below can only match the new one.
    AppToast::dismiss();
    page->pickAndUploadAvatar();
    server.stop(); // before the scaled copy is ready: its upload finds no server
    // The limit is longer than elsewhere in these tests, since scaling the picture comes before
    // the failed upload.
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith(QStringLiteral("Avatar upload failed")); }, 20000)) << toastText().toStdString();
    // The page must also leave its uploading state after a failure.
    EXPECT_FALSE(page->uploadingAvatar());
    EXPECT_EQ(copies(), before);
    EXPECT_TRUE(QFileInfo::exists(picked)) << "the user's own picture stays";
    server.start(port);
    setPhotoLibraryPicker(std::make_shared<FileDialogPhotoPicker>());
}

// Signing out and deleting the account both end the session and its workspace: a file with
// unsaved text is asked about first, and Cancel keeps the account signed in and the text.
TEST_F(PermissionModelsPagesTest, SigningOutOrDeletingTheAccountAsksAboutUnsavedFilesFirst)
{
    StateContainer& c = start();
    auto* page = open(new AccountSettingsPage(c));
    OpenTabsNotifier& tabs = c.read(openTabsProvider);
    QTemporaryDir files;
    const QString file = QDir(files.path()).filePath(QStringLiteral("unsaved.txt"));
    const TabItem tab = TabItem::file(QStringLiteral("workbench.editor.text:") + file, file, QStringLiteral("unsaved.txt"), newTabSessionKey());
    tabs.openTab(tab, true);
    // Only the tab's mark says that there is unsaved text. The file itself is not created.
    tabs.markDirty(tab.id, true);
    int asked = 0;
    // Starts from the handlers in place and replaces only the question, so the others keep working
    // as before.
    DirtyTabHandlers handlers = tabs.dirtyTabHandlers();
    handlers.ask = [&](TabItem, bool) -> Task<DirtyTabChoice> {
        // Counts the questions and answers each with cancel, which must stop the whole operation.
        ++asked;
        co_return DirtyTabChoice::cancel;
    };
    tabs.setDirtyTabHandlers(handlers);
    const std::optional<QString> user = scope->userId();
    ASSERT_TRUE(user);
    // Both ways out run in the same session. The second round is possible only because the first
    // left the account signed in and the tab open.
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "delete account" : "sign out");
        asked = 0;
        if (deleting)
            page->confirmDeleteAccount();
        else
            page->confirmSignOut();
        // Confirms the page's own dialog. The question about the unsaved file follows it and is
        // answered by the handler above.
        answerDialog(window.get(), true);
        ASSERT_TRUE(waitUntil([&] { return asked == 1; }, 5000));
        // Gives a sign-out that went ahead despite the cancel a chance to show before the session
        // is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(scope->userId(), user);
        const int at = tabs.value().indexOfId(tab.id);
        // Stops here if the tab was closed, since the next line uses the position as an index.
        ASSERT_GE(at, 0);
        EXPECT_TRUE(tabs.value().tabs[at].isDirty);
    }
}

TEST_F(PermissionModelsPagesTest, AccountNamesSaveOnlyWhenChangedAndAnUnconfirmedPasswordChangeOnlyCloses)
{
    StateContainer& c = start();
    auto* page = open(new AccountSettingsPage(c));
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Display Name")); }, 5000)) << drawn(page).toStdString();
    EXPECT_TRUE(drawn(page).contains(email));
    screenshot(window.get(), QStringLiteral("account.png"));

    // Unchanged: no request, no toast.
    AppToast::dismiss();
    // The name in the field is still the loaded one, so the call must return without starting a
    // save.
    page->saveDisplayName();
    EXPECT_FALSE(page->savingDisplayName());
    // The spaces are there to be trimmed: the page shows the name as "Ada" afterwards.
    page->displayName()->setText(QStringLiteral("  Ada  "));
    page->saveDisplayName();
    ASSERT_TRUE(waitUntil([&] { return toastText() == QStringLiteral("Display name saved"); }, 5000)) << toastText().toStdString();
    // The toast comes from the save, while the heading follows the profile, so it needs a wait of
    // its own.
    ASSERT_TRUE(waitUntil([&] { return shown<QWidget>(page, QStringLiteral("accountName")) && drawn(page).contains(QStringLiteral("Ada")); }, 5000));

    // A username is sent trimmed and lower-cased; a refused one shows the repository's text.
    page->username()->setText(QStringLiteral(" Alice_1 "));
    page->saveUsername();
    ASSERT_TRUE(waitUntil([&] { return toastText() == QStringLiteral("Username saved"); }, 5000)) << toastText().toStdString();
    // " Alice_1 " must arrive as "alice_1". The profile stream may still be empty for a moment, so
    // its value is checked before it is used.
    ASSERT_TRUE(waitUntil([&] { return c.read(profileStreamProvider).value().value && c.read(profileStreamProvider).value().value->username == QStringLiteral("alice_1"); }, 5000));
    // Two characters, one below the minimum of three, so the name is refused.
    page->username()->setText(QStringLiteral("ab"));
    page->saveUsername();
    // Waits for the end of the save as well as for the error, so the message read next belongs to
    // a finished attempt.
    ASSERT_TRUE(waitUntil([&] { return page->usernameError().has_value() && !page->savingUsername(); }, 5000));
    EXPECT_EQ(*page->usernameError(), QStringLiteral("The username is not valid: 3-30 characters, lowercase letters, digits and underscores only."));

    // A change whose outcome is unknown leaves only "Close" and shows no success afterwards.
    ChangePasswordDialog* dialog = ChangePasswordDialog::open(page, [](QString, QString) -> Task<void> {
        // The second argument marks the outcome as unknown. The co_return below is not reached,
        // but it makes the lambda a coroutine, so the exception is raised when the task is awaited
        // and not when it is created.
        throw ChangePasswordException(QStringLiteral("请求超时，修改结果暂未确认。请稍后重新登录验证后再操作。"), true);
        co_return;
    });
    // Submitted with empty fields first: the errors are shown and the change function is not
    // called.
    dialog->submit();
    EXPECT_FALSE(dialog->isSubmitting());
    EXPECT_TRUE(drawn(dialog->route()->shell()).contains(QStringLiteral("Enter your current password.")));
    // The fields are the current password, the new one and its confirmation, in that order.
    dialog->text(0)->setText(QStringLiteral("password-1"));
    dialog->text(1)->setText(QStringLiteral("password-2"));
    dialog->text(2)->setText(QStringLiteral("password-2"));
    dialog->submit();
    ASSERT_TRUE(waitUntil([&] { return dialog->outcomeUnconfirmed(); }, 5000));
    const QString text = drawn(dialog->route()->shell());
    EXPECT_TRUE(text.contains(QStringLiteral("请求超时"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Close")));
    // Neither a second attempt nor further input is offered, because the password may already have
    // been changed.
    EXPECT_FALSE(text.contains(QStringLiteral("Update Password")));
    EXPECT_FALSE(dialog->field(0)->enabled());
    screenshot(window.get(), QStringLiteral("account_password_unconfirmed.png"));
}

} // namespace permission_models_settings_tests
