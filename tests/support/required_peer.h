#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <string>

namespace tallisk::test {

// What a test needs from the machine beyond the build: npm packages under tools/npm (node
// included) and programs on PATH. Each names what is missing here, empty when all is present.
QString missingNpmPeers(const QStringList& packages);
QString missingPrograms(const QStringList& programs);

// Under CI=true (or CI=1) a missing peer fails the test: a green CI run must mean every peer
// ran. Elsewhere the test is skipped, so a checkout without the peers still runs the rest.
bool missingPeersFailTests();
std::string missingPeersMessage(const QString& missing);

} // namespace tallisk::test

// Skips the test (fails it under CI) when `missing` names anything. For a test body or SetUp.
#define TALLISK_REQUIRE_PEERS(missing)                                                          \
    if (const QString tallisk_missing_peers_ = (missing); tallisk_missing_peers_.isEmpty()) {   \
    } else if (::tallisk::test::missingPeersFailTests())                                        \
        GTEST_FAIL() << ::tallisk::test::missingPeersMessage(tallisk_missing_peers_);           \
    else                                                                                        \
        GTEST_SKIP() << ::tallisk::test::missingPeersMessage(tallisk_missing_peers_)
