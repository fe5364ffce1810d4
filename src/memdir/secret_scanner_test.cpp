#include "memdir/secret_scanner.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include "utils/js_regexp.h"
#include "utils/known_secret_values.h"

#include "tests/support/node_json.h"
#include "tests/support/secret_rule_samples.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString rep(const char* unit, int n) { return QString::fromLatin1(unit).repeated(n); }
QStringList samples() { return test::secretRuleSamples(); }

// Texts that look close to a rule but are not what it takes.
QStringList nearMisses()
{
    return {
        "AKIA" + rep("ABCDEFGH", 2) + "Q",               // glued to a letter
        "AIza" + rep("a", 35) + "b",                       // one character too long
        "AIza" + rep("a", 35) + "\"",
        "AIza" + rep("a", 35) + "\\n",
        "-----begin private key-----\n" + rep("a", 64) + "\n-----end private key-----",
        "-----BEGIN PRIVATE KEY-----\n" + rep("a", 20) + "\n-----END PRIVATE KEY-----",
        "ghp_" + rep("a", 35),
        "xapp-1-a-1-a",
        "sk-ant-api03-" + rep("a", 92) + "AA",
        "sk-" + rep("a", 20) + "T3BlbkFJ" + rep("b", 20),
        "Ünïcode text with no secret at all — 日本語 🎉",
        "",
    };
}

TEST(SecretScanner, EachRuleFindsItsKindOnceAndSaysOnlyItsId)
{
    const QList<SecretRule>& rules = secretRules();
    const QStringList texts = samples();
    ASSERT_EQ(rules.size(), 40);
    ASSERT_EQ(texts.size(), rules.size());
    for (int i = 0; i < rules.size(); ++i) {
        const QList<SecretMatch> found = scanForSecrets(texts[i]);
        EXPECT_TRUE(found.contains(SecretMatch{rules[i].id})) << rules[i].id.toStdString();
        EXPECT_TRUE(containsSecrets(texts[i]));
        for (const SecretMatch& m : found)
            EXPECT_FALSE(m.toString().contains(texts[i])) << "a match never carries the secret";
    }
    // Two tokens of one kind are one finding; two kinds are two, in rule order.
    const QString twoTokens = texts[9] + " and ghp_" + rep("Z9", 18) + "\n" + texts.back();
    EXPECT_EQ(scanForSecrets(twoTokens), (QList<SecretMatch>{{"github-pat"}, {"private-key"}}));
    // Found at the end of a text much larger than any read buffer.
    EXPECT_EQ(scanForSecrets(QString(2 * 1024 * 1024, u'x') + " " + texts[21]), QList<SecretMatch>{{"npm-access-token"}});

    EXPECT_TRUE(scanForSecrets("").isEmpty());
    EXPECT_FALSE(containsSecrets(""));
    EXPECT_EQ(scanForSecrets(nearMisses()[0]), QList<SecretMatch>{});
    EXPECT_EQ(scanForSecrets(nearMisses()[1]), QList<SecretMatch>{});
    EXPECT_FALSE(scanForSecrets(nearMisses()[2]).isEmpty());
    EXPECT_FALSE(scanForSecrets(nearMisses()[3]).isEmpty());
    EXPECT_EQ(scanForSecrets(nearMisses()[4]), QList<SecretMatch>{{"private-key"}});
    // Too short for the key rule, still a block the exports hide: no note may hold it either.
    EXPECT_EQ(scanForSecrets(nearMisses()[5]), QList<SecretMatch>{{"private-key-block"}});
}

// A character that draws as nothing, put inside any rule's token, hides nothing.
TEST(SecretScanner, InvisibleCharactersInsideATokenHideNothing)
{
    const QString invisibles[] = {
        QString(QChar(0x200B)), QString(QChar(0x00AD)), QString(QChar(0x2060)), QString(QChar(0xFEFF)),
        QString(QChar(0xFE0F)), QString(QChar(0x034F)), QString::fromUcs4(U"\U000E0041"),
    };
    const QList<SecretRule>& rules = secretRules();
    const QStringList texts = samples();
    for (qsizetype i = 0; i < rules.size(); ++i)
        for (const QString& c : invisibles) {
            QString hidden = texts[i];
            hidden.insert(hidden.size() / 2, c);
            hidden.insert(hidden.size() / 3, c + c);
            EXPECT_TRUE(scanForSecrets(hidden).contains(SecretMatch{rules[i].id}))
                << rules[i].id.toStdString() << " with U+" << QString::number(c.toUcs4().value(0), 16).toStdString();
        }
    // A Chinese or emoji text keeps its joiners and is no finding for them.
    EXPECT_EQ(scanForSecrets(QString::fromUtf8("家\u200D人 👩\u200D👩\u200D👧 标\uFE0F题")), QList<SecretMatch>{});
}

