/*
 * Drives the schedule tools with JSON arguments and checks their answers, the rows in local
 * storage and on the test backend, and the queued changes. The fixture signs in one device and
 * builds one repository over it; tools are made anew as needed, so what one writes reaches the
 * next only through that repository. A typical path is create, then complete or archive, then
 * list. The steps within a test build on each other: later counts include the tasks and
 * completions made earlier, so moving or adding a write changes the expected numbers below it.
 */
#include "plugins/shared/tools/schedule_tools.h"

#include "plugins/orchard/plant_care/data/care_schedule_repository.h"
#include "plugins/orchard/plant_care/data/orchard_schedule_adapter.h"
#include "plugins/shared/schedule/data/generic_schedule_repository.h"
#include "plugins/shared/user_table_rows.h"
#include "tests/support/sync_devices.h"
#include "tool_registry.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace schedule_tools_test {

// One bound for tasks run to their end and for the wait on a watch, so that a call that hangs
// fails the test instead of blocking it.
constexpr int kWait = 20000;

template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Member order matters here: members are destroyed in reverse, so the repository goes before the
// devices that own the client and sync service it points to.
class ScheduleToolsTest : public ::testing::Test {
protected:
    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    std::shared_ptr<GenericScheduleRepository> repository;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("schedules@example.test"));
        // The device keeps ownership of its sync service. The shared pointer has an empty deleter,
        // because a normal one would delete the service a second time when the repository lets go
        // of it.
        repository = std::make_shared<GenericScheduleRepository>(
            device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}), nullptr);
    }
    template <typename T>
    std::shared_ptr<T> tool(const char* domain = "cooking")
    {
        // Each call makes a new tool over the same repository; only the domain differs, which is
        // how a test writes as "orchard" beside "cooking".
        return std::make_shared<T>(QString::fromLatin1(domain), repository);
    }
};

TEST_F(ScheduleToolsTest, CreateListCompletePerOccurrenceAndArchive)
{
    auto create = tool<CreateScheduleTaskTool>();
    // Due 2026-07-05 and repeating every 7 days gives the occurrences 2026-07-12 and 2026-07-19
    // that are completed further down.
    const Json created = run(create->executeData(Json{{"title", "Clean the fridge"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7}}));
    ASSERT_EQ(created["success"], true) << created.dump();
    const QString taskId = jsonString(created["task"], "id");
    // A bare date is local midnight, stored and answered as UTC.
    EXPECT_EQ(jsonString(created["task"], "dueDate"), isoUtc(QDate(2026, 7, 5).startOfDay()));
    EXPECT_EQ(created["task"]["repeatEveryDays"], 7);
    EXPECT_TRUE(created["task"]["associatedId"].is_null());
    EXPECT_EQ(devices.serviceRows(kSchedulesTable, test::userOf(*device))[0]["persona"], "cooking");
    // Created second but due four days before the fridge task, so the order checked below can come
    // only from the due date. Its associatedId serves the filter check.
    run(create->executeData(Json{{"title", "Water the lemon"}, {"dueDate", "2026-07-01T08:00:00Z"}, {"associatedId", "t1"}}));
    // Another domain's task never shows here.
    run(tool<CreateScheduleTaskTool>("orchard")->executeData(Json{{"title", "Prune"}, {"dueDate", "2026-06-01"}}));

    auto list = tool<ListScheduleTasksTool>();
    const Json all = run(list->executeData(Json::object()));
    // Three tasks exist by now, and the orchard one must be left out. This is an ASSERT because
    // the next line indexes into the array.
    ASSERT_EQ(all["tasks"].size(), 2u);
    EXPECT_EQ(all["tasks"][0]["title"], "Water the lemon"); // due first
    EXPECT_EQ(scheduleListCardSummary(all), QStringLiteral("Found 2 tasks"));
    EXPECT_EQ(run(list->executeData(Json{{"associatedId", "t1"}}))["tasks"].size(), 1u);

    // The same occurrence twice: one completion, the later status.
    auto complete = tool<CompleteScheduleTaskTool>();
    // The shared part of both calls. The copies differ only in status, so an equal completion id
    // shows that source and occurrence decide which completion is meant, not the status.
    const Json occurrence{{"sourceId", taskId.toStdString()}, {"occurrenceKey", "2026-07-12"}, {"associatedId", "fridge"}};
    Json done = occurrence;
    done["status"] = "done";
    Json skipped = occurrence;
    skipped["status"] = "skipped";
    const Json first = run(complete->executeData(done));
    const Json second = run(complete->executeData(skipped));
    EXPECT_EQ(first["completion"]["id"], second["completion"]["id"]);
    // Copied from the "done" version, so the second occurrence ends as done while the first ends
    // as skipped.
    Json other = done;
    other["occurrenceKey"] = "2026-07-19";
    run(complete->executeData(other));
    const Json completions = run(list->executeData(Json::object()))["completions"];
    ASSERT_EQ(completions.size(), 2u);
    QStringList statuses;
    for (const Json& c : completions)
        statuses << jsonString(c, "occurrenceKey") + QLatin1Char('=') + jsonString(c, "status");
    // Sorted before comparing, so the check does not depend on the order in which the list returns
    // completions.
    statuses.sort();
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("2026-07-12=skipped"), QStringLiteral("2026-07-19=done")}));

    // Archived: gone from the list, its completions stay.
    EXPECT_EQ(run(tool<ArchiveScheduleTaskTool>()->executeData(Json{{"id", taskId.toStdString()}, {"confirmed", true}})), (Json{{"success", true}}));
    const Json after = run(list->executeData(Json::object()));
    EXPECT_EQ(after["tasks"].size(), 1u);
    EXPECT_EQ(after["completions"].size(), 2u);
    EXPECT_THROW(run(tool<ArchiveScheduleTaskTool>()->executeData(Json{{"id", "00000000-0000-4000-8000-00000000dead"}})), std::exception);

    // A watch sees the same tasks, and clearing an occurrence reopens it.
    QList<ScheduleTask> watched;
    // Tells a watch that has not reported yet from one that reported an empty list. Both locals
    // are captured by reference and declared before the watch, so they outlive its handle.
    bool emitted = false;
    auto watch = repository->watchAllTasks(QStringLiteral("cooking"), [&](QList<ScheduleTask> l) {
        watched = std::move(l);
        emitted = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return emitted; }, kWait));
    EXPECT_EQ(watched.size(), 1);
    // Of the two completions, 2026-07-12 and 2026-07-19, the second is cleared, which leaves the
    // one expected below. The task itself is already archived at this point.
    run(repository->clearCompletion(QStringLiteral("cooking"), taskId, QStringLiteral("2026-07-19"), std::nullopt));
    EXPECT_EQ(run(list->executeData(Json::object()))["completions"].size(), 1u);
}

