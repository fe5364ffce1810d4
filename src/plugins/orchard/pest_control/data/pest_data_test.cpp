/*
 * Checks how pest rows become entities, how the repository lists, saves and dismisses over a local
 * database and a test backend, and how a model's reply becomes an identification. The row tests
 * only parse JSON. The repository tests share a fixture: setLocal fills the local tables,
 * serviceInsert fills the backend, and a test compares the two sides after a push or a pull. The
 * vision test queues a scripted reply before a call that should reach the model, then looks at the
 * result or at the request that was sent.
 */
#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "plugins/orchard/pest_control/data/pest_vision_service.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/dictionary_sync_service.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/sync_devices.h"
#include "utils/failures.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;

namespace pest_data_test {

constexpr int kWait = 20000;

// Blocks the test until the task ends and hands back its result. An exception from the task comes
// out of this call, which the EXPECT_THROW checks below rely on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

const char* const kStamp = "2026-03-01T00:00:00Z";

// Holds the values a pest needs to read, with the id doubling as canonical name. Kind, emoji,
// aliases and severity are left out on purpose, so a test sees their defaults unless it adds them.
Json pestRow(const std::string& id, const std::string& zh, bool verified = false)
{
    return Json{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"is_verified", verified}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

// Replaces top-level keys only: a nested object is swapped whole, and a null stays in the row as a
// null instead of removing the key. The base is taken by value, so a shared row can be reused.
Json with(Json base, const Json& extra)
{
    for (auto& [k, v] : extra.items())
        base[k] = v;
    return base;
}

TEST(PestRecords, RowReadingRules)
{
    const PestEntity plain = PestEntity::fromSupabaseRow(pestRow("aphid", "蚜虫"));
    EXPECT_EQ(plain.kind, PestKind::insect);
    EXPECT_EQ(plain.emoji, QStringLiteral("🐛"));
    EXPECT_FALSE(plain.severityDefault) << "no default severity, not 3";
    // Optional values bend instead of failing: the capitalised "Disease" falls back to insect, a
    // bare text for aliases gives an empty list, months and severity are cut rather than rounded
    // (4.9 to 4, 3.7 to 3), and the number 2 among the parts becomes "2".
    const PestEntity odd = PestEntity::fromSupabaseRow(
        with(pestRow("rust", "锈病"), {{"kind", "Disease"}, {"emoji", nullptr}, {"aliases", "single"}, {"season_months", {4.9, 5}},
                                       {"affected_parts", {"leaf", 2}}, {"severity_default", 3.7}}));
    EXPECT_EQ(odd.kind, PestKind::insect) << "db values are case-sensitive";
    EXPECT_EQ(odd.emoji, QStringLiteral("🐛"));
    EXPECT_TRUE(odd.aliases.isEmpty());
    EXPECT_EQ(odd.seasonMonths, (QList<int>{4, 5}));
    EXPECT_EQ(odd.affectedParts, (QStringList{QStringLiteral("leaf"), QStringLiteral("2")}));
    EXPECT_EQ(odd.severityDefault, 3);
    // Equality compares list contents, not shared storage, and the order counts: x, y equals
    // another x, y but not y, x.
    EXPECT_EQ(PestEntity::fromSupabaseRow(with(pestRow("a", "a"), {{"aliases", {"x", "y"}}})),
              PestEntity::fromSupabaseRow(with(pestRow("a", "a"), {{"aliases", {"x", "y"}}})));
    EXPECT_NE(PestEntity::fromSupabaseRow(with(pestRow("a", "a"), {{"aliases", {"x", "y"}}})),
              PestEntity::fromSupabaseRow(with(pestRow("a", "a"), {{"aliases", {"y", "x"}}})));

    const Json species{{"id", "sp1"}, {"species_id", "s"}, {"pest_id", "aphid"}, {"susceptibility", 4}};
    // The row names no contributor count, and one contributor is assumed rather than none.
    EXPECT_EQ(SpeciesPestEntity::fromSupabaseRow(species).contributorCount, 1);
    const Json alert{{"id", "al"}, {"user_id", "u"}, {"tree_id", "t"}, {"pest_id", "p"}, {"triggered_at", kStamp}, {"dismissed_at", nullptr}};
    const PestAlertEntity a = PestAlertEntity::fromSupabaseRow(alert);
    // An alert without a severity reads as 3, unlike a pest, whose default severity stays unset
    // when the row has none.
    EXPECT_EQ(a.severity, 3);
    EXPECT_TRUE(a.recommendedTreatmentIds.isEmpty());
    EXPECT_FALSE(a.dismissedAt);

    // Each of these lacks or mistypes a required value and must not read.
    struct Bad {
        const char* what;
        std::function<void()> read;
    };
    // Required values are strict where optional ones are lenient. The month "4" is refused because
    // text is not parsed as a number, although a number in a text list is accepted. Content must
    // be an object and each step an object too, so a plain text in either place throws.
    for (const Bad& b : {Bad{"pest without name", [] { PestEntity::fromSupabaseRow(with(pestRow("x", "x"), {{"display_name_zh", nullptr}})); }},
                         Bad{"text month", [] { PestEntity::fromSupabaseRow(with(pestRow("x", "x"), {{"season_months", {"4"}}})); }},
                         Bad{"bad date", [] { PestEntity::fromSupabaseRow(with(pestRow("x", "x"), {{"created_at", "yesterday"}})); }},
                         Bad{"no susceptibility", [&] { SpeciesPestEntity::fromSupabaseRow(with(species, {{"susceptibility", nullptr}})); }},
                         Bad{"content list", [] { PestTreatmentEntity::fromSupabaseRow(Json{{"id", "t"}, {"title", "t"}, {"content", "x"}, {"created_at", kStamp}, {"updated_at", kStamp}}); }},
                         Bad{"step text", [] {
                                 PestTreatmentEntity::fromSupabaseRow(Json{{"id", "t"}, {"title", "t"}, {"content", {{"steps", {"spray"}}}}, {"created_at", kStamp}, {"updated_at", kStamp}});
                             }}})
        EXPECT_THROW(b.read(), std::exception) << b.what;
}

TEST(PestRecords, TreatmentAndReportRows)
{
    const Json base{{"id", "t1"}, {"title", "喷药"}, {"created_at", kStamp}, {"updated_at", kStamp}};
    // A treatment without any content is still valid: its lists are empty, the frequency, rating
    // and planting mode stay unset, and version and the two modes take fixed defaults.
    const PestTreatmentEntity bare = PestTreatmentEntity::fromSupabaseRow(base);
    EXPECT_TRUE(bare.agents.isEmpty() && bare.steps.isEmpty() && bare.cautions.isEmpty());
    EXPECT_FALSE(bare.frequency || bare.ratingAvg || bare.plantingMode);
    EXPECT_EQ(bare.version, 1);
    EXPECT_EQ(bare.coverEmoji, QStringLiteral("🛡️"));
    EXPECT_EQ(bare.treatmentMode, TreatmentMode::prevention);
    EXPECT_EQ(bare.approach, TreatmentApproach::integrated);

    // Unknown words are handled by the kind of field: "balcony" leaves the optional planting mode
    // unset, while "magic" falls back to the integrated approach. The agent names no type and
    // reads as chemical, and its interval of 7.5 days is cut to 7.
    const PestTreatmentEntity full = PestTreatmentEntity::fromSupabaseRow(with(
        base, {{"planting_mode", "balcony"},
               {"treatment_mode", nullptr},
               {"approach", "magic"},
               {"content", {{"agents", {{{"name", "吡虫啉"}, {"safety_interval_days", 7.5}}}},
                            {"steps", {{{"order", 2}, {"action", "b"}}, {{"action", "a"}, {"notes", "n"}}}},
                            {"frequency", "weekly"},
                            {"cautions", {"戴手套", 3}}}}}));
    EXPECT_FALSE(full.plantingMode);
    EXPECT_EQ(full.approach, TreatmentApproach::integrated);
    ASSERT_EQ(full.agents.size(), 1);
    EXPECT_EQ(full.agents[0].type, QStringLiteral("chemical"));
    EXPECT_EQ(full.agents[0].safetyIntervalDays, 7);
    ASSERT_EQ(full.steps.size(), 2);
    EXPECT_EQ(full.steps[0].order, 2) << "steps keep the row's order";
    // A step without an order gets 0 but is not moved to the front, so the list reads 2, 0 as in
    // the row.
    EXPECT_EQ(full.steps[1].order, 0);
    // A frequency given as text is dropped without failing the row; only an object, as in the
    // check further down, is read.
    EXPECT_FALSE(full.frequency);
    EXPECT_EQ(full.cautions, (QStringList{QStringLiteral("戴手套"), QStringLiteral("3")}));
    EXPECT_EQ(PestTreatmentEntity::fromSupabaseRow(with(base, {{"content", {{"frequency", {{"follow_up", "每周"}}}}}})).frequency->followUp,
              QStringLiteral("每周"));

    const Json report{{"id", "r"}, {"user_id", "u"}, {"tree_id", "t"}, {"pest_id", "p"}, {"reported_at", "2024-05-03"},
                      {"severity", 4.8}, {"outcome", "Resolved"}, {"created_at", kStamp}, {"updated_at", kStamp}};
    const PestReportEntity r = PestReportEntity::fromSupabaseRow(report);
    // A date without a time is midnight in local time, not UTC, so the reported day stays the same
    // in whatever time zone the test runs.
    EXPECT_EQ(r.reportedAt, QDateTime(QDate(2024, 5, 3), QTime(0, 0), Qt::LocalTime));
    EXPECT_EQ(r.severity, 4);
    // Outcomes are case-sensitive as well: "Resolved" is not recognised and reads as ongoing,
    // while the lower-case "partial" below is taken as it stands.
    EXPECT_EQ(r.outcome, PestOutcome::ongoing);
    EXPECT_TRUE(r.photoIds.isEmpty());
    EXPECT_EQ(PestReportEntity::fromSupabaseRow(with(report, {{"outcome", "partial"}})).outcome, PestOutcome::partial);
    EXPECT_THROW(PestReportEntity::fromSupabaseRow(with(report, {{"pest_id", 5}})), std::exception);
}

// Gives each test its own set of devices and a repository for one signed-in user. GoogleTest
// builds a new fixture for every TEST_F, so rows from one test do not reach the next through these
// members.
class PestRepositoryTest : public ::testing::Test {
protected:
    // Declared before pests, because members are destroyed in reverse order: the repository holds
    // unowned pointers to the device's client and sync service and must go first.
    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    QString user;
    std::unique_ptr<PestRepository> pests;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("pests@example.test"));
        user = test::userOf(*device);
        pests = repositoryOf(*device);
    }

