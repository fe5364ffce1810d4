#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <memory>
#include <mutex>

namespace tallisk {

namespace {

constexpr QChar kContextSeparator = QChar(0x0004);

struct Registry {
    QHash<QString, QHash<QString, QString>> catalogs;
    QString locale = QString::fromLatin1(I18n::english);
};

// Lists build their rows on workers, which call I() while a language change may be under way: a
// reader takes the current snapshot, which is never changed, and a change publishes a new one.
struct Published {
    std::mutex lock;
    std::shared_ptr<const Registry> current = std::make_shared<const Registry>();
};

Published& published()
{
    static Published p;
    return p;
}

std::shared_ptr<const Registry> registry()
{
    Published& p = published();
    const std::lock_guard hold(p.lock);
    return p.current;
}

// What a change did to the registry.
enum class Changed { nothing, quietly, shown };

// Changes are made one at a time on a copy, so two writers cannot lose each other's entries; the
// screens hear of it after the writer is done, so a retranslation may change the registry again.
template <typename Change>
void changeRegistry(Change change)
{
    static std::mutex writer;
    Changed changed = Changed::nothing;
    {
        const std::lock_guard serial(writer);
        auto next = std::make_shared<Registry>(*registry());
        changed = change(*next);
        if (changed == Changed::nothing)
            return;
        Published& p = published();
        const std::lock_guard hold(p.lock);
        p.current = std::move(next);
    }
    if (changed == Changed::shown)
        I18n::revision().bump();
}

QString lookup(const Registry& r, const QString& locale, const QString& source, const QString& context);

const QRegularExpression& tokens()
{
    static const QRegularExpression re(QStringLiteral(R"(\{\{|\}\}|\{([a-zA-Z_][a-zA-Z0-9_]*|[0-9]+)\})"));
    return re;
}

// What I() gave, by the very string it gave (its shared buffer, which a label or button keeps
// as it was set), so that a shown text can be looked up again in another locale. Keyed by the
// buffer, not the words: a peer's message or a name that reads like a catalog text is not ours,
// and two sources with one translation each keep their own. The record holds the string, so
// the buffer cannot be reused by another text while it is recorded; a text that nothing but the
// record holds any more is shown nowhere and goes at the next sweep, so a text still shown is
// never dropped however many others came and went.
struct GivenText {
    QString shown;
    QString source;
    I18nArgs args;
    QString context;
    std::function<QString()> compose;
};

struct GivenTexts {
    static constexpr qsizetype kFirstSweep = 20000;
    static constexpr qsizetype kFirstSweepChars = 4 * 1024 * 1024;
    // Longer texts are replies and reasons with the catalog's words around them, not labels.
    static constexpr qsizetype kLongest = 16384;
    QHash<const QChar*, GivenText> texts;
    qsizetype chars = 0;
    qsizetype sweepAt = kFirstSweep;
    qsizetype sweepAtChars = kFirstSweepChars;

    const GivenText* find(const QString& shown) const
    {
        if (shown.isEmpty())
            return nullptr;
        if (const auto it = texts.constFind(shown.constData()); it != texts.constEnd() && it->shown.constData() == shown.constData())
            return &*it;
        return nullptr;
    }
    // Drops what only the record holds; the next sweep comes when the record has doubled, so the
    // cost per text stays constant.
    void sweep()
    {
        chars = 0;
        for (auto it = texts.begin(); it != texts.end();) {
            if (it->shown.isDetached()) {
                it = texts.erase(it);
            } else {
                chars += it->shown.size();
                ++it;
            }
        }
        sweepAt = std::max(kFirstSweep, texts.size() * 2);
        sweepAtChars = std::max(kFirstSweepChars, chars * 2);
    }
    bool recordable(const QString& shown) const
    {
        if (shown.size() > kLongest || shown.isEmpty())
            return false;
        // The catalogs are read on the interface thread; a worker's text is not shown as given.
        return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    void insert(GivenText given)
    {
        if (texts.size() >= sweepAt || chars >= sweepAtChars)
            sweep();
        chars += given.shown.size();
        const QChar* key = given.shown.constData();
        if (const auto old = texts.constFind(key); old != texts.constEnd())
            chars -= old->shown.size();
        texts.insert(key, std::move(given));
    }
    void record(const QString& shown, const QString& source, const I18nArgs& args, const QString& context)
    {
        if (!recordable(shown))
            return;
        // A text looked up as it is (a Chinese text in the Chinese catalog) says nothing new: it
        // must not hide the source that gave it.
        if (shown == source && args.isEmpty() && context.isEmpty())
            if (const GivenText* known = find(shown); known && known->source != shown)
                return;
        insert(GivenText{shown, source, args, context, {}});
    }
};

GivenTexts& givenTexts()
{
    static GivenTexts g;
    return g;
}

} // namespace

void I18nRevision::bump()
{
    ++value_;
    Q_EMIT changed(value_);
}

I18nRevision& I18n::revision()
{
    static I18nRevision* r = new I18nRevision; // lives until the process ends
    return *r;
}

QString i18nKey(const QString& source, const QString& context)
{
    if (context.isEmpty())
        return source;
    return context + kContextSeparator + source;
}

std::set<QString> i18nPlaceholders(const QString& text)
{
    std::set<QString> names;
    auto it = tokens().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.hasCaptured(1))
            names.insert(m.captured(1));
    }
    return names;
}