// Offline, a new task, its completion and an archive are shown at once and wait in the outbox
// with their rows; back online, one drain brings each to the backend.
TEST_F(ScheduleToolsTest, WritesMadeOfflineWaitInTheOutboxUntilTheBackendHasThem)
{
    // Shared with the interceptor, which the HTTP client holds, so that the test can switch the
    // outage on and off after the interceptor is installed.
    auto offline = std::make_shared<bool>(true);
    device->client->http().addInterceptor([offline](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        // Calls for sign-in pass even while offline, so the outage touches data calls and leaves
        // the session alone. Throwing before next means the backend never sees the request.
        if (*offline && !r.isAuthCall)
            throw NetworkError(NetworkFailure::refused, QStringLiteral("offline"), r.url.toString());
        co_return co_await next(std::move(r));
    });
    const QString user = test::userOf(*device);
    const Json created = run(tool<CreateScheduleTaskTool>()->executeData(Json{{"title", "Descale"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7}}));
    const std::string taskId = jsonString(created["task"], "id").toStdString();
    auto complete = tool<CompleteScheduleTaskTool>();
    // The same occurrence is completed twice while offline; the later status has to replace the
    // earlier one locally without help from the backend.
    run(complete->executeData(Json{{"sourceId", taskId}, {"occurrenceKey", "2026-07-12"}, {"status", "done"}}));
    run(complete->executeData(Json{{"sourceId", taskId}, {"occurrenceKey", "2026-07-12"}, {"status", "skipped"}}));
    const Json listed = run(tool<ListScheduleTasksTool>()->executeData(Json::object()));
    ASSERT_EQ(listed["tasks"].size(), 1u);
    ASSERT_EQ(listed["completions"].size(), 1u);
    EXPECT_EQ(listed["completions"][0]["status"], "skipped");
    // Three writes were made, but two entries are expected: one for the task and one for the
    // occurrence, whose second status takes the place of the first.
    EXPECT_EQ(run(device->db->pendingOps().readPendingKindPrefix(user)).size(), 2u);

    *offline = false;
    // The drain is run by hand, so the backend checks that follow need no waiting. An empty outbox
    // at the end shows that nothing would be sent again.
    run(device->sync->drainPending());
    EXPECT_EQ(devices.serviceRows(kSchedulesTable, user).size(), 1u);
    const Json completions = devices.serviceRows(kScheduleCompletionsTable, user);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["status"], "skipped");
    EXPECT_TRUE(run(device->db->pendingOps().readPendingKindPrefix(user)).empty());

    // A cleared occurrence leaves at once, and its removal reaches the backend once it is back.
    *offline = true;
    run(repository->clearCompletion(QStringLiteral("cooking"), QString::fromStdString(taskId), QStringLiteral("2026-07-12"), std::nullopt));
    EXPECT_EQ(run(tool<ListScheduleTasksTool>()->executeData(Json::object()))["completions"].size(), 0u);
    *offline = false;
    run(device->sync->drainPending());
    // The removal is a soft delete: the backend row is still there to be indexed, now with a
    // deletion time.
    EXPECT_FALSE(devices.serviceRows(kScheduleCompletionsTable, user)[0]["deleted_at"].is_null());
}

