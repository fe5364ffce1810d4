#include "memdir/secret_scanner.h"
#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/secret_shapes.h"

#include "tests/support/secret_canaries.h"
#include "tests/support/secret_rule_samples.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tallisk {
namespace {

using test::Canary;
using test::canaries;

// Every sink that hands text on: the journal's scrub of texts, fields and errors (what lands on
// disk and in the export), the configuration cleaner (export summaries, conversations, the
// clipboard and hook prompts share its scrubText) and its walk over JSON.
struct Sink {
    const char* name;
    std::function<QString(const QString&)> pass;
};

QList<Sink> sinks()
{
    static const DiagnosticRedaction redaction(QStringLiteral("canary"));
    return {
        {"scrub", [](const QString& t) { return redaction.scrub(t); }},
        {"fields", [](const QString& t) { return QString::fromStdString(redaction.fields(Json{{"detail", t.toStdString()}}).dump()); }},
        {"error",
         [](const QString& t) {
             return QString::fromStdString(redaction.error(std::make_exception_ptr(std::runtime_error(t.toStdString()))).dump());
         }},
        {"endpoint", [](const QString& t) { return QString::fromStdString(redaction.endpoint(t).dump()); }},
        {"scrubText", [](const QString& t) { return DiagnosticConfigurationRedaction(redaction).scrubText(t); }},
        {"clean",
         [](const QString& t) {
             DiagnosticConfigurationRedaction cleaner(redaction);
             return QString::fromStdString(cleaner.clean(Json{{"args", Json::array({t.toStdString()})}, {"note", t.toStdString()}}).dump());
         }},
    };
}

// Each canary as written, and with a character that draws as nothing inside its secret (a zero-width
// space, a soft hyphen, a bidi isolate, a tag): pasted text carries them, and one hid a key from
// the redactor while the scanner saw through it.
QList<Canary> canariesWithInvisibles()
{
    QList<Canary> out;
    const QList<QString> invisibles{QString(QChar(0x200B)), QString(QChar(0x00AD)), QString(QChar(0x2066)),
                                    QString::fromUcs4(U"\U000E0041", 1)};
    for (const Canary& canary : canaries()) {
        out << canary;
        const qsizetype at = canary.line.indexOf(canary.secret) + 4;
        for (const QString& mark : invisibles)
            out << Canary{canary.shape, QString(canary.line).insert(at, mark), canary.secret};
    }
    return out;
}

QString visible(QString text)
{
    for (const QString& mark : {QString(QChar(0x200B)), QString(QChar(0x00AD)), QString(QChar(0x2066)), QString::fromUcs4(U"\U000E0041", 1)})
        text.remove(mark);
    return text;
}

TEST(SecretCanaries, NoShapeSurvivesAnySink)
{
    for (const Canary& canary : canariesWithInvisibles())
        for (const Sink& sink : sinks()) {
            const QString out = sink.pass(canary.line);
            EXPECT_FALSE(visible(out).contains(canary.secret)) << canary.shape << " through " << sink.name << ": " << out.toStdString();
        }
    // A text without a secret keeps its invisible characters: a joiner is part of how a word is written.
    const QString word = QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 build passed");
    const DiagnosticRedaction redaction(QStringLiteral("canary"));
    EXPECT_EQ(redaction.scrub(word), word);
    EXPECT_EQ(DiagnosticConfigurationRedaction(redaction).scrubText(word), word);
}

// Each token the scanner keeps from syncing is one no sink lets through either: the sample's longest
// word is the token.
TEST(SecretCanaries, EveryTokenTheScannerKnowsIsRemovedByEverySink)
{
    for (const QString& sample : test::secretRuleSamples()) {
        QString token;
        for (const QString& word : sample.split(QRegularExpression(QStringLiteral("\\s+"))))
            if (word.size() > token.size())
                token = word;
        for (const Sink& sink : sinks()) {
            const QString out = sink.pass(sample);
            EXPECT_FALSE(out.contains(token)) << sink.name << ": " << out.toStdString();
        }
    }
}

// The scanner that keeps a note from syncing and a Write from landing knows the same shapes.
TEST(SecretCanaries, TheScannerFindsEveryShape)
{
    for (const Canary& canary : canariesWithInvisibles()) {
        EXPECT_TRUE(containsSecrets(canary.line)) << canary.shape;
        EXPECT_FALSE(scanForSecrets(canary.line).isEmpty()) << canary.shape;
    }
    // What only names where a secret comes from is ordinary code.
    for (const char* code : {"password = os.environ[\"DB_PASSWORD\"]", "api_key: str = Field(...)", "token=$API_TOKEN",
                             "curl -u \"$USER:$PASS\" https://x.test", "postgres://app:${DB_PASS}@db/app",
                             "mysql -u root -p shop", "the password prompt", "Authorization: Bearer <token>", "--token <TOKEN>",
                             "mysql -u root -pPASSWORD shop", "curl -u user:password https://x.test", "--api-key YOUR_API_KEY",
                             "password=your_password"}) {
        EXPECT_FALSE(containsSecrets(QString::fromUtf8(code))) << code;
        EXPECT_EQ(redactSecretShapes(QString::fromUtf8(code)), QString::fromUtf8(code)) << code;
    }
}

// The redactor and the scanner read one catalogue: what an export hides is what a note, a synced
// file or an episode may not hold, and the other way round.
TEST(SecretCanaries, TheRedactorAndTheScannerAgree)
{
    const QString nbsp(QChar(0xA0));
    const QString pem = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n");
    const QList<QString> secrets{
        QStringLiteral("Cookie: sessionid=Q7s3ss10nv4lue"),
        QStringLiteral("set-cookie: sid=Q7s1dv4lue; Path=/"),
        QStringLiteral("cookie=Q7c00kiev4lue"),
        QStringLiteral("userCookie=Q7c00kiev4lue"),
        QStringLiteral("Authorization: Bearer abc123def456"),
        QStringLiteral("proxy-authorization: Digest username=\"ann\", response=\"6629fae4\""),
        QStringLiteral("signature=Q7s1gn4tur3v4lue"),
        QStringLiteral("https://b.s3.test/o?X-Amz-Credential=x&x-amz-signature=Q7a2b3c4d5e6f7"),
        QStringLiteral("SSHPASS=Q7ssh-p4ss rsync -e sshpass"),
        pem + QStringLiteral("-----END RSA PRIVATE KEY-----"),
        pem,
        QStringLiteral("-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"),
        QStringLiteral("token github_pat_11ABCDEFG0123456789_abcdefghijkl"),
        QStringLiteral("Password") + nbsp + u'=' + nbsp + QStringLiteral("Q7n0brk-p4ss"),
        QStringLiteral("password\uFF1AQ7fullw1dth"),
        QStringLiteral("db_password=hunter2x"),
    };
    const DiagnosticRedaction redaction(QStringLiteral("agree"));
    for (const QString& text : secrets) {
        EXPECT_NE(redaction.scrub(text), text) << "scrub kept " << text.toStdString();
        EXPECT_TRUE(containsSecrets(text)) << "the scan passed " << text.toStdString();
    }
    // Plain text and what only names a secret pass both.
    for (const char* text : {"the password prompt", "cookie banner shown", "password=<password>"}) {
        const QString t = QString::fromUtf8(text);
        EXPECT_EQ(redaction.scrub(t) == t, !containsSecrets(t)) << text;
    }
}

} // namespace
} // namespace tallisk
