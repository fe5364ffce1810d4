#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;
class QVariantAnimation;

namespace tallisk {

struct FcRowsDiff {
    bool mineSent = false;
    QStringList incomingIds;
    bool operator==(const FcRowsDiff&) const = default;
};

// New rows against the ids of the last emission: the friend's counted rows, and whether one of
// the user's own counted rows is being sent.
FcRowsDiff diffFriendRows(const QSet<QString>& knownIds, const QString& myUserId, const std::vector<LocalFriendMessage>& rows);
// Only texts, images and audio count as new or unread; call signals never do.
bool friendRowKindCounts(const QString& msgType);

// How one open conversation's list moves: it follows the newest row while the user is at the
// bottom, holds incoming rows back while they read older ones, remembers the first unread row
// and says when the conversation counts as read. Offsets are measured from the bottom.
class FcChatScrollModel : public QObject {
    Q_OBJECT
public:
    static constexpr double kAtBottomSlack = 80;
    using LoadLastReadAt = std::function<Task<std::optional<QDateTime>>()>;

    FcChatScrollModel(LoadLastReadAt loadLastReadAt, QString myUserId, std::function<void()> onMarkRead, QObject* parent = nullptr);
    ~FcChatScrollModel() override;

    // The list this model moves; anchor() gives the first unread row's widget while it exists.
    void attach(QScrollArea* area, std::function<QWidget*()> anchor);
    QScrollArea* area() const { return area_; }

    void feed(const std::vector<LocalFriendMessage>& rows);
    template <typename T, typename IdOf>
    std::vector<T> visible(const std::vector<T>& items, IdOf idOf) const
    {
        if (frozenIds_.isEmpty())
            return items;
        std::vector<T> out;
        for (const T& item : items)
            if (!frozenIds_.contains(idOf(item)))
                out.push_back(item);
        return out;
    }
    void jumpToLatest();
    Task<void> revealFirstUnread();
    void dispose();

    bool primed() const { return primed_; }
    bool atBottom() const;
    // Distance from the newest row, 0 at the bottom.
    double offset() const;
    // A scroll of the user's: it takes over from a smooth scroll still running.
    void setOffset(double offset);
    int frozenCount() const { return int(frozenIds_.size()); }
    const std::optional<QString>& firstUnreadId() const { return firstUnreadId_; }
    int unreadCount() const { return unreadCount_; }
    bool showUnreadCapsule() const { return showUnreadCapsule_; }
    bool anchorPartlyVisible() const;

Q_SIGNALS:
    void changed();

private:
    void applyOffset(double offset);
    Task<void> prime();
    void onRows(const std::vector<LocalFriendMessage>& rows);
    void scrollToBottomSoon();
    void onScroll();
    void evaluateUnreadCapsule();
    void notify();
    double maxOffset() const;
    double viewportExtent() const;
    void animateTo(double offset, int ms);

    LoadLastReadAt loadLastReadAt_;
    QString myUserId_;
    std::function<void()> onMarkRead_;
    QPointer<QScrollArea> area_;
    std::function<QWidget*()> anchor_;
    QPointer<QVariantAnimation> animation_;
    QSet<QString> knownIds_;
    QSet<QString> frozenIds_;
    std::optional<std::vector<LocalFriendMessage>> pendingRows_;
    bool primingStarted_ = false;
    bool primed_ = false;
    bool disposed_ = false;
    std::optional<QString> firstUnreadId_;
    int unreadCount_ = 0;
    bool showUnreadCapsule_ = false;
    TaskScope scope_;
};

// A small pill over the list: icon and label, fading in and out; taps only while shown.
class FcChatCapsule : public QWidget {
    Q_OBJECT
public:
    enum class Arrow { up, down };
    FcChatCapsule(Arrow arrow, std::function<void()> onTap, QWidget* parent = nullptr);
    void setState(bool shown, const QString& label);
    bool shown() const { return shown_; }
    const QString& label() const { return label_; }
    double opacity() const { return opacity_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Arrow arrow_;
    std::function<void()> onTap_;
    bool shown_ = false;
    QString label_;
    double opacity_ = 0;
    QVariantAnimation* fade_;
};

} // namespace tallisk
