#include "platform/preference_store.h"

#include "platform/standard_folders.h"
#include "utils/async/on_worker.h"
#include "utils/async/task.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QThreadPool>

#include <cmath>

namespace tallisk {

namespace {

template <typename T>
std::optional<T> as(const std::optional<QVariant>& v, QMetaType::Type type)
{
    if (!v || v->typeId() != type)
        return std::nullopt;
    return v->value<T>();
}

std::optional<QVariant> fromJson(const Json& j)
{
    if (j.is_string())
        return QVariant(QString::fromStdString(j.get<std::string>()));
    if (j.is_boolean())
        return QVariant(j.get<bool>());
    if (j.is_number_integer())
        return QVariant(j.get<qint64>());
    if (j.is_number_float())
        return QVariant(j.get<double>());
    if (j.is_array()) {
        QStringList list;
        for (const Json& e : j) {
            if (!e.is_string())
                return std::nullopt;
            list.push_back(QString::fromStdString(e.get<std::string>()));
        }
        return QVariant(list);
    }
    return std::nullopt;
}

Json toJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QStringList:
        return v.toStringList();
    default:
        throw std::invalid_argument("unsupported preference value type");
    }
}

} // namespace

// The values asked for whose saves are still queued, with how many saves of the key are.
struct PreferenceStore::Queued {
    struct Entry {
        QVariant value;
        int saves = 0;
    };
    mutable QMutex mutex;
    QHash<QString, Entry> byKey;

    void hold(const QString& key, const QVariant& value)
    {
        QMutexLocker lock(&mutex);
        Entry& e = byKey[key];
        e.value = value;
        ++e.saves;
    }
    void release(const QString& key)
    {
        QMutexLocker lock(&mutex);
        const auto it = byKey.find(key);
        if (it != byKey.end() && --it->saves == 0)
            byKey.erase(it);
    }
    std::optional<QVariant> value(const QString& key) const
    {
        QMutexLocker lock(&mutex);
        const auto it = byKey.constFind(key);
        if (it == byKey.constEnd())
            return std::nullopt;
        return it->value;
    }
};

PreferenceStore::PreferenceStore() : queued_(std::make_shared<Queued>()) {}

PreferenceStore::~PreferenceStore() = default;

std::optional<QVariant> PreferenceStore::current(const QString& key) const
{
    if (std::optional<QVariant> queued = queued_->value(key))
        return queued;
    return value(key);
}

