// Edge functions: the sign-in challenge for QR-code login and account deletion.
#include "localbackend/client_json.h"
#include "localbackend/jwt.h"
#include "localbackend/backend_http.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_sql.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QCryptographicHash>
#include <QtCore/QUuid>

namespace tallisk::localbackend {

namespace {
// Wraps a refusal as {"error": message}, a plainer body than the REST routes send.
HttpResponse fnError(int status, const char* message)
{
    return HttpResponse::json(status, toJsonBytes(Json{{"error", message}}));
}

// Returns the lower-case hex SHA-256 of a device secret. `create` stores this hash in place of the
// secret and `get` hashes what it is given in the same way, so both must go through this one
// method to compare equal.
QString challengeSecretHash(const QByteArray& secret)
{
    return QString::fromLatin1(QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex());
}
} // namespace

// Picks the function by name. Deletion and `confirm` require a signed-in caller; `create` and
// `get` do not, because the device that starts a login has no session yet.
HttpResponse LocalBackend::handleFunction(const HttpRequest& req, const QString& name, const Caller& caller)
{
    if (req.method != QLatin1String("POST"))
        return fnError(405, "method not allowed");
    if (name == QLatin1String("delete-account")) {
        if (caller.role != Caller::Role::Authenticated)
            return fnError(401, "unauthorized");
        const QString& uid = caller.userId;
        // The file names are read before the transaction, because it deletes the rows that hold
        // them.
        QStringList files;
        for (const SqlRow& row : db_->query(QStringLiteral("SELECT file FROM storage_objects WHERE owner = ?"), {uid}))
            files << row.text(u"file");
        // One transaction covers the tables, the stored objects and the sign-in rows, so a failure
        // part of the way leaves the account whole.
        db_->transaction([&] {
            for (const TableDef& t : std::as_const(tables_)) {
                if (t.ownerColumn.isEmpty())
                    continue;
                // A row its owner may not delete and that was delivered to another user (a sent
                // message) is the receiver's record: it stays when the sender's account goes.
                if (!t.readerColumn.isEmpty() && tablePolicy(t).remove != RowAccess::Owner) {
                    // If A wrote one row to B, one to A and one with no reader, the last two go
                    // and the row to B stays.
                    db_->execute(QStringLiteral("DELETE FROM \"%1\" WHERE \"%2\" = ? AND (\"%3\" IS NULL OR \"%3\" = ?)")
                                     .arg(t.name, t.ownerColumn, t.readerColumn),
                                 {uid, uid});
                    continue;
                }
                db_->execute(QStringLiteral("DELETE FROM \"%1\" WHERE \"%2\" = ?").arg(t.name, t.ownerColumn), {uid});
            }
            db_->execute(QStringLiteral("DELETE FROM storage_objects WHERE owner = ?"), {uid});
            db_->execute(QStringLiteral("DELETE FROM auth_refresh_tokens WHERE user_id = ?"), {uid});
            db_->execute(QStringLiteral("DELETE FROM auth_sessions WHERE user_id = ?"), {uid});
            db_->execute(QStringLiteral("DELETE FROM auth_one_time_tokens WHERE user_id = ?"), {uid});
            db_->execute(QStringLiteral("DELETE FROM auth_flow_states WHERE user_id = ?"), {uid});
            db_->execute(QStringLiteral("DELETE FROM auth_users WHERE id = ?"), {uid});
        });
        // Runs after the commit, so a failed deletion leaves the held sessions in place. The
        // predicate answers true for whatever it is given, so it exempts none of them.
        forgetHeldSessions(uid, [](const QString&) { return true; });
        // Files go last: had the transaction failed, rows would otherwise point at missing files.
        // The result of the removal is not looked at, so a file already gone does not fail the
        // request.
        for (const QString& f : files)
            QFile::remove(options_.dataDir + QStringLiteral("/storage/") + f);
        return HttpResponse::json(200, R"({"success":true})");
    }
    if (name == QLatin1String("login-challenge")) {
        auto body = parseClientJson(req.body);
        if (!body || !body->is_object())
            return fnError(400, "invalid body");
        const Json actionValue = body->value("action", Json());
        const std::string action = actionValue.is_string() ? actionValue.get<std::string>() : std::string();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        auto idArg = [&]() -> std::optional<std::string> {
            auto it = body->find("challenge_id");
            return it != body->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        };
        if (action == "create") {
            auto dn = body->find("device_name");
            // A missing or non-string name is stored as null rather than refused.
            Json device = dn != body->end() && dn->is_string() ? *dn : Json(nullptr);
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The code shows only the id; the token of a confirmed challenge goes only to whoever
            // holds the secret, that is the device that created it.
            const QByteArray secret = randomToken(32);
            db_->execute(QStringLiteral("INSERT INTO login_challenges (id, status, device_name, created_at, secret_hash) VALUES (?, 'pending', ?, ?, ?)"),
                         {id, sqlValue(device), now, challengeSecretHash(secret)});
            return HttpResponse::json(200, toJsonBytes(Json{{"challenge_id", id.toStdString()}, {"device_secret", secret.toStdString()}}));
        }
        // Checked before the id, so an unknown action is reported as such even when challenge_id
        // is missing too.
        if (action != "get" && action != "confirm")
            return fnError(400, "unknown action");
        auto id = idArg();
        if (!id)
            return fnError(400, "challenge_id required");
        auto row = db_->queryOne(QStringLiteral("SELECT * FROM login_challenges WHERE id = ?"), {QString::fromStdString(*id)});
        if (!row)
            return fnError(404, "challenge not found");
        std::string status = row->text(u"status").toStdString();
        // Expiry is worked out at each reading while the row keeps 'pending'. With a challenge
        // made at 1000 and challengeSeconds of 120, the last usable second is 1119; at 1120 it
        // counts as expired.
        if (status == "pending" && row->integer(u"created_at") + options_.challengeSeconds <= now)
            status = "expired";
        if (action == "get") {
            Json out{{"status", status}, {"device_name", jsonValue(row->value(u"device_name"))}};
            auto given = body->find("device_secret");
            const bool creator = given != body->end() && given->is_string() && !row->isNull(u"secret_hash")
                && challengeSecretHash(QByteArray::fromStdString(given->get<std::string>())) == row->text(u"secret_hash");
            // Without the matching secret the reply still gives the status and the device name,
            // but not the token.
            if (status == "confirmed" && creator && !row->isNull(u"hashed_token"))
                out["hashed_token"] = jsonValue(row->value(u"hashed_token"));
            return HttpResponse::json(200, toJsonBytes(out));
        }
        if (caller.role != Caller::Role::Authenticated)
            return fnError(401, "unauthorized");
        if (status == "expired")
            return fnError(409, "challenge expired");
        if (status != "pending")
            return fnError(409, "challenge already confirmed");
        // The one-time token is made for the account that confirms, and `get` later hands it to
        // the device that created the challenge.
        QString hashed = createOneTimeToken(caller.userId, QStringLiteral("magiclink"), nullptr);
        db_->execute(QStringLiteral("UPDATE login_challenges SET status = 'confirmed', hashed_token = ?, confirmed_by = ? WHERE id = ?"),
                     {hashed, caller.userId, QString::fromStdString(*id)});
        return HttpResponse::json(200, R"({"ok":true})");
    }
    return HttpResponse::json(404, R"({"code":"NOT_FOUND","message":"Requested function was not found"})");
}

} // namespace tallisk::localbackend
