/*
 * Compares logSafeText with a table of expected results, from plain text that must stay as it is
 * to terminal sequences, line breaks, DEL, a C1 character and NUL.
 */
#include "utils/log_text.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(LogSafeText, ControlCharactersAreWrittenAsEscapes)
{
    // In out the doubled backslash makes four visible characters of \x07, where in holds one
    // control character.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("plain · 文字"), QStringLiteral("plain · 文字")},
        {QStringLiteral("\x1b]52;c;aGk=\x07"), QStringLiteral("\\x1b]52;c;aGk=\\x07")},
        {QStringLiteral("a\nb\r\tc"), QStringLiteral("a\\x0ab\\x0d\\x09c")},
        {QString(QChar(0x7f)) + QChar(0x9b) + QStringLiteral("2J"), QStringLiteral("\\x7f\\u009b2J")},
        {QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("\\x00x")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logSafeText(c.in).toStdString(), c.out.toStdString());
}

} // namespace
} // namespace tallisk
