#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <utility>

namespace tallisk {

// The credential shapes every redactor and every secret scan of the application share: command
// lines that take a password (mysql -p, curl -u, sshpass, docker login, redis-cli, --token),
// passwords in connection strings, connection-string keys, custom auth headers, OAuth codes and
// bot tokens and keys in URLs, npm and netrc credentials, and vendor tokens. A token kind the
// application learns of is added here, and every redactor and scan knows it. A value that only
// names where a secret comes from ("$API_KEY", "${TOKEN}", "<password>") is no secret and stays.

// text with the secret part of every shape replaced by mark.
QString redactSecretShapes(const QString& text, const QString& mark = QStringLiteral("[REDACTED]"));

// The ids of the shapes text holds, in catalogue order ("command-line-password"); the loosest
// token forms, which only redactions hide, are left out.
QStringList secretShapeIds(const QString& text);
// The same shapes' secrets themselves, each with its shape's id, as often as text holds them.
QList<std::pair<QString, QString>> secretShapeValues(const QString& text);

// text with the credentials that stand by their name hidden: a credential header's value whole,
// an assignment to a secret's name, a private-key block (a cut one too), a URL's user. The scans
// (secretShapeIds) read the same rules, a value that only names where a secret comes from aside.
QString redactCredentialFields(const QString& text);

// Whether name as a whole names a secret ("password", "api-key", "set_cookie").
bool isSecretFieldName(const QString& name);

// The forms every secret check reads, each once: text as written, without the characters that draw
// as nothing (zero-width spaces and joiners, soft hyphens, bidi controls, tags), and with its %XX
// and backslash-u escapes decoded as well. A key split by a zero-width space or
// written escaped is the key.
QStringList secretScanForms(const QString& text);

} // namespace tallisk
