/*
 * Exercises a request from creation to its one answer, then the queue that holds live requests.
 * Completers stand in for a slow user or a slow recheck, so a test can abort, claim or call again
 * while a task is suspended. The log lines collected by Fixture show which steps took place,
 * including those that must leave no trace.
 */
#include "utils/permissions/permission_request.h"

#include "tests/support/async_test.h"
#include "utils/async/abort_signal.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Requests made here share one signal, so an abort reaches them all, later ones included.
struct Fixture {
    QStringList lines;
    std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();

    std::shared_ptr<PermissionRequest> make(const QString& id, PermissionRequest::Recheck recheck = {})
    {
        PermissionRequest::Init init;
        init.ask = PermissionAskConfirm{QStringLiteral("Write (a.txt)"), QStringLiteral("ok?")};
        init.input = Json{{"file_path", "a.txt"}};
        init.recheckDecision = std::move(recheck);
        init.signal = signal;
        init.id = id;
        init.toolName = QStringLiteral("Write");
        // The callback writes to this fixture, so requests must not log after it is gone; the
        // tests declare the fixture first, and it is destroyed last.
        init.log = [this](const QString& line) { lines << line; };
        return PermissionRequest::create(std::move(init));
    }
};

PermissionResponse answer(PermissionResponseSource source, bool allowed)
{
    PermissionResponse r;
    r.source = source;
    r.allowed = allowed;
    // Only a human yes counts as approved by the user; an allow from a hook does not.
    r.userApproved = source == PermissionResponseSource::human && allowed;
    return r;
}

TEST(PermissionRequest, OnlyTheFirstAnswerIsDelivered)
{
    Fixture f;
    auto request = f.make(QStringLiteral("t1"));
    int settled = 0;
    request->addSettledListener([&] { ++settled; });
    // Sits between two counting listeners to show that a throw does not stop the one behind it.
    request->addSettledListener([] { throw std::runtime_error("listener bug"); });
    request->addSettledListener([&] { ++settled; });
    request->resolve(answer(PermissionResponseSource::hook, true));
    // The second resolve returns before its log call, so the number of lines must stay the same.
    const qsizetype linesAfterFirst = f.lines.size();
    request->resolve(answer(PermissionResponseSource::human, false));
    EXPECT_EQ(settled, 2);
    EXPECT_EQ(f.lines.size(), linesAfterFirst);
    ASSERT_TRUE(request->delivered());
    EXPECT_EQ(request->delivered()->source, PermissionResponseSource::hook);
    EXPECT_TRUE(f.lines.contains(QStringLiteral(
        "[permission] request=t1 tool=Write agent=main delivered allow=true human=false abort=false stop=false")));
    EXPECT_TRUE(f.lines.contains(QStringLiteral("[permission] request=t1 tool=Write agent=main settled listener failed")));
    // Added after delivery, the listener runs during the call and brings the count to 3.
    request->addSettledListener([&] { ++settled; });
    EXPECT_EQ(settled, 3);
    EXPECT_FALSE(request->claim());
    EXPECT_EQ(test::runTask([](SharedFuture<PermissionResponse> r) -> Task<PermissionResponse> { co_return co_await r; }(
                  request->response())).source,
              PermissionResponseSource::hook);
}

TEST(PermissionRequest, AbortWhileTheUserDecides)
{
    Fixture f;
    auto request = f.make(QStringLiteral("t2"));
    Completer<PermissionResponse> user;
    // The responder holds the claim and is suspended on the user's answer.
    Task<void> waiting = request->resolveUsing([&]() -> Task<PermissionResponse> { co_return co_await user.future(); });
    EXPECT_FALSE(request->isDelivered());
    // The abort is delivered although the claim is held.
    f.signal->abort();
    ASSERT_TRUE(request->delivered());
    EXPECT_TRUE(request->delivered()->isCancelled);
    EXPECT_EQ(request->delivered()->message, QStringLiteral("[Request interrupted by user for tool use]"));
    // The user's yes comes too late: resolveUsing resumes, sees the aborted signal, and its
    // resolve meets a request already delivered.
    user.complete(answer(PermissionResponseSource::human, true));
    test::runTask(std::move(waiting));
    EXPECT_EQ(request->delivered()->source, PermissionResponseSource::abort);

    // A signal that fired before the request existed answers it at once.
    auto late = f.make(QStringLiteral("t3"));
    EXPECT_TRUE(late->isDelivered());
}

