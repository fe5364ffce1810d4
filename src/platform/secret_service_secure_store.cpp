// The Secret Service (GNOME Keyring, KWallet) through libsecret, where the desktop offers it.

#include "platform/secure_store.h"
#include "utils/async/future.h"

#include <QtCore/QtGlobal>

#if !defined(Q_OS_WIN) && defined(TALLISK_HAVE_LIBSECRET)

// Qt's keywords are off (QT_NO_KEYWORDS), so GLib's "signals" members compile.
#include <libsecret/secret.h>

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QThreadPool>


namespace tallisk {

namespace {

constexpr const char* keyAttribute = "key";

const SecretSchema* schema()
{
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "app.tallisk.SecureStore";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0].name = keyAttribute;
        out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return out;
    }();
    return &s;
}

// What a worker call gives back; errors cross the thread as text and are thrown on the
// caller's side.
struct Outcome {
    std::optional<QByteArray> value;
    QString error;
};

QString takeError(GError* error, const char* what)
{
    QString text = QString::fromUtf8(what);
    if (error) {
        text += QStringLiteral(": ") + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    return text;
}

Outcome lookup(const QByteArray& key)
{
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, keyAttribute,
                                                            key.constData(), nullptr);
    if (error)
        return {std::nullopt, takeError(error, "cannot read from the secret service")};
    if (!value)
        return {};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    QByteArray bytes(data, qsizetype(length));
    secret_value_unref(value);
    return {std::move(bytes), {}};
}

Outcome store(const QByteArray& key, const QByteArray& bytes)
{
    SecretValue* value = secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream");
    const QByteArray label = "Tallisk: " + key;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                          value, nullptr, &error, keyAttribute, key.constData(),
                                                          nullptr);
    secret_value_unref(value);
    if (!ok || error)
        return {std::nullopt, takeError(error, "cannot write to the secret service")};
    return {};
}

Outcome clear(const QByteArray& key)
{
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, keyAttribute, key.constData(), nullptr);
    if (error)
        return {std::nullopt, takeError(error, "cannot remove from the secret service")};
    return {};
}

class SecretServiceSecureStore final : public SecureStore {
    Task<Outcome> run(std::function<Outcome()> fn) { return awaitFuture(QtConcurrent::run(&pool_, std::move(fn))); }

public:
    SecretServiceSecureStore()
    {
        // One worker: the service's calls block, and one at a time keeps them in call order.
        pool_.setMaxThreadCount(1);
        pool_.setExpiryTimeout(-1);
    }
    ~SecretServiceSecureStore() override { pool_.waitForDone(); }

    Task<std::optional<QByteArray>> read(QString key) override
    {
        // Named, not temporary: g++ 12 destroys temporaries of a co_await expression twice.
        const QByteArray k = key.toUtf8();
        Task<Outcome> done = run([k] { return lookup(k); });
        Outcome o = co_await std::move(done);
        if (!o.error.isEmpty())
            throw SecureStoreError(o.error.toStdString());
        co_return std::move(o.value);
    }

    Task<void> write(QString key, QByteArray bytes) override
    {
        const QByteArray k = key.toUtf8();
        Task<Outcome> done = run([k, bytes] { return store(k, bytes); });
        Outcome o = co_await std::move(done);
        if (!o.error.isEmpty())
            throw SecureStoreError(o.error.toStdString());
    }

    Task<void> remove(QString key) override
    {
        const QByteArray k = key.toUtf8();
        Task<Outcome> done = run([k] { return clear(k); });
        Outcome o = co_await std::move(done);
        if (!o.error.isEmpty())
            throw SecureStoreError(o.error.toStdString());
    }

    bool isPersistent() const override { return true; }

private:
    QThreadPool pool_;
};

// A session bus is needed; without one GLib may try to launch a bus, which is of no use here.
bool sessionBusLikely()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFile::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
}

} // namespace

namespace detail {

std::unique_ptr<SecureStore> createPlatformSecureStore()
{
    if (!sessionBusLikely())
        return nullptr;
    // Opening a session is a real round trip, so a bus without a secret service fails here.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service || error) {
        qWarning("[secure_store] secret service unavailable: %s", qPrintable(takeError(error, "no service")));
        if (service)
            g_object_unref(service);
        return nullptr;
    }
    g_object_unref(service);
    return std::make_unique<SecretServiceSecureStore>();
}

} // namespace detail

} // namespace tallisk

#elif !defined(Q_OS_WIN)

namespace tallisk::detail {
std::unique_ptr<SecureStore> createPlatformSecureStore()
{
    return nullptr;
}
} // namespace tallisk::detail

#endif
