#include "services/diagnostics/diagnostic_redaction.h"

#include "memdir/secret_scanner.h"

#include "utils/async/timeout.h"
#include "utils/known_secret_values.h"
#include "utils/network_error.h"
#include "utils/secret_shapes.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

using namespace tallisk;

namespace {

const DiagnosticRedaction redaction(QStringLiteral("test-key"));

QString marker(int length)
{
    return QStringLiteral("\n[truncated: %1 chars]").arg(length);
}

std::exception_ptr thrown(auto error)
{
    return std::make_exception_ptr(error);
}

// Errors of the system that describe themselves through details(), as file and parser errors do.
class PathError : public Error {
public:
    PathError() : Error(ErrorKind::file, QStringLiteral("cannot open"), QStringLiteral("open_failed")) {}
    ErrorDetails details() const override { return {QStringLiteral("/home/ann/api_key=abc"), {}, 13, {}}; }
};

class OffsetError : public Error {
public:
    OffsetError() : Error(ErrorKind::parse, QStringLiteral("bad header"), QStringLiteral("bad_header")) {}
    ErrorDetails details() const override { return {QStringLiteral("/x"), {}, 5, 42}; }
};

} // namespace

TEST(DiagnosticRedaction, ScrubCases)
{
    const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl");
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("password=hunter2 next"), QStringLiteral("password=\"[REDACTED]\" next")},
        {QStringLiteral("{\"password\": \"hun\\\"ter\", \"user\": \"ann\"}"),
         QStringLiteral("{\"password\": \"[REDACTED]\", \"user\": \"ann\"}")},
        {QStringLiteral("API-Key: 'abc def'; ok"), QStringLiteral("API-Key: \"[REDACTED]\"; ok")},
        // A quoted value cut short must not leak its start.
        {QStringLiteral("token: \"abc def"), QStringLiteral("token: \"[REDACTED]\"")},
        {QStringLiteral("passwords=visible"), QStringLiteral("passwords=visible")},
        {QStringLiteral("Authorization: Bearer abc.def"), QStringLiteral("Authorization: [REDACTED]")},
        {QStringLiteral("x\n  Set-Cookie :  a=b; Path=/\ny"), QStringLiteral("x\nSet-Cookie: [REDACTED]\ny")},
        {QStringLiteral("use bearer abc+/= now"), QStringLiteral("use bearer [REDACTED] now")},
        {QStringLiteral("see https://ann:pw@example.com/a/b"), QStringLiteral("see https://[REDACTED]@example.com/a/b")},
        {QStringLiteral("HTTPS://ann:pw@example.com"), QStringLiteral("HTTPS://ann:pw@example.com")},
        {QStringLiteral("k sk-abcdefgh123 e"), QStringLiteral("k [REDACTED] e")},
        {QStringLiteral("task-abcdefgh123"), QStringLiteral("task-abcdefgh123")},
        {QStringLiteral("ghp_") + QString(20, u'a') + QStringLiteral(" gho_short"), QStringLiteral("[REDACTED] gho_short")},
        {QStringLiteral("github_pat_") + QString(22, u'B'), QStringLiteral("[REDACTED]")},
        {QStringLiteral("jwt ") + jwt + QStringLiteral("."), QStringLiteral("jwt [REDACTED].")},
        {QStringLiteral("a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b"),
         QStringLiteral("a [REDACTED PRIVATE KEY] b")},
        {QStringLiteral("a -----BEGIN PRIVATE KEY-----\nMIIE\nno end"), QStringLiteral("a [REDACTED PRIVATE KEY]")},
        {QStringLiteral("plain text"), QStringLiteral("plain text")},
        // Services that take their key as a bare query parameter.
        {QStringLiteral("GET https://maps.example/ws/geocoder?location=1,2&key=QX7MAPKEY99 failed"),
         QStringLiteral("GET https://maps.example/ws/geocoder?location=1,2&key=[REDACTED] failed")},
        {QStringLiteral("wss://rt.example/socket?auth=abcdef123456&v=2"), QStringLiteral("wss://rt.example/socket?auth=[REDACTED]&v=2")},
        {QStringLiteral("/search?keyword=pear&monkey=1"), QStringLiteral("/search?keyword=pear&monkey=1")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redaction.scrub(c.input), c.expected) << c.input.toStdString();
}

