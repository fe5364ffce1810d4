/*
 * Edits the private notes on a friend: nickname, phones, messaging ID, memo and photos. The
 * constructor creates the fields, fills them from the stored friendship and records a snapshot,
 * and later saves compare against that snapshot to tell whether anything changed. Going back runs
 * saveRemark(), which waits for the write; keepInputOnLeave() starts the same write without
 * waiting. Both build it with writeRemark(), and saving_ and uploading_ keep a save from starting
 * at the wrong moment.
 */
#include "app/friend_chat/edit_remark_page.h"
#include "utils/json_limits.h"
#include "utils/shown_failure.h"

#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_form_parts.h"
#include "app/friend_chat/friend_remark_photos.h"
#include "platform/outside_text.h"
#include "services/friend_chat/friend_remark_info.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Strings are taken as they are, since dump() would put quotes around them; a number such as 123
// becomes "123". A null would become the word "null", which is why the phone values are tested for
// null first.
QString remarkJsonText(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}

} // namespace

EditRemarkPage::EditRemarkPage(StateContainer& container, QString friendId, QWidget* parent)
    : FriendPageBase(container, QStringLiteral("/friends"), parent), friendId_(std::move(friendId))
{
    setProperty("routeTitle", QStringLiteral("EditRemarkPage"));
    setProperty("friendId", friendId_);
    // The fields are created once, and buildPageContent() lays out these same objects again on
    // each rebuild instead of making new ones. They must exist before the stored values are loaded
    // into them.
    alias_ = new AppTextField({.hint = I(QStringLiteral("Add a contact nickname")), .maxLines = 1});
    alias_->setObjectName(QStringLiteral("friendRemarkAlias"));
    messagingId_ = new AppTextField({.hint = I(QStringLiteral("Add messaging ID")), .maxLines = 1});
    messagingId_->setObjectName(QStringLiteral("friendRemarkMessagingId"));
    memo_ = new AppTextField({.hint = I(QStringLiteral("Add text")), .maxLines = 4, .minLines = 1});
    memo_->setObjectName(QStringLiteral("friendRemarkMemo"));
    loadExistingRemarkInfo();
    rebuild();
}

void EditRemarkPage::loadExistingRemarkInfo()
{
    const std::optional<LocalFriendship> row = findFriendshipById(container().read(friendshipsControllerProvider).value(), friendId_);
    if (row) {
        alias_->setText(row->alias.value_or(QString()));
        // Text that can't be parsed turns into a null value, which is no object, so then only the
        // nickname is filled in.
        const Json remark = tryParsePeerJson(row->remarkInfo.toUtf8()).value_or(Json());
        if (remark.is_object()) {
            if (remark.contains("phone") && !remark["phone"].is_null()) {
                const Json& phone = remark["phone"];
                // Phones are read in two shapes: a list such as ["123", 456] gives a field per
                // entry, and a single text such as "123, 456" is split at the commas and trimmed.
                // Blank entries get no field.
                if (phone.is_array()) {
                    for (const Json& e : phone)
                        if (!e.is_null() && !remarkJsonText(e).isEmpty())
                            addPhoneField(remarkJsonText(e));
                } else if (!remarkJsonText(phone).isEmpty()) {
                    for (const QString& part : remarkJsonText(phone).split(QLatin1Char(',')))
                        if (!part.trimmed().isEmpty())
                            addPhoneField(part.trimmed());
                }
            }
            messagingId_->setText(friendRemarkText(remark, "wechatId"));
            memo_->setText(friendRemarkText(remark, "memo"));
            if (remark.contains("photos") && !remark["photos"].is_null()) {
                const Json& photos = remark["photos"];
                if (photos.is_array())
                    for (const Json& p : photos)
                        photos_ << remarkJsonText(p);
            }
        }
    }
    // Taken from the filled fields and not from the stored row, so differences in how the row was
    // written don't count as edits. Without a row the empty form is the baseline.
    initialSnapshot_ = snapshot();
}

