#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// The kind of credential one rule recognised; the matched text itself never leaves the scanner.
struct SecretMatch {
    QString ruleId;
    bool operator==(const SecretMatch&) const = default;
    QString toString() const { return QStringLiteral("SecretMatch(") + ruleId + QLatin1Char(')'); }
};

struct SecretRule {
    QString id;
    QString source; // ECMAScript pattern
    bool ignoreCase = false;
};

// The rules in their fixed order, built once per process.
const QList<SecretRule>& secretRules();

// At most one match per rule, in rule order.
QList<SecretMatch> scanForSecrets(const QString& text);
bool containsSecrets(const QString& text);
// The rule ids of the secrets after holds that before does not, compared by the secret itself:
// a change that keeps one password and adds another brings the new one in.
QStringList secretRuleIdsBroughtIn(const QString& before, const QString& after);
// text with each token the rules find (private-key blocks aside, which the redactor takes whole)
// replaced by mark, the characters around a token that a rule needs kept. A text the engine
// gives up on is withheld whole: what could not be searched may hold a key.
QString redactScannedTokens(const QString& text, const QString& mark);
// "github-fine-grained-pat" gives "GitHub Fine Grained PAT".
QString getSecretLabel(const QString& ruleId);

} // namespace tallisk