// The tokens the scrub hides are the catalogue's, which every redactor reads: a kind added there
// is hidden everywhere, and the scrub keeps no list of its own beside it.
TEST(DiagnosticRedaction, TheTokensItHidesAreTheCatalogues)
{
    const QString tokens[] = {
        QStringLiteral("sk-abcdefgh123"),
        QStringLiteral("ghp_") + QString(20, u'a'),
        QStringLiteral("github_pat_") + QString(22, u'B'),
        QStringLiteral("xoxb-1234abcd"),
        QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"),
        QStringLiteral("AKIA") + QString(16, u'Q'),
        QStringLiteral("https://maps.example/geo?key=QX7MAPKEY99"),
    };
    for (const QString& token : tokens) {
        EXPECT_NE(redactSecretShapes(token), token) << token.toStdString();
        EXPECT_NE(redaction.scrub(QStringLiteral("seen ") + token), QStringLiteral("seen ") + token) << token.toStdString();
    }
    // The loosest forms are only hidden: plain words take them, and a note holding one is no key.
    EXPECT_TRUE(secretShapeIds(QStringLiteral("see sk-learning-notes")).isEmpty());
}

// An OpenPGP private key goes whole from an export in each form a paste or a log shows it, and the
// secret scan refuses the same text: its armour names a "BLOCK" the other kinds do not.
TEST(DiagnosticRedaction, OpenPgpPrivateKeysGoWhole)
{
    const QString body = QStringLiteral("lQOYBGXyTw8BCADJq1nJ0pZt7mWf3vKcY2hQ9sR4uE6aL8dB0xN5oP7iG3jF1kM2\n"
                                        "wZ4tV6yH8cX0bU9eA5rD7gS3fJ1lK2mN4pQ6sT8vW0xY2zA4bC6dE8fG0hI2jK=\n");
    const QString head = QStringLiteral("-----BEGIN PGP PRIVATE KEY BLOCK-----\n");
    const QString foot = QStringLiteral("-----END PGP PRIVATE KEY BLOCK-----\n");
    const QString rows[] = {
        head + u'\n' + body + foot,
        head + body + foot,
        head + QStringLiteral("Version: GnuPG v2\nComment: ann@example\n\n") + body + foot,
        head + u'\n' + body, // cut before its footer
        QStringLiteral("2026-05-01 12:00:01 export key: ") + head + u'\n' + body + foot + QStringLiteral(" done"),
    };
    for (const QString& text : rows) {
        const QString out = redaction.scrub(text);
        EXPECT_FALSE(out.contains(QStringLiteral("lQOYBGX")) || out.contains(QStringLiteral("wZ4tV6yH"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("[REDACTED PRIVATE KEY]"))) << out.toStdString();
        EXPECT_TRUE(containsSecrets(text)) << text.toStdString();
    }
    // The public half is no secret.
    const QString pub = QStringLiteral("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n") + body + QStringLiteral("-----END PGP PUBLIC KEY BLOCK-----");
    EXPECT_EQ(redaction.scrub(pub), pub);
}

TEST(DiagnosticRedaction, ScrubCutsByLength)
{
    const QString exact(16384, u'a');
    EXPECT_EQ(redaction.scrub(exact), exact);
    EXPECT_EQ(redaction.scrub(exact + u'b'), exact + marker(16385));
    EXPECT_EQ(redaction.scrub(QString(20000, u'a')), exact + marker(20000));
    // A secret that a cut would split is still removed: patterns run before the cut.
    EXPECT_EQ(redaction.scrub(QStringLiteral("token=abcdef"), 8), QStringLiteral("token=\"[") + marker(12));
    // A long secret that starts just before the cut is matched whole, so none of its head is kept.
    const QString known = QStringLiteral("KNOWN") + QString(1500, u'k');
    rememberSecretValues({known});
    const QString jwt = QStringLiteral("eyJhbGciOiJub25lIn0.") + QString(3000, u'p') + QStringLiteral(".sig");
    for (const QString& secret : {known, jwt}) {
        const QString cut = redaction.scrub(QString(16370, u' ') + secret + QString(2000, u' '));
        EXPECT_FALSE(cut.contains(secret.left(6))) << secret.left(6).toStdString();
        EXPECT_TRUE(cut.contains(u"[REDACTED"));
    }
}

TEST(DiagnosticRedaction, FieldsKeysAndValues)
{
    Json map = Json::object();
    map["API-Key"] = "a";
    map["access_token"] = "b";
    map["X-Amz-Signature"] = "c";
    map["passwords"] = "password=hunter2";
    map["Prompt"] = "hello";
    map["tool_output"] = Json::array({1});
    map["count"] = 3;
    map["ratio"] = std::numeric_limits<double>::quiet_NaN();
    map["far"] = -std::numeric_limits<double>::infinity();
    map["none"] = nullptr;
    const Json out = redaction.fields(map);
    const Json expected = {{"API-Key", "[REDACTED]"},
                           {"access_token", "[REDACTED]"},
                           {"X-Amz-Signature", "[REDACTED]"},
                           {"passwords", "password=\"[REDACTED]\""},
                           {"Prompt", "[not collected: business payload]"},
                           {"tool_output", "[not collected: business payload]"},
                           {"count", 3},
                           {"ratio", "NaN"},
                           {"far", "-Infinity"},
                           {"none", nullptr}};
    EXPECT_EQ(out, expected);
}

// A secret name inside a longer key or assignment name still names a secret; token counts do not.
TEST(DiagnosticRedaction, SecretNamesInsideLongerNames)
{
    const Json out = redaction.fields(Json{{"db_password", "hunter2"},
                                           {"userToken", "tok-123"},
                                           {"github_access_token", "gh-1"},
                                           {"max_tokens", 4096},
                                           {"input_tokens", 12},
                                           {"session_id", "s-1"},
                                           {"shortcut_key", "Ctrl+K"},
                                           {"output_token_usage", 7}});
    EXPECT_EQ(out["db_password"], "[REDACTED]");
    EXPECT_EQ(out["userToken"], "[REDACTED]");
    EXPECT_EQ(out["github_access_token"], "[REDACTED]");
    EXPECT_EQ(out["max_tokens"], 4096);
    EXPECT_EQ(out["input_tokens"], 12);
    EXPECT_EQ(out["session_id"], "s-1");
    EXPECT_EQ(out["shortcut_key"], "Ctrl+K");
    EXPECT_EQ(out["output_token_usage"], 7);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"connect db_password=hunter2 now", "connect db_password=\"[REDACTED]\" now"},
        {"userToken: tok-123", "userToken: \"[REDACTED]\""},
        {"max_tokens=4096", "max_tokens=4096"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redaction.scrub(QString::fromUtf8(c.in)).toStdString(), std::string(c.out)) << c.in;
}

