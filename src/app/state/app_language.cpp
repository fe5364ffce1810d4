/*
 * Keeps the process-wide interface language and stores it. A request goes through
 * AppLanguageStore::update, which normalizes the text, applies it at once and then queues a write
 * behind the earlier ones. Applying sets Qt's default locale, the toolkit's translators and the
 * I18n locale, and the I18n revision signal carries the result to both notifiers.
 * AppLanguageBridge feeds the account's language into the same path one event loop turn later,
 * where a request counter lets a newer choice drop it. ensureInitialized has to run first for the
 * stored preference and the catalogs to count.
 */
#include "app/state/app_language.h"

#include "app/state/settings_providers.h"
#include "platform/app_assets.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/async/async_local.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/state/state_container.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTranslator>

#include <cstdio>

namespace tallisk {

namespace {

struct LanguageState {
    QString preference = QString::fromLatin1(I18n::chinese);
    // The value known to be in the preference store. A failed write leaves it alone, so asking for
    // the same value again writes again.
    std::optional<QString> lastStored;
    std::optional<std::pair<QString, SharedFuture<void>>> pending;
    // The last write started, kept after it ends; the next one waits for it, so values reach the
    // store in request order.
    std::optional<SharedFuture<void>> writes;
    std::optional<SharedFuture<void>> init;
    std::function<QString()> systemTag;
    quint64 serial = 0;
};

LanguageState& state()
{
    static LanguageState s;
    return s;
}

QString systemLocaleTag()
{
    // A replaced source is taken at its word: even an empty tag is used, and resolves to Chinese.
    if (state().systemTag)
        return state().systemTag();
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QLocale::system().bcp47Name() : languages.first();
}

void installCatalogs()
{
    const auto manifestBytes = readFileBytes(appAssetPath(QStringLiteral("assets/i18n/manifest.json")));
    const auto manifest = manifestBytes ? tryParseJson(*manifestBytes) : std::nullopt;
    if (!manifest || !manifest->is_object()) {
        std::fprintf(stderr, "[i18n] catalog manifest unavailable: %s\n", manifestBytes ? "not a JSON object" : "cannot be read");
        return;
    }
    for (auto it = manifest->begin(); it != manifest->end(); ++it) {
        // Ends the whole loading, but catalogs installed for earlier locales stay.
        if (!it.value().is_array()) {
            std::fprintf(stderr, "[i18n] catalog manifest unavailable: %s is not a list\n", it.key().c_str());
            return;
        }
        const QString locale = QString::fromStdString(it.key());
        for (const Json& p : it.value()) {
            const QString path = p.is_string() ? QString::fromStdString(p.get<std::string>()) : QString();
            try {
                const auto bytes = readFileBytes(appAssetPath(path));
                const auto json = bytes ? tryParseJson(*bytes) : std::nullopt;
                if (!json || !json->is_object())
                    throw FormatError(QStringLiteral("not a JSON object of texts"));
                // Collected in full before installing, so a file with one value that is not a
                // string adds none of its texts.
                I18nCatalogEntries entries;
                for (auto e = json->begin(); e != json->end(); ++e) {
                    if (!e.value().is_string())
                        throw FormatError(QStringLiteral("not a JSON object of texts"));
                    entries.append({QString::fromStdString(e.key()), QString::fromStdString(e.value().get<std::string>())});
                }
                I18n::installCatalog(locale, entries);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[i18n] catalog rejected (%s): %s\n", qPrintable(path), e.what());
            }
        }
    }
}

Task<void> writeLanguage(std::optional<SharedFuture<void>> before, QString value, quint64 serial)
{
    if (before) {
        try {
            // Awaited only for the order; the failure of an earlier write must not stop this one.
            co_await awaitShared(*before);
        } catch (...) {
        }
    }
    // Lets a second request for the same value find this write pending and share it.
    co_await sleepFor(0);
    LanguageState& s = state();
    // Only the newest write may clear the entry. If en_US is write 1 and zh_CN becomes write 2
    // before it ends, write 1 finds serial 2 and leaves the entry for zh_CN in place.
    const auto clearPending = [&s, serial] {
        if (s.pending && s.serial == serial)
            s.pending.reset();
    };
    try {
        appPreferences().setString(QString::fromLatin1(AppLanguageStore::kKey), value);
    } catch (const std::exception& e) {
        // Without this, a later request for the value would join the failed write instead of
        // trying again.
        clearPending();
        std::fprintf(stderr, "[i18n] preference cache write failed: %s\n", e.what());
        throw StateError(QStringLiteral("Unable to persist app language"));
    }
    s.lastStored = value;
    clearPending();
}

Task<void> initialize()
{
    LanguageState& s = state();
    const std::optional<QString> stored = appPreferences().getString(QString::fromLatin1(AppLanguageStore::kKey));
    s.preference = normalizeAppLanguage(stored);
    // With nothing stored this stays empty, so even choosing the default then gets written.
    if (stored)
        s.lastStored = s.preference;
    // The catalogs go in before the language is applied, so listeners woken by the change find the
    // texts.
    installCatalogs();
    AppLanguageStore::applyLanguage();
    co_return;
}

} // namespace

QString normalizeAppLanguage(const std::optional<QString>& value)
{
    if (!value || value->isEmpty())
        return QString::fromLatin1(I18n::chinese);
    QString v = *value;
    // Folds the spellings of a tag together: "zh-Hans-CN" becomes "zh_hans_cn" and matches the
    // prefix below, while "zh-Hant-TW" becomes "zh_hant_tw", matches nothing and ends as English.
    v.replace(u'-', u'_');
    v = v.toLower();
    if (v == QLatin1String("system"))
        return QStringLiteral("system");
    if (v == QLatin1String("zh") || v == QLatin1String("zh_cn") || v == QLatin1String("zh_sg") || v == QLatin1String("zh_hans")
        || v.startsWith(QLatin1String("zh_hans_")))
        return QString::fromLatin1(I18n::chinese);
    return QString::fromLatin1(I18n::english);
}

// The comparison is exact, so the preference must already be normalized: "System" would not be
// replaced by the system's tag and would come back as "system".
QString resolveAppLanguage(const QString& preference, const QString& systemLocaleTag)
{
    return normalizeAppLanguage(preference == QLatin1String("system") ? systemLocaleTag : preference);
}

Task<void> AppLanguageStore::ensureInitialized()
{
    LanguageState& s = state();
    // Never reset, so the catalogs are loaded once per process.
    if (!s.init)
        s.init = shareTask(initialize());
    co_await awaitShared(*s.init);
}

void AppLanguageStore::applyLanguage()
{
    const QString resolved = resolveAppLanguage(state().preference, systemLocaleTag());
    QLocale::setDefault(QLocale(resolved));
    // Comes before setLocale so that the first call has connected to the revision signal by the
    // time the locale changes; that signal then loads the matching translators.
    followToolkitTranslations();
    I18n::setLocale(resolved);
}

namespace {

void loadToolkitTranslations(const QString& locale)
{
    // Starts as English because no translator is installed yet, which is the state English needs.
    static QString loaded = QString::fromLatin1(I18n::english);
    static QList<QPointer<QTranslator>> installed;
    // Without an application the locale is not noted as loaded, so a later call still does the
    // work.
    if (locale == loaded || !QCoreApplication::instance())
        return;
    loaded = locale;
    // The translators are children of the application and may have been deleted with it; the
    // QPointer is then null.
    for (const QPointer<QTranslator>& t : std::as_const(installed))
        if (t) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    installed.clear();
    if (locale == QLatin1String(I18n::english))
        return; // the toolkit's own texts are English
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase", "qtwebengine", "qtmultimedia"}) {
        auto* t = new QTranslator(QCoreApplication::instance());
        if (t->load(QLocale(locale), QString::fromLatin1(name), QStringLiteral("_"), folder) && QCoreApplication::installTranslator(t))
            installed << t;
        else
            delete t;
    }
}

} // namespace

