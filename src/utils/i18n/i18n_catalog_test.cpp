// The shipped catalogs against the texts the sources look up: a text without an entry shows in
// English on a Chinese screen.
#include "test_paths.h"
#include "tests/support/shipped_catalogs.h"
#include "utils/files/atomic_file.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDirIterator>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace tallisk;

namespace {

// A call whose argument at `argument` is a text that reaches the catalog, now or later; `file`
// limits a generic name to the one source whose tables it builds.
struct LookupForm {
    QByteArray name;
    int argument = 0;
    QString file;
};

const QList<LookupForm>& lookupForms()
{
    static const QList<LookupForm> forms{
        {"I", 0, {}},
        {"I18n::translate", 0, {}},
        {"I18n::message", 0, {}},
        {"I18n::messageIn", 1, {}},
        {"I18N_NOOP", 0, {}},
        // The work environment keeps its sentences as catalog texts and words them where shown.
        {"weText", 0, {}},
        {"ICount", 1, {}},
        {"ICount", 2, {}},
        // The update's own failures keep their text and word it where they are shown.
        {"AppUpdateFormatError", 0, "src/app/app_update.cpp"},
        {"AppUpdateStateError", 0, "src/app/app_update.cpp"},
        // Command labels and menu titles are looked up when the menu is built.
        {"command", 1, "src/keybindings/app_commands.cpp"},
        {"viewCommand", 1, "src/keybindings/app_commands.cpp"},
        {"editorTarget", 1, "src/keybindings/app_commands.cpp"},
        {"menu", 1, "src/app/menu/app_menu_model.cpp"},
        {"submenu", 0, "src/app/menu/app_menu_model.cpp"},
        {"slotSubmenu", 0, "src/app/menu/app_menu_model.cpp"},
    };
    return forms;
}

struct FoundText {
    QString key; // the catalog key: the source text, after its context when it has one
    QString where;
    bool qtTr = false; // passed to Qt's tr(), which never reads these catalogs
};

struct Token {
    enum Kind { name, literal, punct } kind;
    QByteArray text; // a literal's decoded bytes
    int line;
};

void appendUtf8(QByteArray& out, uint cp)
{
    out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1).toUtf8();
}

// The bytes of an ordinary literal's body with its escapes resolved.
QByteArray unescape(QByteArrayView body)
{
    QByteArray out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        const char e = body[++i];
        const auto hex = [&](int maxDigits) {
            uint v = 0;
            int n = 0;
            while (n < maxDigits && i + 1 < body.size() && std::isxdigit(uchar(body[i + 1]))) {
                v = v * 16 + uint(QByteArray(1, body[++i]).toUInt(nullptr, 16));
                ++n;
            }
            return v;
        };
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'x': out += char(hex(2)); break;
        case 'u': appendUtf8(out, hex(4)); break;
        case 'U': appendUtf8(out, hex(8)); break;
        default: out += e; break; // \" \' \\ \?
        }
    }
    return out;
}

QList<Token> tokenize(const QByteArray& s)
{
    QList<Token> tokens;
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = s.size();
    const auto isNameChar = [](char c) { return std::isalnum(uchar(c)) || c == '_'; };
    while (i < n) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(uchar(c))) {
            ++i;
        } else if (s.mid(i, 2) == "//") {
            while (i < n && s[i] != '\n')
                ++i;
        } else if (s.mid(i, 2) == "/*") {
            const qsizetype end = s.indexOf("*/", i + 2);
            const qsizetype stop = end < 0 ? n : end + 2;
            line += int(s.mid(i, stop - i).count('\n'));
            i = stop;
        } else if (isNameChar(c)) {
            const qsizetype start = i;
            while (i < n && (isNameChar(s[i]) || (s.mid(i, 2) == "::" && i + 2 < n && isNameChar(s[i + 2]))))
                i += s[i] == ':' ? 2 : 1;
            const QByteArray word = s.mid(start, i - start);
            static const QList<QByteArray> prefixes{"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
            if (i < n && s[i] == '"' && prefixes.contains(word)) {
                if (word.endsWith('R')) {
                    const qsizetype open = s.indexOf('(', i);
                    const QByteArray close = ')' + s.mid(i + 1, open - i - 1) + '"';
                    const qsizetype end = s.indexOf(close, open);
                    tokens.append({Token::literal, s.mid(open + 1, end - open - 1), line});
                    line += int(s.mid(i, end - i).count('\n'));
                    i = end + close.size();
                    continue;
                }
                continue; // the quote is read as an ordinary literal next
            }
            tokens.append({Token::name, word, line});
        } else if (c == '"' || c == '\'') {
            qsizetype j = i + 1;
            while (j < n && s[j] != c && s[j] != '\n')
                j += s[j] == '\\' ? 2 : 1;
            if (c == '"')
                tokens.append({Token::literal, unescape(QByteArrayView(s).sliced(i + 1, j - i - 1)), line});
            else
                tokens.append({Token::punct, "'", line});
            i = j + 1;
        } else {
            tokens.append({Token::punct, QByteArray(1, c), line});
            ++i;
        }
    }
    return tokens;
}