TEST(DiagnosticRedaction, FieldsBudgets)
{
    Json wide = Json::object();
    for (int i = 0; i < 130; ++i)
        wide["k" + std::to_string(i)] = i;
    const Json wideOut = redaction.fields(wide);
    EXPECT_EQ(wideOut.size(), 129u);
    EXPECT_EQ(wideOut["k127"], 127);
    EXPECT_FALSE(wideOut.contains("k128"));
    EXPECT_EQ(wideOut["truncated_fields"], 2);

    Json longList = Json::array();
    for (int i = 0; i < 200; ++i)
        longList.push_back(i);
    Json exactList = Json::array();
    for (int i = 0; i < 128; ++i)
        exactList.push_back(i);
    const Json lists = redaction.fields({{"long", longList}, {"exact", exactList}});
    ASSERT_EQ(lists["long"].size(), 129u);
    EXPECT_EQ(lists["long"][127], 127);
    EXPECT_EQ(lists["long"][128], "[truncated: context_budget_or_item_limit]");
    EXPECT_EQ(lists["exact"], exactList);

    Json nested = "leaf";
    for (int i = 0; i < 9; ++i)
        nested = Json{{"n", nested}};
    Json walk = redaction.fields(nested);
    for (int level = 1; level < 8; ++level)
        walk = walk["n"];
    EXPECT_EQ(walk["n"], "[truncated: nesting_limit]");

    // 1,024 nodes for the whole tree: eight lists of 128 exhaust them.
    Json heavy = Json::object();
    for (int i = 0; i < 9; ++i)
        heavy["l" + std::to_string(i)] = exactList;
    const Json heavyOut = redaction.fields(heavy);
    EXPECT_EQ(heavyOut["l7"].back(), "[truncated: context_budget_or_item_limit]");
    EXPECT_EQ(heavyOut["truncated"], "context_budget");
    EXPECT_FALSE(heavyOut.contains("l8"));

    // About 98,304 characters of text for the whole call.
    Json texts = Json::object();
    for (int i = 0; i < 8; ++i)
        texts["t" + std::to_string(i)] = std::string(16384, 'x');
    const Json textsOut = redaction.fields(texts);
    EXPECT_EQ(textsOut["t0"].get<std::string>().size(), 16384u);
    // t5 gets what is left after five keys and texts; the cut marker is charged too.
    EXPECT_EQ(textsOut["t5"], std::string(16372, 'x') + "\n[truncated: 16384 chars]");
    EXPECT_EQ(textsOut["truncated"], "context_budget");
}

