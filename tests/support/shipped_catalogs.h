#pragma once

#include "test_paths.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <map>

namespace tallisk::test {

// Each shipped locale's entries, merged over its files as the application installs them.
inline std::map<QString, QHash<QString, QString>> shippedCatalogs()
{
    const QString root = test::sourceDir() + u'/';
    std::map<QString, QHash<QString, QString>> catalogs;
    const auto manifest = tryParseJson(readFileBytes(root + QStringLiteral("assets/i18n/manifest.json")).value_or(""));
    if (!manifest || !manifest->is_object()) {
        ADD_FAILURE() << "assets/i18n/manifest.json is not a JSON object";
        return catalogs;
    }
    for (auto locale = manifest->begin(); locale != manifest->end(); ++locale) {
        auto& entries = catalogs[QString::fromStdString(locale.key())];
        for (const Json& file : locale.value()) {
            const QString path = QString::fromStdString(file.get<std::string>());
            const auto json = tryParseJson(readFileBytes(root + path).value_or(""));
            if (!json || !json->is_object()) {
                ADD_FAILURE() << path.toStdString() << " is not a JSON object of texts";
                continue;
            }
            for (auto e = json->begin(); e != json->end(); ++e) {
                const QString key = QString::fromStdString(e.key());
                const QString value = QString::fromStdString(e.value().get<std::string>());
                // The application installs a file all or nothing: one text that another file
                // words differently leaves every text of this file in English.
                if (entries.contains(key) && entries.value(key) != value)
                    ADD_FAILURE() << path.toStdString() << " words " << Json(key.toStdString()).dump(-1, ' ', false) << " otherwise than an earlier file of "
                                  << locale.key() << ", so the application rejects the whole file";
                entries.insert(key, value);
            }
        }
    }
    return catalogs;
}

} // namespace tallisk::test
