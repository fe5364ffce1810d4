#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// One walk that makes a value fit for an evidence file: secret-named fields and registered
// credentials replaced, base64 media dropped, JSON inside texts cleaned, every text scrubbed,
// all within node, character and depth budgets. One per document or stream event, never
// shared; safe to run on a worker (it reads only what it was given).
class EvidencePreparation {
public:
    static constexpr int nodeBudget = 200000;
    static constexpr qint64 charBudget = 4194304;
    static constexpr int maxDepth = 40;
    static constexpr int maxCredentials = 128;

    // credentials: the registered ones at the time of recording.
    explicit EvidencePreparation(QStringList credentials = registeredCredentials());
    ~EvidencePreparation();
    EvidencePreparation(const EvidencePreparation&) = delete;
    EvidencePreparation& operator=(const EvidencePreparation&) = delete;

    Json clean(const Json& value);
    // Reasons for everything left out, each once, in the order of first occurrence.
    const QStringList& omissions() const noexcept { return omissions_; }

    // Facts about a prepared response payload for its metadata; empty on any failure.
    static Json responseObservations(const Json& payload) noexcept;

    // Process-wide; UI thread writes, any thread reads a copy.
    static void registerCredentials(const QStringList& texts) noexcept;
    static QStringList registeredCredentials();
    static void clearCredentialsForTests();

private:
    Json cleanValue(const Json& value, int depth, bool inSchema, bool schemaLiteral, bool secretProperty);
    Json cleanMap(const Json& map, int depth, bool inSchema, bool schemaLiteral, bool secretProperty);
    Json cleanList(const Json& list, int depth, bool inSchema, bool schemaLiteral, bool secretProperty);
    Json cleanText(const std::string& utf8, int depth, bool inSchema, bool schemaLiteral, bool secretProperty);
    void omit(const QString& reason);

    QStringList credentials_;
    QStringList omissions_;
    int nodes_ = nodeBudget;
    qint64 chars_ = charBudget;
};

} // namespace tallisk
