#include "app/dodedov_chat/conversation_tile.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "tests/support/stored_conversation_fixture.h"

#include <QtWidgets/QLineEdit>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class ConversationTileTest : public StoredConversationFixture {
protected:
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QStringList routes;

    void SetUp() override
    {
        StoredConversationFixture::SetUp();
        window->resize(800, 600);
        window->show();
    }

    void TearDown() override
    {
        window.reset();
        ConversationFixture::TearDown();
    }

    DodedovChatsNotifier& list() { return *container->read(dodedovChatsProvider); }

    // A conversation with a message, so that the list keeps it.
    QString made(const QString& text)
    {
        const QString id = runTask(list().createNew()).id;
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(text)}));
        runTask(store->drainWrites(id));
        return id;
    }

    ConversationEntity entity(const QString& id)
    {
        for (const ConversationEntity& e : list().value().value_or(QList<ConversationEntity>()))
            if (e.id == id)
                return e;
        return {};
    }

    ConversationTile* tile(const ConversationEntity& e, bool selected)
    {
        auto* t = new ConversationTile(*container, e, selected, [this](const QString& r) { routes << r; }, window.get());
        t->setGeometry(0, 0, 260, ConversationTile::kHeight);
        t->show();
        return t;
    }

    AppDialogRoute* dialog()
    {
        AppDialogRoute* shown = nullptr;
        for (AppDialogRoute* r : window->findChildren<AppDialogRoute*>())
            if (r->isVisible())
                shown = r;
        return shown;
    }

    AppActionButton* button(AppDialogRoute* route, const QString& label)
    {
        for (QWidget* w : route->shell()->shownActions())
            if (auto* b = qobject_cast<AppActionButton*>(w); b && b->text() == label)
                return b;
        return nullptr;
    }
};

} // namespace

TEST_F(ConversationTileTest, TheMenuShowsOnWideWindowsForTheSelectedOrHoveredTileOnly)
{
    ConversationEntity e;
    e.id = QStringLiteral("a");
    e.title = QStringLiteral("Planification du voyage à Kyoto en automne avec les enfants");
    ConversationTile* plain = tile(e, false);
    e.pinned = true;
    ConversationTile* chosen = tile(e, true);
    QApplication::processEvents();
    EXPECT_TRUE(plain->isWide());
    EXPECT_FALSE(plain->menuShown());
    EXPECT_TRUE(chosen->menuShown());
    EXPECT_TRUE(chosen->titleBold());
    EXPECT_FALSE(plain->titleBold());
    EXPECT_TRUE(plain->titleShown().endsWith(QChar(0x2026))) << plain->titleShown().toStdString();
    EXPECT_LE(chosen->moreMenu()->geometry().right(), chosen->width());

    window->resize(600, 600);
    QApplication::processEvents();
    chosen->resize(261, ConversationTile::kHeight);
    EXPECT_TRUE(chosen->menuShown()) << "600 is still wide";
    window->resize(599, 600);
    chosen->resize(260, ConversationTile::kHeight);
    QApplication::processEvents();
    EXPECT_FALSE(chosen->isWide());
    EXPECT_FALSE(chosen->menuShown());

    QStringList labels;
    for (const AppPopupMenuOption& o : ConversationTile::menuOptions(true))
        labels << o.label;
    EXPECT_EQ(labels, (QStringList{"Unpin", "Rename", "Delete"}));
    EXPECT_EQ(ConversationTile::menuOptions(false).first().label, QStringLiteral("Pin"));
    EXPECT_TRUE(ConversationTile::menuOptions(false).last().danger);
}

TEST_F(ConversationTileTest, PinRenameAndDeleteGoToTheConversationList)
{
    const QString first = made(QStringLiteral("premier"));
    const QString second = made(QStringLiteral("second"));
    ASSERT_EQ(container->read(currentDodedovChatIdProvider)->value(), second);

    ConversationTile* one = tile(entity(first), false);
    runTask(one->onMenuSelected(ConversationTile::MenuAction::togglePin));
    EXPECT_TRUE(entity(first).pinned);

    // Rename: blanks or the same title change nothing; spaces around a new one are dropped.
    const QString before = entity(first).title;
    auto rename = [&](const QString& typed, bool ok) {
        spawnDetached(one->onMenuSelected(ConversationTile::MenuAction::rename), "rename");
        ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
        AppDialogRoute* route = dialog();
        auto* edit = route->findChild<QLineEdit*>();
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->text(), entity(first).title) << "pre-filled with the current title";
        route->findChild<AppTextField*>()->setText(typed);
        AppActionButton* confirm = button(route, QStringLiteral("OK"));
        ASSERT_TRUE(confirm);
        if (typed.trimmed().isEmpty())
            EXPECT_FALSE(confirm->isEnabled()) << "blanks cannot be confirmed";
        AppActionButton* b = ok && confirm->isEnabled() ? confirm : button(route, QStringLiteral("Cancel"));
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }, 5000));
        QTest::qWait(100);
    };
    rename(QStringLiteral("   "), true);
    rename(QStringLiteral("  ") + before + QStringLiteral(" "), true);
    rename(QStringLiteral("Kept out"), false);
    EXPECT_EQ(entity(first).title, before);
    rename(QStringLiteral("  Voyage à Kyoto ✓  "), true);
    ASSERT_TRUE(waitUntil([&] { return entity(first).title == QStringLiteral("Voyage à Kyoto ✓"); }, 5000));

    // Delete: cancelling keeps it; deleting the current one moves on to the next one.
    ConversationTile* current = tile(entity(second), true);
    spawnDetached(current->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Cancel")), Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_FALSE(entity(second).id.isEmpty());
    EXPECT_TRUE(routes.isEmpty());

    spawnDetached(current->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Delete")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    EXPECT_TRUE(entity(second).id.isEmpty());
    EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + first});

    // Deleting one that is not current never navigates.
    const QString third = made(QStringLiteral("troisième"));
    ConversationTile* other = tile(entity(first), false);
    spawnDetached(other->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Delete")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return entity(first).id.isEmpty(); }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(routes.size(), 1);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), third);
}
