/*
 * Checks that readGeneralEpisodes drops rows it cannot show and sorts the rest by event time,
 * using five in-memory rows and no database.
 */
#include "plugins/shared/episodes/episode_repository.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

LocalGenericRow row(const QString& id, const QString& entity, const QDateTime& created)
{
    return LocalGenericRow{kEpisodesTable, id, QStringLiteral("u1"), entity, std::nullopt, created, std::nullopt};
}

TEST(EpisodeRowReader, SkipsUnshowableRowsAndOrdersByEventTime)
{
    // Every row shares this creation time, earlier than both valid event times, so a row that
    // falls back to it must sort last.
    const QDateTime created = QDateTime(QDate(2026, 7, 1), QTime(9, 0), Qt::UTC);
    const std::vector<LocalGenericRow> rows = {
        row(QStringLiteral("blank"), QStringLiteral(R"({"title":"  ","occurred_at":"2026-07-05T08:00:00Z"})"), created),
        row(QStringLiteral("broken"), QStringLiteral("{not json"), created),
        row(QStringLiteral("old"), QStringLiteral(R"({"id":"old","title":" Pruned ","occurred_at":"2026-07-02T08:00:00Z","attrs":{"persona":"orchard"}})"), created),
        // No event time: listed at its first local save.
        row(QStringLiteral("untimed"), QStringLiteral(R"({"title":"Watered","attrs":[1,2]})"), created),
        row(QStringLiteral("new"), QStringLiteral(R"({"title":"做红烧肉咸了","occurred_at":"2026-07-05T23:30:00.000Z"})"), created),
    };
    const std::vector<GeneralEpisode> shown = readGeneralEpisodes(rows);
    // The blank title trims to nothing and the broken JSON does not parse, which leaves three of
    // five: 5 July, 2 July, then the untimed row at 1 July.
    ASSERT_EQ(shown.size(), 3u);
    // This row's JSON has no id, so the value comes from the row itself.
    EXPECT_EQ(shown[0].id, QStringLiteral("new"));
    EXPECT_EQ(shown[1].title, QStringLiteral("Pruned"));
    EXPECT_EQ(shown[1].attrs["persona"], "orchard");
    EXPECT_EQ(shown[2].id, QStringLiteral("untimed"));
    EXPECT_EQ(shown[2].occurredAt, created);
    // The array given as attrs is not an object, so the default empty object stays.
    EXPECT_TRUE(shown[2].attrs.is_object() && shown[2].attrs.empty());
}

} // namespace
