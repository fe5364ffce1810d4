#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tallisk {

template <typename T>
class Task;

// A preference change that could not be saved; the store keeps its previous value.
class PreferenceStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Small key-value preferences. Keys carry a version by convention ("last_login_account_v1")
// so that a changed meaning gets a new key. A value of another type than asked for reads as
// missing. Setters throw PreferenceStoreError when the change cannot be saved.
class PreferenceStore {
public:
    PreferenceStore();
    virtual ~PreferenceStore();

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const; // integers read as doubles too
    std::optional<QStringList> getStringList(const QString& key) const;

    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void setDouble(const QString& key, double value); // finite values only
    void setStringList(const QString& key, const QStringList& value);
    // For the event loop: the save runs off the calling thread, after the saves asked for
    // before it. The value reads back at once; a failed save throws to the awaiter, and once no
    // save of the key is queued the saved value reads back again.
    Task<void> saveString(QString key, QString value);
    Task<void> saveBool(QString key, bool value);
    Task<void> saveInt(QString key, qint64 value);

    virtual bool contains(const QString& key) const = 0;
    virtual void remove(const QString& key) = 0;

protected:
    // Values are QString, bool, qint64, double or QStringList.
    virtual std::optional<QVariant> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    // Stores that save nowhere slow set the value at once.
    virtual Task<void> saveValue(QString key, QVariant value);

private:
    // A view over another store reaches its values directly.
    friend class AccountPreferenceView;
    struct Queued;
    std::optional<QVariant> current(const QString& key) const;
    Task<void> queueSave(QString key, QVariant value);
    static Task<void> heldUntilSaved(std::shared_ptr<Queued> queued, QString key, Task<void> saving);

    // Shared with the saves in flight, which may end after the store.
    std::shared_ptr<Queued> queued_;
};

// Keeps preferences in memory only; for tests.
class InMemoryPreferenceStore final : public PreferenceStore {
public:
    QStringList keys() const { return values_.keys(); }
    bool contains(const QString& key) const override;
    void remove(const QString& key) override;

protected:
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

private:
    QHash<QString, QVariant> values_;
};

// Preferences in one JSON object file, rewritten atomically on every change. A file that is
// not a JSON object is moved aside to "<name>.corrupt" and the store starts empty. Values of
// other kinds found in a hand-edited file are kept as they are.
class JsonFilePreferenceStore final : public PreferenceStore {
public:
    explicit JsonFilePreferenceStore(QString path = defaultPath());
    ~JsonFilePreferenceStore() override;

    // "preferences.json" in the application-support folder.
    static QString defaultPath();
    const QString& path() const { return path_; }

    bool contains(const QString& key) const override;
    void remove(const QString& key) override;

protected:
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    Task<void> saveValue(QString key, QVariant value) override;

private:
    struct State;

    QString path_;
    std::unique_ptr<State> state_;
};

} // namespace tallisk
