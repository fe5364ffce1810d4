#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

// A friend's rounded-square picture through the photo cache; a person on grey without one, and
// a red dot at the top right while something is unread.
class FriendAvatar : public QWidget {
    Q_OBJECT
public:
    FriendAvatar(std::optional<QString> url, int size, int radius, bool dot, QWidget* parent = nullptr);
    bool showsPicture() const { return !image_.isNull(); }
    bool hasDot() const { return dot_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Task<void> load(QString url);

    int radius_;
    bool dot_;
    QImage image_;
    TaskScope scope_;
};

} // namespace tallisk