// Fields holding " 123 ", "" and "456" give 123 and 456; joined with a comma, that is a text
// loadExistingRemarkInfo() can split again.
QStringList EditRemarkPage::joinedPhoneList() const
{
    QStringList out;
    for (AppTextField* f : phones_)
        if (!f->text().trimmed().isEmpty())
            out << f->text().trimmed();
    return out;
}

// Puts the whole form into one comparable text. Values are trimmed and blank phones dropped, so an
// added but empty phone field or a trailing space is no change, while another order of photos is.
QString EditRemarkPage::snapshot() const
{
    Json s = Json::object();
    s["alias"] = alias_->text().trimmed().toStdString();
    s["phone"] = joinedPhoneList().join(QLatin1Char(',')).toStdString();
    s["wechatId"] = messagingId_->text().trimmed().toStdString();
    s["memo"] = memo_->text().trimmed().toStdString();
    Json photos = Json::array();
    for (const QString& p : photos_)
        photos.push_back(p.toStdString());
    s["photos"] = photos;
    return QString::fromStdString(s.dump());
}

// Doesn't rebuild by itself, so loading can add several fields before the first layout; the add
// button rebuilds afterwards.
void EditRemarkPage::addPhoneField(const QString& text)
{
    auto* field = new AppTextField({.hint = I(QStringLiteral("Phone number")), .maxLines = 1, .keyboardType = AppKeyboardType::phone});
    field->setObjectName(QStringLiteral("friendRemarkPhone"));
    field->setText(text);
    phones_ << field;
}

void EditRemarkPage::removePhoneField(int index)
{
    // Also catches the -1 that indexOf() returns for a field already taken out.
    if (index < 0 || index >= phones_.size())
        return;
    // Taken out of the list before rebuild(), so the new form doesn't lay out a field that is
    // about to go. Deletion waits for the event loop, and hiding keeps the field out of sight
    // until then.
    AppTextField* gone = phones_.takeAt(index);
    gone->deleteLater();
    gone->hide();
    rebuild();
}

void EditRemarkPage::removePhoto(const QString& url)
{
    QStringList next = photos_;
    // Removes each copy if the same address is listed more than once. Nothing is written until the
    // page is saved.
    next.removeAll(url);
    photos_ = next;
    rebuild();
}

QWidget* EditRemarkPage::buildPageContent()
{
    auto* scope = new AppFormFocusScope;
    scope->setObjectName(QStringLiteral("friendRemarkForm"));
    auto* v = new QVBoxLayout(scope);
    v->setContentsMargins(16, 4, 16, 24);
    v->setSpacing(0);
    v->addWidget(friendFormSection(I(QStringLiteral("Contact nickname")), QStringLiteral("friendRemarkSection")));
    v->addWidget(friendFormCard(alias_, QStringLiteral("friendRemarkCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Phone")), QStringLiteral("friendRemarkSection")));
    for (int i = 0; i < phones_.size(); ++i) {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* remove = new QPushButton(QStringLiteral("−"));
        remove->setObjectName(QStringLiteral("friendRemarkPhoneRemove"));
        remove->setFixedSize(22, 22);
        remove->setStyleSheet(QStringLiteral("QPushButton { background: #EF4444; color: white; border: none; border-radius: 11px; font-weight: 700; }"));
        AppTextField* field = phones_[i];
        // Captures the field and not its index, because removing an earlier phone shifts the later
        // ones: after the first of three goes, the third is at index 1.
        connect(remove, &QPushButton::clicked, this, [this, field] { removePhoneField(int(phones_.indexOf(field))); });
        h->addWidget(remove);
        h->addWidget(field, 1);
        auto* card = friendFormCard(row, QStringLiteral("friendRemarkCard"));
        v->addWidget(card);
        v->addSpacing(8);
    }
    auto* add = new FriendTapLabel(IComposed([]() -> QString { return QStringLiteral("⊕  ") + I(QStringLiteral("Add phone number")); }), [this] {
        addPhoneField();
        rebuild();
    });
    add->setObjectName(QStringLiteral("friendRemarkAddPhone"));
    add->setStyleSheet(QStringLiteral("color: #576B95; padding: 8px;"));
    v->addWidget(friendFormCard(add, QStringLiteral("friendRemarkCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Messaging ID")), QStringLiteral("friendRemarkSection")));
    v->addWidget(friendFormCard(messagingId_, QStringLiteral("friendRemarkCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Tags")), QStringLiteral("friendRemarkSection")));
    auto* tags = new FriendTapLabel(IComposed([]() -> QString { return I(QStringLiteral("Add tags")) + QStringLiteral("  ›"); }), [this] {
        AppToast::info(this, I(QStringLiteral("Tags are coming soon…")));
    });
    tags->setStyleSheet(QStringLiteral("padding: 8px;"));
    v->addWidget(friendFormCard(tags, QStringLiteral("friendRemarkCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Memo")), QStringLiteral("friendRemarkSection")));
    v->addWidget(friendFormCard(memo_, QStringLiteral("friendRemarkCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Photos")), QStringLiteral("friendRemarkSection")));
    v->addWidget(friendFormCard(new FriendRemarkPhotoCard(
        photos_, uploading_, [this](QString url) { removePhoto(url); },
        [this] { tasks().spawn([this] { return pickAndUploadPhoto(); }, "remark photo"); }), QStringLiteral("friendRemarkCard")));
    return scope;
}

