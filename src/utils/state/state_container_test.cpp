/*
 * Checks the container's contract through logs: factories, disposers, watch callbacks and an
 * observer append strings, and the tests compare these, or values and addresses, with what is
 * expected. Several tests share Graph, a chain of three providers plus one outside it. The
 * container caches what a factory returns, learns dependencies from the reads made inside it, and
 * on invalidation drops a value together with its dependents. Factories and disposers write to the
 * logs by reference, so a log or Graph is declared before the container, whose destruction may
 * still run disposers.
 */
#include "utils/state/notifier.h"
#include "utils/state/provider_family.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

#include <QtCore/QObject>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

using Log = std::vector<std::string>;

// base <- derived <- top, and an unrelated provider; each logs its builds and disposals.
struct Graph {
    // The factories and disposers below capture this, so a Graph must stay where it was built: the
    // lambdas in a copy would still write to the original's log.
    Log log;
    Provider<int> base{"base", [this](StateContainer& c) {
                           log.push_back("build base");
                           c.onDispose([this] { log.push_back("dispose base"); });
                           return 1;
                       }};
    Provider<int> derived{"derived", [this](StateContainer& c) {
                              log.push_back("build derived");
                              c.onDispose([this] { log.push_back("dispose derived"); });
                              // The build is logged before this read, so a chain logs its builds
                              // from the outside in, although base is the first to finish.
                              return c.read(base) + 10;
                          }};
    Provider<int> top{"top", [this](StateContainer& c) {
                          log.push_back("build top");
                          c.onDispose([this] { log.push_back("dispose top"); });
                          return c.read(derived) + 100;
                      }};
    Provider<int> other{"other", [this](StateContainer& c) {
                            log.push_back("build other");
                            c.onDispose([this] { log.push_back("dispose other"); });
                            return 7;
                        }};
};

} // namespace

TEST(StateContainer, BuildsLazilyAndOnce)
{
    Graph g;
    StateContainer c;
    EXPECT_TRUE(g.log.empty());
    EXPECT_EQ(c.read(g.top), 111);
    EXPECT_EQ(c.read(g.top), 111);
    EXPECT_EQ(&c.read(g.base), &c.read(g.base));
    EXPECT_EQ(g.log, (Log{"build top", "build derived", "build base"}));
}