    static std::unique_ptr<PestRepository> repositoryOf(test::SyncDevice& d)
    {
        // The device keeps ownership of its sync service. The empty deleter lets the repository
        // hold it as a shared_ptr without deleting it a second time.
        return std::make_unique<PestRepository>(d.client.get(), d.db, std::shared_ptr<GenericSyncService>(d.sync.get(), [](GenericSyncService*) {}));
    }

    // Replaces the table's whole local content, so a test that wants to add rows passes the
    // earlier ones again. Every row needs a text id, and nothing is sent to the backend.
    void setLocal(const QString& table, const QList<Json>& rows)
    {
        std::vector<LocalRowValues> values;
        for (const Json& r : rows)
            values.push_back(LocalDictionaryRowsCompanion::insert(table, QString::fromStdString(r["id"].get<std::string>()), toJsonText(r)).values());
        run(device->db->dictionaries().replaceDictionary(std::move(values), table));
    }

    // Writes as the service, not as the signed-in user, which is how the tests place rows a user
    // may not write, such as alerts. The local tables do not change until something pulls or reads
    // from the backend.
    void serviceInsert(const QString& table, Json rows)
    {
        BackendQuery q = devices.service().from(table);
        q.upsert(std::move(rows));
        run(q.execute());
    }
};

// The dictionary listing filters on the three names, ignoring blanks and case, puts verified
// pests first and stops at the limit.
TEST_F(PestRepositoryTest, ListingsFilterAndCap)
{
    // Numbers 0, 10 and 20 are verified, and the two-digit padding makes text order match number
    // order. All thirty share one English name, so a search for it can match only through that
    // name.
    QList<Json> rows;
    for (int i = 0; i < 30; ++i)
        rows << with(pestRow(QStringLiteral("mite-%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(), QStringLiteral("螨%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(), i % 10 == 0),
                     {{"display_name_en", "Spider Mite"}});
    rows << with(pestRow("powdery-mildew", "白粉病"), {{"kind", "disease"}});
    setLocal(kPestsTable, rows);

    // The query is trimmed and compared without case, so it matches all 30 mites and the limit
    // cuts them to 20. The three verified ones come first, then mite-01 leads the rest.
    const QList<PestEntity> capped = run(pests->listPests(QStringLiteral("  SPIDER "), 20));
    ASSERT_EQ(capped.size(), 20);
    EXPECT_EQ(capped[0].id, "mite-00");
    EXPECT_EQ(capped[1].id, "mite-10");
    EXPECT_EQ(capped[2].id, "mite-20");
    EXPECT_EQ(capped[3].id, "mite-01") << "then by Chinese name";
    EXPECT_EQ(run(pests->listPests(QStringLiteral("spider"))).size(), 30);
    // A blank query is no filter at all: 30 mites and the mildew make 31, which also shows that
    // the default limit is not below that.
    EXPECT_EQ(run(pests->listPests(QStringLiteral("   "))).size(), 31);
    const QList<PestEntity> mildew = run(pests->listPests(QStringLiteral("白粉")));
    ASSERT_EQ(mildew.size(), 1);
    EXPECT_EQ(mildew[0].kind, PestKind::disease);
    EXPECT_TRUE(run(pests->listPests(QStringLiteral("nothing-like-it"))).isEmpty());

    // A local row that no longer reads fails the listing rather than hiding a pest.
    rows << Json{{"id", "broken"}, {"canonical_name", "broken"}};
    // The added row has no Chinese name or timestamps. It is listed together with the 31 good
    // rows, so one unreadable row is enough to fail the call.
    setLocal(kPestsTable, rows);
    EXPECT_THROW(run(pests->listPests()), std::exception);

    // A single pest falls back to the backend; an unknown one is none.
    serviceInsert(kPestsTable, Json::array({pestRow("scale-insect", "介壳虫", true)}));
    // This id was never put in the local table, so the name can only have come from the backend.
    EXPECT_EQ(run(pests->getPest(QStringLiteral("scale-insect")))->displayNameZh, QStringLiteral("介壳虫"));
    EXPECT_FALSE(run(pests->getPest(QStringLiteral("no-such-pest"))));
    // An id from a link is a value, never more of the query.
    for (const char* hostile : {"x&id=neq.none", "scale-insect,id.neq.none", "scale-insect\n", "../orchard_pests"})
        EXPECT_FALSE(run(pests->getPest(QString::fromLatin1(hostile)))) << hostile;
}

// An absent rating leaves the key out, which is not the same as a rating of 0.0. Targets and
// species go in as given, so a test can tell null from an empty list.
Json treatmentRow(const std::string& id, bool published, std::optional<double> rating, int adoptions, Json targets, Json species = nullptr)
{
    Json r{{"id", id}, {"title", id}, {"is_published", published}, {"adoption_count", adoptions}, {"target_pest_ids", targets},
           {"applicable_species_ids", species}, {"created_at", kStamp}, {"updated_at", kStamp}};
    if (rating)
        r["rating_avg"] = *rating;
    return r;
}

TEST_F(PestRepositoryTest, TreatmentsAndSpeciesRisksFilterSortAndCap)
{
    // Four rows must drop out for aphid on citrus: the draft, the one with null targets, the one
    // for rust and the one for apple only. An empty species list, like a null one, means the
    // treatment fits any species.
    QList<Json> rows{treatmentRow("unrated", true, std::nullopt, 99, {"aphid"}),
                     treatmentRow("zero", true, 0.0, 0, {"aphid"}),
                     treatmentRow("top", true, 4.5, 1, {"aphid"}),
                     treatmentRow("top-more-used", true, 4.5, 7, {"aphid"}),
                     treatmentRow("draft", false, 5.0, 0, {"aphid"}),
                     treatmentRow("no-targets", true, 5.0, 0, nullptr),
                     treatmentRow("other-pest", true, 5.0, 0, {"rust"}),
                     treatmentRow("for-apple", true, 5.0, 0, {"aphid"}, {"apple"}),
                     treatmentRow("for-any", true, 3.0, 0, {"aphid"}, Json::array())};
    setLocal(kPestTreatmentsTable, rows);
    auto ids = [](const QList<PestTreatmentEntity>& list) {
        QStringList out;
        for (const PestTreatmentEntity& t : list)
            out << t.id;
        return out;
    };
    // Sorted by rating, then by adoptions: the two rated 4.5 are split by 7 against 1. The unrated
    // row comes last, behind a rating of 0.0, even though its 99 adoptions are the highest.
    EXPECT_EQ(ids(run(pests->listTreatments(QStringLiteral("aphid"), QStringLiteral("citrus")))),
              (QStringList{QStringLiteral("top-more-used"), QStringLiteral("top"), QStringLiteral("for-any"), QStringLiteral("zero"), QStringLiteral("unrated")}));
    // Without a species nothing is filtered on it, so the treatment for apple returns and leads
    // with its 5.0.
    EXPECT_EQ(ids(run(pests->listTreatments(QStringLiteral("aphid")))).first(), QStringLiteral("for-apple"));
    for (int i = 0; i < 60; ++i)
        rows << treatmentRow("bulk-" + std::to_string(i), true, 1.0, i, {"aphid"});
    setLocal(kPestTreatmentsTable, rows);
    // Six of the earlier rows match aphid and the 60 new ones do too, so 66 candidates are cut to
    // the limit.
    EXPECT_EQ(run(pests->listTreatments(QStringLiteral("aphid"))).size(), PestRepository::kTreatmentLimit);

    setLocal(kSpeciesPestsTable, {Json{{"id", "wide"}, {"species_id", "citrus"}, {"pest_id", "aphid"}, {"susceptibility", 2}},
                                  Json{{"id", "mine"}, {"species_id", "citrus"}, {"cultivar_id", "navel"}, {"pest_id", "rust"}, {"susceptibility", 5}},
                                  Json{{"id", "theirs"}, {"species_id", "citrus"}, {"cultivar_id", "blood"}, {"pest_id", "scab"}, {"susceptibility", 4}},
                                  Json{{"id", "apple"}, {"species_id", "apple"}, {"pest_id", "scab"}, {"susceptibility", 5}}});
    // Asking for a cultivar returns its own rows and those that name no cultivar, but not another
    // cultivar's. The row with susceptibility 5 comes before the one with 2.
    const QList<SpeciesPestEntity> navel = run(pests->listSpeciesPests(QStringLiteral("citrus"), QStringLiteral("navel")));
    ASSERT_EQ(navel.size(), 2);
    EXPECT_EQ(navel[0].id, "mine");
    EXPECT_EQ(navel[1].id, "wide");
    // Leaving the cultivar out does not mean only the general rows: all three citrus rows come
    // back, whichever cultivar they name.
    EXPECT_EQ(run(pests->listSpeciesPests(QStringLiteral("citrus"))).size(), 3);
}

// The id is left unset so that createReport has to make one, and the user is deliberately a wrong
// one, so the test can see that the repository puts in the signed-in user.
PestReportEntity newReport(const QString& treeId, const QString& pestId, QDate day)
{
    PestReportEntity r;
    r.treeId = treeId;
    r.pestId = pestId;
    r.reportedAt = QDateTime(day, QTime(0, 0), Qt::LocalTime);
    r.userId = QStringLiteral("someone-else");
    r.affectedParts = {QStringLiteral("leaf")};
    r.createdAt = r.updatedAt = QDateTime::currentDateTimeUtc();
    return r;
}

// Reports are local at once, pushed under the signed-in user, and only their changeable keys
// are updated; another user never reads them.
TEST_F(PestRepositoryTest, ReportsSaveLocallyPushAndUpdate)
{
    const QString tree = QStringLiteral("tree-1");
    const PestReportEntity older = run(pests->createReport(newReport(tree, QStringLiteral("aphid"), QDate(2026, 3, 1))));
    // This report brings its own id, which has to be kept, while the first one had none and gets a
    // random UUID.
    PestReportEntity given = newReport(tree, QStringLiteral("rust"), QDate(2026, 3, 9));
    given.id = QStringLiteral("4b0c7c52-1111-4d4d-8e8e-000000000009");
    const PestReportEntity newer = run(pests->createReport(given));
    (void)run(pests->createReport(newReport(QStringLiteral("tree-2"), QStringLiteral("aphid"), QDate(2026, 3, 5))));
    EXPECT_EQ(newer.id, given.id);
    EXPECT_EQ(QUuid::fromString(older.id).version(), QUuid::Random);
    EXPECT_EQ(older.userId, user);
    EXPECT_EQ(older.reportedAt, QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::LocalTime));

    const QList<PestReportEntity> listed = run(pests->listReportsForTree(tree));
    ASSERT_EQ(listed.size(), 2) << "listed before any push ends";
    // The report of 9 March comes before that of 1 March, and the one for tree-2 is not in the
    // list.
    EXPECT_EQ(listed[0].id, newer.id);

    // Pushes run after createReport has returned, so the backend may be counted only once they
    // have settled. The three rows there include the one for tree-2.
    run(pests->settlePushes());
    const Json remote = devices.serviceRows(kPestReportsTable, user);
    ASSERT_EQ(remote.size(), 3u);
    for (const Json& row : remote)
        EXPECT_EQ(row["user_id"], user.toStdString());

    // Mixes two changes that must be kept, the treatment and its start, with a new pest that must
    // be ignored, so a single update shows both sides of the rule.
    PestReportEntity adopted = listed[0];
    adopted.treatmentId = QStringLiteral("t1");
    adopted.treatmentStartedAt = QDateTime::currentDateTimeUtc();
    adopted.pestId = QStringLiteral("changed-pest");
    run(pests->updateReport(adopted));
    const PestReportEntity stored = run(pests->listReportsForTree(tree))[0];
    EXPECT_EQ(stored.treatmentId, QStringLiteral("t1"));
    EXPECT_EQ(stored.pestId, QStringLiteral("rust")) << "the pest is not a changeable key";
    EXPECT_EQ(stored.createdAt, newer.createdAt);
    // The push of this update has to finish before the request log is cleared below; otherwise it
    // could show up there and look like a push of the unknown report.
    run(pests->settlePushes());

    // A report that is not stored here is neither written nor pushed.
    PestReportEntity stranger = adopted;
    stranger.id = QStringLiteral("not-here");
    device->requests.clear();
    run(pests->updateReport(stranger));
    run(pests->settlePushes());
    EXPECT_EQ(run(pests->listReportsForTree(tree)).size(), 2);
    EXPECT_FALSE(device->requests.join(QLatin1Char(' ')).contains(kPestReportsTable));

    test::SyncDevice& other = devices.device(QStringLiteral("neighbour@example.test"));
    BackendQuery peek = other.client->from(kPestReportsTable);
    // The query has no filter, so the empty answer comes from what the backend lets this user see
    // and not from a condition in the request.
    peek.select();
    EXPECT_TRUE(run(peek.execute()).empty());
}

