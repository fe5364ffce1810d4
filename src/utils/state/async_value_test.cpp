#include "utils/state/async_value.h"

#include "tests/support/async_test.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;
using Value = AsyncValue<QString>;

const Provider<AsyncNotifier<QString>> nameProvider(QStringLiteral("nameProvider"),
                                                    [](StateContainer&) { return AsyncNotifier<QString>(Value::loading()); });

// Sets the provider's state from the event loop, as a loader finishing later would.
void later(StateContainer& c, int ms, Value v)
{
    QTimer::singleShot(ms, [&c, v] { c.read(nameProvider).set(v); });
}

TEST(FirstAsyncData, PassesOverLoadingAndTakesTheFirstData)
{
    StateContainer c;
    later(c, 5, Value::loading());
    later(c, 10, Value::data(QStringLiteral("ada 注")));
    later(c, 15, Value::failure(std::make_exception_ptr(std::runtime_error("later")), QStringLiteral("ada 注")));
    EXPECT_EQ(runTask(firstAsyncData(c, nameProvider, 2000)), QStringLiteral("ada 注"));

    // Data already there answers at once.
    EXPECT_EQ(runTask(firstAsyncData(c, nameProvider, 2000)), QStringLiteral("ada 注"));
    // The later error changes nothing for the waits that already ended.
    ASSERT_TRUE(test::waitUntil([&] { return c.read(nameProvider).value().kind == Value::Kind::error; }));
}

TEST(FirstAsyncData, AnErrorWithoutAValueFailsAndSilenceTimesOut)
{
    StateContainer c;
    later(c, 5, Value::failure(std::make_exception_ptr(std::runtime_error("unreachable"))));
    try {
        runTask(firstAsyncData(c, nameProvider, 2000));
        ADD_FAILURE() << "expected the provider's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unreachable");
    }

    StateContainer quiet;
    EXPECT_THROW(runTask(firstAsyncData(quiet, nameProvider, 50)), TimeoutError);
    // An error that still carries a value gives the value.
    quiet.read(nameProvider).set(Value::failure(std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("kept")));
    EXPECT_EQ(runTask(firstAsyncData(quiet, nameProvider, 50)), QStringLiteral("kept"));
}

} // namespace
} // namespace tallisk
