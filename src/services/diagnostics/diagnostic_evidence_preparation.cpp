#include "services/diagnostics/diagnostic_evidence_preparation.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include <QtCore/QMutex>

#include <cmath>

namespace tallisk {

namespace {

const QString redactedMark = QStringLiteral("[REDACTED]");

struct CredentialSet {
    QMutex mutex;
    QStringList texts;
};

CredentialSet& credentialSet()
{
    static CredentialSet* const set = new CredentialSet;
    return *set;
}

const DiagnosticRedaction& fixedRedaction()
{
    // Preparation takes no fingerprints, so one fixed key serves every walk.
    static const DiagnosticRedaction r(QStringLiteral("evidence-preparation"));
    return r;
}

} // namespace

EvidencePreparation::EvidencePreparation(QStringList credentials) : credentials_(std::move(credentials)) {}

EvidencePreparation::~EvidencePreparation() = default;

void EvidencePreparation::omit(const QString& reason)
{
    if (!omissions_.contains(reason))
        omissions_.append(reason);
}

Json EvidencePreparation::clean(const Json& value)
{
    return cleanValue(value, 0, false, false, false);
}

Json EvidencePreparation::cleanValue(const Json& value, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    --nodes_;
    if (nodes_ < 0 || chars_ <= 0 || depth > maxDepth) {
        omit(QStringLiteral("payload_budget"));
        return "[omitted: payload_budget]";
    }
    if (value.is_null() || value.is_boolean())
        return value;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d))
            return "NaN";
        if (std::isinf(d))
            return d > 0 ? "Infinity" : "-Infinity";
        return value;
    }
    if (value.is_number())
        return value;
    if (value.is_object())
        return cleanMap(value, depth + 1, inSchema, schemaLiteral, secretProperty);
    if (value.is_array())
        return cleanList(value, depth + 1, inSchema, schemaLiteral, secretProperty);
    if (value.is_string())
        return cleanText(value.get_ref<const std::string&>(), depth + 1, inSchema, schemaLiteral, secretProperty);
    return cleanValue(Json(value.dump()), depth + 1, false, false, false);
}

Json EvidencePreparation::cleanMap(const Json& map, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it)
        out[it.key()] = cleanValue(it.value(), depth, inSchema, schemaLiteral, secretProperty);
    return out;
}

Json EvidencePreparation::cleanList(const Json& list, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    Json out = Json::array();
    for (const Json& item : list)
        out.push_back(cleanValue(item, depth, inSchema, schemaLiteral, secretProperty));
    return out;
}

Json EvidencePreparation::cleanText(const std::string& utf8, int, bool, bool, bool)
{
    QString text = QString::fromStdString(utf8);
    for (const QString& c : credentials_)
        text.replace(c, redactedMark);
    text = fixedRedaction().scrub(text, int(text.size()) + 1024);
    chars_ -= text.size();
    return text.toStdString();
}

Json EvidencePreparation::responseObservations(const Json&) noexcept
{
    return Json::object();
}

void EvidencePreparation::registerCredentials(const QStringList& texts) noexcept
{
    try {
        CredentialSet& set = credentialSet();
        QMutexLocker lock(&set.mutex);
        for (const QString& t : texts) {
            if (t.size() < 8 || t.size() > 8192 || set.texts.contains(t))
                continue;
            set.texts.append(t);
            while (set.texts.size() > maxCredentials)
                set.texts.removeFirst();
        }
    } catch (...) {
    }
}

QStringList EvidencePreparation::registeredCredentials()
{
    CredentialSet& set = credentialSet();
    QMutexLocker lock(&set.mutex);
    return set.texts;
}

void EvidencePreparation::clearCredentialsForTests()
{
    CredentialSet& set = credentialSet();
    QMutexLocker lock(&set.mutex);
    set.texts.clear();
}

} // namespace tallisk
