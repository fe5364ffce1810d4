#pragma once

#include <QtCore/QByteArrayList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QDeadlineTimer;
class QLocalServer;

namespace tallisk {

class FileLock;

// One runner per user profile off Windows: the first start holds a lock file for its whole
// life and serves a local socket; a later start brings it forward, hands it its arguments and
// ends with 0.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How long a later start tries to hand its arguments over, all told.
    static constexpr std::chrono::milliseconds kHandOverBound{10000};

    // folder: where the lock lives; the socket's name follows from it. handOverBound: how long
    // this start, if a later one, tries to hand its arguments over.
    explicit SingleInstance(QString folder, QObject* parent = nullptr, std::chrono::milliseconds handOverBound = kHandOverBound);
    ~SingleInstance() override;

    static bool wantsNewInstance(const QStringList& arguments);
    // What a later start hands over: a relative path is made absolute against its working
    // folder, since the running instance has another one; options and addresses stay as given.
    static QStringList handOverArguments(const QStringList& arguments, const QString& workingFolder);
    // A handed-over block: each argument ends with a NUL byte. Nothing for a block with a part
    // that is not UTF-8 or an unended last part: it is refused whole rather than guessed at.
    static std::optional<QStringList> decodeArguments(const QByteArray& block);
    // The user's arguments as the system gave them, without the program; nothing when one is not
    // UTF-8 (a name could not be handed on or opened as given, so it is refused, never guessed at).
    static std::optional<QStringList> commandLineArguments(int argc, const char* const* argv);
    // The application's instance folder of this user profile.
    static QString defaultFolder();

    // Nothing when this process is the instance (it then serves later starts); otherwise the
    // exit code: 0 when the running instance took the arguments, kNoAnswer when the lock is
    // held but nothing answered, 1 when the lock cannot be made or the arguments are too large
    // to hand over (errorText() says why).
    // A later start looks for the running one every 100 ms and waits for its answer, all within
    // the hand-over bound. Its request carries an id and that bound: the running instance acts
    // on an id once, however often it is sent, and not at all once the bound has passed, so the
    // later start's verdict is what the running one did.
    std::optional<int> claim(const QStringList& arguments);
    const QString& errorText() const { return error_; }

    QString serverName() const { return serverName_; }

    static constexpr int kLookupPauseMs = 100;
    static constexpr qint64 kMaxRequestBytes = 1 << 20;
    static constexpr int kNoAnswer = 3;

Q_SIGNALS:
    // A later start asked this instance to come forward, with its arguments (outside input:
    // check before use). A message that is not well-formed UTF-8 in whole NUL-ended parts is
    // refused and activates nothing.
    void activated(QStringList arguments);

private:
    bool forward(const QByteArray& request, const QDeadlineTimer& bound);
    void serve();
    void acceptConnections();

    QString folder_;
    QString serverName_;
    QString error_;
    std::chrono::milliseconds handOverBound_;
    // The ids of the requests acted on, the newest last.
    QByteArrayList handled_;
    std::unique_ptr<FileLock> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace tallisk
