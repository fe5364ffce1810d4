#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

namespace tallisk {

// Values for "{name}" placeholders; a missing or null value leaves the placeholder visible.
using I18nArgs = QVariantMap;
using I18nCatalogEntries = QList<std::pair<QString, QString>>;

class I18nFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rises by one at every effective change of the locale or of the current locale's catalog.
class I18nRevision : public QObject {
    Q_OBJECT
public:
    int value() const { return value_; }
    void bump();
Q_SIGNALS:
    void changed(int revision);

private:
    int value_ = 0;
};

// Process-wide translation catalogs, looked up by English source text. Read from any thread;
// changed on the interface thread, whose screens follow each change.
class I18n {
public:
    I18n() = delete;

    static constexpr const char* chinese = "zh_CN";
    static constexpr const char* english = "en_US";

    static QString translate(const QString& source, const I18nArgs& args = {}, const QString& context = {});
    // The catalog text with placeholders untouched; the source when there is no entry.
    static QString message(const QString& source, const QString& context = {});
    // The same in a named locale, for texts kept in both languages whatever the screen shows.
    static QString messageIn(const QString& locale, const QString& source, const QString& context = {});
    // Merges entries (in order) into the locale's catalog; all or nothing.
    // Throws I18nFormatError on mismatched placeholders or a conflicting text.
    static void installCatalog(const QString& locale, const I18nCatalogEntries& entries);
    static void setLocale(const QString& locale);
    static QString locale();
    static I18nRevision& revision();
};

// Marks a text that a table keeps and I() looks up where it is drawn, so the catalog check of the
// tests finds it: {"确认", I18N_NOOP("Confirm")}.
#define I18N_NOOP(text) text

// The ordinary way to show a text: I("Open {count} tabs?", {{"count", 3}}).
QString I(const QString& source, const I18nArgs& args = {}, const QString& context = {});

QString formatI18nTemplate(const QString& text, const I18nArgs& args);
QString i18nKey(const QString& source, const QString& context = {});
std::set<QString> i18nPlaceholders(const QString& text);

// Calls retranslate whenever the locale or its catalog changes, for as long as view lives.
// A view calls it once when built and sets its texts again in retranslate.
void watchI18n(QObject* view, std::function<void()> retranslate);

} // namespace tallisk
