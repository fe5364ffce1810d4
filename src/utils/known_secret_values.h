#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// Secret values the running application has held outside its configuration files (provider API
// keys, the browser's cookies), so that whatever it exports or hands on hides them wherever they
// appear, in old logs and transcripts too: a value once known stays known until the process ends
// (the oldest give way beyond a bound). Kept in this process's memory only. Values shorter than
// eight characters are left out: too common to hide, too short to be a credential.
// Each value is also known in the forms it takes when written into JSON text or a URL, so an
// escaped quote or backslash, or a percent-encoded character, does not let it through.
void rememberSecretValues(const QStringList& values);

// What a secret store hands out or takes in: a plain value is a secret as a whole; a JSON value
// (a session, an OAuth token set, request headers) holds its secrets in the strings under
// credential-like names and every header value.
void rememberStoredSecret(const QByteArray& stored);

// The length of the longest value known now, so a cut text can keep room to hide a value whole.
qsizetype longestKnownSecretValue();

// Every value known now, oldest first.
QStringList knownSecretValues();

// The known values text holds, longest first; the scan and the redactor find them alike.
QStringList knownSecretValuesIn(const QString& text);

// text with every known value replaced by replacement, the longest values first so that no part
// of a longer one is left behind.
QString hideKnownSecretValues(QString text, const QString& replacement = QStringLiteral("[REDACTED]"));

} // namespace tallisk
