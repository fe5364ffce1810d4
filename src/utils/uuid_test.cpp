/*
 * Checks isUuid against a table of accepted and refused texts, and newUuidV4 by drawing ids in a
 * loop and matching each to the version 4 layout. The second test also passes each new id to
 * isUuid, which holds generator and checker to one form.
 */
#include "utils/uuid.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(Uuid, RecognisesTheCanonicalFormOnly)
{
    // The all-zero row has version digit 0 and must still pass: layout is judged, not version.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7c", true},
        {"3F2B8C1E-9A4D-4E7F-B2C6-1D0E5A9F8B7C", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"3f2b8c1e9a4d4e7fb2c61d0e5a9f8b7c", false},
        {"{3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7c}", false},
        {"3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7", false},
        {"3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7c0", false},
        {"3f2b8c1e-9a4d-4e7f-b2c61-d0e5a9f8b7c", false},
        {"3f2b8c1g-9a4d-4e7f-b2c6-1d0e5a9f8b7c", false},
        {" 3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUuid(QString::fromLatin1(c.text)), c.valid) << c.text;
}

TEST(Uuid, NewIdsAreVersion4LowerCaseAndDistinct)
{
    const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = newUuidV4();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        ASSERT_TRUE(isUuid(id));
        seen.insert(id);
    }
    // Equal ids collapse in the set, so a single repeat would leave 1999.
    EXPECT_EQ(seen.size(), 2000);
}