FriendPageBase::BeforePop EditRemarkPage::onBeforePagePop()
{
    // The pop gets the result of saveRemark(): true when the notes are saved or unchanged, false
    // when busy or failed.
    return [this] { return saveRemark(); };
}

EditRemarkPage::~EditRemarkPage()
{
    // Has to be called in this destructor, while the members and overrides of this class still
    // exist; in the base destructor both are gone.
    leavingWithoutBack();
}

// Not a coroutine itself: the fields are read during the call, before the returned task is awaited
// or detached.
Task<FriendChatPushResult> EditRemarkPage::writeRemark()
{
    const QString alias = alias_->text().trimmed();
    // Every photo stays, also beyond five when the row already held more.
    Json photos = Json::array();
    for (const QString& p : photos_)
        photos.push_back(p.toStdString());
    const Json remark{{"phone", joinedPhoneList().join(QLatin1Char(',')).toStdString()},
                      {"wechatId", messagingId_->text().trimmed().toStdString()},
                      {"memo", memo_->text().trimmed().toStdString()},
                      {"photos", photos}};
    // A cleared nickname is passed as no value instead of an empty text.
    const std::optional<QString> nickname = alias.isEmpty() ? std::nullopt : std::optional<QString>(alias);
    return container().read(friendshipsControllerProvider).updateRemark(nickname, friendId_, std::optional<Json>(remark));
}

void EditRemarkPage::keepInputOnLeave()
{
    // With a save already running, a second write of the same input is skipped.
    if (saving_ || snapshot() == initialSnapshot_)
        return;
    spawnDetached(writeRemark(), "keep friend notes");
    // Moves the baseline up to what was just sent, so another call finds nothing left to write.
    initialSnapshot_ = snapshot();
}

Task<bool> EditRemarkPage::saveRemark()
{
    co_await tasks().enter();
    // Refuses to save while a photo is uploading, or the write could go out without it.
    if (saving_ || uploading_)
        co_return false;
    if (snapshot() == initialSnapshot_)
        co_return true;
    saving_ = true;
    try {
        Task<FriendChatPushResult> writing = writeRemark();
        co_await std::move(writing);
    } catch (const CancelledError&) {
        // Stands before the general handler so that a cancelled save isn't shown to the user as a
        // failed one.
        throw;
    } catch (const std::exception&) {
        if (shown()) {
            AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{"error", shownFailureText(std::current_exception())}}));
            saving_ = false;
        }
        co_return false;
    }
    // The page may have stopped being shown during the wait, and then the answer is false even
    // though the write went through.
    if (!shown())
        co_return false;
    saving_ = false;
    co_return true;
}

Task<void> EditRemarkPage::pickAndUploadPhoto()
{
    co_await tasks().enter();
    co_await pickAndAddRemarkPhoto(friendId_, photos_, uploading_);
}

} // namespace tallisk
