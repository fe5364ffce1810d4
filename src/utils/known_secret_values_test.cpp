#include "utils/known_secret_values.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A secret is hidden in the forms it takes inside JSON text and URLs, not only as written.
TEST(KnownSecretValues, EveryWrittenFormOfAValueIsHidden)
{
    const QString secret = QStringLiteral("pa\"ss\\w0rd/&=+ key");
    rememberSecretValues({secret});
    for (const QString& text : {QStringLiteral("raw pa\"ss\\w0rd/&=+ key end"),
                                QStringLiteral(R"({"v":"pa\"ss\\w0rd/&=+ key"})"),
                                QStringLiteral("https://h/?p=pa%22ss%5Cw0rd%2F%26%3D%2B%20key&x=1")}) {
        const QString hidden = hideKnownSecretValues(text);
        EXPECT_FALSE(hidden.contains(QStringLiteral("w0rd"))) << hidden.toStdString();
        EXPECT_TRUE(hidden.contains(QStringLiteral("[REDACTED]"))) << hidden.toStdString();
    }
}

// What a secret store keeps: a plain value whole; a session or token set by its credential strings.
TEST(KnownSecretValues, StoredSecretsAreKnownByWhatTheyHold)
{
    rememberStoredSecret(QByteArrayLiteral("plainStoredValue4411"));
    rememberStoredSecret(QByteArrayLiteral(
        R"({"access_token":"acc3ssT0kenValue","refresh_token":"r3freshT0kenValue","token_type":"bearer",)"
        R"("user":{"email":"ann@example.com"},"headers":{"X-Team":"teamHeaderValue9"}})"));
    const QString hidden = hideKnownSecretValues(QStringLiteral(
        "plainStoredValue4411 acc3ssT0kenValue r3freshT0kenValue teamHeaderValue9 ann@example.com bearer"));
    EXPECT_EQ(hidden, QStringLiteral("[REDACTED] [REDACTED] [REDACTED] [REDACTED] ann@example.com bearer"));
    // A deep text is taken as a plain value, never handed to the parser.
    const QByteArray deep = QByteArray(20000, '[') + QByteArray(20000, ']');
    rememberStoredSecret(deep);
    EXPECT_EQ(hideKnownSecretValues(QString::fromLatin1(deep)), QStringLiteral("[REDACTED]"));
    EXPECT_GE(longestKnownSecretValue(), deep.size());
}

} // namespace
} // namespace tallisk