// Covers three refusals in turn: arguments the tools reject, stored rows the list cannot read, and
// calls made after signing out. Signing out comes last because the earlier steps need the user.
TEST_F(ScheduleToolsTest, BadArgumentsFailAndUnreadableRowsAreSkipped)
{
    auto create = tool<CreateScheduleTaskTool>();
    // A fraction, a number given as text, a date that does not parse and a missing title; each
    // case has one fault, so each must fail for its own reason.
    for (const Json& bad : {Json{{"title", "x"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7.5}},
                            Json{{"title", "x"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", "7"}}, Json{{"title", "x"}, {"dueDate", "soon"}},
                            Json{{"dueDate", "2026-07-05"}}})
        EXPECT_THROW(run(create->executeData(bad)), std::exception) << bad.dump();
    // The schema is checked apart from execution, since the two are separate barriers: 7.5 days
    // must fail in both.
    EXPECT_FALSE(toolSchemaIssues(Json{{"title", "x"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7.5}}, create->parametersSchema()).isEmpty());
    EXPECT_FALSE(toolSchemaIssues(Json{{"sourceId", "s"}, {"occurrenceKey", "k"}, {"status", "later"}},
                                  tool<CompleteScheduleTaskTool>()->parametersSchema())
                     .isEmpty());

    run(create->executeData(Json{{"title", "Good"}, {"dueDate", "2026-07-05"}}));
    // A row without a title, as a pull could bring it.
    const QString user = test::userOf(*device);
    // Written straight into the local rows, past the tool's own checks. It has the id and user_id
    // that the mirror requires and lacks only the title, so it is stored and then meets the list.
    run(mirrorGenericRow(*device->db, kSchedulesTable,
                         Json{{"id", "bad-row"}, {"user_id", user.toStdString()}, {"persona", "cooking"}, {"due_date", "2026-07-01T00:00:00Z"},
                              {"created_at", "2026-07-01T00:00:00Z"}, {"updated_at", "2026-07-01T00:00:00Z"}}));
    const Json listed = run(tool<ListScheduleTasksTool>()->executeData(Json::object()));
    ASSERT_EQ(listed["tasks"].size(), 1u);
    EXPECT_EQ(listed["tasks"][0]["title"], "Good");

    // Signed out: writes refuse, reads are empty.
    run(device->client->auth().signOut());
    EXPECT_THROW(run(create->executeData(Json{{"title", "x"}, {"dueDate", "2026-07-05"}})), std::exception);
    EXPECT_EQ(run(tool<ListScheduleTasksTool>()->executeData(Json::object()))["tasks"].size(), 0u);
}

// Another user's task ids, ids of nothing, and numbers no model should be trusted with, in both
// kinds of schedule storage: each is "not found" or a clear error, and nothing is written.
TEST_F(ScheduleToolsTest, IdsThatAreNotTheCallersAreNotFoundAndHugeNumbersAreRefused)
{
    // A second user with a client and database of their own, so a task made there has a real id
    // that the first user must not reach.
    test::SyncDevice& other = devices.device(QStringLiteral("other@example.test"));
    std::shared_ptr<GenericSyncService> theirSync(other.sync.get(), [](GenericSyncService*) {});
    auto theirsGeneric = std::make_shared<GenericScheduleRepository>(other.client.get(), other.db, theirSync, nullptr);
    auto theirCare = std::make_shared<CareScheduleRepositoryImpl>(other.client.get(), other.db, theirSync);
    std::shared_ptr<GenericSyncService> mySync(device->sync.get(), [](GenericSyncService*) {});
    auto myCare = std::make_shared<CareScheduleRepositoryImpl>(device->client.get(), device->db, mySync);
    const QDateTime due = QDate(2026, 7, 5).startOfDay();

    // The same domain seen by two users, with the table whose backend rows must stay empty for the
    // caller. Running both storages through one loop holds them to the same behaviour.
    struct Storage {
        const char* domain;
        std::shared_ptr<ScheduleRepository> mine;
        std::shared_ptr<ScheduleRepository> theirs;
        QString completions;
    };
    const Storage storages[] = {
        {"cooking", repository, theirsGeneric, kScheduleCompletionsTable},
        {"orchard", std::make_shared<OrchardScheduleAdapter>(myCare), std::make_shared<OrchardScheduleAdapter>(theirCare), kCareCompletionsTable},
    };
    for (const Storage& st : storages) {
        SCOPED_TRACE(st.domain);
        const QString domain = QString::fromLatin1(st.domain);
        const ScheduleTask theirs = run(st.theirs->createTask(domain, QStringLiteral("Theirs"), due, std::nullopt, 7, std::nullopt));
        CompleteScheduleTaskTool complete(domain, st.mine);
        ArchiveScheduleTaskTool archive(domain, st.mine);
        // Three kinds of id: one that exists for somebody else, one that is well formed but names
        // nothing, and an empty one. The same answer to all three keeps a caller from learning
        // which ids exist.
        for (const QString& id : {theirs.id, QStringLiteral("00000000-0000-4000-8000-00000000dead"), QString()}) {
            SCOPED_TRACE(id.toStdString());
            try {
                run(complete.executeData(Json{{"sourceId", id.toStdString()}, {"occurrenceKey", "2026-07-12"}, {"status", "done"}}));
                // Reached only when the call did not throw. The try block is used because the
                // message has to be checked as well as the exception.
                ADD_FAILURE() << "completed";
            } catch (const std::exception& e) {
                EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String("not found")), -1) << e.what();
            }
            try {
                run(archive.executeData(Json{{"id", id.toStdString()}}));
                ADD_FAILURE() << "archived";
            } catch (const std::exception& e) {
                EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String("not found")), -1) << e.what();
            }
        }
        // Looks in local storage and on the backend, since a refused call could still have left a
        // row in either. The other user's task must also have survived the archive attempts.
        EXPECT_TRUE(run(st.mine->completionsForDomain(domain, std::nullopt)).isEmpty());
        EXPECT_TRUE(devices.serviceRows(st.completions, test::userOf(*device)).empty());
        EXPECT_EQ(run(st.theirs->tasksForDomain(domain, std::nullopt)).size(), 1);

        // A recurrence a model may send, checked before anything is stored.
        CreateScheduleTaskTool create(domain, st.mine);
        // Covers both ends of the range: 0 and -7 lie below it, and 3651 is one more than the 3650
        // accepted below. The rest test conversion: 9.3e18 is just above the largest signed 64-bit
        // value, about 9.22e18, and 1e300 is far beyond any integer type.
        for (const Json& days : {Json(9223372036854775807LL), Json(std::uint64_t(18446744073709551615ULL)), Json(1e300), Json(-7), Json(0),
                                 Json(3651), Json(9.3e18)}) {
            SCOPED_TRACE(days.dump());
            EXPECT_THROW(run(create.executeData(Json{{"title", "x"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", days}})), std::invalid_argument);
        }
        EXPECT_TRUE(run(st.mine->tasksForDomain(domain, std::nullopt)).isEmpty());
        const Json yearly = run(create.executeData(Json{{"title", "Yearly"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 3650}}));
        EXPECT_EQ(yearly["task"]["repeatEveryDays"], 3650);
    }
    run(myCare->settlePushes());
    run(theirCare->settlePushes());

    // A stored row with a count of days no list can expand is set aside, never wrapped.
    Json row{{"id", "r1"}, {"user_id", "u"}, {"persona", "cooking"}, {"title", "t"}, {"due_date", "2026-07-01T00:00:00Z"},
             {"created_at", "2026-07-01T00:00:00Z"}, {"updated_at", "2026-07-01T00:00:00Z"}};
    // Calls the row parser directly, because a stored row does not pass through the create tool's
    // range check.
    for (const Json& days : {Json(9223372036854775807LL), Json(1e300), Json(std::uint64_t(18446744073709551615ULL))}) {
        row["repeat_every_days"] = days;
        EXPECT_THROW(ScheduleTask::fromRow(row), std::exception) << days.dump();
    }
    // The same row with 7 days parses, so the count alone was what made the others fail.
    row["repeat_every_days"] = 7;
    EXPECT_EQ(ScheduleTask::fromRow(row).repeatEveryDays, 7);
}

} // namespace schedule_tools_test
