// Storage buckets: objects live in files named by a digest, never by the client's path.
#include "localbackend/client_json.h"
#include "utils/files/atomic_file.h"
#include "localbackend/backend_http.h"
#include "localbackend/jwt.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_sql.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QStorageInfo>
#include <QtCore/QUuid>
#include <QtCore/QUrl>

namespace tallisk::localbackend {

namespace {

// Room a filesystem keeps for its own records besides an object's bytes.
constexpr qint64 kRoomMargin = 64 * 1024;

// Access rules of one bucket. upload() reads ownerFolder; serveUnkeyed() and canSee() read
// isPublic.
struct Bucket {
    const char* name;
    // Lets anyone GET the object at object/public/ without a key. It grants no right to write or
    // delete: those paths compare owners instead.
    bool isPublic;
    // Objects must sit in a folder named by the uploader's user id.
    bool ownerFolder;
};

// The fixed set of buckets. No request can create one, and a name that is not here is answered
// with "Bucket not found" before an upload, a keyed download or a delete touches the table.
constexpr Bucket kBuckets[] = {
    {"avatars", true, true},
    {"tree-photos", true, false},
    {"friend-attachments", false, true},
};

// Gives a pointer into the static table, so it stays valid for as long as the program runs; null
// means the bucket does not exist and callers must test for it. The comparison is exact, case
// included.
const Bucket* bucket(const QString& name)
{
    for (const Bucket& b : kBuckets)
        if (name == QLatin1String(b.name))
            return &b;
    return nullptr;
}

// The HTTP status and the statusCode text in the body are set separately and often differ: a
// missing object goes out as HTTP 400 with "404" inside, a duplicate as HTTP 400 with "409".
HttpResponse storageError(int status, const char* code, const char* error, const QString& message)
{
    return HttpResponse::json(status, toJsonBytes(Json{{"statusCode", code}, {"error", error}, {"message", message.toStdString()}}));
}

// Accepts a relative path with '/' between its parts. Splitting keeps empty parts, so "a//b" and
// "a/" fail as surely as "a/../b" does. The 1024 limit counts UTF-16 units, not bytes.
bool validName(const QString& name)
{
    if (name.isEmpty() || name.size() > 1024 || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    for (const QString& seg : name.split(QLatin1Char('/')))
        if (seg.isEmpty() || seg == QLatin1String(".") || seg == QLatin1String(".."))
            return false;
    return true;
}

// The first file part of a multipart/form-data body (and the cacheControl field when sent).
bool parseMultipart(const QByteArray& contentType, const QByteArray& body, QByteArray& data, QByteArray& type, QByteArray& cacheControl)
{
    // The 9 below is the length of "boundary=". The value ends at the next ';' and may be quoted,
    // so both boundary=abc and boundary="abc" give the delimiter "--abc".
    qsizetype b = contentType.indexOf("boundary=");
    if (b < 0)
        return false;
    QByteArray boundary = contentType.mid(b + 9).split(';').first().trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delim = "--" + boundary;
    qsizetype pos = body.indexOf(delim);
    bool found = false;
    // At the top of each round pos stands on a delimiter. What follows it decides: "--" closes the
    // body, otherwise two bytes of line break are skipped and the part's headers begin.
    while (pos >= 0) {
        pos += delim.size();
        if (body.mid(pos, 2) == "--")
            break;
        pos += 2;
        qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return false;
        QByteArray head = body.mid(pos, headEnd - pos);
        // The line break before a delimiter belongs to the delimiter, not to the content. For
        // "...\r\n\r\nhello\r\n--abc" the content is exactly "hello". A part with no delimiter
        // after it is cut short, and the whole body is refused.
        qsizetype next = body.indexOf(QByteArray(QByteArray("\r\n") + delim), headEnd + 4);
        if (next < 0)
            return false;
        QByteArray content = body.mid(headEnd + 4, next - headEnd - 4);
        QByteArray partType;
        bool isFile = false;
        QByteArray fieldName;
        // Splitting at '\n' leaves a '\r' on each header line, which trimmed() takes off. Header
        // names are compared in lower case, but the values are cut from the untouched line so that
        // their case survives.
        for (const QByteArray& line : head.split('\n')) {
            QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:"))
                partType = l.mid(13).trimmed();
            if (l.toLower().startsWith("content-disposition:")) {
                isFile = l.contains("filename=");
                qsizetype n = l.indexOf("name=\"");
                if (n >= 0)
                    fieldName = l.mid(n + 6, l.indexOf('"', n + 6) - n - 6);
            }
        }
        // The cacheControl field may come before or after the file, so the loop goes on once the
        // file is found. A part without a field name counts as the file too; later candidates are
        // passed over because found is already set.
        if (fieldName == "cacheControl")
            cacheControl = content;
        else if ((isFile || fieldName.isEmpty()) && !found) {
            data = content;
            type = partType;
            found = true;
        }
        // Steps over the line break only, which leaves pos on the delimiter as the loop expects.
        pos = next + 2;
    }
    // A well-formed body without a file part is a failure as well. The output arguments may be
    // partly filled by then, so they mean something only when this is true.
    return found;
}

// One keyed storage request, once its bucket and object name are known.
struct ObjectCall {
    // References to the request and the database: an ObjectCall must not outlive the
    // handleStorage() call that builds it.
    const HttpRequest& req;
    SqlConnection& db;
    QString storageDir;
    QByteArray secret;
    Caller caller;
    // True for the service role, which passes the folder, owner and visibility checks.
    bool service = false;
    // Null until handleStorage() has looked it up. The handlers run after that check and use it
    // without testing.
    const Bucket* bucket = nullptr;
    QString b;
    QString name;

    // The bucket and name in plain, unencoded form. signUrl() puts this text in the token and
    // serveUnkeyed() compares it with the path, so the two must be built alike.
    std::string key() const { return QString(b + QLatin1Char('/') + name).toStdString(); }
    std::string userId() const { return caller.userId.toStdString(); }
    // Decides reading only; removeObjects() and overwriting ask for the owner even in a public
    // bucket. An object stored by the service role has a null owner, which equals no user id, so
    // in a private bucket only the service role sees it.
    bool canSee(const Json& row) const
    {
        return service || bucket->isPublic || (caller.role == Caller::Role::Authenticated && row["owner"] == Json(userId()));
    }
};

// The row as JSON keyed by column name, or none. Bucket and name are bound as parameters, so a
// name from the client is compared as plain text whatever it holds.
std::optional<Json> objectRow(SqlConnection& db, const QString& b, const QString& name)
{
    auto row = db.queryOne(QStringLiteral("SELECT * FROM storage_objects WHERE bucket = ? AND name = ?"), {b, name});
    return row ? std::optional(jsonRow(*row)) : std::nullopt;
}

// Raster images are shown in place; every other type (SVG, which can hold script, among them)
// is served as a download.
bool inlineType(const QByteArray& contentType)
{
    // Parameters and case are dropped first: "Image/PNG; q=1" is looked up as "image/png". The
    // match is against the whole type, so an unlisted image type becomes a download.
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    static const QByteArrayList images{"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif", "image/bmp", "image/heic", "image/heif"};
    return images.contains(type);
}

// Cuts at the first slash only: "avatars/u1/a.png" gives "avatars" and "u1/a.png". Without a slash
// the whole text is the bucket and the name is empty, which is how a DELETE with a list of names
// arrives.
void split(const QString& rest, QString& b, QString& name)
{
    const int slash = rest.indexOf(QLatin1Char('/'));
    b = slash < 0 ? rest : rest.left(slash);
    name = slash < 0 ? QString() : rest.mid(slash + 1);
}

// Makes no access check of its own: each caller must have settled that the object may be read. The
// path on disk comes from the row's file column, never from the requested name.
HttpResponse serve(SqlConnection& db, const QString& storageDir, const QString& b, const QString& name)
{
    auto row = objectRow(db, b, name);
    if (!row)
        return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
    // The response shares ownership of the open file, so the content can be read after this
    // function returns without being loaded into memory here. A row whose file cannot be opened is
    // answered like a missing object.
    auto f = std::make_shared<QFile>(storageDir + QString::fromStdString((*row)["file"].get<std::string>()));
    if (!f->open(QIODevice::ReadOnly))
        return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
    HttpResponse r;
    r.bodyFile = f;
    const QByteArray type = (*row)["content_type"].is_string() ? QByteArray::fromStdString((*row)["content_type"].get<std::string>()) : "application/octet-stream";
    r.withHeader("Content-Type", type);
    // The uploader chose the type: the backend's own address must not render its page or script.
    r.withHeader("X-Content-Type-Options", "nosniff");
    if (!inlineType(type))
        r.withHeader("Content-Disposition", "attachment");
    if ((*row)["cache_control"].is_string())
        r.withHeader("Cache-Control", QByteArray::fromStdString((*row)["cache_control"].get<std::string>()));
    return r;
}

// Public and signed URLs are opened without keys; none when the request is neither.
std::optional<HttpResponse> serveUnkeyed(const HttpRequest& req, const QString& path, SqlConnection& db, const QString& storageDir,
                                         const QByteArray& secret)
{
    // Only GET is served without a key. A POST to object/sign/ must fall through to the keyed
    // path, where signUrl() makes the link.
    if (req.method != QLatin1String("GET"))
        return std::nullopt;
    QString b;
    QString name;
    if (path.startsWith(QLatin1String("object/public/"))) {
        split(path.mid(14), b, name);
        const Bucket* bk = bucket(b);
        if (!bk)
            return storageError(400, "404", "Bucket not found", QStringLiteral("Bucket not found"));
        // Answers as if the object were missing, so the reply does not tell whether a private
        // bucket holds that name.
        if (!bk->isPublic)
            return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
        return serve(db, storageDir, b, name);
    }
    if (path.startsWith(QLatin1String("object/sign/"))) {
        split(path.mid(12), b, name);
        bool expired = false;
        auto claims = verifyJwt(req.queryValue(QStringLiteral("token")).toUtf8(), secret, QDateTime::currentSecsSinceEpoch(), &expired);
        // The token is bound to one object: a link signed for "avatars/u1/a.png" opens no other
        // path. A token without a url claim compares as an empty string, which cannot match
        // because the text built here has at least its slash.
        if (!claims || claims->value("url", std::string()) != QString(b + QLatin1Char('/') + name).toStdString())
            return storageError(400, "400", "InvalidJWT", expired ? QStringLiteral("jwt expired") : QStringLiteral("invalid signature"));
        return serve(db, storageDir, b, name);
    }
    return std::nullopt;
}

HttpResponse signUrl(const ObjectCall& call)
{
    auto parsed = parseClientJson(call.req.body);
    // Seconds as the hosted service takes them, a 32-bit count: past it the expiry would not be
    // a time at all.
    constexpr double kMaxExpiresIn = 2147483647.0;
    const Json* expiresIn = parsed && parsed->is_object() && parsed->contains("expiresIn") ? &(*parsed)["expiresIn"] : nullptr;
    // Anything but a number in range is refused before the conversion to qint64 below, where a
    // double too large for the type would be undefined behaviour. A fraction is cut off there:
    // 90.9 gives 90 seconds.
    if (!expiresIn || !expiresIn->is_number() || !(expiresIn->get<double>() > 0) || !(expiresIn->get<double>() <= kMaxExpiresIn))
        return storageError(400, "400", "InvalidRequest", QStringLiteral("expiresIn must be a positive number of seconds, at most 2147483647"));
    auto row = objectRow(call.db, call.b, call.name);
    // Signing needs the right to read, since the link then works for whoever has it. A hidden
    // object and a missing one get the same answer.
    if (!row || !call.canSee(*row))
        return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 exp = now + qint64(expiresIn->get<double>());
    const QByteArray token = signJwt(Json{{"url", call.key()}, {"iat", now}, {"exp", exp}}, call.secret);
    // The three values go in through one arg() call. Chained calls would search the text already
    // inserted, and an encoded name with "%20" in it could be taken for a placeholder. Slashes in
    // the name stay unencoded so that the URL keeps its path form.
    const QString signedUrl = QStringLiteral("/object/sign/%1/%2?token=%3")
                                  .arg(QString::fromLatin1(QUrl::toPercentEncoding(call.b)), QString::fromLatin1(QUrl::toPercentEncoding(call.name, "/")),
                                       QString::fromLatin1(token));
    return HttpResponse::json(200, toJsonBytes(Json{{"signedURL", signedUrl.toStdString()}}));
}

HttpResponse download(const ObjectCall& call)
{
    auto row = objectRow(call.db, call.b, call.name);
    // The permission check that serve() leaves to its callers.
    if (!row || !call.canSee(*row))
        return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
    return serve(call.db, call.storageDir, call.b, call.name);
}

// The object's bytes, type and cache rule, from a plain or a multipart/form-data body.
std::optional<HttpResponse> uploadedContent(const HttpRequest& req, QByteArray& data, QByteArray& type, QByteArray& cache)
{
    // Starts from the plain case, where the body is the object and the headers describe it. A
    // multipart body then replaces the data and the type, since the request's own type describes
    // only the envelope.
    data = req.body;
    type = req.headers.value("content-type");
    cache = req.headers.value("cache-control");
    if (type.startsWith("multipart/form-data")) {
        QByteArray partType;
        QByteArray partCache;
        if (!parseMultipart(type, req.body, data, partType, partCache))
            return storageError(400, "400", "InvalidRequest", QStringLiteral("Malformed multipart body"));
        type = partType.isEmpty() ? QByteArray("application/octet-stream") : partType;
        // The form field carries bare seconds: "600" becomes "max-age=600". A Cache-Control header
        // is kept word for word.
        if (!partCache.isEmpty())
            cache = "max-age=" + partCache;
    }
    if (type.isEmpty())
        type = "application/octet-stream";
    if (cache.isEmpty())
        cache = "max-age=3600";
    return std::nullopt;
}

// Permission checks come first, then the body, the existing row, the new file, the row that names
// it, and last the removal of the old file. The order matters: a failure at any step before the
// row is written leaves the old object as it was.
HttpResponse upload(const ObjectCall& call)
{
    if (call.name.isEmpty())
        return storageError(400, "400", "InvalidKey", QStringLiteral("Invalid key"));
    if (call.caller.role == Caller::Role::Anon)
        return storageError(403, "403", "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    // For "u1/cat.png" this is "u1". A name without a slash comes back whole, which is why the
    // check on other users' folders below also asks for a slash.
    const QString folder = call.name.section(QLatin1Char('/'), 0, 0);
    if (!call.service && call.bucket->ownerFolder && folder != call.caller.userId)
        return storageError(403, "403", "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    // A folder named by a user's id is that user's in every bucket.
    if (!call.service && folder != call.caller.userId && call.name.contains(QLatin1Char('/'))
        && call.db.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE id = ?"), {folder}))
        return storageError(403, "403", "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    const bool upsert = call.req.method == QLatin1String("PUT") || call.req.header("x-upsert") == QLatin1String("true");
    QByteArray data;
    QByteArray type;
    QByteArray cache;
    if (auto refused = uploadedContent(call.req, data, type, cache))
        return *refused;
    if (auto existing = objectRow(call.db, call.b, call.name)) {
        if (!upsert)
            return storageError(400, "409", "Duplicate", QStringLiteral("The resource already exists"));
        // Being allowed to upsert is not enough: the object must belong to the caller. One stored
        // by the service role has no owner, so a user cannot overwrite it.
        if (!call.service && (*existing)["owner"] != Json(call.userId()))
            return storageError(403, "403", "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    }
    // Each write has a file of its own, which the row names only once it is whole: until then
    // the object serves its old bytes with their own size and type.
    const QString file = QString::fromLatin1(QCryptographicHash::hash((call.b + QLatin1Char('/') + call.name).toUtf8(), QCryptographicHash::Sha256).toHex())
        + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128);
    if (const AtomicWriteResult written = writeFileAtomically(call.storageDir + file, data); !written) {
        // The write took back what it had; the disk's room now says whether it was the cause.
        if (QStorageInfo(call.storageDir).bytesAvailable() < data.size() + kRoomMargin)
            throw DiskFullError(written.error.toStdString());
        return storageError(500, "500", "internal", QStringLiteral("Could not store the object"));
    }
    // Read again right before the row changes, because the file named here is the one to remove
    // once the new row stands.
    const auto before = objectRow(call.db, call.b, call.name);
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    try {
        // On conflict neither owner nor created_at is in the update list, so an overwrite by the
        // service role leaves the object with its first owner and its first date.
        call.db.execute(QStringLiteral("INSERT INTO storage_objects (bucket, name, owner, content_type, cache_control, size, file, created_at, updated_at)"
                                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(bucket, name) DO UPDATE SET content_type = excluded.content_type,"
                                       " cache_control = excluded.cache_control, size = excluded.size, file = excluded.file, updated_at = excluded.updated_at"),
                        {call.b, call.name, call.service ? SqlValue(nullptr) : SqlValue(call.caller.userId), QString::fromUtf8(type),
                         QString::fromUtf8(cache), qint64(data.size()), file, now, now});
    } catch (...) {
        // No row names the new file, so nothing would ever find it again. The old row and its file
        // are still in place.
        QFile::remove(call.storageDir + file);
        throw;
    }
    // Only now does the row point at the new file; removing the old one earlier would leave a row
    // without content if the statement failed.
    if (before && before->value("file", std::string()) != file.toStdString())
        QFile::remove(call.storageDir + QString::fromStdString(before->value("file", std::string())));
    return HttpResponse::json(200, toJsonBytes(Json{{"Key", call.key()}, {"Id", file.toStdString()}}));
}

// One object by name, or the body's list of names, removed in one transaction.
HttpResponse removeObjects(const ObjectCall& call)
{
    QStringList names;
    // An empty name means the request addressed the bucket itself, and the names come from the
    // body.
    if (call.name.isEmpty()) {
        auto parsed = parseClientJson(call.req.body);
        if (!parsed || !parsed->is_object() || !(*parsed)["prefixes"].is_array())
            return storageError(400, "400", "InvalidRequest", QStringLiteral("body must have a prefixes array"));
        // Counts the raw entries, so those that are not strings use up the limit although they are
        // skipped below.
        if (qsizetype((*parsed)["prefixes"].size()) > kMaxNamedItems)
            return storageError(400, "400", "InvalidRequest", QStringLiteral("prefixes must be a list of at most %1 names").arg(kMaxNamedItems));
        for (const Json& p : (*parsed)["prefixes"])
            if (p.is_string())
                names << QString::fromStdString(p.get<std::string>());
    } else {
        names << call.name;
    }
    Json removed = Json::array();
    QStringList files;
    call.db.transaction([&] {
        // A name listed twice is removed and reported once, because the second lookup no longer
        // finds the row. Unknown names are passed over without an error.
        for (const QString& n : std::as_const(names)) {
            auto row = objectRow(call.db, call.b, n);
            // Objects of other users are out of sight, as the hosted storage's policies make them.
            if (!row || (!call.service && (*row)["owner"] != Json(call.userId())))
                continue;
            call.db.execute(QStringLiteral("DELETE FROM storage_objects WHERE bucket = ? AND name = ?"), {call.b, n});
            files << QString::fromStdString((*row)["file"].get<std::string>());
            removed.push_back(Json{{"bucket_id", call.b.toStdString()}, {"name", n.toStdString()}, {"owner", (*row)["owner"]},
                                   {"metadata", Json{{"mimetype", (*row)["content_type"]}, {"size", (*row)["size"]}}}});
        }
    });
    // The files go once their rows are gone for good.
    for (const QString& f : std::as_const(files))
        QFile::remove(call.storageDir + f);
    // Only a single named object can be "not found". A list that matches nothing is answered with
    // 200 and an empty array.
    if (!call.name.isEmpty() && removed.empty())
        return storageError(400, "404", "not_found", QStringLiteral("Object not found"));
    return HttpResponse::json(200, toJsonBytes(call.name.isEmpty() ? removed : Json{{"message", "Successfully deleted"}}));
}

} // namespace

// Tries the routes that need no key first, then identifies the caller, takes the path apart and
// picks a handler by method. For "object/sign/tree-photos/t1/a.png" the bucket is "tree-photos"
// and the name "t1/a.png".
HttpResponse LocalBackend::handleStorage(const HttpRequest& req, const QString& path)
{
    const QString storageDir = options_.dataDir + QStringLiteral("/storage/");
    if (auto unkeyed = serveUnkeyed(req, path, *db_, storageDir, secret_))
        return *unkeyed;

    HttpResponse error;
    auto caller = authorize(req, error, false);
    // Only the status of authorize()'s own error is kept; the body is rebuilt in the shape of the
    // other storage errors.
    if (!caller)
        return storageError(error.status, "403", "Unauthorized", QStringLiteral("invalid signature"));
    if (!path.startsWith(QLatin1String("object/")))
        return storageError(400, "404", "not_found", QStringLiteral("Route not found"));
    QString rest = path.mid(7);
    bool sign = false;
    if (rest.startsWith(QLatin1String("sign/"))) {
        sign = true;
        rest = rest.mid(5);
    } else if (rest.startsWith(QLatin1String("authenticated/"))) {
        // Reads under "authenticated/" follow the same path as plain "object/" ones; only the
        // prefix is dropped.
        rest = rest.mid(14);
    }
    ObjectCall call{req, *db_, storageDir, secret_, *caller, caller->role == Caller::Role::ServiceRole};
    split(rest, call.b, call.name);
    call.bucket = bucket(call.b);
    if (!call.bucket)
        return storageError(400, "404", "Bucket not found", QStringLiteral("Bucket not found"));
    // An empty name is let through because DELETE uses it for a list. upload() refuses it itself,
    // and download() finds no row for it.
    if (!call.name.isEmpty() && !validName(call.name))
        return storageError(400, "400", "InvalidKey", QStringLiteral("Invalid key: %1").arg(call.name));

    if (sign && req.method == QLatin1String("POST"))
        return signUrl(call);
    if (req.method == QLatin1String("GET"))
        return download(call);
    if (req.method == QLatin1String("POST") || req.method == QLatin1String("PUT"))
        return upload(call);
    if (req.method == QLatin1String("DELETE"))
        return removeObjects(call);
    return storageError(400, "404", "not_found", QStringLiteral("Route not found"));
}

} // namespace tallisk::localbackend