TEST(StateContainer, InvalidationDisposesDependentsAndRebuildsOnRead)
{
    struct Case {
        const char* name;
        Provider<int> Graph::*target;
        Log disposed;
    };
    const std::vector<Case> cases = {
        {"base", &Graph::base, {"dispose top", "dispose derived", "dispose base"}},
        {"derived", &Graph::derived, {"dispose top", "dispose derived"}},
        {"top", &Graph::top, {"dispose top"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Graph g;
        StateContainer c;
        c.read(g.top);
        c.read(g.other);
        g.log.clear();
        c.invalidate(g.*tc.target);
        EXPECT_EQ(g.log, tc.disposed);
        g.log.clear();
        EXPECT_EQ(c.read(g.top), 111);
        EXPECT_EQ(c.read(g.other), 7);
        // Invalidating base drops three values, so three build lines must follow; a fourth would
        // mean that other had been rebuilt as well.
        EXPECT_EQ(g.log.size(), tc.disposed.size()) << "only what was disposed is built again";
    }
}

TEST(StateContainer, InvalidatingAnUnbuiltProviderDoesNothing)
{
    Graph g;
    StateContainer c;
    c.invalidate(g.top);
    EXPECT_TRUE(g.log.empty());
}

TEST(StateContainer, DisposesInReverseBuildOrderAndCloses)
{
    Graph g;
    StateContainer c;
    c.read(g.other);
    c.read(g.top);
    Provider<int> twoDisposers{"two", [&](StateContainer& c) {
                                   c.onDispose([&] { g.log.push_back("first registered"); });
                                   c.onDispose([&] { g.log.push_back("second registered"); });
                                   return 0;
                               }};
    c.read(twoDisposers);
    g.log.clear();
    c.dispose();
    // Disposal reverses the order in which builds finished, not the order in which they started.
    // Reading top starts top first but completes base, derived, top; other was complete before
    // them and so goes last. Within one provider the disposer registered last runs first.
    EXPECT_EQ(g.log, (Log{"second registered", "first registered", "dispose top", "dispose derived",
                          "dispose base", "dispose other"}));
    EXPECT_THROW(c.read(g.other), std::logic_error);
    EXPECT_NO_THROW(c.dispose());
}

TEST(StateContainer, DestructionDisposes)
{
    Graph g;
    {
        StateContainer c;
        c.read(g.derived);
        g.log.clear();
    }
    EXPECT_EQ(g.log, (Log{"dispose derived", "dispose base"}));
}

TEST(StateContainer, FamilyGivesOneProviderPerKey)
{
    Log log;
    ProviderFamily<std::string, QString> greeting("greeting", [&](StateContainer& c, const QString& who) {
        log.push_back("build " + who.toStdString());
        // The key is captured by value because who is only a reference into the factory call,
        // while the disposer runs after that call has returned. The log outlives the container, so
        // a reference is enough.
        c.onDispose([&log, who] { log.push_back("dispose " + who.toStdString()); });
        return "hello " + who.toStdString();
    });
    StateContainer c;
    EXPECT_EQ(c.read(greeting(QStringLiteral("ada"))), "hello ada");
    EXPECT_EQ(c.read(greeting(QStringLiteral("bob"))), "hello bob");
    EXPECT_EQ(&c.read(greeting(QStringLiteral("ada"))), &c.read(greeting(QString::fromLatin1("ada"))));
    EXPECT_TRUE(greeting(QStringLiteral("ada")) == greeting(QStringLiteral("ada")));
    EXPECT_EQ(greeting(QStringLiteral("ada")).name(), QStringLiteral("greeting(ada)"));

    c.invalidate(greeting(QStringLiteral("ada")));
    EXPECT_EQ(c.read(greeting(QStringLiteral("bob"))), "hello bob");
    EXPECT_EQ(c.read(greeting(QStringLiteral("ada"))), "hello ada");
    EXPECT_EQ(log, (Log{"build ada", "build bob", "dispose ada", "build ada"}));

    ProviderFamily<Notifier<int>, int> counters("counter", [](StateContainer&, const int& n) { return Notifier<int>(n); });
    EXPECT_EQ(c.read(counters(21)).value(), 21);
    EXPECT_EQ(c.read(counters(-3)).value(), -3);
    EXPECT_EQ(counters(-3).name(), QStringLiteral("counter(-3)"));
}

TEST(StateContainer, FamilyForgetsKeysNobodyHolds)
{
    ProviderFamily<int, int> square("square", [](StateContainer&, const int& n) { return n * n; });
    StateContainer c;
    // Three things keep a key alive here: held keeps a provider that has not been read, 8 has a
    // built value in the container, and 9 below is watched.
    Provider<int> held = square(7);
    c.read(square(8));
    {
        auto watched = c.watch(square(9), [] {});
        for (int i = 100; i < 10100; ++i)
            EXPECT_EQ(c.read(square(i)), i * i);
        // The providers made in these loops are temporaries. Once their values are invalidated
        // too, nothing refers to the 10,000 keys, so the count must fall back to 7, 8 and 9.
        for (int i = 100; i < 10100; ++i)
            c.invalidate(square(i));
        EXPECT_EQ(square.liveKeyCount(), 3u);
    }
    // The ended watch lets go of its key on a later sweep; held and built keys keep their identity.
    for (int i = 0; i < 200; ++i)
        c.watch(square(20000 + i), [] {}).subscription.cancel();
    for (int i = 0; i < 200; ++i)
        c.invalidate(square(20000 + i));
    for (int i = 0; i < 200; ++i)
        c.read(square(30000 + i)), c.invalidate(square(30000 + i));
    EXPECT_TRUE(square(7) == held);
    EXPECT_EQ(&c.read(square(8)), &c.read(square(8)));
    // Keys 7 and 8 are still in use. The bound leaves room for sixteen more that nobody holds but
    // no sweep has removed yet, so the test does not depend on exactly when one runs.
    EXPECT_LE(square.liveKeyCount(), 2u + 16u);
}

TEST(StateContainer, WatchedValueIsTheRebuiltOneAfterInvalidation)
{
    int builds = 0;
    Provider<std::string> text("text", [&](StateContainer&) { return "build " + std::to_string(++builds); });
    StateContainer c;
    auto watched = c.watch(text, [] {});
    EXPECT_EQ(watched.value(), "build 1");
    c.invalidate(text);
    // The watched handle does not hold on to the value it first gave: after the invalidation it
    // yields the text of the second build, through both * and ->.
    EXPECT_EQ(*watched, "build 2");
    EXPECT_EQ(watched->size(), 7u);
}

TEST(StateContainer, FactoryErrorReachesTheReaderAndCachesNothing)
{
    Log log;
    int attempts = 0;
    Graph g;
    Provider<int> flaky{"flaky", [&](StateContainer& c) {
                            ++attempts;
                            c.read(g.base);
                            c.onDispose([&] { log.push_back("clean up attempt"); });
                            // The first attempt fails after the read and the registration, so
                            // there is both a dependency and a disposer to undo when the error
                            // passes through reader.
                            if (attempts == 1)
                                throw std::runtime_error("backend down");
                            return 5;
                        }};
    Provider<int> reader{"reader", [&](StateContainer& c) { return c.read(flaky) * 2; }};
    StateContainer c;
    try {
        c.read(reader);
        FAIL() << "expected the factory's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "backend down");
    }
    EXPECT_EQ(log, (Log{"clean up attempt"}));
    // The second attempt returns 5, which reader doubles to 10. Had the failure been cached for
    // either provider, attempts would have stayed at 1.
    EXPECT_EQ(c.read(reader), 10);
    EXPECT_EQ(attempts, 2);

    // The failed build left no dependency behind: invalidating base reaches only the good build.
    log.clear();
    c.invalidate(g.base);
    EXPECT_EQ(log, (Log{"clean up attempt"}));
}

TEST(StateContainer, CycleIsAClearErrorAndLeavesTheContainerUsable)
{
    StateContainer c;
    struct Cycle {
        Provider<int> a;
        Provider<int> b;
    };
    // The two providers refer to each other, so their factories capture this pointer by reference
    // and follow it only when called, by which time it has been filled.
    std::unique_ptr<Cycle> cycle;
    bool loop = true;
    cycle = std::make_unique<Cycle>(Cycle{
        Provider<int>("a", [&](StateContainer& c) { return c.read(cycle->b) + 1; }),
        Provider<int>("b", [&](StateContainer& c) { return loop ? c.read(cycle->a) : 1; }),
    });
    try {
        c.read(cycle->a);
        FAIL() << "expected a cycle error";
    } catch (const ProviderCycleError& e) {
        EXPECT_STREQ(e.what(), "provider cycle: a -> b -> a");
    }
    Provider<int> self{"self", [&](StateContainer& c) { return c.read(self); }};
    EXPECT_THROW(c.read(self), ProviderCycleError);

    // With the loop opened b returns 1 and a returns 2, so the failed builds must have left
    // neither provider cached or still marked as being built.
    loop = false;
    EXPECT_EQ(c.read(cycle->a), 2);
}

TEST(StateContainer, MisuseIsRefused)
{
    StateContainer c;
    // No factory is running here, so there is no provider whose disposal the callback could belong
    // to.
    EXPECT_THROW(c.onDispose([] {}), std::logic_error);
    Provider<int> invalidatesItself{"x", [&](StateContainer& c) {
                                        c.invalidate(invalidatesItself);
                                        return 0;
                                    }};
    EXPECT_THROW(c.read(invalidatesItself), std::logic_error);
}

TEST(StateContainer, WatchFiresOnInvalidationOfItOrWhatItRead)
{
    Graph g;
    StateContainer c;
    Log heard;
    auto watchedTop = c.watch(g.top, [&] { heard.push_back("top"); });
    EXPECT_EQ(watchedTop.value(), 111);
    auto watchedOther = c.watch(g.other, [&] { heard.push_back("other"); });

    c.invalidate(g.base);
    // Dropping base takes top with it, and the watch of top fires once. other does not depend on
    // base, so its watch stays silent.
    EXPECT_EQ(heard, (Log{"top"}));
    // The watch outlives the rebuild.
    c.read(g.top);
    c.invalidate(g.top);
    EXPECT_EQ(heard, (Log{"top", "top"}));

    watchedTop.subscription.cancel();
    c.read(g.top);
    c.invalidate(g.top);
    c.invalidate(g.other);
    EXPECT_EQ(heard, (Log{"top", "top", "other"}));
}

TEST(StateContainer, WatchFollowsTheNotifierAcrossRebuildsUntilItsContextDies)
{
    Provider<Notifier<int>> counter{"counter", [](StateContainer&) { return Notifier<int>(0); }};
    StateContainer c;
    Log heard;
    auto context = std::make_unique<QObject>();
    Notifier<int>& first = c.watch(counter, context.get(), [&] { heard.push_back("ctx " + std::to_string(c.read(counter).value())); });
    first.set(1);
    first.set(1);
    first.set(2);
    EXPECT_EQ(heard, (Log{"ctx 1", "ctx 2"}));

    {
        auto handle = c.watch(counter, [&] { heard.push_back("handle"); });
        c.invalidate(counter); // the context's callback reads, which builds a fresh notifier
        c.read(counter).set(5);
    }
    // The invalidation gives "ctx 0" and then "handle", in the order the watches were made. set(5)
    // on the new notifier reaches both again, so the watches have moved over to it from the old
    // one.
    EXPECT_EQ(heard, (Log{"ctx 1", "ctx 2", "ctx 0", "handle", "ctx 5", "handle"}));

    // The other watch ended with its handle's scope, so once the context is destroyed nothing
    // listens any more.
    context.reset();
    heard.clear();
    c.read(counter).set(6);
    c.invalidate(counter);
    EXPECT_TRUE(heard.empty());
}

TEST(StateContainer, CallbackMayInvalidateTheNotifierItHears)
{
    Provider<Notifier<int>> counter{"counter", [](StateContainer&) { return Notifier<int>(0); }};
    StateContainer c;
    int calls = 0;
    // The first call invalidates the notifier whose set(3) is still in progress, which fires this
    // watch a second time. The count keeps that second call from invalidating again, so calls ends
    // at 2, and the later read finds a fresh notifier at 0.
    auto watch = c.watch(counter, [&] {
        if (++calls == 1)
            c.invalidate(counter);
    });
    watch.value().set(3);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(c.read(counter).value(), 0);
}

TEST(StateContainer, TrackRebuildsOnNotifierChangesAndPlainReadsDoNot)
{
    Provider<Notifier<int>> id{"id", [](StateContainer&) { return Notifier<int>(1); }};
    Log log;
    Provider<int> tracking{"tracking", [&](StateContainer& c) {
                               log.push_back("build tracking");
                               c.onDispose([&] { log.push_back("dispose tracking"); });
                               // track ties this build to the notifier's value as well as to its
                               // provider. The plain read in the next provider depends on the
                               // provider alone.
                               return c.track(id).value() * 10;
                           }};
    Provider<int> reading{"reading", [&](StateContainer& c) {
                              log.push_back("build reading");
                              return c.read(id).value() * 100;
                          }};
    StateContainer c;
    EXPECT_EQ(c.read(tracking), 10);
    EXPECT_EQ(c.read(reading), 100);
    int seenByWatcher = 0;
    // The callback reads tracking while set(2) is still notifying, so the tracker's old value must
    // be dropped before watchers are called; otherwise the callback would see 10.
    auto watch = c.watch(id, [&] { seenByWatcher = c.read(tracking); });

    c.read(id).set(1); // unchanged: nothing rebuilds
    c.read(id).set(2);
    EXPECT_EQ(seenByWatcher, 20) << "a watcher of the notifier already sees the rebuilt tracker";
    // This is still 1 * 100 from the only build of reading: a new value inside the same notifier
    // does not invalidate id.
    EXPECT_EQ(c.read(reading), 100);
    EXPECT_EQ(log, (Log{"build tracking", "build reading", "dispose tracking", "build tracking"}));
    EXPECT_THROW(c.track(id), std::logic_error);
}

TEST(StateContainer, OverrideReplacesTheFactoryForThisContainerOnly)
{
    Graph g;
    StateContainer overridden;
    overridden.overrideWith(g.base, [](StateContainer&) { return 5; });
    // 5 + 10 + 100: derived and top keep their own factories and work on the replaced base.
    EXPECT_EQ(overridden.read(g.top), 115);
    // By now base is both overridden and built; the test does not tell which of the two makes the
    // second override fail.
    EXPECT_THROW(overridden.overrideWith(g.base, [](StateContainer&) { return 6; }), std::logic_error);
    overridden.invalidate(g.base);
    EXPECT_EQ(overridden.read(g.top), 115) << "a rebuild keeps the override";

    StateContainer plain;
    EXPECT_EQ(plain.read(g.top), 111);
}

namespace tallisk {
namespace {

// Logs every callback as "event:provider"; throws from each when asked to.
struct LoggingObserver : ProviderObserver {
    std::vector<std::string> log;
    bool throwing = false;
    void note(std::string event)
    {
        // The event is recorded before the throw, so the quiet and the throwing run produce the
        // same log.
        log.push_back(std::move(event));
        if (throwing)
            throw std::runtime_error("observer failed");
    }
    void didAddProvider(StateContainer&, const ProviderBase& p, const void*) override { note("add:" + p.name().toStdString()); }
    void didUpdateProvider(StateContainer&, const ProviderBase& p, const void*, const void*) override
    {
        note("update:" + p.name().toStdString());
    }
    void providerDidFail(StateContainer&, const ProviderBase& p, std::exception_ptr) override { note("fail:" + p.name().toStdString()); }
    void didDisposeProvider(StateContainer&, const ProviderBase& p) override { note("dispose:" + p.name().toStdString()); }
    void didUnmountProvider(StateContainer&, const ProviderBase& p) override { note("unmount:" + p.name().toStdString()); }
    void didDisposeProviderContainer(StateContainer&) override { note("container"); }
};

TEST(StateContainerObserver, HearsBuildsChangesFailuresAndDisposalsEvenWhenItThrows)
{
    for (bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "throwing observer" : "quiet observer");
        auto observer = std::make_shared<LoggingObserver>();
        observer->throwing = throwing;
        StateContainer c(observer);
        Provider<Notifier<int>> counter(QStringLiteral("counter"), [](StateContainer&) { return Notifier<int>(1); });
        Provider<int> doubled(QStringLiteral("doubled"), [&](StateContainer& s) { return s.read(counter).value() * 2; });
        Provider<int> broken(QStringLiteral("broken"), [](StateContainer&) -> int { throw std::runtime_error("no"); });

        EXPECT_EQ(c.read(doubled), 2);
        c.read(counter).set(5);
        EXPECT_THROW(c.read(broken), std::runtime_error);
        c.invalidate(counter);
        EXPECT_EQ(c.read(doubled), 2) << "rebuilt from a fresh counter";
        c.dispose();
        // counter is added before doubled because its build finishes inside doubled's. An
        // invalidation is reported as dispose, closing the container as unmount, and broken, which
        // never had a value, appears only as a failure.
        const std::vector<std::string> expected{"add:counter", "add:doubled",   "update:counter",  "fail:broken",
                                                "dispose:doubled", "dispose:counter", "add:counter", "add:doubled",
                                                "unmount:doubled", "unmount:counter", "container"};
        EXPECT_EQ(observer->log, expected);
    }
}

} // namespace
} // namespace tallisk
