#include "utils/secret_shapes.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;

namespace {

// The text as a JSON string's body: quotes and backslashes escaped, slashes too as some writers do.
QString jsonEscaped(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\' || c == u'/')
            out += u'\\';
        if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

QString unicodeEscaped(const QString& text)
{
    QString out;
    for (const QChar c : text)
        out += c.isLetterOrNumber() || c == u' ' ? QString(c) : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return out;
}

QString percentEncoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// The secret's core split in two by a backslash and a line break, as a shell line goes on.
QString splitByEscapedNewline(const QString& text)
{
    QString out = text;
    return out.replace(QStringLiteral("Q7wZ9kLm3xV8pR2t"), QStringLiteral("Q7wZ9kLm\\\n3xV8pR2t"));
}

} // namespace

// Every kind of secret the catalogue knows, written as a JSON string, with backslash-u escapes,
// percent-encoded, split by an escaped line break, or as JSON inside JSON, is redacted: neither
// half of it is left, and the text around it keeps its form.
TEST(SecretShapes, SecretsAreRedactedInEveryEscaping)
{
    const char* kinds[] = {
        "{\"refresh_token\": \"Q7wZ9kLm3xV8pR2t\"}",
        "token ghp_Q7wZ9kLm3xV8pR2tAbCdEf1234567890",
        "postgres://app:Q7wZ9kLm3xV8pR2t@db.example:5432/x",
        "Authorization: Bearer Q7wZ9kLm3xV8pR2tAbCd",
        "https://api.example/cb?access_token=Q7wZ9kLm3xV8pR2t&x=1",
        "https://hooks.slack.com/services/T0000/B0000/Q7wZ9kLm3xV8pR2t",
        "OPENAI_KEY=sk-proj-Q7wZ9kLm3xV8pR2tAbCd1234",
        "DB_PASS=Q7wZ9kLm3xV8pR2t",
    };
    const std::pair<const char*, std::function<QString(const QString&)>> escapings[] = {
        {"as written", [](const QString& t) { return t; }},
        {"JSON string", jsonEscaped},
        {"JSON inside JSON", [](const QString& t) { return jsonEscaped(jsonEscaped(t)); }},
        {"backslash-u", unicodeEscaped},
        {"percent-encoded", percentEncoded},
        {"split by an escaped line break", splitByEscapedNewline},
        {"split, then a JSON string", [](const QString& t) { return jsonEscaped(splitByEscapedNewline(t)); }},
    };
    for (const char* kind : kinds)
        for (const auto& [name, escape] : escapings) {
            const QString text = QStringLiteral("tool said: ") + escape(QString::fromLatin1(kind)) + QStringLiteral(" done");
            const QString out = redactSecretShapes(text);
            EXPECT_FALSE(out.contains(QStringLiteral("Q7wZ9kLm")) || out.contains(QStringLiteral("3xV8pR2t")))
                << name << ": " << text.toStdString() << " -> " << out.toStdString();
            EXPECT_TRUE(out.startsWith(QStringLiteral("tool said: ")) && out.endsWith(QStringLiteral(" done"))) << out.toStdString();
        }
    // Only the secret goes: the escaped JSON around it is left as it was written.
    EXPECT_EQ(redactSecretShapes(QStringLiteral("{\\\"refresh_token\\\":\\\"Q7wZ9kLm3xV8pR2t\\\",\\\"n\\\":1}")),
              QStringLiteral("{\\\"refresh_token\\\":[REDACTED],\\\"n\\\":1}"));
    // Escapes that hide nothing change nothing.
    for (const char* plain : {"C:\\\\users\\\\ann\\\\notes.txt", "50%25 done\\n\\tnext", "a\\\nb"})
        EXPECT_EQ(redactSecretShapes(QString::fromLatin1(plain)), QString::fromLatin1(plain));
}

// What the redactors hide the scans refuse, and the whole value goes: a password holding "&",
// one named in German, French or Chinese, a letters-only key, a token whose payload is "{}".
// So is a password told in a sentence, in English or Chinese, and prose about passwords is not.
// Lookalikes are not refused, and "&" still ends a value where it starts another parameter.
TEST(SecretShapes, RedactionAndScanAgreeOnEachCredential)
{
    const struct {
        QString text;
        QString secret; // empty: nothing to find
    } rows[] = {
        {QStringLiteral("secret: Tr0ub4dor&3"), QStringLiteral("Tr0ub4dor&3")},
        {QStringLiteral("DB_PASS=Tr0ub4dor&3 ./run"), QStringLiteral("Tr0ub4dor&3")},
        {QStringLiteral("passwort=Geheim&2024x"), QStringLiteral("Geheim&2024x")},
        {QStringLiteral("Kennwort: Sommer-2024!"), QStringLiteral("Sommer-2024!")},
        {QStringLiteral("mot de passe: Soleil42lune"), QStringLiteral("Soleil42lune")},
        {QString::fromUtf8("密码=Hu4ngHe2024"), QStringLiteral("Hu4ngHe2024")},
        {QString::fromUtf8("数据库密码：Hu4ngHe2024"), QStringLiteral("Hu4ngHe2024")},
        {QStringLiteral("key sk-AbcdefGhijklMnopqrStuvwxYzabcdEfghIjkl"), QStringLiteral("AbcdefGhijklMnopqrStuvwxYzabcdEfghIjkl")},
        {QStringLiteral("jwt eyJhbGciOiJIUzI1NiJ9.e30.JoUD-_Ydua_5ZMs1SWOpQaPRYpzbLGViYXjU2JgJngK"), QStringLiteral("JoUD-_Ydua_5ZMs1")},
        {QStringLiteral("my password is hunter2"), QStringLiteral("hunter2")},
        {QStringLiteral("My Wi-Fi password is Tr0ub4dor&3."), QStringLiteral("Tr0ub4dor&3")},
        {QStringLiteral("the root password was p@ssw0rd9! then I left"), QStringLiteral("p@ssw0rd9")},
        {QStringLiteral("our passphrase is 'correct horse battery'"), QStringLiteral("correct horse battery")},
        {QString::fromUtf8("我的密码是hunter2"), QStringLiteral("hunter2")},
        {QString::fromUtf8("服务器的密码为 Hu4ngHe2024。"), QStringLiteral("Hu4ngHe2024")},
        {QStringLiteral("the password is wrong"), {}},
        {QStringLiteral("Your password is too short: use 12 characters."), {}},
        {QStringLiteral("The password is stored in the OS keychain."), {}},
        {QStringLiteral("the password is well-known to the team"), {}},
        {QStringLiteral("the password is $DB_PASSWORD"), {}},
        {QString::fromUtf8("密码是必填项，至少 8 位"), {}},
        {QStringLiteral("see sk-learning-notes for the course"), {}},
        {QStringLiteral("fish & chips: tasty"), {}},
    };
    for (const auto& r : rows) {
        const QString redacted = redactSecretShapes(redactCredentialFields(r.text));
        const QStringList ids = secretShapeIds(r.text);
        if (r.secret.isEmpty()) {
            // The loose forms may still hide a lookalike from an export; a note is not refused for it.
            EXPECT_TRUE(ids.isEmpty()) << r.text.toStdString() << ": " << ids.join(u',').toStdString();
            continue;
        }
        EXPECT_FALSE(redacted.contains(r.secret) || redacted.contains(r.secret.right(2) + u' ') || redacted.endsWith(r.secret.right(2)))
            << r.text.toStdString() << " -> " << redacted.toStdString();
        EXPECT_FALSE(ids.isEmpty()) << r.text.toStdString();
    }
    EXPECT_EQ(redactCredentialFields(QStringLiteral("https://x.example/cb?token=Q7wZ9kLm3xV8&lang=en")),
              QStringLiteral("https://x.example/cb?token=\"[REDACTED]\"&lang=en"));
}
