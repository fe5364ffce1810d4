#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace tallisk::test {

// The engine takes a profile's download folder from the user's folders when the profile is
// made: this points them at a folder of the test's own until restore() (or destruction).
class EngineDownloadFolder {
public:
    EngineDownloadFolder() : previous_(qgetenv("XDG_CONFIG_HOME"))
    {
        QFile dirs(config_.filePath(QStringLiteral("user-dirs.dirs")));
        if (dirs.open(QIODevice::WriteOnly))
            dirs.write("XDG_DOWNLOAD_DIR=\"" + folder_.path().toUtf8() + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    }
    ~EngineDownloadFolder() { restore(); }

    QString path() const { return folder_.path(); }
    QString filePath(const QString& name) const { return folder_.filePath(name); }
    void restore()
    {
        if (restored_)
            return;
        restored_ = true;
        qputenv("XDG_CONFIG_HOME", previous_);
    }

private:
    QTemporaryDir config_;
    QTemporaryDir folder_;
    QByteArray previous_;
    bool restored_ = false;
};

} // namespace tallisk::test