// The private-key rule answers as its pattern does, and stays linear in hostile text: many
// headers that never close, 8 MiB of them.
TEST(SecretScanner, PrivateKeyRuleMatchesItsPatternAndStaysLinear)
{
    const SecretRule* rule = nullptr;
    for (const SecretRule& r : secretRules())
        if (r.id == QLatin1String("private-key"))
            rule = &r;
    ASSERT_NE(rule, nullptr);
    const JsRegExp pattern = JsRegExp::compile(rule->source, QStringLiteral("i"));
    const QString body64 = rep("A", 64);
    const QStringList texts{
        "-----BEGIN PRIVATE KEY-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----" + rep("A", 63) + "-----END PRIVATE KEY-----",
        "-----begin openssh private key block-----\n" + body64 + "\n-----end x private key block-----",
        "-----BEGIN " + rep("X", 100) + "PRIVATE KEY-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN " + rep("X", 101) + "PRIVATE KEY-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN RSA PRIVATE KEY----" + body64 + "-----END RSA PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY BLOCK-----" + body64 + "-----END PRIVATE KEY BLOCK----",
        "-----END PRIVATE KEY-----" + body64 + "-----BEGIN PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----" + body64 + "-----END PRIVATE KEY-----" + body64 + "-----BEGIN PRIVATE KEY-----",
        "-----BEGIN PUBLIC KEY-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY PRIVATE KEY-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY\n-----" + body64 + "-----END PRIVATE KEY-----",
        "-----BEGIN-----BEGIN PRIVATE KEY-----" + body64 + "-----END-----END PRIVATE KEY-----",
        "x-----BEGIN PRIVATE KEY-----" + rep("é\n", 40) + "-----END PRIVATE KEY BLOCK-----y",
    };
    for (const QString& t : texts)
        EXPECT_EQ(scanForSecrets(t).contains(SecretMatch{QStringLiteral("private-key")}), pattern.matchFrom(t, 0).has_value())
            << t.left(60).toStdString();

    const QString header = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\n");
    QString unclosed = header.repeated(8 * 1024 * 1024 / header.size());
    EXPECT_FALSE(scanForSecrets(unclosed).contains(SecretMatch{QStringLiteral("private-key")}));
    unclosed += body64 + QStringLiteral("\n-----END RSA PRIVATE KEY-----");
    EXPECT_TRUE(scanForSecrets(unclosed).contains(SecretMatch{QStringLiteral("private-key")}));
}