// The texts of a call's argument: each run of adjacent literals is one text.
QStringList literalTexts(const QList<Token>& tokens, qsizetype from, qsizetype to)
{
    QStringList out;
    QByteArray run;
    bool inRun = false;
    for (qsizetype i = from; i < to; ++i) {
        if (tokens[i].kind == Token::literal) {
            run += tokens[i].text;
            inRun = true;
        } else if (inRun) {
            out << QString::fromUtf8(run);
            run.clear();
            inRun = false;
        }
    }
    if (inRun)
        out << QString::fromUtf8(run);
    return out;
}

// The index of the bracket that closes the one at `open`, or the end.
qsizetype closing(const QList<Token>& t, qsizetype open)
{
    int depth = 0;
    for (qsizetype j = open; j < t.size(); ++j) {
        if (t[j].kind != Token::punct)
            continue;
        const QByteArray& p = t[j].text;
        if (p == "(" || p == "[" || p == "{")
            ++depth;
        else if ((p == ")" || p == "]" || p == "}") && --depth == 0)
            return j;
    }
    return t.size();
}

// The ranges of a list's items between from and to, split at the commas outside brackets.
QList<std::pair<qsizetype, qsizetype>> items(const QList<Token>& t, qsizetype from, qsizetype to)
{
    QList<std::pair<qsizetype, qsizetype>> out;
    int depth = 0;
    qsizetype start = from;
    for (qsizetype j = from; j < to; ++j) {
        if (t[j].kind != Token::punct)
            continue;
        const QByteArray& p = t[j].text;
        if (p == "(" || p == "[" || p == "{")
            ++depth;
        else if (p == ")" || p == "]" || p == "}")
            --depth;
        else if (p == "," && depth == 0) {
            out.append({start, j});
            start = j + 1;
        }
    }
    out.append({start, to});
    return out;
}

// Where the body opens when the parameter list closing at `close` belongs to a definition, or -1.
qsizetype definitionBody(const QList<Token>& t, qsizetype close)
{
    static const QList<QByteArray> qualifiers{"const", "noexcept", "override", "mutable"};
    qsizetype body = close + 1;
    while (body < t.size() && t[body].kind == Token::name && qualifiers.contains(t[body].text))
        ++body;
    if (body + 1 < t.size() && t[body].text == "-" && t[body + 1].text == ">")
        while (body < t.size() && t[body].text != "{" && t[body].text != ";")
            ++body;
    return body < t.size() && t[body].text == "{" ? body : -1;
}

bool isMemberCall(const QList<Token>& t, qsizetype i)
{
    return i > 0 && (t[i - 1].text == "." || (t[i - 1].text == ">" && i > 1 && t[i - 2].text == "-"));
}