TEST(DiagnosticRedaction, FingerprintIsKeyed)
{
    const QString a = redaction.fingerprint(QStringLiteral("session-1"));
    EXPECT_EQ(a, redaction.fingerprint(QStringLiteral("session-1")));
    EXPECT_EQ(a, DiagnosticRedaction(QStringLiteral("test-key")).fingerprint(QStringLiteral("session-1")));
    EXPECT_NE(a, DiagnosticRedaction(QStringLiteral("next-run")).fingerprint(QStringLiteral("session-1")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Ahash:[0-9a-f]{24}\\z")).match(a).hasMatch()) << a.toStdString();
}

TEST(DiagnosticRedaction, ErrorRecords)
{
    namespace fs = std::filesystem;
    struct Case {
        std::exception_ptr error;
        Json expected; // the keys to compare; "fingerprint" and "message_omitted" are checked for all
    };
    const Case cases[] = {
        {thrown(std::runtime_error("upstream said HTTP 504 after timeout")),
         {{"category", "timeout"}, {"type", "std::runtime_error"}, {"http_status", 504}}},
        {thrown(std::runtime_error("request cancelled, statusCode = 499")),
         {{"category", "cancelled"}, {"http_status", 499}}},
        {thrown(TimeoutError()), {{"category", "timeout"}, {"type", "TimeoutError"}}},
        {thrown(fs::filesystem_error("open", fs::path("/tmp/token=abc"), std::make_error_code(std::errc::permission_denied))),
         {{"category", "filesystem"}, {"path", "/tmp/token=\"[REDACTED]\""}, {"os_code", int(EACCES)}}},
        {[] {
             try {
                 [[maybe_unused]] const Json parsed = Json::parse("{\"a\": ]");
             } catch (...) {
                 return std::current_exception();
             }
             return std::exception_ptr();
         }(),
         {{"category", "format"}, {"offset", 7}}},
        {thrown(NetworkError(NetworkFailure::httpStatus, QStringLiteral("HTTP 502 from upstream"),
                             QStringLiteral("https://me:secret@api.example.com/v1/chat"), 502)),
         {{"category", "http"},
          {"http_status", 502},
          {"endpoint", "https://[REDACTED]@api.example.com/v1/chat"},
          {"host", "api.example.com"}}},
        {thrown(std::runtime_error("<!DOCTYPE html> Cloudflare Ray ID")),
         {{"category", "exception"}, {"response_class", "cloudflare"}, {"body_format", "html"}}},
        {thrown(42), {{"category", "exception"}, {"type", "int"}}},
    };
    for (const auto& c : cases) {
        const Json record = redaction.error(c.error);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(record.value(it.key(), Json()), it.value()) << it.key() << " in " << record.dump();
        EXPECT_EQ(record.begin().key(), "category");
        EXPECT_EQ(record.back(), false);
        EXPECT_TRUE(record["fingerprint"].get<std::string>().starts_with("hash:"));
        EXPECT_FALSE(record.contains("stack"));
    }

    const Json withStack = redaction.error(thrown(std::logic_error("bad token=abc")), QStringLiteral("f1\nf2"));
    EXPECT_EQ(withStack["message"], "bad token=\"[REDACTED]\"");
    EXPECT_EQ(withStack["fingerprint"], redaction.fingerprint(QStringLiteral("bad token=abc")).toStdString());
    EXPECT_EQ(withStack["stack"], "f1\nf2");
    const std::vector<std::string> order = {"category", "type", "message", "fingerprint", "stack", "message_omitted"};
    std::vector<std::string> keys;
    for (auto it = withStack.begin(); it != withStack.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, order);
}

// What each kind of Error gives its record: the category by kind (and network failure), the
// extra keys its details hold for that category only, and its code.
TEST(DiagnosticRedaction, ErrorRecordsOfErrorKinds)
{
    const QString uri = QStringLiteral("https://h.example/p");
    struct Case {
        std::exception_ptr error;
        Json expected;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {thrown(NetworkError(NetworkFailure::refused, QStringLiteral("connection refused"), uri)),
         {{"category", "socket"}, {"code", "refused"}}, {"endpoint", "os_code"}},
        // A time-out of the network is a socket failure, whatever its message says.
        {thrown(NetworkError(NetworkFailure::timeout, QStringLiteral("timeout while reading"), uri)),
         {{"category", "socket"}, {"code", "timeout"}}, {}},
        {thrown(NetworkError(NetworkFailure::tls, QStringLiteral("handshake failed"), uri)),
         {{"category", "tls"}, {"code", "tls"}}, {"endpoint", "host"}},
        {thrown(NetworkError(NetworkFailure::httpStatus, QStringLiteral("HTTP 404"), uri, 404)),
         {{"category", "http"}, {"http_status", 404}, {"endpoint", uri.toStdString()}, {"host", "h.example"}}, {}},
        {thrown(PathError()),
         {{"category", "filesystem"}, {"type", "PathError"}, {"code", "open_failed"},
          {"path", "/home/ann/api_key=\"[REDACTED]\""}, {"os_code", 13}},
         {"offset"}},
        {thrown(OffsetError()), {{"category", "format"}, {"offset", 42}, {"code", "bad_header"}}, {"path", "os_code"}},
        {thrown(Error(ErrorKind::database, QStringLiteral("database is locked"), QStringLiteral("busy"))),
         {{"category", "exception"}, {"code", "busy"}}, {}},
        {thrown(CancelledError()), {{"category", "cancelled"}, {"code", "cancelled"}}, {}},
        {thrown(Error(ErrorKind::generic, QStringLiteral("plain"))), {{"category", "exception"}}, {"code"}},
    };
    for (const auto& c : cases) {
        const Json record = redaction.error(c.error);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(record.value(it.key(), Json()), it.value()) << it.key() << " in " << record.dump();
        for (const auto& key : c.absent)
            EXPECT_FALSE(record.contains(key)) << key << " in " << record.dump();
        EXPECT_EQ(record.back(), false);
    }
}

TEST(DiagnosticRedaction, SafeStackFrames)
{
    const QString eightWithBreak = QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n");
    EXPECT_EQ(redaction.safeStack(eightWithBreak, 8), QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n[truncated: frame_limit]"));
    EXPECT_EQ(redaction.safeStack(QStringLiteral("1\n2"), 8), QStringLiteral("1\n2"));
    EXPECT_EQ(redaction.safeStack(eightWithBreak), eightWithBreak);
}

TEST(DiagnosticRedaction, Endpoint)
{
    EXPECT_EQ(redaction.endpoint(QStringLiteral("https://u:p@host.example:8443/x?api_key=abc")),
              Json({{"endpoint", "https://[REDACTED]@host.example:8443/x?api_key=\"[REDACTED]\""}, {"host", "host.example"}}));
    EXPECT_EQ(redaction.endpoint(QStringLiteral("relative/path")), Json({{"endpoint", "relative/path"}, {"host", ""}}));
}

TEST(DiagnosticRedaction, ResponseRecords)
{
    const QString html = QStringLiteral("  <!DOCTYPE html><title>502</title> cloudflare ") + QString(20000, u'x');
    const Json gateway = redaction.response(
        502, {{QStringLiteral("Content-Type"), QStringLiteral("text/html")}, {QStringLiteral("CF-Ray"), QStringLiteral("8f")}},
        html);
    EXPECT_EQ(gateway["body_format"], "cloudflare_html");
    EXPECT_EQ(gateway["content_type"], "text/html");
    EXPECT_EQ(gateway["cf_ray"], "8f");
    EXPECT_EQ(gateway["body_bytes"], html.size());
    EXPECT_EQ(QString::fromStdString(gateway["server_message"].get<std::string>()),
              html.left(16384) + marker(int(html.size())));

    const Json typed = redaction.response(
        429,
        {{QStringLiteral("set-cookie"), QStringLiteral("s=1")},
         {QStringLiteral("X-Request-Id"), QStringLiteral("req-1")},
         {QStringLiteral("x-request-id"), QStringLiteral("req-2")}},
        QStringLiteral("{\"error\": {\"type\": \"rate_limit\", \"message\": \"slow down\", \"code\": null}}"));
    const Json expected = {{"status", 429},
                           {"content_type", nullptr},
                           {"cf_ray", nullptr},
                           {"provider_request_id", "req-2"},
                           {"response_headers", {{"set-cookie", "[REDACTED]"}, {"x-request-id", "req-2"}}},
                           {"body_bytes", 71},
                           {"body_format", "json"},
                           {"error_code", "rate_limit"},
                           {"server_message", "slow down"}};
    EXPECT_EQ(typed, expected);

    const Json coded = redaction.response(400, {}, QStringLiteral("{\"code\": 17, \"error\": \"bad input\"}"));
    EXPECT_EQ(coded["error_code"], "17");
    EXPECT_EQ(coded["server_message"], "bad input");

    const Json fine = redaction.response(200, {}, QStringLiteral("not json"));
    EXPECT_EQ(fine["body_format"], "other");
    EXPECT_FALSE(fine.contains("server_message"));
    EXPECT_FALSE(redaction.response(204, {}).contains("body_bytes"));
}