// An alert of the plant shows until dismissed; dismissing hides it at once, and only its owner
// can dismiss it.
TEST_F(PestRepositoryTest, DismissingAnAlertHidesItAtOnce)
{
    test::SyncDevice& other = devices.device(QStringLiteral("orchardist@example.test"));
    const QString otherUser = test::userOf(other);
    auto alert = [](const char* id, const QString& owner, const char* tree, const char* at) {
        return Json{{"id", id}, {"user_id", owner.toStdString()}, {"tree_id", tree}, {"pest_id", "aphid"}, {"triggered_at", at}};
    };
    // Of the four alerts, two are on the watched tree, one is on another tree of the same user and
    // one belongs to the other user. The pull should therefore store three, and the watch should
    // show two.
    serviceInsert(kPestAlertsTable, Json::array({alert("a-old", user, "tree-1", "2026-03-01T00:00:00Z"), alert("a-new", user, "tree-1", "2026-04-01T00:00:00Z"),
                                                 alert("a-elsewhere", user, "tree-2", "2026-04-01T00:00:00Z"),
                                                 alert("a-theirs", otherUser, "tree-9", "2026-04-01T00:00:00Z")}));
    serviceInsert(QStringLiteral("orchard_dictionary_versions"), Json::array({Json{{"table_name", kPestAlertsTable.toStdString()}, {"version", 1}}}));
    DictionarySyncService dictionary(device->db, device->client.get());
    (void)run(dictionary.pull());
    EXPECT_EQ(run(dictionary_rows::list(*device->db, kPestAlertsTable)).size(), 3) << "the user's own alerts only";

    // Collects every list the watch delivers, so the tests below look at the last one. It is
    // declared before the watch and is therefore still alive while the callback can append to it.
    QList<QList<PestAlertEntity>> seen;
    std::unique_ptr<QObject> watch = pests->watchAlertsForTree(QStringLiteral("tree-1"), [&](QList<PestAlertEntity> l) { seen << l; }, [](std::exception_ptr) {});
    test::waitUntil([&] { return !seen.isEmpty(); }, kWait);
    ASSERT_EQ(seen.last().size(), 2);
    // The alert triggered in April comes before the one from March.
    EXPECT_EQ(seen.last()[0].id, "a-new");

    // The shorter list has to arrive through the running watch, without a pull or a new listing in
    // between.
    run(pests->dismissAlert(QStringLiteral("a-new")));
    test::waitUntil([&] { return seen.last().size() == 1; }, kWait);
    EXPECT_EQ(seen.last()[0].id, "a-old");
    BackendQuery stored = devices.service().from(kPestAlertsTable);
    stored.select().eq(QStringLiteral("id"), std::string("a-new")).maybeSingle();
    // A dismissal marks the backend row with a time and does not delete it, so the row can still
    // be fetched here by its id.
    EXPECT_FALSE(run(stored.execute())["dismissed_at"].is_null());

    // The next pull agrees with what is shown.
    (void)run(dictionary.pull());
    EXPECT_EQ(seen.last().size(), 1);

    // The alert a-old is still open and belongs to the first user, so the refusal is about the
    // owner and not about the alert's state.
    EXPECT_THROW(run(repositoryOf(other)->dismissAlert(QStringLiteral("a-old"))), std::exception);
    // Alerts are the backend's to raise: not even their owner writes one.
    BackendQuery forged = device->client->from(kPestAlertsTable);
    forged.upsert(Json::array({alert("a-forged", user, "tree-1", "2026-05-01T00:00:00Z")}));
    EXPECT_THROW(run(forged.execute()), std::exception);
}