// The file's own helpers that hand a parameter on to a lookup, such as
// `countText(const char* source, qint64 n) { return I(QString::fromLatin1(source), …); }` or a
// lambda `const auto toggle = [](…, const char* label) { … I(label) … };`: their calls are lookups too.
QList<LookupForm> helperForms(const QString& path, const QList<Token>& t, const QList<LookupForm>& known)
{
    static const QList<QByteArray> notCalls{"if", "for", "while", "switch", "catch", "return", "sizeof"};
    QList<LookupForm> found;
    for (qsizetype i = 0; i + 2 < t.size(); ++i) {
        if (t[i].kind != Token::name || notCalls.contains(t[i].text))
            continue;
        qsizetype open = -1;
        if (t[i + 1].text == "(")
            open = i + 1;
        else if (t[i + 1].text == "=" && t[i + 2].text == "[") {
            const qsizetype capture = closing(t, i + 2);
            if (capture + 1 < t.size() && t[capture + 1].text == "(")
                open = capture + 1;
        }
        if (open < 0)
            continue;
        const qsizetype close = closing(t, open);
        const qsizetype body = definitionBody(t, close);
        if (body < 0)
            continue;
        QList<QByteArray> params; // each parameter's name: its last name before a default value
        for (const auto& [from, to] : items(t, open + 1, close)) {
            QByteArray name;
            for (qsizetype k = from; k < to && t[k].text != "="; ++k)
                if (t[k].kind == Token::name)
                    name = t[k].text;
            params << name;
        }
        const QByteArray self = t[i].text.mid(t[i].text.lastIndexOf(':') + 1);
        const qsizetype end = closing(t, body);
        for (qsizetype j = body; j < end; ++j) {
            if (t[j].kind != Token::name || j + 1 >= end || t[j + 1].text != "(" || isMemberCall(t, j))
                continue;
            QList<int> texts;
            for (const LookupForm& f : known)
                if (f.name == t[j].text && (f.file.isEmpty() || f.file == path))
                    texts << f.argument;
            if (texts.isEmpty())
                continue;
            const auto args = items(t, j + 2, closing(t, j + 1));
            for (int a : texts) {
                if (a >= args.size())
                    continue;
                for (qsizetype k = args[a].first; k < args[a].second; ++k)
                    for (int p = 0; p < params.size(); ++p)
                        if (t[k].kind == Token::name && !params[p].isEmpty() && t[k].text == params[p])
                            found.append({self, p, path});
            }
        }
    }
    return found;
}

// What a source file passes to the lookups, with `path` relative to the checkout.
QList<FoundText> extractTexts(const QString& path, const QByteArray& source)
{
    const QList<Token> t = tokenize(source);
    QList<LookupForm> forms = lookupForms();
    // Helpers of helpers: further rounds reach the ones a file stacks.
    for (bool grew = true; grew;) {
        grew = false;
        for (const LookupForm& f : helperForms(path, t, forms))
            if (!std::any_of(forms.begin(), forms.end(), [&](const LookupForm& g) { return g.name == f.name && g.argument == f.argument && g.file == f.file; })) {
                forms << f;
                grew = true;
            }
    }
    QList<FoundText> found;
    for (qsizetype i = 0; i + 1 < t.size(); ++i) {
        if (t[i].kind != Token::name || t[i + 1].text != "(" || isMemberCall(t, i))
            continue;
        const bool qtTr = t[i].text == "tr";
        QList<int> texts;
        for (const LookupForm& f : forms)
            if (f.name == t[i].text && (f.file.isEmpty() || f.file == path))
                texts << f.argument;
        if (qtTr)
            texts << 0;
        if (texts.isEmpty())
            continue;
        const qsizetype close = closing(t, i + 1);
        if (definitionBody(t, close) >= 0)
            continue; // a default value is no text of a call
        const auto args = items(t, i + 2, close);
        // The lookups' context argument.
        const int contextAt = t[i].text == "I" || t[i].text == "I18n::translate" || t[i].text == "I18n::messageIn" ? 2
                              : t[i].text == "I18n::message"                                                   ? 1
                                                                                                               : -1;
        QString context;
        if (contextAt > 0 && contextAt < args.size()) {
            const QStringList c = literalTexts(t, args[contextAt].first, args[contextAt].second);
            if (c.size() == 1)
                context = c.first();
        }
        const QString where = path + u':' + QString::number(t[i].line);
        for (int a : texts)
            if (a < args.size())
                for (const QString& text : literalTexts(t, args[a].first, args[a].second))
                    found.append({i18nKey(text, context), where, qtTr});
    }
    return found;
}

