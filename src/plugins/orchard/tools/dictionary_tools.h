/*
 * Declares four read-only orchard tools for an AI model and the functions that word their result
 * cards. Each tool shares ownership of the repositories it reads, describes itself through name,
 * description and parametersSchema, and does its work in executeData. The card functions take the
 * Json that executeData returned, not the tool, so they can be called without an instance.
 */
#pragma once

#include "tool.h"

#include <memory>

namespace tallisk {

// Forward declarations are enough here, since a shared_ptr member can hold an incomplete type; the
// source file includes the full repository headers.
class CareLogRepository;
class CultivarRepository;
class SpeciesRepository;
class TreeRepository;

class ListSupportedSpeciesTool : public DataOnlyAiTool {
public:
    explicit ListSupportedSpeciesTool(std::shared_ptr<SpeciesRepository> species) : species_(std::move(species)) {}
    // Other text refers to this name literally, for example the cultivar tool's not-found message,
    // so a rename has to reach those strings too.
    QString name() const override { return QStringLiteral("orchard_list_species"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    // The input is taken by value because the coroutine still reads it after its first co_await,
    // when a reference to the caller's object could be dangling.
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<SpeciesRepository> species_;
};

// Needs the species repository as well, because a cultivar list can be read only after the
// caller's species name has been resolved to an id.
class ListSupportedCultivarsTool : public DataOnlyAiTool {
public:
    ListSupportedCultivarsTool(std::shared_ptr<SpeciesRepository> species, std::shared_ptr<CultivarRepository> cultivars)
        : species_(std::move(species)), cultivars_(std::move(cultivars))
    {
    }
    QString name() const override { return QStringLiteral("orchard_list_cultivars"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<SpeciesRepository> species_;
    std::shared_ptr<CultivarRepository> cultivars_;
};

// Combines trees, care logs and species names in one call, so the model need not add up several
// query results itself.
class SummarizeOrchardTool : public DataOnlyAiTool {
public:
    SummarizeOrchardTool(std::shared_ptr<TreeRepository> trees, std::shared_ptr<CareLogRepository> logs, std::shared_ptr<SpeciesRepository> species)
        : trees_(std::move(trees)), logs_(std::move(logs)), species_(std::move(species))
    {
    }
    QString name() const override { return QStringLiteral("orchard_summarize"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<TreeRepository> trees_;
    std::shared_ptr<CareLogRepository> logs_;
    std::shared_ptr<SpeciesRepository> species_;
};

// Trees supply the profile; the species repository is used just to build the tree's readable
// reference.
class QueryGrowthHistoryTool : public DataOnlyAiTool {
public:
    QueryGrowthHistoryTool(std::shared_ptr<TreeRepository> trees, std::shared_ptr<SpeciesRepository> species)
        : trees_(std::move(trees)), species_(std::move(species))
    {
    }
    QString name() const override { return QStringLiteral("orchard_query_growth_history"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<TreeRepository> trees_;
    std::shared_ptr<SpeciesRepository> species_;
};

// Result cards.
QString speciesListCardSummary(const Json& data);
// Also worded for a result with found=false, which has no returned count and reads as 0 cultivars.
QString cultivarListCardSummary(const Json& data);
QString summaryCardSummary(const Json& data);
QString growthHistoryCardSummary(const Json& data);

} // namespace tallisk