// Credentials as people write them in notes and shell files, and the words that only look close.
TEST(SecretScanner, CommonCredentialFormsAreFoundAndLookalikesAreNot)
{
    const QString body = rep("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", 2);
    const QString token = rep("A1", 18);
    const struct {
        QString text;
        bool found;
    } rows[] = {
        {"PGPASSWORD=s3cr3tvalue psql -h db", true},
        {"DB_PASS=hunter2x", true},
        {"REDIS_PASS=correcthorse", true},
        {"SMTP_PASS: 'mail-pass-77'", true},
        {"ADMIN_PASS=adm1nadm1n", true},
        {"SECRET_KEY_BASE=9f8e7d6c5b4a39281706", true},
        {"export DB_PASS=hunter2x", true},
        {"\"privateKey\": \"q9w8e7r6t5\"", true},
        {"-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n" + body + "\n", true},
        {"-----BEGIN EC PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00FF\r\n\r\n" + body + "\r\n", true},
        {"-----BEGIN PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\n" + body, true},
        {"see ghp%5F" + token + " here", true},
        {"{\"t\": \"\\u0067hp_" + token + "\"}", true},
        {"{\"t\": \"ghp\\u005F" + token + "\"}", true},
        {"x=%67%68%70%5f" + token, true},
        {"PASSTHROUGH=enabled-always", false},
        {"KEYBOARD=us-international", false},
        {"BYPASS=proxy.internal.example", false},
        {"{\"key\": \"ctrl+shift+p\", \"command\": \"palette\"}", false},
        {"TOKEN_URL=https://auth.example.com/oauth/token", false},
        {"PASSWORD_MIN_LENGTH=12345", false},
        {"DB_PASS=${DB_PASS}", false},
        {"-----BEGIN PRIVATE KEY-----\n" + rep("A", 63) + "\n", true}, // a key cut short
        {"-----BEGIN PRIVATE KEY-----\nnot a key body, only words about one", false},
        {"100%25 done, 50%-off \\u00e9t\u00e9", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(containsSecrets(r.text), r.found) << r.text.toStdString();
}

// What a change brings in is judged by the secret itself, not its kind: keeping a secret passes,
// adding a second one of a kind the text already holds does not. Every rule's own sample takes part.
TEST(SecretScanner, AChangeBringsInTheSecretsTheOldTextDidNotHold)
{
    const QString body = rep("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", 2);
    const QString keyA = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----";
    const QString keyB = "-----BEGIN RSA PRIVATE KEY-----\n" + rep("Zk9", 22) + "\n-----END RSA PRIVATE KEY-----";
    const struct {
        const char* name;
        QString before, after;
        QStringList brought;
    } rows[] = {
        {"a password kept, another added", "DB_PASS=hunter2x\n", "DB_PASS=hunter2x\nREDIS_PASS=correcthorse\n", {"secret-assignment"}},
        {"a password replaced by another", "DB_PASS=hunter2x\n", "DB_PASS=tr0ub4dor3\n", {"secret-assignment"}},
        {"a password kept, a line added", "DB_PASS=hunter2x\n", "# db\nDB_PASS=hunter2x\nPORT=5432\n", {}},
        {"a password moved", "A=1\nDB_PASS=hunter2x\n", "DB_PASS=hunter2x\nA=1\n", {}},
        {"a token kept, another added", "t ghp_" + rep("A1", 18) + "\n", "t ghp_" + rep("A1", 18) + "\nu ghp_" + rep("B2", 18) + "\n",
         {"github-pat"}},
        {"a token kept, written escaped", "t ghp_" + rep("A1", 18), "t ghp%5F" + rep("A1", 18), {}},
        {"a key kept, another added", keyA + "\n", keyA + "\n" + keyB + "\n", {"private-key"}},
        {"a key kept", keyA + "\n", "# deploy key\n" + keyA + "\n", {}},
        {"nothing before", "", "DB_PASS=hunter2x", {"secret-assignment"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(secretRuleIdsBroughtIn(r.before, r.after), r.brought) << r.name;
    for (const QString& sample : samples()) {
        const QString before = "a " + sample + "\n";
        EXPECT_EQ(secretRuleIdsBroughtIn(before, before + "more text\n"), QStringList()) << sample.toStdString();
        EXPECT_FALSE(secretRuleIdsBroughtIn("a note\n", before).isEmpty()) << sample.toStdString();
    }
}

// The export and the secret scan read one catalogue: whatever the scrub removes from a text the
// scan refuses, and the other way, whatever follows the key in a note, a table cell, a URL or a
// Chinese sentence. Every rule's own sample takes part, so a rule added is checked unasked.
TEST(SecretScanner, WhatTheExportRemovesTheScanRefuses)
{
    const DiagnosticRedaction redaction(QStringLiteral("k"));
    const QStringList endings = {"",  " renew in May", "\n", "\"", ";", ".", ",", ")", "]", "}", ">", "|", ":",
                                 "/", "#top", "&x=1", QString::fromUtf8("，好"), QString::fromUtf8("。")};
    QStringList secrets = samples();
    // The vendors' forms no exact rule takes: other lengths, digits among the letters.
    secrets << "hf_" + rep("Ab3", 10) << "npm_" + rep("x9", 12) << "dop_v1_" + test::secretSampleHex(40)
            << "SG." + rep("a1", 11) + "." + rep("B_", 20) << "glpat-" + rep("k7", 9) << "rk_test_" + rep("Q", 12)
            << "AIza" + rep("-x_", 12).left(35) << "github_pat_" + rep("a1", 12);
    secrets << QString::fromUtf8("パスワード: Hu4ngHe2024x") << QString::fromUtf8("API密钥：") + test::secretSampleHex(32)
            << "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + test::secretSampleHex(8) + "-" + test::secretSampleHex(12)
            << "https://open.feishu.cn/open-apis/bot/v2/hook/" + test::secretSampleHex(8) + "-" + test::secretSampleHex(12);
    // Key files and logins of other tools: an age identity, a PuTTY key's private lines (one or
    // several), a registry login in a docker or podman config.
    secrets << QStringList{"AGE", "SECRET", "KEY", "1"}.join('-') + rep("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 2).left(58)
            << "Encryption: none\nPrivate-Lines: 1\nAAAAIB" + rep("x9Kq", 9) + "Zw=="
            << "Private-Lines: 2\r\n" + rep("Ab3+", 16) + "\r\n" + rep("Zq7/", 3) + "Yw=\r\nPrivate-MAC: " + test::secretSampleHex(64)
            << "{\"auths\": {\"ghcr.io\": {\"auth\": \"" + QString::fromLatin1(("ci-bot:" + test::secretSampleHex(24)).toLatin1().toBase64()) + "\"}}}";
    for (const QString& secret : secrets)
        for (const QString& end : endings) {
            const QString text = "maps key " + secret + end;
            const bool removed = redaction.scrub(text) != text;
            EXPECT_TRUE(removed) << text.toStdString();
            EXPECT_EQ(containsSecrets(text), removed) << text.toStdString() << " -> " << redaction.scrub(text).toStdString();
        }
    // Neither side takes words that only look like a key.
    for (const char* plain : {"the key-value store", "gsk_short", "see hf_hub docs", "xai-sdk, pul-request", "ask 123456789:AA",
                              "{\"auth\": \"required\"}", "see AGE-SECRET-KEY-1 in the age docs", "Private-Lines: 14\nPrivate-MAC: none"}) {
        const QString text = QString::fromLatin1(plain);
        EXPECT_EQ(redaction.scrub(text), text);
        EXPECT_FALSE(containsSecrets(text)) << plain;
    }
}

// A value the application holds as a secret is one whatever its shape: the export hides it, so
// the scan that guards notes, synced files and Write refuses it too, in the forms the scan reads.
TEST(SecretScanner, AValueTheApplicationHoldsAsASecretIsRefusedLikeOneOfAKnownShape)
{
    // Its own value: what a process remembers stays remembered for the other tests.
    const QString key = QStringLiteral("c0ffee15deadbeef0123456789abcdef");
    const QString note = "the proxy takes " + key + " for now";
    ASSERT_FALSE(containsSecrets(note)) << "a bare hex key has no shape of its own";
    rememberSecretValues({key});
    const DiagnosticRedaction redaction(QStringLiteral("k"));
    ASSERT_NE(redaction.scrub(note), note);
    const QString zeroWidth = note.left(20) + QChar(0x200B) + note.mid(20);
    for (const QString& text : QStringList{note, zeroWidth, "{\"k\": \"" + key + "\"}"}) {
        EXPECT_TRUE(containsSecrets(text)) << text.toStdString();
        EXPECT_EQ(secretRuleIdsBroughtIn(QString(), text), QStringList{"known-secret"}) << text.toStdString();
    }
    // An edit that keeps the value where it stood brings nothing new in.
    EXPECT_TRUE(secretRuleIdsBroughtIn(note, note + "\nmore").isEmpty());
}

TEST(SecretScanner, LabelsFromIds)
{
    const struct {
        const char* id;
        const char* label;
    } rows[] = {
        {"aws-access-token", "AWS Access Token"},
        {"github-fine-grained-pat", "GitHub Fine Grained PAT"},
        {"azure-ad-client-secret", "Azure AD Client Secret"},
        {"hashicorp-tf-api-token", "HashiCorp TF API Token"},
        {"pypi-upload-token", "PyPI Upload Token"},
        {"rarudarud-admin-api-key", "Rarudarud Admin API Key"},
        {"digitalocean-pat", "DigitalOcean PAT"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(getSecretLabel(r.id), r.label);
}

// The patterns are ECMAScript: Node's RegExp must answer every (rule, text) pair as we do.
TEST(SecretScanner, PatternsAgreeWithNodeRegExp)
{
    const QStringList texts = samples() + nearMisses();
    Json rules = Json::array();
    for (const SecretRule& r : secretRules())
        rules.push_back({{"source", r.source}, {"flags", r.ignoreCase ? "i" : ""}});
    Json input = {{"rules", rules}, {"texts", Json::array()}};
    for (const QString& t : texts)
        input["texts"].push_back(t);

    const Json node = test::runNodeJson(QStringLiteral(R"(
        let data = '';
        process.stdin.on('data', c => data += c);
        process.stdin.on('end', () => {
            const { rules, texts } = JSON.parse(data);
            const out = rules.map(r => { const re = new RegExp(r.source, r.flags); return texts.map(t => re.test(t)); });
            process.stdout.write(JSON.stringify(out));
        });
    )"), input);
    ASSERT_TRUE(node.is_array());
    ASSERT_EQ(node.size(), size_t(secretRules().size()));
    for (qsizetype i = 0; i < secretRules().size(); ++i) {
        const SecretRule& r = secretRules()[i];
        const JsRegExp ours = JsRegExp::compile(r.source, r.ignoreCase ? "i" : "");
        ASSERT_TRUE(ours.isValid()) << r.id.toStdString() << ": " << ours.error().toStdString();
        for (qsizetype j = 0; j < texts.size(); ++j)
            EXPECT_EQ(ours.matchFrom(texts[j], 0).has_value(), node[i][j].get<bool>())
                << r.id.toStdString() << " on text " << j;
    }
}

} // namespace