TEST(PermissionRequest, FailingResponderIsASystemRefusal)
{
    Fixture f;
    auto request = f.make(QStringLiteral("t4"));
    test::runTask(request->resolveUsing([]() -> Task<PermissionResponse> {
        throw std::runtime_error("card vanished");
        // Never reached, but the co_return makes the lambda a coroutine, so the throw happens when
        // it is awaited.
        co_return PermissionResponse{};
    }));
    ASSERT_TRUE(request->delivered());
    EXPECT_EQ(request->delivered()->source, PermissionResponseSource::system);
    EXPECT_FALSE(request->delivered()->allowed);
    EXPECT_EQ(request->delivered()->message, QStringLiteral("Permission approval failed: card vanished"));
}

TEST(PermissionRequest, RechecksCoalesceAndRespectTheClaim)
{
    Fixture f;
    int calls = 0;
    Completer<void> gate;
    // Captured by reference, so changing it later changes what the next recheck finds.
    PermissionOutcome next{PermissionAskConfirm{}, QStringLiteral("still asks")};
    auto request = f.make(QStringLiteral("t5"), [&]() -> Task<PermissionOutcome> {
        ++calls;
        co_await gate.future();
        co_return next;
    });
    Task<void> first = request->recheck();
    // Returns at once, as the first check is still held by the gate; it only marks that another
    // pass is wanted.
    test::runTask(request->recheck());
    test::runTask(request->recheck());
    EXPECT_TRUE(request->isChecking());
    gate.complete();
    test::runTask(std::move(first));
    EXPECT_EQ(calls, 2); // the two requests made while running gave one more pass
    EXPECT_FALSE(request->isDelivered());

    // The gate stays completed, so this recheck runs through without waiting.
    next = PermissionOutcome{PermissionAllow{}, QStringLiteral("now allowed")};
    test::runTask(request->recheck());
    ASSERT_TRUE(request->delivered());
    EXPECT_EQ(request->delivered()->source, PermissionResponseSource::recheck);
    // The allow carries no input of its own, so the request's original input is handed back.
    EXPECT_EQ(request->delivered()->updatedInput, request->input());

    // A hook holding the claim keeps a recheck's allow from landing.
    auto held = f.make(QStringLiteral("t6"), [&]() -> Task<PermissionOutcome> { co_return next; });
    // With the claim taken, recheck returns before it asks for a decision.
    ASSERT_TRUE(held->claim());
    test::runTask(held->recheck());
    EXPECT_FALSE(held->isDelivered());
}

TEST(PermissionRequestQueue, LiveRequests)
{
    Fixture f;
    PermissionRequestQueue queue;
    auto a = f.make(QStringLiteral("a"));
    queue.add(a);
    // The same object again changes nothing and logs no second "queued" line.
    queue.add(a);
    EXPECT_EQ(queue.requests().size(), 1u);
    EXPECT_EQ(f.lines.count(QStringLiteral("[permission] request=a tool=Write agent=main queued")), 1);
    // A different request under the live id "a" is refused.
    EXPECT_THROW(queue.add(f.make(QStringLiteral("a"))), std::logic_error);
    auto b = f.make(QStringLiteral("b"));
    queue.add(b);
    // Delivery alone removes b, through the listener the queue attached.
    b->resolve(answer(PermissionResponseSource::human, true));
    EXPECT_EQ(queue.requests(), (std::vector<std::shared_ptr<PermissionRequest>>{a}));
    queue.cancelAll();
    EXPECT_TRUE(queue.requests().empty());
    EXPECT_TRUE(a->delivered()->isCancelled);
    // Cancelling an empty queue has no effect.
    queue.cancelAll();

    // A request that outlives its queue settles without touching it.
    auto d = f.make(QStringLiteral("d"));
    {
        PermissionRequestQueue shortLived;
        shortLived.add(d);
    }
    // The listener left on d finds the queue's alive_ expired and returns before it touches live_.
    d->resolve(answer(PermissionResponseSource::human, false));
    EXPECT_TRUE(d->isDelivered());

    queue.dispose();
    auto c = f.make(QStringLiteral("c"));
    // After dispose, add answers the request with an abort and does not keep it.
    queue.add(c);
    EXPECT_TRUE(c->delivered() && c->delivered()->isCancelled);
    EXPECT_TRUE(queue.requests().empty());
}

} // namespace
