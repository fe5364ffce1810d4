/*
 * Picks the editor's language id for a file name from one fixed table. The whole name is looked up
 * first, then the part after the last dot, and the second lookup counts only for keys allowed as
 * extensions.
 */
#include "app/coding/editor/cc_language_util.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

struct LanguageKey {
    const char* key;
    bool asExtension;
    const char* id;
};

// Some keys are whole names only ("markdown", "python"): a file called notes.markdown stays plain.
constexpr LanguageKey kLanguages[] = {
    {"dart", true, "dart"},         {"javascript", false, "javascript"}, {"js", true, "javascript"},
    {"typescript", false, "typescript"}, {"ts", true, "typescript"},   {"python", false, "python"},
    {"py", true, "python"},         {"html", true, "html"},             {"css", true, "css"},
    {"json", true, "json"},         {"markdown", false, "markdown"},    {"md", true, "markdown"},
    {"yaml", true, "yaml"},         {"yml", true, "yaml"},              {"xml", true, "xml"},
    {"sql", true, "sql"},           {"shell", false, "shell"},          {"sh", true, "shell"},
    {"bash", true, "shell"},        {"c", true, "cpp"},                 {"cpp", true, "cpp"},
    {"h", true, "cpp"},             {"hpp", true, "cpp"},               {"java", true, "java"},
    {"go", true, "go"},             {"rust", false, "rust"},            {"rs", true, "rust"},
    {"swift", true, "swift"},       {"kotlin", false, "kotlin"},        {"kt", true, "kotlin"},
};

// Compares case-sensitively against lowercase keys, so callers lower the text first. The result
// points into the static table and stays valid; null means no match.
const LanguageKey* find(const QString& key)
{
    for (const LanguageKey& k : kLanguages) {
        if (key == QLatin1String(k.key))
            return &k;
    }
    return nullptr;
}

} // namespace

QString detectMonacoLanguage(const QString& name)
{
    // Only one leading dot is dropped. A whole-name match ignores asExtension, so "Python" gives
    // python.
    const QString whole = (name.startsWith(u'.') ? name.mid(1) : name).toLower();
    if (const LanguageKey* k = find(whole))
        return QString::fromLatin1(k->id);
    const qsizetype dot = name.lastIndexOf(u'.');
    // No dot, as in "README" or an empty name, or a dot at the very end, as in "file.", leaves no
    // extension to look up.
    if (dot < 0 || dot == name.size() - 1)
        return QStringLiteral("plaintext");
    const LanguageKey* k = find(name.mid(dot + 1).toLower());
    return k && k->asExtension ? QString::fromLatin1(k->id) : QStringLiteral("plaintext");
}

} // namespace tallisk