// A local change of one row (a dismissal, a recipe edit) while a pull replaces the table keeps
// the rows the pull stored: the change is no read of the whole table written back after it.
TEST_F(PestRepositoryTest, ARowChangedWhileAPullReplacesItsTableKeepsThePulledRows)
{
    const Json shown{{"id", "a-shown"}, {"tree_id", "tree-1"}, {"pest_id", "aphid"}, {"triggered_at", kStamp}};
    const Json pulled{{"id", "a-pulled"}, {"tree_id", "tree-1"}, {"pest_id", "rust"}, {"triggered_at", kStamp}};
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "patch");
        // Puts the table back to the single shown row, so the second round does not start with
        // what the first one left.
        setLocal(kPestAlertsTable, {shown});
        Json dismissed = shown;
        dismissed["dismissed_at"] = kStamp;
        // Both start at once: the pull's replacement queues behind the change's first statement.
        Task<void> change = drop ? dictionary_rows::drop(*device->db, kPestAlertsTable, QStringLiteral("a-shown"))
                                 : dictionary_rows::patch(*device->db, kPestAlertsTable, dismissed);
        std::vector<LocalRowValues> rows;
        for (const Json& r : {shown, pulled})
            rows.push_back(LocalDictionaryRowsCompanion::insert(kPestAlertsTable, jsonString(r, "id"), toJsonText(r)).values());
        // The task is created before either one is awaited, so the replacement is already under
        // way while the change runs. Awaiting the change first does not put them one after the
        // other.
        Task<void> pull = device->db->dictionaries().replaceDictionary(std::move(rows), kPestAlertsTable);
        run(std::move(change));
        run(std::move(pull));
        QStringList ids;
        for (const Json& r : run(dictionary_rows::list(*device->db, kPestAlertsTable)))
            ids << jsonString(r, "id");
        ids.sort();
        // The pull's rows must stand as a whole. Even after a drop a-shown is back, because the
        // pull carries its own copy; a missing a-pulled would mean that the change had written an
        // older table over the new one. Sorting keeps the check independent of the listing's
        // order.
        EXPECT_EQ(ids.join(QLatin1Char(' ')).toStdString(), "a-pulled a-shown");
    }
}