void followToolkitTranslations()
{
    static bool following = false;
    if (!QCoreApplication::instance())
        return;
    // Connects once per process; later calls only bring the translators up to date.
    if (!following) {
        following = true;
        QObject::connect(&I18n::revision(), &I18nRevision::changed, QCoreApplication::instance(), [] { loadToolkitTranslations(I18n::locale()); });
    }
    loadToolkitTranslations(I18n::locale());
}

QString AppLanguageStore::preference()
{
    return state().preference;
}

void AppLanguageStore::setSystemLocaleTagSource(std::function<QString()> source)
{
    state().systemTag = std::move(source);
}

Task<void> AppLanguageStore::update(QString value)
{
    LanguageState& s = state();
    const QString v = normalizeAppLanguage(value);
    const bool changed = v != s.preference;
    s.preference = v;
    // Taken before applying, to tell afterwards whether the revision signal went out. The
    // preference notifier listens to nothing else and would otherwise keep the old text.
    const int revision = I18n::revision().value();
    applyLanguage();
    // Same resolved language (zh_CN to system on a Chinese system): the preference still changed.
    if (changed && I18n::revision().value() == revision)
        I18n::revision().bump();
    if (s.pending && s.pending->first == v) {
        co_await awaitShared(s.pending->second);
        co_return;
    }
    // The stored value settles the matter only when no write is pending. With zh_CN stored and
    // en_US on its way, a request for zh_CN must still queue a write, or en_US would be what
    // remains.
    if (!s.pending && s.lastStored == v)
        co_return;
    const quint64 serial = ++s.serial;
    // The stored preference outlives whoever asked (a page, an account's bridge): a write bound to
    // the asker would stop when it goes and leave every later request for the value waiting on it.
    SharedFuture<void> write = [&] {
        // The lambda keeps this guard to the start of the write; the await at the end is outside
        // it.
        const AsyncContext::Installed unowned(nullptr);
        return shareTask(writeLanguage(s.writes, v, serial));
    }();
    s.pending = std::make_pair(v, write);
    s.writes = write;
    co_await awaitShared(write);
}