QString formatI18nTemplate(const QString& text, const I18nArgs& args)
{
    if (!text.contains(u'{') && !text.contains(u'}'))
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype pos = 0;
    auto it = tokens().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(pos, m.capturedStart() - pos);
        const QStringView token = m.capturedView();
        if (token == u"{{") {
            out += u'{';
        } else if (token == u"}}") {
            out += u'}';
        } else {
            const auto found = args.constFind(m.captured(1));
            if (found != args.constEnd() && !found->isNull())
                out += found->toString();
            else
                out += token;
        }
        pos = m.capturedEnd();
    }
    out += QStringView(text).mid(pos);
    return out;
}

QString I18n::message(const QString& source, const QString& context)
{
    const std::shared_ptr<const Registry> r = registry();
    QString out = lookup(*r, r->locale, source, context);
    // A template stays one until formatted; a plain text is shown as it is.
    if (!out.contains(u'{'))
        givenTexts().record(out, source, {}, context);
    return out;
}

QString I18n::messageIn(const QString& locale, const QString& source, const QString& context)
{
    return lookup(*registry(), locale, source, context);
}

namespace {

QString lookup(const Registry& r, const QString& locale, const QString& source, const QString& context)
{
    const auto catalog = r.catalogs.constFind(locale);
    if (catalog == r.catalogs.constEnd())
        return source;
    const auto entry = catalog->constFind(i18nKey(source, context));
    return entry == catalog->constEnd() ? source : *entry;
}

} // namespace

QString I18n::translate(const QString& source, const I18nArgs& args, const QString& context)
{
    QString out = formatI18nTemplate(message(source, context), args);
    givenTexts().record(out, source, args, context);
    return out;
}

namespace {

std::optional<QString> retranslatedAt(const QString& shown, int depth)
{
    const GivenText* given = givenTexts().find(shown);
    if (!given)
        return std::nullopt;
    // Copied: translate() records the new text and may sweep the record.
    GivenText g = *given;
    if (g.compose)
        return IComposed(g.compose);
    // A value that is itself a catalog text ("Original error: {error}" around a sentence of ours)
    // reads in the new language too, a few levels down.
    for (auto it = g.args.begin(); depth < 4 && it != g.args.end(); ++it)
        if (it->typeId() == QMetaType::QString && it->toString() != shown)
            if (const std::optional<QString> inner = retranslatedAt(it->toString(), depth + 1))
                *it = *inner;
    return I18n::translate(g.source, g.args, g.context);
}

} // namespace

std::optional<QString> i18nRetranslated(const QString& shown)
{
    return retranslatedAt(shown, 0);
}

bool isI18nGivenText(const QString& shown)
{
    return givenTexts().find(shown) != nullptr;
}

QString IComposed(std::function<QString()> compose)
{
    QString out = compose();
    if (givenTexts().recordable(out)) {
        // Its own buffer: a part given back as it is would otherwise stand for the whole.
        out.detach();
        givenTexts().insert(GivenText{out, {}, {}, {}, std::move(compose)});
    }
    return out;
}

QString IJoined(QStringList parts, const QString& separator)
{
    QString out = parts.join(separator);
    if (!givenTexts().recordable(out))
        return out;
    out.detach();
    // The captured copies hold the buffers the catalog gave, so each is found again at every change.
    givenTexts().insert(GivenText{out, {}, {}, {}, [parts = std::move(parts), separator]() -> QString {
                                      const auto now = [](const QString& t) { return i18nRetranslated(t).value_or(t); };
                                      QString again;
                                      for (qsizetype i = 0; i < parts.size(); ++i)
                                          again += (i > 0 ? now(separator) : QString()) + now(parts[i]);
                                      return again;
                                  }});
    return out;
}

QString IJoined(QStringList parts, QChar separator)
{
    return IJoined(std::move(parts), QString(separator));
}

QString I(const QString& source, const I18nArgs& args, const QString& context)
{
    return I18n::translate(source, args, context);
}

QString ICount(qint64 count, const QString& one, const QString& many, I18nArgs args)
{
    args.insert(QStringLiteral("count"), count);
    return I18n::translate(count == 1 ? one : many, args);
}

void I18n::installCatalog(const QString& locale, const I18nCatalogEntries& entries)
{
    changeRegistry([&](Registry& r) {
        QHash<QString, QString> merged = r.catalogs.value(locale);
        for (const auto& [key, text] : entries) {
            const qsizetype sep = key.indexOf(kContextSeparator);
            const QString source = sep < 0 ? key : key.mid(sep + 1);
            if (i18nPlaceholders(source) != i18nPlaceholders(text))
                throw I18nFormatError(QString("Translation placeholders differ: " + key).toStdString());
            const auto present = merged.constFind(key);
            if (present != merged.constEnd() && *present != text)
                throw I18nFormatError(QString("Conflicting translation: " + key).toStdString());
            merged.insert(key, text);
        }
        r.catalogs.insert(locale, std::move(merged));
        return locale == r.locale ? Changed::shown : Changed::quietly;
    });
}

void I18n::setLocale(const QString& locale)
{
    changeRegistry([&](Registry& r) {
        if (locale == r.locale)
            return Changed::nothing;
        r.locale = locale;
        return Changed::shown;
    });
}

QString I18n::locale()
{
    return registry()->locale;
}

void watchI18n(QObject* view, std::function<void()> retranslate)
{
    QObject::connect(&I18n::revision(), &I18nRevision::changed, view,
                     [fn = std::move(retranslate)](int) { fn(); });
}

} // namespace tallisk
