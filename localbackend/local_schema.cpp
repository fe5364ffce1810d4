/*
 * Derives what callers may do with a table, and what its rows may hold, from the flags and column
 * names of its TableDef. syncedTable() and builtinTables() build definitions; tablePolicy() and
 * lengthFailure() read them through readByOthers() and readByEveryone(), so setting one reader
 * flag changes access, length bounds and row quota together. Values go through toStored() on the
 * way in and fromStored() on the way out, while filterValue() brings filter text to the stored
 * form so that the two can be compared. The functions keep no tables or rows between calls, and
 * conversions report bad input by throwing std::invalid_argument.
 */
#include "localbackend/local_schema.h"

#include "localbackend/client_json.h"
#include "platform/backend/backend_limits.h"
#include "utils/json_limits.h"
#include "utils/time.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <stdexcept>

namespace tallisk::localbackend {

namespace {
// Profile fields that every other user's client shows or fetches stay small.
constexpr qsizetype kMaxDisplayNameLength = 100;
constexpr qsizetype kMaxAvatarUrlLength = 2048;
} // namespace

// The name must match exactly, and the first match wins. The pointer leads into this table's own
// list, so it must not outlive the TableDef or a change to its columns.
const ColumnDef* TableDef::column(const QString& n) const
{
    for (const ColumnDef& c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

bool TableDef::readByOthers() const
{
    return readableByAll || readableByAnon || !publishedColumn.isEmpty() || !readerColumn.isEmpty() || !sharedProjectColumn.isEmpty();
}

// Narrower than readByOthers(): a reader column or a shared project opens a row to chosen users
// only, so such a table gets column bounds but neither the whole-row bound nor the owner quota.
bool TableDef::readByEveryone() const
{
    return readableByAll || readableByAnon || !publishedColumn.isEmpty();
}

qsizetype TableDef::maxLength(const ColumnDef& c) const
{
    // A column's own bound comes first and holds even in a table that only its owner reads.
    if (c.maxLength > 0)
        return c.maxLength;
    if (!readByOthers())
        return 0;
    // Only text and JSON take a default bound; numbers, booleans and times report 0, which
    // lengthFailure() reads as unbounded.
    switch (c.type) {
    case ColumnType::Text:
        return kCommunityTextMaxChars;
    case ColumnType::Json:
        return kCommunityJsonMaxBytes;
    default:
        return 0;
    }
}

// Columns are checked in the table's order and the first violation is returned, so the whole-row
// bound is reported only when each column passes. Absent and null values cost nothing. A title too
// long in a table "notes" gives the constraint "notes_title_length".
std::optional<CheckFailure> lengthFailure(const TableDef& t, const Json& row)
{
    auto failure = [&t](const QString& name) {
        return CheckFailure{name, QStringLiteral("new row for relation \"%1\" violates check constraint \"%2\"").arg(t.name, name)};
    };
    qsizetype rowBytes = 0;
    for (const ColumnDef& c : t.columns) {
        const qsizetype cap = t.maxLength(c);
        const auto v = row.find(c.name.toStdString());
        if (v == row.end() || v->is_null())
            continue;
        const qsizetype bytes = v->is_string() ? qsizetype(v->get<std::string>().size()) : qsizetype(v->dump().size());
        // Counted before the unbounded columns are skipped, so these also weigh on the row. A
        // column "name" holding "abc" adds 3 + 4 + 4 = 11.
        rowBytes += bytes + qsizetype(c.name.size()) + 4;
        if (cap == 0)
            continue;
        // Text is measured in UTF-16 code units, the rest in bytes: "é" counts as 1 here, though
        // it added 2 to rowBytes.
        const qsizetype length = c.type == ColumnType::Text && v->is_string() ? QString::fromStdString(v->get<std::string>()).size() : bytes;
        if (length > cap)
            return failure(QStringLiteral("%1_%2_length").arg(t.name, c.name));
        // A list can hold many items within few bytes, so tables with a published column bound the
        // item count as well.
        if (c.type == ColumnType::Json && !t.publishedColumn.isEmpty() && jsonHasListLongerThan(*v, kCommunityListMaxItems))
            return failure(QStringLiteral("%1_%2_items").arg(t.name, c.name));
    }
    if (t.readByEveryone() && rowBytes > kCommunityRowMaxBytes)
        return failure(QStringLiteral("%1_row_length").arg(t.name));
    return std::nullopt;
}

TablePolicy tablePolicy(const TableDef& t)
{
    // Each verb starts at RowAccess::Service, so a table that sets no flags stays closed to other
    // callers.
    TablePolicy p;
    // On a row others read: its verified mark, and every count and average of what others did
    // with it (ratings, adoptions, favourites, samples, contributors).
    if (t.readByOthers())
        for (const ColumnDef& c : t.columns)
            if (c.name == u"is_verified" || c.name.endsWith(u"_count") || c.name.endsWith(u"_avg"))
                p.serviceColumns << c.name;
    // The widest access is tested first: a table with both readable flags is open before sign-in
    // too.
    if (t.readableByAnon)
        p.read = RowAccess::Anyone;
    else if (t.readableByAll)
        p.read = RowAccess::SignedIn;
    else if (!t.ownerColumn.isEmpty())
        p.read = RowAccess::Owner;
    // The name alone is not enough: the column must be Boolean, and the table needs an owner
    // column for rowAsReadBy() to blank.
    if (!t.ownerColumn.isEmpty())
        if (const ColumnDef* flag = t.column(QStringLiteral("is_anonymous")); flag && flag->type == ColumnType::Boolean)
            p.anonymityColumn = flag->name;
    // Leaves the three writing verbs with the service. Read access, service columns and the
    // anonymity column are already set above and still apply.
    if (t.ownerColumn.isEmpty() || t.ownerReadsOnly)
        return p;
    // Writing members of a shared project may insert and, unless the table is write-once, update;
    // removal below stays with the owner.
    const RowAccess writer = t.sharedProjectColumn.isEmpty() ? RowAccess::Owner : RowAccess::WriteMember;
    p.insert = writer;
    if (t.readByEveryone())
        p.ownerRowQuota = kSharedRowsPerOwner;
    // A row kept as written is the reader's record too: its writer neither changes nor takes it back.
    p.update = t.writeOnce ? RowAccess::Service : writer;
    p.remove = t.writeOnce ? RowAccess::Service : RowAccess::Owner;
    // If a caller could change one of these, a stored row would move to another owner, project or
    // receiver, and so to other access.
    for (const QString& c : {t.ownerColumn, t.sharedProjectColumn, t.readerColumn})
        if (!c.isEmpty())
            p.fixedColumns << c;
    return p;
}

// Works on its own copy of the row. The flag is read from that copy, so a row without the flag
// column comes back unchanged.
Json rowAsReadBy(const TableDef& t, const std::optional<QString>& reader, Json row)
{
    const QString flag = tablePolicy(t).anonymityColumn;
    if (!reader || flag.isEmpty() || !row.is_object())
        return row;
    const auto set = row.find(flag.toStdString());
    const auto owner = row.find(t.ownerColumn.toStdString());
    // Stored as 1, shown as true.
    const bool anonymous = set != row.end() && (*set == Json(true) || *set == Json(1));
    // The owner still sees the id on its own row; for other readers the key stays and its value
    // becomes null.
    if (anonymous && owner != row.end() && *owner != Json(reader->toStdString()))
        *owner = nullptr;
    return row;
}

TableDef syncedTable(const QString& name, QList<ColumnDef> own)
{
    TableDef t;
    t.name = name;
    t.columns = {
        {QStringLiteral("id"), ColumnType::Text, true, QStringLiteral("uuid")},
        {QStringLiteral("user_id"), ColumnType::Text, true, {}},
        {QStringLiteral("user_seq"), ColumnType::Integer, false, {}},
        {QStringLiteral("created_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
        {QStringLiteral("updated_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
        {QStringLiteral("deleted_at"), ColumnType::Timestamp, false, {}},
    };
    // The table's own columns follow the contract ones. As column() returns the first match, an
    // own column that reuses a contract name would be hidden behind it.
    t.columns += own;
    t.primaryKey = {QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("user_id");
    t.seqColumn = QStringLiteral("user_seq");
    // A device whose clock runs fast must not date its changes after everyone else's.
    t.clampedColumns = {QStringLiteral("updated_at"), QStringLiteral("deleted_at")};
    return t;
}

QList<TableDef> builtinTables(std::function<QString()> ownOrigin)
{
    TableDef profiles;
    profiles.name = QStringLiteral("profiles");
    profiles.columns = {
        {QStringLiteral("id"), ColumnType::Text, true, {}},
        {QStringLiteral("username"), ColumnType::Text, false, {}},
        {QStringLiteral("display_name"), ColumnType::Text, false, {}},
        {QStringLiteral("avatar_url"), ColumnType::Text, false, {}},
        {QStringLiteral("user_settings"), ColumnType::Json, false, {}},
        {QStringLiteral("created_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
        {QStringLiteral("updated_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
    };
    // The key is also the owner column: a user owns the one profile whose id is their own.
    profiles.primaryKey = {QStringLiteral("id")};
    profiles.uniques = {{QStringLiteral("username")}};
    profiles.ownerColumn = QStringLiteral("id");
    // ownOrigin is kept and called at check time, not here, because the address is not known until
    // the backend listens.
    profiles.check = [ownOrigin = std::move(ownOrigin)](const Json& row) -> std::optional<CheckFailure> {
        // An absent, null or non-string value gives nullopt, and the rule for that column is then
        // skipped.
        auto text = [&row](const char* column) -> std::optional<QString> {
            auto it = row.find(column);
            return it != row.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(it->get<std::string>())) : std::nullopt;
        };
        auto failure = [](const char* constraint) {
            const QString name = QString::fromLatin1(constraint);
            return CheckFailure{name, QStringLiteral("new row for relation \"profiles\" violates check constraint \"%1\"").arg(name)};
        };
        // Static, so the pattern is compiled once and shared by later checks. "ab" is refused as
        // too short; "ab_1" passes.
        static const QRegularExpression rule(QStringLiteral("^[a-z0-9_]{3,30}$"));
        if (const auto username = text("username"); username && !rule.match(*username).hasMatch())
            return failure("profiles_username_check");
        if (const auto name = text("display_name"); name && name->size() > kMaxDisplayNameLength)
            return failure("profiles_display_name_check");
        // Other users' clients load the picture: only an object of this backend's storage.
        if (const auto avatar = text("avatar_url"); avatar && !avatar->isEmpty()) {
            // Strict mode makes a malformed address invalid instead of repairing it.
            const QUrl url(*avatar, QUrl::StrictMode);
            const QUrl own(ownOrigin());
            // Decoded first, so that "%2e%2e" shows up as ".." in the segment test below.
            const QString path = url.path(QUrl::FullyDecoded);
            // A missing port counts as 80 on both sides, so an origin with ":80" matches an
            // address without it.
            if (avatar->size() > kMaxAvatarUrlLength || !url.isValid() || url.scheme().toLower() != own.scheme()
                || url.host() != own.host() || url.port(80) != own.port(80) || !url.userInfo().isEmpty()
                || !path.startsWith(QLatin1String("/storage/v1/object/"))
                || path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
                return failure("profiles_avatar_url_check");
        }
        return std::nullopt;
    };

    // No owner column and no reader flag: tablePolicy() leaves all four verbs to the service role.
    TableDef invites;
    invites.name = QStringLiteral("invite_codes");
    invites.columns = {
        {QStringLiteral("code"), ColumnType::Text, true, {}},
        {QStringLiteral("used_by"), ColumnType::Text, false, {}},
        {QStringLiteral("used_at"), ColumnType::Timestamp, false, {}},
        {QStringLiteral("created_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
    };
    invites.primaryKey = {QStringLiteral("code")};

    return {profiles, invites};
}

namespace {

// Parses and rewrites the time. Stored values and filters both pass through here, so they are
// compared in one form.
QString normalizedTime(const QString& text)
{
    auto t = parseIsoUtc(text);
    if (!t)
        throw std::invalid_argument("invalid input syntax for type timestamp with time zone: \"" + text.toStdString() + "\"");
    return isoUtc(*t);
}

} // namespace

Json toStored(const ColumnDef& c, const Json& v)
{
    // Null stays null for each type, so a JSON null is stored as SQL null, not as the text "null".
    if (v.is_null())
        return nullptr;
    switch (c.type) {
    case ColumnType::Text:
        if (v.is_string())
            return v;
        // A scalar keeps its JSON spelling: 12 becomes "12" and true becomes "true".
        if (v.is_number() || v.is_boolean())
            return v.dump();
        break;
    case ColumnType::Integer:
        // 1.5 is not an integer and ends in the throw below, while the string "12" goes through
        // filterValue() and becomes 12.
        if (v.is_number_integer())
            return v;
        if (v.is_string())
            return filterValue(c, QString::fromStdString(v.get<std::string>()));
        break;
    case ColumnType::Real:
        if (v.is_number())
            return v.get<double>();
        if (v.is_string())
            return filterValue(c, QString::fromStdString(v.get<std::string>()));
        break;
    case ColumnType::Boolean:
        if (v.is_boolean())
            return v.get<bool>() ? 1 : 0;
        if (v.is_string())
            return filterValue(c, QString::fromStdString(v.get<std::string>()));
        break;
    case ColumnType::Json:
        // Strings are dumped as well, quotes included, so that fromStored() can parse the text
        // back to the same value.
        return v.dump();
    case ColumnType::Timestamp:
        if (v.is_string())
            return normalizedTime(QString::fromStdString(v.get<std::string>())).toStdString();
        break;
    }
    throw std::invalid_argument("invalid input syntax for type " + postgresTypeName(c.type).toStdString() + ": " + v.dump());
}

Json fromStored(const ColumnDef& c, const Json& v)
{
    if (v.is_null())
        return nullptr;
    if (c.type == ColumnType::Boolean)
        return v.is_number() ? Json(v.get<qint64>() != 0) : v;
    // Text that does not parse is handed back as the string it is, so reading a row does not fail
    // on it.
    if (c.type == ColumnType::Json && v.is_string())
        return parseClientJson(QByteArray::fromStdString(v.get<std::string>())).value_or(v);
    return v;
}

Json filterValue(const ColumnDef& c, const QString& text)
{
    bool ok = false;
    switch (c.type) {
    case ColumnType::Text:
        return text.toStdString();
    case ColumnType::Integer: {
        // Surrounding spaces are accepted. "4.2" or a number beyond 64 bits leaves ok false and
        // reaches the throw.
        qint64 n = text.trimmed().toLongLong(&ok);
        if (ok)
            return n;
        break;
    }
    case ColumnType::Real: {
        double d = text.trimmed().toDouble(&ok);
        if (ok)
            return d;
        break;
    }
    case ColumnType::Boolean:
        // Case matters: "TRUE" is refused. The result is 1 or 0, as toStored() writes it.
        if (text == QLatin1String("true") || text == QLatin1String("t"))
            return 1;
        if (text == QLatin1String("false") || text == QLatin1String("f"))
            return 0;
        break;
    case ColumnType::Json: {
        // Parsed and dumped again to drop the caller's spacing: { "a": 1 } becomes {"a":1}, the
        // form toStored() writes.
        auto j = parseClientJson(text.toUtf8());
        if (j)
            return j->dump();
        break;
    }
    case ColumnType::Timestamp:
        return normalizedTime(text).toStdString();
    }
    throw std::invalid_argument("invalid input syntax for type " + postgresTypeName(c.type).toStdString() + ": \"" + text.toStdString() + "\"");
}

QString postgresTypeName(ColumnType type)
{
    switch (type) {
    case ColumnType::Text:
        return QStringLiteral("text");
    case ColumnType::Integer:
        return QStringLiteral("bigint");
    case ColumnType::Real:
        return QStringLiteral("double precision");
    case ColumnType::Boolean:
        return QStringLiteral("boolean");
    case ColumnType::Json:
        return QStringLiteral("jsonb");
    case ColumnType::Timestamp:
        return QStringLiteral("timestamp with time zone");
    }
    // Each enumerator returns above; this serves only a value outside the enum.
    return QStringLiteral("text");
}

} // namespace tallisk::localbackend