std::optional<QString> PreferenceStore::getString(const QString& key) const
{
    return as<QString>(current(key), QMetaType::QString);
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const
{
    return as<bool>(current(key), QMetaType::Bool);
}

std::optional<qint64> PreferenceStore::getInt(const QString& key) const
{
    return as<qint64>(current(key), QMetaType::LongLong);
}

std::optional<double> PreferenceStore::getDouble(const QString& key) const
{
    const auto v = current(key);
    if (v && v->typeId() == QMetaType::LongLong)
        return double(v->toLongLong());
    return as<double>(v, QMetaType::Double);
}

std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const
{
    return as<QStringList>(current(key), QMetaType::QStringList);
}

void PreferenceStore::setString(const QString& key, const QString& value)
{
    setValue(key, QVariant(value));
}

void PreferenceStore::setBool(const QString& key, bool value)
{
    setValue(key, QVariant(value));
}

void PreferenceStore::setInt(const QString& key, qint64 value)
{
    setValue(key, QVariant(value));
}

void PreferenceStore::setDouble(const QString& key, double value)
{
    // JSON has no NaN or infinity; such a value would come back as nothing.
    if (!std::isfinite(value))
        throw std::invalid_argument("preference values must be finite numbers");
    setValue(key, QVariant(value));
}

void PreferenceStore::setStringList(const QString& key, const QStringList& value)
{
    setValue(key, QVariant(value));
}

Task<void> PreferenceStore::saveString(QString key, QString value)
{
    return queueSave(std::move(key), QVariant(std::move(value)));
}

Task<void> PreferenceStore::saveBool(QString key, bool value)
{
    return queueSave(std::move(key), QVariant(value));
}

Task<void> PreferenceStore::saveInt(QString key, qint64 value)
{
    return queueSave(std::move(key), QVariant(value));
}

Task<void> PreferenceStore::queueSave(QString key, QVariant value)
{
    // Not a coroutine: the value is held before the caller goes on.
    queued_->hold(key, value);
    Task<void> saving = saveValue(key, std::move(value));
    return heldUntilSaved(queued_, std::move(key), std::move(saving));
}

Task<void> PreferenceStore::heldUntilSaved(std::shared_ptr<Queued> queued, QString key, Task<void> saving)
{
    std::exception_ptr failure;
    try {
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    queued->release(key);
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> PreferenceStore::saveValue(QString key, QVariant value)
{
    setValue(key, value);
    co_return;
}

// ---- in memory

bool InMemoryPreferenceStore::contains(const QString& key) const
{
    return values_.contains(key);
}

void InMemoryPreferenceStore::remove(const QString& key)
{
    values_.remove(key);
}

std::optional<QVariant> InMemoryPreferenceStore::value(const QString& key) const
{
    const auto it = values_.constFind(key);
    if (it == values_.constEnd())
        return std::nullopt;
    return *it;
}

void InMemoryPreferenceStore::setValue(const QString& key, const QVariant& value)
{
    values_.insert(key, value);
}

// ---- JSON file

struct JsonFilePreferenceStore::State {
    // Held only to read or swap the object, never across a save: a read on the event loop
    // never waits for a disk.
    mutable QMutex mutex;
    Json object = Json::object();
    // One change at a time from reading the object to adopting what was saved.
    QMutex saving;
    // Last: going first, it waits for the saves still queued.
    QThreadPool saver;

    // Writes first and adopts the new object only once it is on disk, so memory never claims
    // a value the file does not hold.
    void change(const QString& path, const std::function<void(Json&)>& edit)
    {
        QMutexLocker order(&saving);
        Json next;
        {
            QMutexLocker lock(&mutex);
            next = object;
        }
        edit(next);
        {
            QMutexLocker lock(&mutex);
            if (next == object)
                return;
        }
        // Preferences may hold what identifies the user (the last account, feature-flag caches).
        const auto result = writeFileAtomically(path, toJsonBytesPretty(next), {.createParents = true, .secret = true});
        if (!result)
            throw PreferenceStoreError(result.error.toStdString());
        QMutexLocker lock(&mutex);
        object = std::move(next);
    }
};

namespace {

std::function<void(Json&)> assign(const QString& key, const QVariant& value)
{
    return [k = key.toStdString(), j = toJson(value)](Json& object) { object[k] = j; };
}

} // namespace

JsonFilePreferenceStore::JsonFilePreferenceStore(QString path)
    : path_(std::move(path)), state_(std::make_unique<State>())
{
    // Saves in call order, so the file ends with the last value asked for.
    state_->saver.setMaxThreadCount(1);
    const auto bytes = readFileBytes(path_);
    if (!bytes)
        return;
    auto parsed = tryParseJson(*bytes);
    if (parsed && parsed->is_object()) {
        state_->object = std::move(*parsed);
        return;
    }
    // Keep the unreadable file for a look later rather than overwriting it with the next change.
    const QString aside = path_ + QStringLiteral(".corrupt");
    QFile::remove(aside);
    if (!QFile::rename(path_, aside))
        qWarning("[prefs] cannot move aside unreadable %s", qPrintable(QDir::toNativeSeparators(path_)));
    else
        qWarning("[prefs] %s was not a JSON object; moved to %s and starting empty",
                 qPrintable(QDir::toNativeSeparators(path_)), qPrintable(QDir::toNativeSeparators(aside)));
}

JsonFilePreferenceStore::~JsonFilePreferenceStore() = default;

QString JsonFilePreferenceStore::defaultPath()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("preferences.json"));
}

bool JsonFilePreferenceStore::contains(const QString& key) const
{
    QMutexLocker lock(&state_->mutex);
    return state_->object.contains(key.toStdString());
}

void JsonFilePreferenceStore::remove(const QString& key)
{
    state_->change(path_, [k = key.toStdString()](Json& object) { object.erase(k); });
}

std::optional<QVariant> JsonFilePreferenceStore::value(const QString& key) const
{
    QMutexLocker lock(&state_->mutex);
    const auto it = state_->object.find(key.toStdString());
    if (it == state_->object.end())
        return std::nullopt;
    return fromJson(*it);
}

void JsonFilePreferenceStore::setValue(const QString& key, const QVariant& value)
{
    state_->change(path_, assign(key, value));
}

Task<void> JsonFilePreferenceStore::saveValue(QString key, QVariant value)
{
    // The store outlives its saves: its pool waits for them before the state goes.
    std::function<void()> save = [state = state_.get(), path = path_, edit = assign(key, value)] { state->change(path, edit); };
    co_await onWorker<void>(&state_->saver, std::move(save));
}

} // namespace tallisk
