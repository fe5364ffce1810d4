/*
 * Writes a conversation as JSON and as one line of text, hashes it, and decides whether its title
 * still counts as untitled. Both written forms take their times from one formatter, so they agree.
 */
#include "models/conversation_entity.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QHashFunctions>

namespace tallisk {

namespace {

QString timeText(const QDateTime& t)
{
    // An unset time becomes an empty text, so its JSON value is "" and not null.
    if (!t.isValid())
        return {};
    // Keep the milliseconds when there are any, and say UTC as "Z".
    const Qt::DateFormat format = t.time().msec() ? Qt::ISODateWithMs : Qt::ISODate;
    if (t.timeSpec() == Qt::UTC)
        return t.toString(format);
    if (t.timeSpec() == Qt::LocalTime) {
        // Relabels the clock reading as UTC without shifting it, then cuts off the "Z": 09:30
        // local becomes "...T09:30:00Z" and then "...T09:30:00".
        QDateTime unzoned = t;
        unzoned.setTimeSpec(Qt::UTC);
        return unzoned.toString(format).chopped(1);
    }
    return t.toString(format);
}

} // namespace

Json ConversationEntity::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["user_id"] = userId.toStdString();
    j["title"] = title.toStdString();
    j["pinned"] = pinned;
    j["last_message_at"] = timeText(lastMessageAt).toStdString();
    j["created_at"] = timeText(createdAt).toStdString();
    j["updated_at"] = timeText(updatedAt).toStdString();
    j["project_id"] = projectId ? Json(projectId->toStdString()) : Json(nullptr);
    return j;
}

QString ConversationEntity::toString() const
{
    // One arg call with all the values fills the markers in a single pass, so a title containing
    // "%4" is left as it is. Chained calls would substitute into it.
    return QStringLiteral("ConversationEntity(id: %1, userId: %2, title: %3, pinned: %4, lastMessageAt: %5, createdAt: %6, "
                          "updatedAt: %7, projectId: %8)")
        .arg(id, userId, title, pinned ? QStringLiteral("true") : QStringLiteral("false"), timeText(lastMessageAt),
             timeText(createdAt), timeText(updatedAt), projectId.value_or(QStringLiteral("null")));
}

size_t qHash(const ConversationEntity& e, size_t seed) noexcept
{
    // An absent project and an empty one compare unequal, so has_value is hashed too; the text
    // alone would be the same for both.
    return qHashMulti(seed, e.id, e.userId, e.title, e.pinned, e.lastMessageAt, e.createdAt, e.updatedAt,
                      e.projectId.value_or(QString()), e.projectId.has_value());
}

bool isDefaultConversationTitle(const QString& title)
{
    const QString t = title.trimmed();
    return t.isEmpty() || t == QLatin1String(kNewConversationTitle) || t == QString::fromUtf8("新对话");
}

QString shownConversationTitle(const QString& title)
{
    // Trimming serves only the check; a real title is returned with its spaces.
    return isDefaultConversationTitle(title) ? I(QStringLiteral("New conversation")) : title;
}

} // namespace tallisk
