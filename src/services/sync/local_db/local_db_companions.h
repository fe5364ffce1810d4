#pragma once

#include "services/sync/local_db/local_db_rows.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace tallisk {

// One column of a companion: absent, or present with a value. For a nullable column T is an
// optional, so a present slot may hold null.
template <typename T>
class ColumnSlot {
public:
    ColumnSlot() = default;
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, ColumnSlot> && std::is_constructible_v<T, U &&>)
    ColumnSlot(U&& value) : value_(std::in_place, std::forward<U>(value))
    {
    }

    bool present() const { return value_.has_value(); }
    // Only for a present slot.
    const T& value() const { return *value_; }

    bool operator==(const ColumnSlot&) const = default;

private:
    std::optional<T> value_;
};

template <typename T>
using NullableSlot = ColumnSlot<std::optional<T>>;

// The values of an insert or an update, one slot per column. Built with every slot absent
// (`LocalTreesCompanion{}`), with chosen slots (`LocalTreesCompanion{.id = ..., .userSeq = ...}`)
// or with the insert form, which takes the columns an insert must give. values() is what the
// statement writes: the present slots only, so absent columns take their default on insert and
// keep their value on update. The tables whose key is not an integer id also have a slot for
// SQLite's implicit row id, which writers leave absent.
#define TALLISK_COMPANION_SLOT(name, column, Type, ...) ColumnSlot<Type> name;
#define TALLISK_COMPANION_COMMON(Companion)                                                                              \
    bool operator==(const Companion&) const = default;                                                                   \
    static const LocalTable& table();                                                                                    \
    LocalRowValues values() const;                                                                                       \
    /* Companion(field: value, ..., rowid: absent) */                                                                    \
    QString toString() const;

struct LocalChatSessionsCompanion {
    TALLISK_LOCAL_CHAT_SESSIONS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalChatSessionsCompanion insert(QString sessionId, QString userId, QString deviceId, QDateTime mtime,
                                             NullableSlot<QString> title = {}, ColumnSlot<qint64> lineCount = {},
                                             ColumnSlot<qint64> byteSize = {}, NullableSlot<QString> forkedFrom = {},
                                             NullableSlot<QString> projectId = {}, NullableSlot<QString> personaId = {},
                                             NullableSlot<QString> modelId = {}, ColumnSlot<bool> deleted = {});
    TALLISK_COMPANION_COMMON(LocalChatSessionsCompanion)
};

struct LocalFriendshipsCompanion {
    TALLISK_LOCAL_FRIENDSHIPS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalFriendshipsCompanion insert(QString userId, QString friendId, QString status, qint64 userSeq, QDateTime mtime,
                                            NullableSlot<QString> alias = {}, NullableSlot<QString> profileUsername = {},
                                            NullableSlot<QString> profileDisplayName = {},
                                            NullableSlot<QString> profileGender = {}, NullableSlot<QString> avatarUrl = {},
                                            ColumnSlot<QString> remarkInfo = {});
    TALLISK_COMPANION_COMMON(LocalFriendshipsCompanion)
};

struct LocalFriendMessagesCompanion {
    TALLISK_LOCAL_FRIEND_MESSAGES_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalFriendMessagesCompanion insert(QString id, QString senderId, QString receiverId, QString msgType, QString content,
                                               qint64 userSeq, QDateTime createdAt, ColumnSlot<QString> payload = {});
    TALLISK_COMPANION_COMMON(LocalFriendMessagesCompanion)
};

struct LocalTreesCompanion {
    TALLISK_LOCAL_TREES_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalTreesCompanion insert(QString id, QString userId, QString entityJson, QDateTime updatedAt, QDateTime createdAt,
                                      NullableSlot<qint64> userSeq = {}, NullableSlot<QDateTime> deletedAt = {});
    TALLISK_COMPANION_COMMON(LocalTreesCompanion)
};

struct LocalCareLogsCompanion {
    TALLISK_LOCAL_CARE_LOGS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalCareLogsCompanion insert(QString id, QString treeId, QString userId, QString entityJson, QDateTime performedAt,
                                         QDateTime createdAt, NullableSlot<qint64> userSeq = {},
                                         NullableSlot<QDateTime> deletedAt = {});
    TALLISK_COMPANION_COMMON(LocalCareLogsCompanion)
};

struct LocalPhotosCompanion {
    TALLISK_LOCAL_PHOTOS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalPhotosCompanion insert(QString id, QString userId, QString entityJson, QDateTime capturedAt, QDateTime createdAt,
                                       QDateTime updatedAt, NullableSlot<QString> treeId = {}, NullableSlot<qint64> userSeq = {},
                                       NullableSlot<QDateTime> deletedAt = {});
    TALLISK_COMPANION_COMMON(LocalPhotosCompanion)
};

struct LocalGenericRowsCompanion {
    TALLISK_LOCAL_GENERIC_ROWS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalGenericRowsCompanion insert(QString tableKey, QString id, QString userId, QString entityJson, QDateTime createdAt,
                                            NullableSlot<qint64> userSeq = {}, NullableSlot<QDateTime> deletedAt = {});
    TALLISK_COMPANION_COMMON(LocalGenericRowsCompanion)
};

struct LocalDictionaryRowsCompanion {
    TALLISK_LOCAL_DICTIONARY_ROWS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalDictionaryRowsCompanion insert(QString tableKey, QString id, QString entityJson);
    TALLISK_COMPANION_COMMON(LocalDictionaryRowsCompanion)
};

struct LocalDictionaryVersionsCompanion {
    TALLISK_LOCAL_DICTIONARY_VERSIONS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static LocalDictionaryVersionsCompanion insert(QString tableKey, ColumnSlot<qint64> version = {});
    TALLISK_COMPANION_COMMON(LocalDictionaryVersionsCompanion)
};

struct SyncCursorsCompanion {
    TALLISK_SYNC_CURSORS_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static SyncCursorsCompanion insert(QString userId, QString tableKey, ColumnSlot<qint64> cursor = {});
    TALLISK_COMPANION_COMMON(SyncCursorsCompanion)
};

struct SyncKvCompanion {
    TALLISK_SYNC_KV_COLUMNS(TALLISK_COMPANION_SLOT)
    ColumnSlot<qint64> rowid;
    static SyncKvCompanion insert(QString userId, QString key, QString val);
    TALLISK_COMPANION_COMMON(SyncKvCompanion)
};

// The id column is the row id here, so there is no separate rowid slot.
struct PendingOpsCompanion {
    TALLISK_PENDING_OPS_COLUMNS(TALLISK_COMPANION_SLOT)
    static PendingOpsCompanion insert(QString userId, QString kind, QString rowId, QString payloadJson, QDateTime queuedAt,
                                      ColumnSlot<qint64> id = {}, ColumnSlot<qint64> attempts = {});
    TALLISK_COMPANION_COMMON(PendingOpsCompanion)
};

#undef TALLISK_COMPANION_COMMON
#undef TALLISK_COMPANION_SLOT

} // namespace tallisk
