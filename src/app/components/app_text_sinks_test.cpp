#include "app/components/app_text_sinks.h"

#include "tests/support/outside_text_sinks_check.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A plain string that carries a name or a message shows on every widget that takes one as it is
// typed, its hidden characters as markers, loading nothing its markup names.
TEST(AppTextSinksTest, EveryPlainStringSinkShowsHiddenCharactersAsMarkers)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    test::expectSinksShowPlainCharacters(appTextSinks(), hostile.names());
    EXPECT_FALSE(hostile.fifoTouched());
}

} // namespace
} // namespace tallisk
