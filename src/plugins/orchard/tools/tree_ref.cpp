/*
 * Builds the short text that names a tree, for the model or in the interface language, and turns
 * the model's JSON arguments into the typed values that the tree tools store. Both reference
 * builders share one naming rule and differ in the words around it; the coroutines read the
 * species first, and in one case the tree too, then hand over to a builder. A failed species or
 * cultivar read is swallowed, so it shortens a name or leaves an id unset. A bad date or growth
 * stage instead leaves as an exception for the caller.
 */
#include "plugins/orchard/tools/tree_ref.h"

#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "tool.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

#include <cmath>

namespace tallisk {

namespace {

// The cultivar name before the species name, one of them, or none.
QString treeRefName(const TreeEntity& tree, const std::optional<SpeciesEntity>& species)
{
    const QString s = species ? species->displayNameZh.trimmed() : QString();
    const QString c = tree.cultivarName.value_or(QString()).trimmed();
    // The parts are joined without a separator, so 富士 and 苹果 give 富士苹果. Equal parts fall through
    // to the return below, which keeps 苹果 with 苹果 from being doubled.
    if (!s.isEmpty() && !c.isEmpty() && s != c)
        return c + s;
    return s.isEmpty() ? c : s;
}

// Goes to local time first, because a local midnight held in UTC can lie in the month before:
// 2024-03-01 00:00 at UTC+8 is 2024-02-29T16:00Z and must still read 2024-03.
QString plantMonth(const TreeEntity& tree) { return tree.plantDate.toLocalTime().toString(QStringLiteral("yyyy-MM")); }

} // namespace

QString buildTreeDisplayRef(const TreeEntity& tree, const std::optional<SpeciesEntity>& species)
{
    QString label = treeRefName(tree, species);
    if (label.isEmpty())
        label = QString::fromUtf8("未命名植物");
    // These literals do not pass through I(), so the model gets the same form whatever the
    // interface language is.
    return label + QString::fromUtf8("（") + plantMonth(tree) + QString::fromUtf8(" 栽种）");
}

QString buildTreeShownRef(const TreeEntity& tree, const std::optional<SpeciesEntity>& species)
{
    const QString name = treeRefName(tree, species);
    return I(QStringLiteral("{name} (planted {month})"),
             {{QStringLiteral("name"), name.isEmpty() ? I(QStringLiteral("Unnamed plant")) : name}, {QStringLiteral("month"), plantMonth(tree)}});
}

namespace {

// A species that cannot be read counts as none.
Task<std::optional<SpeciesEntity>> speciesOf(std::optional<QString> id, std::shared_ptr<SpeciesRepository> species)
{
    std::optional<SpeciesEntity> found;
    // With no id or no repository nothing is read, and the caller gets the same empty result as
    // after a failed read.
    if (id && species) {
        try {
            found = co_await species->getById(*id);
        } catch (const std::exception&) {
            found.reset();
        }
    }
    co_return found;
}

} // namespace

// The tree and the repository come by value, since the coroutine can resume after the caller's own
// arguments are gone.
Task<QString> resolveTreeDisplayRef(TreeEntity tree, std::shared_ptr<SpeciesRepository> species)
{
    auto reading = speciesOf(tree.speciesId, std::move(species));
    const std::optional<SpeciesEntity> found = co_await std::move(reading);
    co_return buildTreeDisplayRef(tree, found);
}

Task<std::optional<QString>> storedTreeShownRef(std::shared_ptr<TreeRepository> trees, std::shared_ptr<SpeciesRepository> species, QString id)
{
    auto loading = trees->getTreeById(std::move(id));
    const std::optional<TreeEntity> tree = co_await std::move(loading);
    // An unknown id gives none instead of a placeholder name, so a caller can tell a missing tree
    // from an unnamed one.
    if (!tree)
        co_return std::nullopt;
    auto reading = speciesOf(tree->speciesId, std::move(species));
    const std::optional<SpeciesEntity> found = co_await std::move(reading);
    co_return buildTreeShownRef(*tree, found);
}

Task<QList<SpeciesEntity>> speciesListOrEmpty(std::shared_ptr<SpeciesRepository> species)
{
    try {
        auto listing = species->listAll();
        // Awaited inside the try, so that an exception raised while the read runs is caught here
        // as well.
        co_return co_await std::move(listing);
    } catch (const std::exception&) {
        co_return QList<SpeciesEntity>();
    }
}

std::optional<SpeciesEntity> findSpeciesInList(const QList<SpeciesEntity>& species, const std::optional<QString>& id)
{
    if (!id)
        return std::nullopt;
    for (const SpeciesEntity& s : species)
        if (s.id == *id)
            return s;
    return std::nullopt;
}

namespace tree_args {

// A missing key and a value of another type both read as empty text; a caller that must tell them
// apart asks present() too.
QString text(const Json& input, const char* key)
{
    return input.is_object() && input.contains(key) && input[key].is_string() ? QString::fromStdString(input[key].get<std::string>()) : QString();
}

// Null counts as absent, but a wrong type does not: 5 is present here while text() gives an empty
// string for it.
bool present(const Json& input, const char* key) { return input.is_object() && input.contains(key) && !input[key].is_null(); }

PlantingMode plantingMode(const Json& value)
{
    return value.is_string() && value.get<std::string>() == "ground" ? PlantingMode::ground : PlantingMode::pot;
}

std::optional<GrowthStage> growthStage(const std::optional<QString>& text)
{
    // Empty text means no override, which is how an update clears a stored stage.
    if (!text || text->isEmpty())
        return std::nullopt;
    if (std::optional<GrowthStage> s = growthStageTryFromDbValue(*text))
        return s;
    for (GrowthStage s : {GrowthStage::nursery, GrowthStage::juvenile, GrowthStage::firstFruit, GrowthStage::peak, GrowthStage::decline})
        if (growthStageName(s) == *text)
            return s;
    throw ToolArgumentError(QStringLiteral("Unknown growth_stage: ") + *text);
}

std::optional<QString> encodeGrafting(const Json& input)
{
    // Once this is an object the function returns from this block, even with an unknown kind. Any
    // other type falls through to the free text below.
    if (input.is_object() && input.contains("grafting") && input["grafting"].is_object()) {
        const Json& g = input["grafting"];
        GraftingInfo info;
        const QString kind = text(g, "kind").trimmed();
        // The match is exact after trimming, so a missing or unlisted kind is stored as unknown
        // instead of failing the call.
        info.kind = kind == u"seedling" ? GraftingKind::seedling
                    : kind == u"grafted" ? GraftingKind::grafted
                    : kind == u"cutting" ? GraftingKind::cutting
                                         : GraftingKind::unknown;
        auto part = [&](const char* key) -> std::optional<QString> {
            const QString v = text(g, key).trimmed();
            return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
        };
        info.rootstock = part("rootstock");
        info.scion = part("scion");
        return info.encodeToColumn();
    }
    const QString legacy = text(input, "grafting_info").trimmed();
    return legacy.isEmpty() ? std::nullopt : std::optional<QString>(legacy);
}

std::optional<QString> description(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

QString classifierInput(const QString& wording, const QString& cultivar)
{
    const QString w = wording.trimmed(), c = cultivar.trimmed();
    if (w.isEmpty())
        return c;
    // The cultivar is put in front unless the wording already holds it: 苹果 with 富士 gives "富士 苹果",
    // while 富士苹果 stays as it is.
    if (!c.isEmpty() && !w.contains(c))
        return c + QLatin1Char(' ') + w;
    return w;
}

Task<std::optional<QString>> resolveCultivarId(std::optional<QString> name, std::shared_ptr<CultivarRepository> cultivars,
                                               std::optional<QString> speciesId)
{
    const QString needle = name.value_or(QString()).trimmed().toLower();
    if (!speciesId || needle.isEmpty() || !cultivars)
        co_return std::nullopt;
    QList<CultivarEntity> list;
    try {
        list = co_await cultivars->listBySpecies(*speciesId);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    for (const CultivarEntity& c : list) {
        // An entry marked as unspecified gives no id, even if one of its names equals the text.
        if (c.isUnspecified)
            continue;
        QStringList names{c.displayNameZh, c.canonicalName};
        if (c.displayNameEn)
            names << *c.displayNameEn;
        names << c.aliases;
        // The first cultivar in the repository's order with an equal name or alias wins.
        for (const QString& n : names)
            if (n.toLower() == needle)
                co_return c.id;
    }
    co_return std::nullopt;
}

QDateTime date(const Json& value)
{
    if (!value.is_string())
        throw FormatError(QStringLiteral("Expected an ISO-8601 date, got ") + QString::fromStdString(value.dump()));
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed();
    static const QRegularExpression dayOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    QDateTime out;
    // A text shaped like a day is handled in this branch alone: 2024-02-30 fits the pattern, fails
    // isValid() and is refused below without a try as a date-time.
    if (dayOnly.match(t).hasMatch()) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (d.isValid())
            out = QDateTime(d, QTime(0, 0));
    } else {
        out = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!out.isValid())
            out = QDateTime::fromString(t, Qt::ISODate);
    }
    if (!out.isValid())
        throw FormatError(QStringLiteral("Invalid date: \"") + t + QLatin1Char('"'));
    // Kept in UTC; localDay() is the way back. At UTC+8, 2024-03-05 becomes 2024-03-04T16:00Z and
    // reads as 2024-03-05 again.
    return out.toUTC();
}

QString localDay(const QDateTime& t) { return t.toLocalTime().date().toString(Qt::ISODate); }

// Scales, rounds and scales back: 1.236 becomes 123.6, then 124, then 1.24.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

Json careActionValues()
{
    Json e = Json::array();
    for (CareActionType a : kAllCareActions)
        e.push_back(careActionToDbValue(a).toStdString());
    return e;
}

} // namespace tree_args

} // namespace tallisk
