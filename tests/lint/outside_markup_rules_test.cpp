#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A place that reads markup takes outside text only through outsideMarkup (or markupEscaped of a
// text displayText already gave), which shows hidden characters as markers and bounds the
// length. Escaping by hand keeps the markup out but lets an override or a tag character through.
TEST(OutsideMarkupRules, RichTextTakesOutsideTextOnlyThroughTheHelper)
{
    const QRegularExpression escaped(QStringLiteral(R"(\btoHtmlEscaped\s*\()"));
    // Texts the application composes itself, and documents written as HTML that no label shows.
    const QStringList exceptions{
        QStringLiteral("platform/outside_text.cpp"),
        QStringLiteral("services/insights/insights_report.cpp"),        // an HTML report file the user opens
        QStringLiteral("app/login/login_page.cpp"),                     // catalog texts and our own legal titles
        QStringLiteral("app/coding/viewers/cc_tab_content_image.cpp"), // a catalog text
        QStringLiteral("app/coding/viewers/cc_docx_reader.cpp"),       // a document's body, in the markup parsers' budget
        QStringLiteral("plugins/orchard/plant_library/presentation/species_profile_card.cpp"), // the library's own labels
    };
    const QStringList found = tallisk::test::sourceLinesMatching(escaped, [&](const QString& rel) { return !exceptions.contains(rel); });
    EXPECT_EQ(found, QStringList());
}
