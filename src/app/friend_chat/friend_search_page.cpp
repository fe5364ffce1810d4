/*
 * Looks up users by name as the user types and lists the matches with a button that leads to the
 * request form. Each edit goes through onChanged, which stores the text in pending_ and restarts
 * the debounce timer; its timeout spawns search, which fills results_ and answered_ and rebuilds
 * the page. buildPageContent draws from those two members, so they are updated together. The text
 * field and spinner are created once and moved into each new header, and refreshSpinner updates
 * the spinner without a rebuild.
 */
#include "app/friend_chat/friend_search_page.h"

#include "app/components/app_text_field.h"
#include "app/friend_avatar.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "platform/outside_text.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

FriendSearchPage::FriendSearchPage(StateContainer& container, QWidget* parent) : FriendPageBase(container, QStringLiteral("/friends"), parent)
{
    setProperty("routeTitle", QStringLiteral("FriendSearchPage"));
    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(kDebounceMs);
    connect(debounce_, &QTimer::timeout, this, [this] {
        // pending_ is copied when the timer fires, so edits made while this search runs do not
        // alter its query.
        tasks().spawn([this, text = pending_] { return search(text); }, "friend search");
    });
    rebuild();
}

FriendSearchPage::~FriendSearchPage()
{
    // QObject deletes the child timer after this class's members are gone, so it is stopped while
    // pending_ still exists.
    debounce_->stop();
}

// Builds a new wrapper for each header and moves the one field into it. addWidget gives the field
// its new parent, so it no longer goes down with the old wrapper.
QWidget* FriendSearchPage::buildPageHeader()
{
    // The field lives across rebuilds: its text and focus stay.
    if (!field_) {
        field_ = new AppTextField({.hint = I(QStringLiteral("Enter the full username (exact match)")), .maxLines = 1});
        field_->setObjectName(QStringLiteral("friendSearchField"));
        connect(field_, &AppTextField::changed, this, [this](const QString& text) { onChanged(text); });
        spinner_ = plainLabel(QStringLiteral("⟳"));
        spinner_->setObjectName(QStringLiteral("friendSearchSpinner"));
        spinner_->setFixedSize(18, 18);
        field_->setTrailing(spinner_);
    }
    refreshSpinner();
    auto* wrap = new QWidget;
    auto* pad = new QVBoxLayout(wrap);
    pad->setContentsMargins(12, 12, 12, 12);
    // On the first build the field has no parent yet; later it sits in the previous wrapper's
    // layout and has to leave it first.
    if (QWidget* old = field_->parentWidget())
        old->layout()->removeWidget(field_);
    pad->addWidget(field_);
    return wrap;
}

void FriendSearchPage::refreshSpinner()
{
    if (spinner_)
        spinner_->setVisible(searching_);
}

QWidget* FriendSearchPage::buildPageContent()
{
    // An empty list has two meanings, told apart by answered_: empty means nothing has been looked
    // up, so the hint shows; "ann" means that search found nobody.
    if (results_.empty()) {
        // A search that found nobody says so, naming what was looked for.
        const bool notFound = !answered_.isEmpty();
        auto* hint = plainLabel(notFound ? I(QStringLiteral("No user named \"{name}\" was found"), {{QStringLiteral("name"), answered_}})
                                         : I(QStringLiteral("Enter the full username to search")));
        // The message contains what the user typed, so a name such as "<b>" must appear as
        // characters and not act as markup.
        hint->setTextFormat(Qt::PlainText);
        hint->setWordWrap(true);
        hint->setObjectName(notFound ? QStringLiteral("friendSearchNotFound") : QStringLiteral("friendSearchHint"));
        hint->setAlignment(Qt::AlignCenter);
        hint->setStyleSheet(QStringLiteral("color: #6B7280; padding: 48px 0;"));
        return hint;
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("friendSearchResults"));
    list->setAutoFillBackground(true);
    QPalette pal = list->palette();
    pal.setColor(QPalette::Window, Qt::white);
    list->setPalette(pal);
    auto* v = new QVBoxLayout(list);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    for (size_t i = 0; i < results_.size(); ++i) {
        const RemoteUserRow& user = results_[i];
        auto* tile = new QWidget(list);
        tile->setObjectName(QStringLiteral("friendSearchTile"));
        tile->setProperty("userId", user.id);
        auto* h = new QHBoxLayout(tile);
        h->setContentsMargins(16, 10, 16, 10);
        h->setSpacing(14);
        h->addWidget(new FriendAvatar(user.avatarUrl, 40, 20, false, tile));
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        QLabel* title = outsideLabel(user.preferredName(), tile);
        title->setObjectName(QStringLiteral("friendSearchName"));
        QFont tf = title->font();
        tf.setPixelSize(16);
        tf.setWeight(QFont::Medium);
        title->setFont(tf);
        QLabel* sub = outsideLabel(OutsideText(QStringLiteral("@") + user.username), tile);
        sub->setStyleSheet(QStringLiteral("color: #6B7280;"));
        names->addWidget(title);
        names->addWidget(sub);
        h->addLayout(names, 1);
        auto* add = new QPushButton(I(QStringLiteral("Add")), tile);
        add->setObjectName(QStringLiteral("friendSearchAdd"));
        add->setCursor(Qt::PointingHandCursor);
        add->setStyleSheet(QStringLiteral("QPushButton { background: #DCFCE7; color: #166534; border: none; border-radius: 16px; padding: 6px 16px; }"));
        // The id is copied for the click handler because user refers into results_, which a later
        // search replaces. Encoding keeps it to one path segment: "a/b" becomes "a%2Fb".
        const QString id = user.id;
        connect(add, &QPushButton::clicked, this, [this, id] { push(QStringLiteral("/friends/request/") + QString::fromUtf8(QUrl::toPercentEncoding(id))); });
        h->addWidget(add);
        v->addWidget(tile);
        // Lines go between tiles and not after the last: three results get two.
        if (i + 1 < results_.size()) {
            auto* line = new QWidget(list);
            line->setFixedHeight(1);
            line->setStyleSheet(QStringLiteral("background: #E5E7EB;"));
            v->addWidget(line);
        }
    }
    return list;
}

// Starting a running QTimer restarts it, so edits at 0, 100 and 200 ms lead to one search, at 480
// ms.
void FriendSearchPage::onChanged(const QString& text)
{
    pending_ = text;
    debounce_->start();
}

// Takes the text by value because the coroutine keeps using it after the caller's copy may be
// gone.
Task<void> FriendSearchPage::search(QString text)
{
    co_await tasks().enter();
    const QString query = text.trimmed();
    // A blank field clears the answer too, which brings back the hint instead of the not-found
    // message. It is not counted in searches_.
    if (query.isEmpty()) {
        results_.clear();
        answered_.clear();
        rebuild();
        co_return;
    }
    searching_ = true;
    ++searches_;
    // Only the spinner changes here; the earlier results stay on screen until the answer arrives.
    refreshSpinner();
    try {
        // The answer lands in a local first, so a lookup that throws leaves results_ and answered_
        // as a matching pair from the previous search.
        std::vector<RemoteUserRow> found = co_await container().read(friendshipsControllerProvider).searchUsers(query);
        results_ = std::move(found);
        answered_ = query;
        searching_ = false;
        rebuild();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The spinner stops and the shown results stay; the failure goes on to the handler
        // of uncaught errors.
        searching_ = false;
        refreshSpinner();
        throw;
    }
}

} // namespace tallisk