QList<FoundText> extractFromSources()
{
    const QString root = test::sourceDir();
    QList<FoundText> all;
    // The release notes are shipped texts the What's New page looks up line by line.
    const QString notes = QStringLiteral("assets/release_notes.json");
    const auto parsed = tryParseJson(readFileBytes(root + u'/' + notes).value_or(""));
    if (!parsed || !parsed->is_object())
        ADD_FAILURE() << notes.toStdString() << " is not a JSON object of versions";
    else
        for (auto version = parsed->begin(); version != parsed->end(); ++version)
            for (const Json& line : version.value())
                if (line.is_string())
                    all.append({QString::fromStdString(line.get<std::string>()), notes + u':' + QString::fromStdString(version.key())});
    QDirIterator it(root + QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.endsWith(QLatin1String("_test.cpp")))
            continue;
        const auto bytes = readFileBytes(file);
        if (bytes)
            all += extractTexts(file.mid(root.size() + 1), *bytes);
    }
    return all;
}

std::string quoted(const QString& key)
{
    return Json(key.toStdString()).dump(-1, ' ', false);
}

// Whether a catalog entry leaves its text as it was: the value repeats the source's words (a
// text of placeholders and signs alone has none to translate).
bool isUntranslated(const QString& key, const QString& value)
{
    const qsizetype sep = key.indexOf(QChar(0x0004));
    const QString source = sep < 0 ? key : key.mid(sep + 1);
    static const QRegularExpression placeholder(QStringLiteral(R"(\{\w+\})"));
    static const QRegularExpression letter(QStringLiteral("[A-Za-z]"));
    return value == source && QString(source).remove(placeholder).contains(letter);
}

TEST(ShippedCatalogs, AnEntryThatRepeatsItsEnglishCountsAsMissing)
{
    struct Case {
        const char* key;
        const char* value;
        bool untranslated;
    };
    const Case cases[] = {
        {"Base URL", "Base URL", true},
        {"Base URL", "基础 URL", false},
        {"Model", "model", false}, // worded, if oddly
        {"{action} · {scopes}", "{action} · {scopes}", false},
        {"Bypass", "Bypass", true}, // a mode is named in the interface language too
        {"menu\x04Open", "Open", true},
        {"menu\x04Open", "打开", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUntranslated(QString::fromUtf8(c.key), QString::fromUtf8(c.value)), c.untranslated) << c.key;
}

TEST(ShippedCatalogs, ExtractsTheTextsEachLookupFormPasses)
{
    const QString sep(QChar(0x0004));
    struct Case {
        const char* name;
        QString path;
        QByteArray source;
        QStringList expected;
    };
    const QList<Case> cases{
        {"literal forms", "src/a.cpp",
         R"(I(QStringLiteral("Allow once")); I("Send"); I18n::translate(u"Deny"); I18n::message(QString::fromUtf8("Loading…"));
            I18n::messageIn(zh, QStringLiteral("Done"));)",
         {"Allow once", "Send", "Deny", "Loading…", "Done"}},
        {"arguments are no texts", "src/a.cpp", R"(I(QStringLiteral("{count} tokens"), {{"count", n}});)", {"{count} tokens"}},
        {"adjacent literals and escapes", "src/a.cpp", "I(QStringLiteral(\"Say \\\"Retry\\\".\\n\"\n    \"Then \\u2192 go\"));",
         {"Say \"Retry\".\nThen \u2192 go"}},
        {"each branch of a choice", "src/a.cpp", R"(I(mine ? QStringLiteral("Me: {m}") : QStringLiteral("Them: {m}"), {});)",
         {"Me: {m}", "Them: {m}"}},
        {"context", "src/a.cpp", R"(I(QStringLiteral(", "), {}, QStringLiteral("list separator"));)",
         {"list separator" + sep + ", "}},
        {"raw literal", "src/a.cpp", "I(R\"x(C:\\new \"dir\")x\");", {"C:\\new \"dir\""}},
        {"comments and quoted calls", "src/a.cpp",
         "// I(\"one\")\n/* I(\"two\") */ x = QStringLiteral(\"I(\\\"three\\\")\"); obj.I(\"four\"); p->I(\"five\");", {}},
        {"dynamic text is left to its table", "src/a.cpp", R"(I(label); {"确认", I18N_NOOP("Confirm")};)", {"Confirm"}},
        {"command labels", "src/keybindings/app_commands.cpp", R"(command("app.quit", "Quit {appName}", now(f)),)",
         {"Quit {appName}"}},
        {"command elsewhere", "src/b.cpp", R"(command("app.quit", "Quit {appName}", now(f)),)", {}},
        {"counted texts", "src/a.cpp", R"(ICount(n, QStringLiteral("1 file"), QStringLiteral("{count} files"), {{"x", y}});)",
         {"1 file", "{count} files"}},
        {"a helper that passes its parameter on", "src/a.cpp",
         R"(QString countText(const char* source, qint64 count) { return I(QString::fromLatin1(source), {{"count", count}}); }
            QString x = countText("{count} seconds ago", s); QString y = other("Not a lookup");)",
         {"{count} seconds ago"}},
        {"a lambda and a helper of it", "src/a.cpp",
         R"(const auto toggle = [this](Icon icon, const char* label, bool on) { return Row{.label = I(QString::fromUtf8(label)), .on = on}; };
            Row named(const char* key, const char* text = "x") { return toggle(Icon::a, text, true); }
            add(toggle(Icon::b, "Font Ligatures", v)); add(named("ligatures", "Icons"));)",
         {"Font Ligatures", "Icons"}},
        {"a member call of the same name is another function", "src/a.cpp",
         R"(QString label(const QString& s) { return I(s); } w.label("Not looked up"); label("Looked up");)", {"Looked up"}},
    };
    for (const Case& c : cases) {
        QStringList keys;
        for (const FoundText& f : extractTexts(c.path, c.source))
            keys << f.key;
        EXPECT_EQ(keys, c.expected) << c.name;
    }
    const QList<FoundText> tr = extractTexts("src/a.cpp", R"(add(tr("Reject"), kind);)");
    ASSERT_EQ(tr.size(), 1);
    EXPECT_TRUE(tr.first().qtTr);
    EXPECT_EQ(tr.first().where, "src/a.cpp:1");
}

