/*
 * Works out the title, species name, emoji and picture for a tree from the tree and its optional
 * dictionary entries.
 */
#include "plugins/orchard/plant_library/types/tree_display.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "utils/outside_text.h"

namespace tallisk {

QString shownPlantName(const QString& name) { return displayText(OutsideText(name), OutsideLines::one, kOutsideNameMaxChars); }

TreeDisplay resolveTreeDisplay(const TreeEntity& tree, const std::optional<SpeciesEntity>& species, const std::optional<CultivarEntity>& cultivar)
{
    TreeDisplay d;
    d.speciesName = species ? dictionaryName(*species) : QStringLiteral("—");
    const QString cultivarName = tree.cultivarName.value_or(QString()).trimmed();
    // Full names are compared before either is put into its shown form, so shortening cannot
    // affect the test. A cultivar name that is blank or repeats the species gives way to the
    // species name.
    d.title = shownPlantName(!cultivarName.isEmpty() && cultivarName != d.speciesName ? cultivarName : d.speciesName);
    d.speciesName = shownPlantName(d.speciesName);
    d.emoji = species ? species->emoji : QStringLiteral("🌿");
    // A cultivar's own picture wins over the species' one; without either, the path stays unset.
    if (cultivar && cultivar->imagePath && !cultivar->imagePath->isEmpty())
        d.imageAssetPath = QStringLiteral("cultivars/") + *cultivar->imagePath;
    else if (species && species->imagePath && !species->imagePath->isEmpty())
        d.imageAssetPath = QStringLiteral("species/") + *species->imagePath;
    return d;
}

} // namespace tallisk
