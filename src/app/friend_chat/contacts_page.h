#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/friend_chat/friend_display.h"
#include "services/sync/local_db/local_db_rows.h"

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <functional>
#include <vector>

namespace tallisk {

struct FriendContactRow {
    LocalFriendship friendship;
    OutsideText displayName;
    QString initial;
    QString sortKey;
};

// The 27 letters of the index: "A" to "Z", then "#".
QStringList friendIndexLetters();
// Contacts under their initials in index order, each letter's rows by sort key.
QList<std::pair<QString, std::vector<FriendContactRow>>> groupFriendsByLetter(const std::vector<LocalFriendship>& accepted,
                                                                              const FriendProfileMap& profiles);
// The badge text of the unseen request count: none at 0, "99+" from 100.
std::optional<QString> friendRequestBadgeText(int count);

// The A to Z bar at the right edge: pressing or dragging over a letter shows it large and
// scrolls to its contacts; it ignores the pointer while there are none.
class FriendLetterIndexBar : public QWidget {
    Q_OBJECT
public:
    FriendLetterIndexBar(QSet<QString> present, std::function<void(QString)> scrollTo, QWidget* parent = nullptr);
    double slotHeight() const;
    QRect barRect() const;
    std::optional<int> pressedIndex() const { return pressed_; }
    QRect bubbleRect() const;
    // y within the bar.
    void pressAt(double y);
    void release();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateMask();

    QSet<QString> present_;
    std::function<void(QString)> scrollTo_;
    std::optional<int> pressed_;
};

// The friends pane's home: a search entry, "New Friends" with its badge, the contacts under
// their letters and the index bar.
class ContactsPage : public FriendPageBase {
    Q_OBJECT
public:
    explicit ContactsPage(StateContainer& container, QWidget* parent = nullptr);
    const QSet<QString>& letters() const { return letters_; }
    QWidget* letterHeader(const QString& letter) const { return headers_.value(letter); }
    FriendLetterIndexBar* indexBar() const { return bar_; }
    void scrollToLetter(const QString& letter);

protected:
    std::optional<QString> pageTitle() override { return QStringLiteral("Contacts"); }
    QWidget* buildPageContent() override;
    QList<QWidget*> buildPageActions() override;
    QWidget* buildPageOverlay() override;

private:
    QSet<QString> letters_;
    QMap<QString, QPointer<QWidget>> headers_;
    QPointer<FriendLetterIndexBar> bar_;
};

} // namespace tallisk
