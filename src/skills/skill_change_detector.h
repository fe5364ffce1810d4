#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace tallisk {

// Watches skill and command folders recursively and calls one change function once their
// activity has been quiet for 300 ms. Lives on the UI thread; what lies below a root is walked
// on a worker, by the one folder walker (inside the root only, bounded), and watched when the
// walk is back.
class SkillChangeDetector : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuietMs = 300;

    explicit SkillChangeDetector(std::function<void()> onChange, QObject* parent = nullptr);
    ~SkillChangeDetector() override;

    // Replaces the watched set. A root that does not exist is dropped until a later call lists
    // it again.
    void watch(const QStringList& roots);
    void dispose();
    QStringList watchedRoots() const;
    // No walk of a watched tree is still out.
    bool settled() const { return walking_ == 0; }

private:
    struct Watch {
        std::shared_ptr<int> token;
        std::unique_ptr<QFileSystemWatcher> watcher;
    };
    void watchOne(const QString& root);
    void unwatch(const QString& root);
    void onEvent();
    // Watches what lies below folder, a folder of root's tree.
    void addTree(const QString& root, const QString& folder);
    Task<void> watchTree(QString root, QString folder);

    std::function<void()> onChange_;
    std::map<QString, Watch> watches_;
    QTimer* timer_ = nullptr;
    bool disposed_ = false;
    int walking_ = 0;
    TaskScope scope_;
};

} // namespace tallisk
