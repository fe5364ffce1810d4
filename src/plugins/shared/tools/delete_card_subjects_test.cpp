/*
 * Checks that a delete card names the rows of its own call. The first test validates call A, then
 * call B on the same tool object, and only then asks for A's card, the order in which shared state
 * could leak. The second drives DeleteCardSubjects directly, with a good read followed by a
 * failing one for the same id. An in-memory photo repository stands behind the tools, so neither
 * test needs a database.
 */
#include "plugins/shared/tools/delete_card_subjects.h"

#include "models/photo_entity.h"
#include "plugins/shared/tools/photo_tools.h"
#include "tests/support/async_test.h"

#include <QtCore/QTimeZone>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

namespace delete_card_subjects_test {

// Tree A has three photos, tree B one; each photo names its tree.
class TwoAlbums final : public PhotoRepository {
public:
    Task<std::optional<PhotoEntity>> getById(QString id) override
    {
        for (const PhotoEntity& p : all())
            if (p.id == id)
                co_return p;
        co_return std::nullopt;
    }
    // The second argument is ignored and the owner is matched against treeId alone.
    Task<QList<PhotoEntity>> listByOwner(QString owner, QString) override
    {
        QList<PhotoEntity> out;
        for (const PhotoEntity& p : all())
            if (p.treeId == owner)
                out << p;
        co_return out;
    }
    Task<QList<PhotoEntity>> listAllForUser() override { co_return all(); }

private:
    // Built anew on every call, so the cases cannot change each other's photos. The ids run from
    // tree-A-photo-0 to tree-A-photo-2, plus tree-B-photo-0.
    static QList<PhotoEntity> all()
    {
        QList<PhotoEntity> out;
        for (const auto& [tree, n] : {std::pair{QStringLiteral("tree-A"), 3}, std::pair{QStringLiteral("tree-B"), 1}})
            for (int i = 0; i < n; ++i) {
                PhotoEntity p;
                p.id = tree + QStringLiteral("-photo-%1").arg(i);
                p.treeId = tree;
                p.ownerType = QStringLiteral("tree");
                p.ownerId = tree;
                p.capturedAt = QDateTime(QDate(2026, 3, 1 + i), QTime(9, 0), QTimeZone::utc());
                out << p;
            }
        return out;
    }
};

// Any tree but tree-A gets the fig, so a card that mixes up the two calls shows the wrong plant.
Task<std::optional<QString>> plantOf(QString tree)
{
    co_return tree == u"tree-A" ? QStringLiteral("Lemon by the door") : QStringLiteral("Fig on the balcony");
}

// The tool objects are shared by the conversation and its subagents: a call validated between
// another call's validation and its card must not change what that card names.
TEST(DeleteCardSubjects, ACardNamesItsOwnCallsRowsWhicheverCallWasValidatedLast)
{
    auto photos = std::make_shared<TwoAlbums>();
    struct Row {
        const char* name;
        std::shared_ptr<AiTool> tool;
        Json a;
        Json b;
        QString namesA; // on A's card
        QString namesB; // never on A's card
    };
    // The third case lets the second call name an id no photo has, so a lookup that finds nothing
    // is tried in between as well.
    const Row rows[] = {
        {"album wipe", std::make_shared<DeleteAllPhotosForTreeTool>(photos, plantOf), Json{{"tree_id", "tree-A"}}, Json{{"tree_id", "tree-B"}},
         QStringLiteral("Lemon by the door"), QStringLiteral("Fig on the balcony")},
        {"one photo", std::make_shared<DeletePhotoTool>(photos, plantOf), Json{{"photo_id", "tree-A-photo-0"}},
         Json{{"photo_id", "tree-B-photo-0"}}, QStringLiteral("Lemon by the door"), QStringLiteral("Fig on the balcony")},
        {"an id of nobody's meanwhile", std::make_shared<DeletePhotoTool>(photos, plantOf), Json{{"photo_id", "tree-A-photo-1"}},
         Json{{"photo_id", "photo-of-nobody"}}, QStringLiteral("Lemon by the door"), QStringLiteral("photo-of-nobody")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(runTask(row.tool->validateInput(row.a)).isValid);
        // The result is left unchecked, since the last case asks for a photo that does not exist.
        // What matters is that this runs between A's validation and A's card.
        runTask(row.tool->validateInput(row.b));
        // std::get throws when the decision is not a confirmation, which fails the test.
        const auto card = std::get<PermissionAskConfirm>(row.tool->checkPermissions(row.a));
        EXPECT_TRUE(card.message.contains(row.namesA)) << card.message.toStdString();
        EXPECT_FALSE(card.message.contains(row.namesB)) << card.message.toStdString();
        // Had B's lookup dropped A's entries, the card would fall back to this line.
        EXPECT_FALSE(card.message.contains(QStringLiteral("Could not read"))) << card.message.toStdString();
    }
}

TEST(DeleteCardSubjects, AFailedReadForgetsWhatTheIdShowedBefore)
{
    DeleteCardSubjects subjects;
    DeleteCardSubjects::Reader found = [](QStringList) -> Task<QHash<QString, QString>> {
        co_return QHash<QString, QString>{{QStringLiteral("r1"), QStringLiteral("Basil")}};
    };
    DeleteCardSubjects::Reader failing = [](QStringList) -> Task<QHash<QString, QString>> {
        // The co_return below makes the lambda a coroutine; without one it would be a plain
        // function that throws when called.
        throw std::runtime_error("offline");
        co_return QHash<QString, QString>{};
    };
    runTask(subjects.lookUp({QStringLiteral("r1")}, found, "row", false));
    EXPECT_EQ(subjects.shown(QStringLiteral("r1")), std::optional<QString>(QStringLiteral("Basil")));
    // The same id again, now with a reader that throws: lookUp swallows the error and leaves r1
    // unread.
    runTask(subjects.lookUp({QStringLiteral("r1")}, failing, "row", false));
    // The card names the id alone rather than a row read before.
    EXPECT_FALSE(subjects.wasRead(QStringLiteral("r1")));
    EXPECT_FALSE(subjects.cardMessage(QStringLiteral("Delete?"), {QStringLiteral("r1")}).contains(QStringLiteral("Basil")));
}

} // namespace delete_card_subjects_test