TEST(ShippedCatalogs, EveryLookedUpTextHasAnEntryInEachShippedCatalog)
{
    const QList<FoundText> found = extractFromSources();
    ASSERT_GT(found.size(), 100) << "the sources were not found under " << test::sourceDir().toStdString();
    std::string viaQt;
    for (const FoundText& f : found)
        if (f.qtTr)
            viaQt += "\n  " + quoted(f.key) + "  (" + f.where.toStdString() + ")";
    EXPECT_TRUE(viaQt.empty()) << "Qt's tr() never reads the shipped catalogs; pass these to I():" << viaQt;

    const auto catalogs = test::shippedCatalogs();
    ASSERT_FALSE(catalogs.empty());
    for (const auto& [locale, entries] : catalogs) {
        std::map<QString, QString> missing; // key -> first place, sorted for a stable list
        // An empty text (a helper given none) reads as nothing in every language.
        for (const FoundText& f : found)
            if (!f.qtTr && !f.key.isEmpty() && (!entries.contains(f.key) || isUntranslated(f.key, entries.value(f.key))) && !missing.count(f.key))
                missing[f.key] = f.where;
        std::string list;
        for (const auto& [key, where] : missing)
            list += "\n  " + quoted(key) + ": \"\",  // " + where.toStdString();
        EXPECT_TRUE(missing.empty()) << missing.size() << " texts have no " << locale.toStdString()
                                     << " entry in the catalogs of assets/i18n/manifest.json:" << list;
    }
}

// A translation that drops or renames a placeholder loses the value it stands for; the
// application rejects such a catalog file whole.
TEST(ShippedCatalogs, EntriesKeepTheirPlaceholdersAndSayTheirText)
{
    for (const auto& [locale, entries] : test::shippedCatalogs()) {
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            const qsizetype sep = e.key().indexOf(QChar(0x0004));
            const QString source = sep < 0 ? e.key() : e.key().mid(sep + 1);
            EXPECT_EQ(i18nPlaceholders(source), i18nPlaceholders(e.value())) << locale.toStdString() << ": " << quoted(e.key());
            EXPECT_FALSE(e.value().trimmed().isEmpty() && !source.trimmed().isEmpty()) << locale.toStdString() << ": " << quoted(e.key());
        }
    }
}

} // namespace