// Builds a custom model whose one child, "chat", points at the scripted server, so requests stay
// inside the test. The protocol can be changed to try one that identification does not support.
AiModel scriptedVision(const test::ScriptedModelServer& server, AiModelProtocol protocol = AiModelProtocol::openaiCompat)
{
    AiSubModel sub;
    sub.protocol = protocol;
    sub.baseUrl = server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-vision");
    sub.apiKey = QStringLiteral("sk-pests");
    AiModel m;
    m.id = QStringLiteral("custom:vision");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), sub}};
    return m;
}

ModelTurn answer(const QString& text) { return ModelTurn::reply({ModelStep::text({text})}); }

TEST(PestVision, AsksWithTheImageAndReadsTheAnswer)
{
    test::ScriptedModelServer models;
    std::optional<AiModel> model = scriptedVision(models);
    auto cost = std::make_shared<SessionCostAccumulator>();
    // The source captures model by reference, so assigning to that variable later changes what
    // this same service uses on its next call. No backend client is given, since the custom model
    // has its own address and key.
    PestVisionService vision([&]() -> Task<std::optional<AiModel>> { co_return model; }, nullptr, cost);

    // The reply is wrapped in a code fence with trailing spaces, which must not stop it from being
    // read. Its values are loose too: the whole number 1 is a valid confidence, 3.6 is cut to 3,
    // and the 3 among the parts becomes text.
    models.enqueue(answer(QStringLiteral("```json\n{\"pest_canonical_name\":\"aphid\",\"confidence\":1,\"affected_parts\":[\"leaf\",3],"
                                         "\"severity_suggestion\":3.6,\"explanation\":\"叶背有蚜虫\"}\n```  ")));
    const std::optional<PestIdentificationResult> r =
        run(vision.identifyFromImage(QStringLiteral("https://storage.example.test/u/1.jpg"), QStringLiteral("钦蜜九号"), AbortSignal()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->canonicalName, QStringLiteral("aphid"));
    EXPECT_DOUBLE_EQ(r->confidence, 1.0);
    EXPECT_EQ(r->suggestedSeverity, 3);
    EXPECT_EQ(r->affectedParts, (QStringList{QStringLiteral("leaf"), QStringLiteral("3")}));
    const Json body = parseJson(models.requests().last().body);
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    // The system prompt goes first, and the user message follows with its text part before the
    // image part. The image is passed on as the link that was given, and the plant's name adds a
    // second line to the text.
    EXPECT_EQ(body["messages"][0]["content"], PestVisionService::systemPrompt().toStdString());
    const Json parts = body["messages"][1]["content"];
    EXPECT_EQ(parts[0]["text"], "请识别这张照片中的果树病虫害，返回上述 JSON。\n已知植物：钦蜜九号（可作为判断参考）");
    EXPECT_EQ(parts[1]["image_url"]["url"], "https://storage.example.test/u/1.jpg");
    EXPECT_EQ(parts[1]["image_url"]["detail"], "high");

    struct Case {
        const char* reply;
        bool named;
        bool throws;
    };
    // JSON inside a sentence is found, and a missing confidence is allowed. An empty name or a
    // reply without JSON means no identification, not an error, whereas a confidence given as text
    // throws. A severity of 1e300 is far outside the range of an int and still must not fail the
    // reading.
    for (const Case& c : {Case{"看起来像 {\"pest_canonical_name\":\"rust\"} 这样", true, false},
                          Case{"{\"pest_canonical_name\":\"\",\"confidence\":0.9}", false, false},
                          Case{"无法判断", false, false},
                          Case{"{\"pest_canonical_name\":\"rust\",\"confidence\":\"high\"}", false, true},
                          Case{"{\"pest_canonical_name\":\"rust\",\"severity_suggestion\":1e300}", true, false}}) {
        models.enqueue(answer(QString::fromUtf8(c.reply)));
        if (c.throws) {
            EXPECT_THROW(run(vision.identifyFromImage(QStringLiteral("https://x/y.jpg"), std::nullopt, AbortSignal())), std::exception) << c.reply;
            continue;
        }
        EXPECT_EQ(run(vision.identifyFromImage(QStringLiteral("https://x/y.jpg"), std::nullopt, AbortSignal())).has_value(), c.named) << c.reply;
    }
    // The last request came from the loop, which passes no plant name, so the second line is
    // absent altogether.
    EXPECT_EQ(parseJson(models.requests().last().body)["messages"][1]["content"][0]["text"], "请识别这张照片中的果树病虫害，返回上述 JSON。");

    // Swaps the model the service will see, runs one identification and returns the text of its
    // failure. Error comes first to use its own message(); other exceptions give what(). A call
    // that succeeds returns an empty text, which matches none of the expected messages.
    const auto failureOf = [&](std::optional<AiModel> m) {
        model = std::move(m);
        try {
            run(vision.identifyFromImage(QStringLiteral("https://x/y.jpg"), std::nullopt, AbortSignal()));
        } catch (const Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    EXPECT_EQ(failureOf(std::nullopt), QStringLiteral("Set up the assistant model in Settings first"));
    // No reply is queued for these failing calls: the refusal depends on the model's setup, not on
    // anything the server answers.
    EXPECT_EQ(failureOf(scriptedVision(models, AiModelProtocol::rarudarud)), QStringLiteral("Pest identification works only with vision models of the OpenAI-compatible protocol for now"));
    // In multi mode the children are looked up by role. The only child is renamed to "chat_tools",
    // so there is none for vision, and the error names both the model and the missing part.
    AiModel multi = scriptedVision(models);
    multi.mode = CompositeMode::multi;
    multi.children = {{QStringLiteral("chat_tools"), multi.children[0].second}};
    EXPECT_EQ(failureOf(multi), QStringLiteral("Composite model custom:vision is missing required vision sub (vision)."));
}

} // namespace pest_data_test
