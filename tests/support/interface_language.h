#pragma once

#include "app/state/app_language.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"

#include <memory>

namespace tallisk::test {

// The interface language is Chinese, with the shipped catalogs, until the returned guard goes; then
// English again. Tests below the app layer read their texts in Chinese through it too.
[[nodiscard]] inline std::shared_ptr<void> chineseUntilDone()
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    return std::shared_ptr<void>(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
}

} // namespace tallisk::test