AppLanguageNotifier::AppLanguageNotifier() : Notifier<QString>(I18n::locale())
{
    QObject::connect(&I18n::revision(), &I18nRevision::changed, this, [this] { set(I18n::locale()); });
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

AppLanguageNotifier::~AppLanguageNotifier()
{
    cancelPendingRemote();
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// Sees the events of every object in the application, hence the check of the receiver. A fixed
// preference ignores the system's change, and nothing is written, since the preference itself
// stays "system". Returning false lets the event travel on.
bool AppLanguageNotifier::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange
        && AppLanguageStore::preference() == QLatin1String("system"))
        AppLanguageStore::applyLanguage();
    return false;
}

Task<void> AppLanguageNotifier::update(QString value)
{
    cancelPendingRemote();
    co_await AppLanguageStore::update(std::move(value));
}

Task<void> AppLanguageNotifier::applyRemote(std::optional<QString> cloudLanguage)
{
    co_await scope_.enter();
    // If this request takes number 5 and the user chooses a language during the wait, the counter
    // reads 6 afterwards and the cloud value is dropped.
    const quint64 mine = ++requests_;
    co_await sleepFor(0);
    if (requests_ != mine)
        co_return;
    // A missing language becomes an empty text, which the store normalizes to Chinese.
    co_await AppLanguageStore::update(cloudLanguage.value_or(QString()));
}

// The notifier is constructed directly in the returned object, never copied or moved; its
// constructor has already handed its address to the signal and the event filter.
const Provider<AppLanguageNotifier> appLanguageProvider(QStringLiteral("appLanguageProvider"),
                                                        [](StateContainer&) { return AppLanguageNotifier(); });

Task<void> chooseInterfaceLanguage(StateContainer& container, QString value)
{
    AppLanguageNotifier& language = container.read(appLanguageProvider);
    // The account's document is changed before the local update is awaited, so a failed local
    // write, which throws, cannot keep the choice from the account. Without a controller only this
    // device changes.
    if (std::shared_ptr<UserSettingsController> controller = container.read(userSettingsControllerProvider)) {
        const UserSettings* doc = controller->document();
        if (!doc || doc->ui.language != std::optional<QString>(value))
            controller->update([value](const UserSettings& current) -> std::optional<UserSettings> {
                // Compared again with the document handed in, since the one seen above may have
                // been absent or replaced meanwhile.
                if (current.ui.language == std::optional<QString>(value))
                    return std::nullopt;
                UserSettings out = current;
                out.ui.language = value;
                return out;
            });
    }
    co_await language.update(std::move(value));
}

AppLanguagePreferenceNotifier::AppLanguagePreferenceNotifier() : Notifier<QString>(AppLanguageStore::preference())
{
    QObject::connect(&I18n::revision(), &I18nRevision::changed, this, [this] { set(AppLanguageStore::preference()); });
}

const Provider<AppLanguagePreferenceNotifier> appLanguagePreferenceProvider(
    QStringLiteral("appLanguagePreferenceProvider"), [](StateContainer&) { return AppLanguagePreferenceNotifier(); });

AppLanguageBridge::AppLanguageBridge(StateContainer& container, QObject* parent)
    : QObject(parent), container_(container), language_(&container.read(appLanguageProvider))
{
    container_.watch(userSettingsProvider, this, [this] { onSettings(); });
    // Takes up settings that were already loaded when the bridge was made.
    onSettings();
}

AppLanguageBridge::~AppLanguageBridge()
{
    language_->cancelPendingRemote();
}

void AppLanguageBridge::onSettings()
{
    const std::optional<UserSettings>& settings = container_.read(userSettingsProvider).value();
    // The flag separates settings not loaded from settings loaded without a language. Both have no
    // language, but only the second applies the default.
    const std::pair<std::optional<QString>, bool> now{settings ? settings->ui.language : std::nullopt, settings.has_value()};
    // A change to some other setting stops here, so it neither drops a waiting value nor applies
    // the account's language over a later local choice. The first call always passes, as last_ is
    // still empty.
    if (last_ == now)
        return;
    last_ = now;
    language_->cancelPendingRemote();
    // When the settings go away, the language in use stays.
    if (!now.second)
        return;
    // Captures nothing and takes its values as parameters: those are copied into the coroutine's
    // frame, while captures would live in the lambda object and could be gone after a suspension.
    auto apply = [](AppLanguageNotifier* language, std::optional<QString> value) -> Task<void> {
        try {
            co_await language->applyRemote(std::move(value));
        } catch (const std::exception& e) {
            if (!isCancellation(std::current_exception()))
                std::fprintf(stderr, "[i18n] account language apply failed: %s\n", e.what());
        }
    };
    scope_.spawn([apply, language = language_, value = now.first] { return apply(language, value); }, "i18n.account_language");
}

} // namespace tallisk
