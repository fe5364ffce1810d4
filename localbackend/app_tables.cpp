/*
 * Builds the table definitions for the app's data as plain values: columns with type, null rule
 * and generated default, then keys, owner, unique sets and access flags. Small helpers make a
 * column or a whole kind of table, and the group functions call them and adjust single fields
 * where a table departs from its kind. Nothing here runs a query or stores a row; the rules are
 * data for whoever reads a TableDef. Control goes from appDataTables, which joins the groups into
 * one list, to appDataTable, which keeps one such list for the life of the program and looks a
 * table up by name.
 */
#include "localbackend/local_schema.h"

#include "platform/backend/backend_limits.h"

namespace tallisk::localbackend {

namespace {

using T = ColumnType;

// The defaults describe the commonest column, a nullable text with no generated value, so a bare
// name is enough for it. The generated argument names a kind of value rather than giving one: the
// tables below pass "uuid" for ids and "now" for times.
ColumnDef col(const char* name, ColumnType type = T::Text, bool notNull = false, const char* generated = "")
{
    // The values go in by position, so their order must match ColumnDef. The length limit is not
    // among them; a column that needs one has maxLength set on the returned copy, as title, review
    // and the project file content do.
    return {QString::fromLatin1(name), type, notNull, QString::fromLatin1(generated)};
}

// The title of a row that others read, bounded tighter than its other text.
ColumnDef title(const char* name = "title")
{
    // The column need not be called title: the cultivars pass "name" and get the same limit there.
    // A table that writes col("title") instead, as the cooking recipes do, has a title without
    // this limit.
    ColumnDef c = col(name);
    c.maxLength = kCommunityTitleMaxChars;
    return c;
}

// A review of a recipe others read: bounded as the community's text, in the writer's own row too.
ColumnDef review(const char* name)
{
    ColumnDef c = col(name);
    c.maxLength = kCommunityTextMaxChars;
    return c;
}

// A table with an owner and a sequence but not the generic contract columns (the conversation,
// memory and file mirrors, friend chat).
TableDef ownedTable(const char* name, QList<ColumnDef> columns, QStringList primaryKey, const char* owner = "user_id",
                    const char* seq = "user_seq")
{
    // This helper adds no columns of its own, unlike dictionaryTable and authoredTable. The caller
    // has to list the owner, the sequence and the key columns in the column list too, because here
    // they are only referred to by name.
    TableDef t;
    t.name = QString::fromLatin1(name);
    t.columns = std::move(columns);
    t.primaryKey = std::move(primaryKey);
    t.ownerColumn = QString::fromLatin1(owner);
    // The default is user_seq. A table without that column has to pass its own seq argument, or
    // its definition would name a column that it does not have.
    t.seqColumn = QString::fromLatin1(seq);
    return t;
}

// Reference data: the same for every user, written by the service role only.
TableDef dictionaryTable(const char* name, QList<ColumnDef> own, const char* idColumn = "id")
{
    // The result is ordered as key, own columns, then the two times, so the caller passes the own
    // columns alone. For example, the species profiles pass "species_id" as idColumn, and that
    // column then takes the place of id both in the list and in the primary key.
    TableDef t;
    t.name = QString::fromLatin1(name);
    t.columns = {col(idColumn, T::Text, true, "uuid")};
    t.columns += own;
    t.columns += {col("created_at", T::Timestamp, false, "now"), col("updated_at", T::Timestamp, false, "now")};
    t.primaryKey = {QString::fromLatin1(idColumn)};
    // No owner column is set here, so a table from this helper has readers but no user to whom a
    // row belongs. The cultivars add an owner afterwards.
    t.readableByAll = true;
    return t;
}

// A user's own care values for one species or cultivar: one row per user and key.
TableDef submissionTable(const char* name, const char* key)
{
    // The own columns leave out user_id, which the unique set below needs: it is one of the
    // contract columns that syncedTable brings. The key column is marked not null, since a
    // submission without its species or cultivar would describe nothing.
    TableDef t = syncedTable(QString::fromLatin1(name), {col(key, T::Text, true), col("sunlight_hours_min", T::Real), col("sunlight_hours_max", T::Real),
                                                         col("light_intensity_stars", T::Real), col("watering_stars", T::Real), col("care_tips"),
                                                         col("stage_thresholds", T::Json), col("is_shared", T::Boolean), col("shared_at", T::Timestamp),
                                                         col("weight", T::Real)});
    // The same key argument names the column above and the second half of this pair, so the two
    // cannot drift apart. With "species_id" the pair is user_id and species_id: two users may both
    // submit values for one species, while a second row of the same user for it conflicts with the
    // first.
    t.uniques = {{QStringLiteral("user_id"), QString::fromLatin1(key)}};
    return t;
}

// Community tables that users write: each author writes their own rows; published rows are read
// by everyone, drafts only by their author.
TableDef authoredTable(const char* name, QList<ColumnDef> own)
{
    TableDef t;
    t.name = QString::fromLatin1(name);
    // Keep id first and author_id second. The pest treatments relax the author through columns[1],
    // so a column put in front of author_id would make that line change the wrong one.
    t.columns = {col("id", T::Text, true, "uuid"), col("author_id", T::Text, true)};
    t.columns += own;
    t.columns += {col("is_published", T::Boolean), col("is_verified", T::Boolean), col("created_at", T::Timestamp, false, "now"),
                  col("updated_at", T::Timestamp, false, "now")};
    t.primaryKey = {QStringLiteral("id")};
    // The three names below must match columns listed above: the owner is the author, is_published
    // tells a draft from a published row, and updated_at is the column to touch. They are set here
    // once, so the recipes, treatments and bundles share the same rules.
    t.ownerColumn = QStringLiteral("author_id");
    t.publishedColumn = QStringLiteral("is_published");
    t.touchColumn = QStringLiteral("updated_at");
    return t;
}

// A care recipe of one kind: once published, others adopt it as it is.
TableDef recipeTable(const char* name, QList<ColumnDef> own)
{
    TableDef t = authoredTable(name, std::move(own));
    // This flag is the whole difference from authoredTable. Treatments and protocol bundles call
    // authoredTable directly and so do not carry it; a new kind of recipe should come through here
    // to get it.
    t.publishedStays = true;
    return t;
}

// Gives the four recipe tables their common columns, followed by the ones of their kind. Author,
// publishing mark, verification and times are left out because authoredTable wraps them around
// this list; naming them here would define them twice. The soil recipes, for example, come to 25
// columns: 2 in front, 14 common, 5 of their own and 4 at the end.
QList<ColumnDef> recipeColumns(QList<ColumnDef> own)
{
    QList<ColumnDef> c = {col("is_anonymous", T::Boolean), title(), col("description"), col("cover_emoji"), col("applicable_species_ids", T::Json),
                          col("applicable_cultivar_ids", T::Json), col("region_codes", T::Json), col("planting_mode"), col("version", T::Integer),
                          col("parent_id"), col("adoption_count", T::Integer), col("rating_avg", T::Real), col("rating_count", T::Integer),
                          col("completion_rate_avg", T::Real)};
    // The sum is a new list with the kind's own columns last, so adding a common column shifts
    // their positions. Code that needs a particular column should find it by name, not by index.
    return c + own;
}

// The generic domain tables: the contract columns and each table's own.
QList<TableDef> syncedDomainTables()
{
    // These two lists are fragments shared by several tables below. Adding to one with + makes a
    // new list and leaves the fragment as it was, so the recipe ratings can have extra columns
    // while the treatment and bundle ratings use the plain form. A change to a fragment reaches
    // all the tables that use it.
    const QList<ColumnDef> rating = {col("target_id", T::Text, true), col("rating", T::Integer), col("comment")};
    // A favorite holds no value besides its target: the row itself is the mark. Recipe favorites
    // add recipe_kind, because the four kinds of recipe live in four tables and the target's id
    // alone does not say which one.
    const QList<ColumnDef> favorite = {col("target_id", T::Text, true)};
    return {
        syncedTable(QStringLiteral("fc_chat_sticker_favorites"), {col("object_path", T::Text, true), col("signed_url"), col("mime_type"),
                                                                  col("content_hash"), col("width", T::Integer), col("height", T::Integer),
                                                                  col("size_bytes", T::Integer), col("sort_at", T::Timestamp)}),
        syncedTable(QStringLiteral("projects"), {col("name"), col("kind"), col("visibility"), col("description"), col("instructions"), col("settings", T::Json),
                                                 col("color"), col("icon"), col("archived", T::Boolean)}),
        syncedTable(QStringLiteral("project_members"), {col("project_id", T::Text, true), col("owner_id", T::Text, true), col("member_id"),
                                                        col("role"), col("status")}),
        syncedTable(QStringLiteral("orchard_pest_reports"), {col("tree_id"), col("pest_id"), col("reported_at"), col("severity", T::Integer),
                                                             col("affected_parts", T::Json), col("photo_ids", T::Json), col("notes"), col("treatment_id"),
                                                             col("treatment_started_at", T::Timestamp), col("outcome"), col("resolved_at", T::Timestamp)}),
        syncedTable(QStringLiteral("orchard_care_schedule_completions"), {col("tree_id"), col("schedule_key"), col("task_kind"),
                                                                          col("due_on"), col("completed_at", T::Timestamp), col("notes"),
                                                                          // The care schedule's own columns.
                                                                          col("task_source"), col("source_id"), col("occurrence_key"),
                                                                          col("status"), col("care_log_id")}),
        syncedTable(QStringLiteral("orchard_manual_care_tasks"), {col("tree_id"), col("title"), col("task_kind"), col("due_on"),
                                                                  col("recurrence", T::Json), col("notes"), col("completed_at", T::Timestamp),
                                                                  // A calendar date as "yyyy-MM-dd", not an instant.
                                                                  col("due_date"), col("repeat_every_days", T::Integer), col("source"),
                                                                  col("source_recipe_kind"), col("source_recipe_id"), col("ai_batch_id"),
                                                                  col("archived_at", T::Timestamp)}),
        [] {
            // One selection per tree and kind: choosing another recipe replaces it in place.
            TableDef t = syncedTable(QStringLiteral("orchard_tree_recipe_selections"), {col("tree_id"), col("recipe_kind"), col("recipe_id"),
                                                                                       col("selected_at", T::Timestamp), col("notes")});
            // recipe_id stays out of the pair on purpose. If tree t1 has soil recipe r1 and then
            // r2 is chosen, both rows have the pair t1 and soil, so they conflict and one can
            // replace the other; with recipe_id in the set both would be kept. A feeding recipe
            // for t1 forms another pair and is not affected.
            t.uniques = {{QStringLiteral("tree_id"), QStringLiteral("recipe_kind")}};
            return t;
        }(),
        syncedTable(QStringLiteral("orchard_tree_protocol_bundle_adoptions"), {col("tree_id"), col("bundle_id"), col("adopted_at", T::Timestamp),
                                                                               col("bundle_version", T::Integer), col("detached_at", T::Timestamp)}),
        syncedTable(QStringLiteral("orchard_plant_groups"), {col("name"), col("description"), col("tree_ids", T::Json), col("color"),
                                                             col("sort_order", T::Integer)}),
        submissionTable("orchard_user_species_submissions", "species_id"),
        submissionTable("orchard_user_cultivar_submissions", "cultivar_id"),
        syncedTable(QStringLiteral("orchard_recipe_ratings"), rating + QList<ColumnDef>{col("recipe_kind"), col("recipe_id"), col("tree_id"), review("review_text"),
                                                                                       col("used_duration_days", T::Integer)}),
        syncedTable(QStringLiteral("orchard_recipe_favorites"), favorite + QList<ColumnDef>{col("recipe_kind")}),
        syncedTable(QStringLiteral("orchard_pest_treatment_ratings"), rating),
        syncedTable(QStringLiteral("orchard_protocol_bundle_ratings"), rating),
        syncedTable(QStringLiteral("orchard_protocol_bundle_favorites"), favorite),
        syncedTable(QStringLiteral("cooking_recipes"), {col("title"), col("ingredients", T::Json), col("steps", T::Json), col("notes"),
                                                        col("tags", T::Json), col("servings", T::Integer), col("photo_id"), col("name"),
                                                        col("entity_json", T::Json)}),
        syncedTable(QStringLiteral("g_user_inventory"), {col("name"), col("attrs", T::Json), col("notes")}),
        syncedTable(QStringLiteral("g_user_episodes"), {col("title"), col("summary"), col("body"), col("project_id"), col("session_id"),
                                                        col("occurred_at", T::Timestamp), col("tags", T::Json), col("attrs", T::Json)}),
        syncedTable(QStringLiteral("g_user_schedules"), {col("title"), col("notes"), col("rule", T::Json), col("starts_at", T::Timestamp),
                                                         col("ends_at", T::Timestamp), col("archived_at", T::Timestamp), col("timezone"),
                                                         col("persona"), col("due_date", T::Timestamp), col("repeat_every_days", T::Integer),
                                                         col("associated_id")}),
        [] {
            // One completion per occurrence of a task and its bound object.
            TableDef t = syncedTable(QStringLiteral("g_user_schedule_completions"),
                                     {col("schedule_id"), col("occurrence_at", T::Timestamp), col("completed_at", T::Timestamp), col("notes"),
                                      col("persona"), col("associated_id"), col("source_id"), col("occurrence_key"), col("status")});
            // The set names what was completed, not how: completed_at, status and notes are
            // outside it. Two devices that tick off the same occurrence at 9:00 and 9:05 therefore
            // meet on one row. Leaving source_id or occurrence_key out would make different tasks
            // or different days collide. The user_id comes from syncedTable, as it is not in the
            // list above.
            t.uniques = {{QStringLiteral("user_id"), QStringLiteral("persona"), QStringLiteral("associated_id"), QStringLiteral("source_id"),
                          QStringLiteral("occurrence_key")}};
            return t;
        }(),
        syncedTable(QStringLiteral("orchard_trees"), {col("name"), col("nickname"), col("species_id"), col("cultivar_id"), col("group_id"),
                                                      col("location"), col("planted_at", T::Timestamp), col("status"), col("notes"),
                                                      col("cover_photo_id"), col("attributes", T::Json),
                                                      // The tree record's own columns.
                                                      col("plant_date", T::Timestamp), col("node_count", T::Integer), col("branch_angle", T::Real),
                                                      col("canopy_radius_cm", T::Real), col("trunk_diameter_mm", T::Real), col("height_cm", T::Real),
                                                      col("soil_mix_ratio", T::Json), col("watering_interval_hours", T::Integer),
                                                      col("light_requirement_lux", T::Integer), col("pot_metadata", T::Json),
                                                      col("purchase_date", T::Timestamp), col("nursery_age_years", T::Real), col("grafting_info"),
                                                      col("planting_mode"), col("growth_stage_override"), col("cultivar_name"),
                                                      col("custom_profile_overrides", T::Json), col("description"), col("location_name"),
                                                      col("location_lat", T::Real), col("location_lon", T::Real)}),
        syncedTable(QStringLiteral("orchard_care_logs"), {col("tree_id"), col("kind"), col("notes"), col("amount"), col("unit"),
                                                          col("performed_at", T::Timestamp), col("photo_ids", T::Json), col("details", T::Json),
                                                          col("action_type"), col("metrics", T::Json)}),
        syncedTable(QStringLiteral("g_photos"), {col("tree_id"), col("storage_path"), col("caption"), col("width", T::Integer),
                                                 col("height", T::Integer), col("mime_type"), col("captured_at", T::Timestamp),
                                                 col("owner_type"), col("owner_id"), col("storage_url"), col("thumbnail_url"),
                                                 col("content_hash")}),
    };
}

// Columns for the combined care profile of a species or a cultivar. Six of them, from
// sunlight_hours_min to stage_thresholds, have the names and types of the users' submissions, so
// change them in both places together. The key column is missing here because dictionaryTable adds
// it under the name that the caller gives.
QList<ColumnDef> aggregateColumns()
{
    return {col("profile", T::Json), col("sample_count", T::Integer), col("sunlight_hours_min", T::Real), col("sunlight_hours_max", T::Real),
            col("light_intensity_stars", T::Real), col("watering_stars", T::Real), col("care_tips"), col("stage_thresholds", T::Json), col("source"),
            col("ai_generated_at", T::Timestamp), col("ai_model")};
}

// Collects the reference tables together with the community tables that users write and the pest
// alerts, so the group does not stand for one access rule. The helper that builds a table, and the
// fields set after it, decide who may read or write it.
QList<TableDef> dictionaryTables()
{
    // Built by hand because dictionaryTable would add a generated id and a created_at. Here the
    // table's name is the key, which leaves room for one version row per table.
    TableDef versions;
    versions.name = QStringLiteral("orchard_dictionary_versions");
    // The version is not null and has no generated value, so whoever writes the row has to supply
    // the number; the time alone is filled in.
    versions.columns = {col("table_name", T::Text, true), col("version", T::Integer, true), col("updated_at", T::Timestamp, false, "now")};
    versions.primaryKey = {QStringLiteral("table_name")};
    versions.readableByAll = true;
    return {
        dictionaryTable("orchard_species", {col("name"), col("scientific_name"), col("family"), col("attributes", T::Json), col("canonical_name"),
                                            col("display_name_zh"), col("display_name_en"), col("emoji"), col("image_path"), col("aliases", T::Json),
                                            col("is_verified", T::Boolean), col("created_by")}),
        [] {
            // Every signed-in user reads the cultivars and may add one of their own.
            TableDef t = dictionaryTable("orchard_cultivars", {col("species_id"), title("name"), col("attributes", T::Json), col("canonical_name"),
                                                               col("display_name_zh"), col("display_name_en"), col("aliases", T::Json),
                                                               col("chill_hours_min", T::Integer), col("chill_hours_max", T::Integer),
                                                               col("origin_region"), col("ripening_month", T::Json), col("notes"),
                                                               col("is_unspecified", T::Boolean), col("is_verified", T::Boolean), col("created_by"),
                                                               col("image_path")});
            // Species and pests have a created_by column too, but there it is plain data. Naming
            // it as the owner is what ties a cultivar to the user who added it. The column may be
            // null, so a cultivar can also exist without such a user, and the read-by-all mark
            // from dictionaryTable stays in force.
            t.ownerColumn = QStringLiteral("created_by");
            return t;
        }(),
        dictionaryTable("orchard_pests", {col("canonical_name"), col("display_name_zh"), col("display_name_en"), col("kind"), col("category"),
                                          col("emoji"), col("aliases", T::Json), col("symptoms"), col("affected_parts", T::Json),
                                          col("season_months", T::Json), col("severity_default", T::Integer), col("reference_photo_urls", T::Json),
                                          col("is_verified", T::Boolean), col("created_by")}),
        dictionaryTable("orchard_species_pests", {col("species_id"), col("cultivar_id"), col("pest_id"), col("susceptibility", T::Integer), col("notes"),
                                                  col("contributor_count", T::Integer), col("is_verified", T::Boolean)}),
        recipeTable("orchard_soil_recipes", recipeColumns({col("components", T::Json), col("ph_min", T::Real), col("ph_max", T::Real),
                                                             col("drainage_level", T::Integer), col("organic_friendly", T::Boolean)})),
        recipeTable("orchard_feeding_recipes", recipeColumns({col("phases", T::Json), col("foliar_spray", T::Boolean), col("organic_friendly", T::Boolean),
                                                                col("total_cycle_days", T::Integer)})),
        recipeTable("orchard_pruning_recipes", recipeColumns({col("seasons", T::Json), col("target_stage"), col("max_intensity")})),
        recipeTable("orchard_repot_recipes", recipeColumns({col("cycle_months", T::Integer), col("from_pot_diameter_cm", T::Real),
                                                              col("to_pot_diameter_cm", T::Real), col("default_soil_recipe_id"), col("triggers", T::Json),
                                                              col("procedure_steps", T::Json)})),
        [] {
            // Community treatments: published ones for everyone, drafts for their author; a
            // treatment the service wrote may have no author.
            TableDef t = authoredTable("orchard_pest_treatments",
                                       {col("is_anonymous", T::Boolean), title(), col("description"), col("cover_emoji"),
                                        col("target_pest_ids", T::Json), col("applicable_species_ids", T::Json), col("applicable_cultivar_ids", T::Json),
                                        col("region_codes", T::Json), col("planting_mode"), col("treatment_mode"), col("approach"),
                                        col("organic_friendly", T::Boolean), col("content", T::Json), col("version", T::Integer), col("parent_id"),
                                        col("adoption_count", T::Integer), col("rating_avg", T::Real), col("rating_count", T::Integer),
                                        col("effectiveness_avg", T::Real)});
            // Index 1 is author_id, by the order in which authoredTable lists its columns. The
            // owner column still points to it, so treatments that do have an author keep the usual
            // author rules; the change just lets the column be null.
            t.columns[1].notNull = false;
            return t;
        }(),
        [] {
            // Raised by the backend for one user's plant: its owner reads it and dismisses it
            // through dismiss_pest_alert only.
            TableDef t;
            // Built field by field because no helper fits: dictionaryTable would open the rows to
            // all users, and authoredTable would add an author and a publishing mark. An alert has
            // neither, just the user whose tree it concerns.
            t.name = QStringLiteral("orchard_pest_seasonal_alerts");
            t.columns = {col("id", T::Text, true, "uuid"), col("user_id", T::Text, true), col("tree_id", T::Text, true), col("pest_id", T::Text, true),
                         col("severity", T::Integer), col("reason"), col("recommended_treatment_ids", T::Json),
                         col("triggered_at", T::Timestamp, false, "now"), col("dismissed_at", T::Timestamp),
                         col("created_at", T::Timestamp, false, "now"), col("updated_at", T::Timestamp, false, "now")};
            t.primaryKey = {QStringLiteral("id")};
            t.ownerColumn = QStringLiteral("user_id");
            // The owner column says whose row it is, and this flag narrows what that owner may do
            // with it. Without it the owner would count as the writer too, and an alert could be
            // altered by other ways than its procedure.
            t.ownerReadsOnly = true;
            return t;
        }(),
        authoredTable("orchard_protocol_bundles",
                      {col("species_id"), col("body", T::Json), col("status"), col("is_anonymous", T::Boolean), col("version", T::Integer),
                       col("parent_id"), title(), col("description"), col("cover_emoji"), col("applicable_species_ids", T::Json),
                       col("applicable_cultivar_ids", T::Json), col("region_codes", T::Json), col("planting_mode"), col("soil_recipe_id"),
                       col("feeding_recipe_id"), col("pruning_recipe_id"), col("repot_recipe_id"), col("published_at", T::Timestamp),
                       col("ai_source_model_id"), col("adoption_count", T::Integer), col("favorite_count", T::Integer),
                       col("rating_count", T::Integer), col("rating_avg", T::Real)}),
        dictionaryTable("orchard_species_profiles_aggregate", aggregateColumns(), "species_id"),
        dictionaryTable("orchard_cultivar_profiles_aggregate", aggregateColumns(), "cultivar_id"),
        versions,
    };
}

// Plant tables kept on the backend only: group members and stage history, each row its owner's.
QList<TableDef> orchardBackendTables()
{
    // Synced as rows of their own, one per group and tree, so that an offline change waits in
    // the outbox and two devices' changes of different trees both stay.
    TableDef members = syncedTable(QStringLiteral("orchard_plant_group_members"),
                                   {col("group_id", T::Text, true), col("tree_id", T::Text, true), col("added_at", T::Timestamp, false, "now")});
    // The pair keeps a tree from being in one group twice, even when two devices add it while
    // offline. It does not limit a tree to one group: g1 with t1 and g2 with t1 are different
    // pairs.
    members.uniques = {{QStringLiteral("group_id"), QStringLiteral("tree_id")}};
    // No unique set is added here, in contrast to the members above. A tree can reach the same
    // stage again, for instance in another year, and each such change is a row of the history.
    TableDef transitions = syncedTable(QStringLiteral("orchard_tree_stage_transitions"),
                                       {col("tree_id", T::Text, true), col("stage", T::Text, true), col("transitioned_at", T::Timestamp, false, "now"),
                                        col("source")});
    // Who holds the one AI generation of a species or cultivar; the procedures alone touch it.
    TableDef slots;
    // No owner, sequence or read flag is set, so the definition grants users nothing. The holder
    // column is ordinary data and does not make the holder an owner in the sense of the other
    // tables.
    slots.name = QStringLiteral("orchard_ai_generation_slots");
    slots.columns = {col("target", T::Text, true), col("holder", T::Text, true), col("status", T::Text, true), col("model"), col("prompt_hash"),
                     col("started_at", T::Timestamp, false, "now")};
    // With the target alone as key there is at most one row for it, and that is what makes the
    // slot exclusive. If the holder were part of the key, two holders could have a row for the
    // same target at once.
    slots.primaryKey = {QStringLiteral("target")};
    return {members, transitions, slots};
}

// Defines the tables behind conversations, memory, project files and settings and friend chat,
// plus the community notes and the consolidation lock. Those with an owner come from ownedTable
// and have their key, owner and sequence columns written out in full. Rules beyond that are set on
// the variable right after it is built and before the list at the end copies it.
QList<TableDef> mirrorTables()
{
    // The key begins with the user, so the same session id under two users gives two separate
    // rows. The deleted mark is a column, so a removed conversation can stay as a row that other
    // devices still pull and learn of.
    TableDef sessions = ownedTable("cc_chat_sessions",
                                   {col("user_id", T::Text, true), col("session_id", T::Text, true), col("device_id"), col("title"),
                                    col("body_gz"), col("line_count", T::Integer), col("byte_size", T::Integer), col("forked_from"),
                                    col("project_id"), col("persona_id"), col("model_id"), col("deleted", T::Boolean),
                                    col("user_seq", T::Integer), col("mtime", T::Timestamp, false, "now")},
                                   {QStringLiteral("user_id"), QStringLiteral("session_id")});
    // All five key parts are needed to tell files apart: a notes.md of one agent may exist in
    // several scopes and projects. They are all not null, so a file that belongs to no project
    // still needs some value for project_id.
    TableDef agentMemory = ownedTable("cc_agent_memory_files",
                                      {col("user_id", T::Text, true), col("project_id", T::Text, true), col("scope", T::Text, true),
                                       col("agent_type", T::Text, true), col("file_name", T::Text, true), col("content"),
                                       col("deleted", T::Boolean), col("user_seq", T::Integer), col("mtime", T::Timestamp, false, "now")},
                                      {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("scope"),
                                       QStringLiteral("agent_type"), QStringLiteral("file_name")});
    // One row per note and project; a deletion is the row with its mark set.
    TableDef memories = ownedTable("cc_user_memories",
                                   {col("user_id", T::Text, true), col("project_id"), col("slug", T::Text, true),
                                    col("content"), col("deleted", T::Boolean), col("user_seq", T::Integer),
                                    col("mtime", T::Timestamp, false, "now")},
                                   {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("slug")});
    // The owner's id is part of the key, so no user's upsert can meet another user's row.
    ColumnDef fileContent = col("content");
    // The limit has to be set before the column goes into the list below, because the list holds a
    // copy. Setting it on this variable later would change nothing in the table.
    fileContent.maxLength = kSharedProjectFileMaxChars;
    TableDef files = ownedTable("project_files",
                                {col("id", T::Text, true), col("user_id", T::Text, true), col("project_id", T::Text, true),
                                 col("path", T::Text, true), fileContent, col("user_seq", T::Integer),
                                 col("created_at", T::Timestamp, false, "now"), col("updated_at", T::Timestamp, false, "now"),
                                 col("deleted_at", T::Timestamp)},
                                {QStringLiteral("user_id"), QStringLiteral("id")});
    // Names the column that says to which project a file belongs when projects are shared. The
    // project settings have a project_id as well but do not set this field, so they follow the
    // plain owner rule.
    files.sharedProjectColumn = QStringLiteral("project_id");
    TableDef projectSettings = ownedTable("project_settings",
                                          {col("project_id", T::Text, true), col("user_id", T::Text, true), col("scope", T::Text, true),
                                           col("settings", T::Json), col("user_seq", T::Integer), col("updated_at", T::Timestamp, false, "now")},
                                          // One project layer and one local layer per user and project.
                                          {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("scope")});
    // A friendship is stored from one side. If u1 and u2 are friends, u1 with u2 and u2 with u1
    // are two keys and two rows, each with its own status, alias and remarks. Code that changes
    // the state for both users therefore has two rows to think of.
    TableDef friendships = ownedTable("fc_friendships",
                                      {col("user_id", T::Text, true), col("friend_id", T::Text, true), col("status", T::Text, true),
                                       col("alias"), col("remark_info", T::Json), col("user_seq", T::Integer),
                                       col("created_at", T::Timestamp, false, "now"), col("mtime", T::Timestamp, false, "now")},
                                      {QStringLiteral("user_id"), QStringLiteral("friend_id")});
    // This table has no updated_at, so the time of the last change goes by the name mtime here.
    // The name must stay the same as in the column list above.
    friendships.touchColumn = QStringLiteral("mtime");
    friendships.assignedColumns = {QStringLiteral("created_at")};
    // The owner is the sender, not the default user_id, which this table does not have. The key is
    // the id alone, in contrast to the other synced mirrors, because a message concerns two users
    // and neither of them could be the key's leading part for both.
    TableDef messages = ownedTable("fc_chat_messages",
                                   {col("id", T::Text, true, "uuid"), col("sender_id", T::Text, true), col("receiver_id", T::Text, true),
                                    col("msg_type", T::Text, true), col("content"), col("payload", T::Json), col("user_seq", T::Integer),
                                    col("created_at", T::Timestamp, false, "now"), col("client_id")},
                                   {QStringLiteral("id")}, "sender_id");
    // Looks at one row and returns the first broken limit, or nothing if the row may be stored.
    // Content is tested before payload, so a message that breaks both limits is reported for its
    // content.
    messages.check = [](const Json& row) -> std::optional<CheckFailure> {
        auto failure = [](const char* constraint) {
            const QString name = QString::fromLatin1(constraint);
            // The wording is the one PostgreSQL uses for a failed check, with the constraint's
            // name inside, so code that reads such errors finds the same form here. The name is
            // also returned by itself, which spares callers from cutting it out of the text.
            return CheckFailure{name, QStringLiteral("new row for relation \"fc_chat_messages\" violates check constraint \"%1\"").arg(name)};
        };
        // A missing, null or non-text content passes, as a message may consist of a payload alone.
        // The length is that of a QString, counted in UTF-16 units: a Chinese character counts 1
        // and most emoji count 2, however many bytes they take in UTF-8. A text of exactly
        // kFriendMessageMaxChars passes.
        const auto content = row.find("content");
        if (content != row.end() && content->is_string() && QString::fromStdString(content->get<std::string>()).size() > kFriendMessageMaxChars)
            return failure("fc_chat_messages_content_length");
        // Every device of both users pulls the payload with the message: a reference to stored
        // media and a thumbnail, never the media itself.
        const auto payload = row.find("payload");
        // The payload is measured in bytes of its compact JSON text, not in characters: {"a":1}
        // counts 7. Keys, quotes and brackets count too, so the room for the values is a little
        // less than the limit. A null payload is treated like a missing one.
        if (payload != row.end() && !payload->is_null() && qsizetype(payload->dump().size()) > kFriendMessagePayloadMaxBytes)
            return failure("fc_chat_messages_payload_size");
        // No failure means that these two limits hold. Null rules, unique sets and the sender's
        // rights are described by other fields and are not tested in this function.
        return std::nullopt;
    };
    // The check above sees a single row and no other table, so a condition that depends on the
    // friendship between two users cannot be part of it and is a flag of its own.
    messages.friendsOnly = true;
    // The sender's own id of a message: a retried insert meets the stored row.
    messages.uniques = {{QStringLiteral("sender_id"), QStringLiteral("client_id")}};
    // A delivered message is the receiver's record of what was said, when, and to whom.
    messages.assignedColumns = {QStringLiteral("id"), QStringLiteral("created_at")};
    // The columns fit this rule: there is no deletion mark and no time of change, so a later edit
    // would have nowhere to show. Anyone who wants editable messages has to add such a column as
    // well as drop the flag.
    messages.writeOnce = true;
    // The receiver reads the message too, and pulls by a cursor that every sender's rows raise.
    messages.readerColumn = QStringLiteral("receiver_id");
    // With a sequence per sender the receiver would lose messages. Say sender A is at 50 and
    // sender B at 3: after pulling A's row 50 the cursor stands at 50, and B's next row, 4, would
    // lie behind it. With one sequence for the table B's row gets a number above 50 and is found
    // by the next pull.
    messages.tableSeq = true;
    // The community notes, the same for every user, published with a version row.
    TableDef community;
    // Built by hand because the slug is the key; dictionaryTable would add a generated id and a
    // created_at. No owner column is set, so the notes belong to no user.
    community.name = QStringLiteral("cc_community_memories");
    community.columns = {col("slug", T::Text, true), col("type", T::Text, true), col("description"), col("body"),
                         col("mtime", T::Timestamp, false, "now")};
    community.primaryKey = {QStringLiteral("slug")};
    community.readableByAll = true;
    TableDef communityVersion;
    // Neither column has a generated value, so the writer supplies both. Nothing in this
    // definition ties the number to the notes: whoever changes the notes has to raise the version
    // in the same step.
    communityVersion.name = QStringLiteral("cc_community_memory_version");
    communityVersion.columns = {col("id", T::Integer, true), col("version", T::Integer, true)};
    communityVersion.primaryKey = {QStringLiteral("id")};
    communityVersion.readableByAll = true;
    // One consolidation lock per user, changed through its three procedures.
    TableDef consolidationLock = ownedTable("cc_memory_consolidation_lock",
                                            {col("user_id", T::Text, true), col("holder"), col("locked_until", T::Timestamp),
                                             col("last_consolidated_at", T::Timestamp)},
                                            {QStringLiteral("user_id")}, "user_id", "");
    // Each table is copied into the list here, so a field set on one of the variables must be set
    // above this line. A new table also has to be named here, or appDataTable will not find it.
    return {sessions, agentMemory, memories, files, projectSettings, friendships, messages, community, communityVersion, consolidationLock};
}

// Defines the switches that turn features on for a platform or a share of the users. There is one
// row per key and no owner, since the flags describe the app and not a user's data.
TableDef featureFlagsTable()
{
    TableDef t;
    t.name = QStringLiteral("feature_flags");
    t.columns = {col("key", T::Text, true), col("value", T::Json), col("enabled", T::Boolean, true), col("target_platforms", T::Json),
                 col("rollout_percentage", T::Integer), col("description"), col("created_at", T::Timestamp, false, "now"),
                 col("updated_at", T::Timestamp, false, "now")};
    t.primaryKey = {QStringLiteral("key")};
    t.readableByAll = true;
    // Read by all covers the signed-in users; this second flag extends it to requests without a
    // session, so an app can ask for its flags before anyone has signed in. No other table here
    // sets it, so think twice before copying it to one that holds user data.
    t.readableByAnon = true;
    return t;
}

// Usage events: each user inserts their own rows.
TableDef analyticsEventsTable()
{
    // The seq argument is passed because the default would name user_seq, which this table does
    // not have. The generated id lets a client insert an event without choosing one, so a repeated
    // insert without an id makes a second row.
    return ownedTable("analytics_events",
                      {col("id", T::Text, true, "uuid"), col("user_id", T::Text, true), col("event_name", T::Text, true), col("metadata", T::Json),
                       col("created_at", T::Timestamp, false, "now")},
                      {QStringLiteral("id")}, "user_id", "");
}

// One usage credit balance per user: the user reads it and hears its changes, the service sets it.
TableDef userBalancesTable()
{
    // The user's id is the whole key, which is what limits a user to one balance. The credits are
    // not null and have no generated value, so a new row needs a starting amount from its writer.
    TableDef t = ownedTable("user_balances",
                            {col("user_id", T::Text, true), col("credits", T::Real, true), col("updated_at", T::Timestamp, false, "now")},
                            {QStringLiteral("user_id")}, "user_id", "");
    // This flag keeps the balance out of its owner's hands: user_id still decides who may see the
    // row, but being the owner gives no right to change it. Dropping it would let users set their
    // own credits.
    t.ownerReadsOnly = true;
    t.touchColumn = QStringLiteral("updated_at");
    return t;
}

// One row per change of a balance, written by the service; the user reads their own, paged by id.
TableDef billingLedgerTable()
{
    // The id is an integer and not a uuid, so that paging by it follows a fixed order. It has no
    // generated value in this definition, so the writer has to supply one that grows.
    TableDef t = ownedTable("billing_ledger",
                            {col("id", T::Integer, true), col("user_id", T::Text, true), col("type", T::Text, true), col("amount", T::Real, true),
                             col("credits_after", T::Real, true), col("model_id"), col("session_id"), col("tokens_in", T::Integer),
                             col("tokens_out", T::Integer), col("meta", T::Json), col("created_at", T::Timestamp, false, "now")},
                            {QStringLiteral("id")}, "user_id", "");
    // As with the balances, the owner may look but not write. No touch column is named because an
    // entry is not meant to change after it is written, and the table has no updated_at to touch.
    t.ownerReadsOnly = true;
    return t;
}

} // namespace

// Joins the groups and the four single tables into one list. It is built anew on each call, so the
// caller owns the result and may change it without touching the list used for lookups; for a
// single table appDataTable is cheaper. A function that defines a new group must be added to this
// sum.
QList<TableDef> appDataTables()
{
    return syncedDomainTables() + dictionaryTables() + orchardBackendTables() + mirrorTables()
           + QList<TableDef>{featureFlagsTable(), analyticsEventsTable(), userBalancesTable(), billingLedgerTable()};
}

// Finds a table's definition by its name. The pointer leads into a list that lives as long as the
// program: callers may keep it but must not delete it.
const TableDef* appDataTable(const QString& name)
{
    // The list is built on the first call, and the language makes that first build happen once
    // even if several threads arrive together. It has to be static and const: a plain local would
    // leave the returned pointer dangling, and a list that could grow might move its elements.
    static const QList<TableDef> tables = appDataTables();
    // A plain walk with an exact, case-sensitive comparison, so "Projects" does not find
    // "projects". If two definitions had the same name, the one from the earlier group would hide
    // the later one without any error.
    for (const TableDef& t : tables)
        if (t.name == name)
            return &t;
    // An unknown name is an ordinary outcome and not an error, so callers must test for null
    // before they use the result.
    return nullptr;
}

} // namespace tallisk::localbackend
