/*
 * Turns a free-form plant name into a species of the app's dictionary by asking a language model
 * for the names and then checking them locally. The same species list goes into the system prompt
 * and into the lookup, so the model is shown names that can be matched. The model's answer never
 * decides alone: a low confidence stops before the lookup, and a confident name still has to be
 * found in the list. The result is matched, uncertain or not in the dictionary, while an empty
 * phrase or a wrongly typed reply ends in an exception.
 */
#include "plugins/orchard/plant_library/application/species_classifier.h"

#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "services/api/llm_json_client.h"
#include "utils/failures.h"

namespace tallisk {

namespace {

// A reply that is no object, a missing key and a null all count as no answer. Any other non-text
// value, such as a number, throws. Empty text stays a present value, so callers test for it
// separately.
std::optional<QString> replyName(const Json& reply, const char* key)
{
    if (!reply.is_object() || !reply.contains(key) || reply[key].is_null())
        return std::nullopt;
    if (!reply[key].is_string())
        throw JsonTypeError(QStringLiteral("%1: expected text").arg(QString::fromLatin1(key)));
    return QString::fromStdString(reply[key].get<std::string>()).trimmed();
}

} // namespace

// The model is asked to answer with the listed Chinese display name because lookup compares whole
// names, so a freely worded synonym could miss.
QString SpeciesClassifier::systemPrompt(const QList<SpeciesEntity>& species)
{
    QStringList lines = {
        QStringLiteral("You are a botanical-name classifier for a fruit-tree management app."),
        QStringLiteral("Given ONE free-form plant name from a Chinese-speaking user, decide:"),
        QStringLiteral("  1. Which SPECIES it belongs to (Chinese name + Latin name + English name if available)."),
        QStringLiteral("  2. Whether the input also contains a CULTIVAR / sub-variety code (e.g. \"钦蜜九号\", \"阳光玫瑰\", \"Fuji\"). If so, separate it out."),
        QStringLiteral("  3. Your confidence: high / medium / low / unknown."),
        QStringLiteral("Use ICNCP / 中国农科院 standard taxonomy. Do NOT guess — if you truly don't recognise the name, return confidence=\"unknown\"."),
        QStringLiteral("When the input is just a species name with no cultivar suffix (\"百香果\", \"苹果\"), return cultivar_part=\"\"."),
        QStringLiteral("When the input is a composite (\"钦蜜九号百香果\", \"台湾大青枣\"), split: species_zh=\"百香果\"/\"台湾青枣\", cultivar_part=\"钦蜜九号\"/\"\"."),
        QString(),
        QStringLiteral("Our app supports the following species (canonical_name → 中文 / English):"),
    };
    // A species with an English name gives a line like "  - apple → 苹果 / Apple"; without one, the
    // line ends after the Chinese name.
    for (const SpeciesEntity& s : species)
        lines << QStringLiteral("  - ") + s.canonicalName + QStringLiteral(" → ") + s.displayNameZh
                     + (s.displayNameEn && !s.displayNameEn->isEmpty() ? QStringLiteral(" / ") + *s.displayNameEn : QString());
    lines << QString()
          << QStringLiteral("PREFER answering with one of the above species when the input plausibly refers to it (use the Chinese display name as "
                            "species_zh). If the user clearly named a fruit NOT in this list, still answer with the correct taxonomy — the server will "
                            "tell them it's not yet supported.");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Expects a phrase already trimmed and not empty. The five keys named here are the ones classify
// reads back, so a renamed key has to change in both places.
QString SpeciesClassifier::userPrompt(const QString& trimmedPhrase)
{
    return QStringList{
        QStringLiteral("User said: \"") + trimmedPhrase + QLatin1Char('"'),
        QString(),
        QStringLiteral("Return a JSON object with these keys (no extra keys, no markdown):"),
        QStringLiteral("{"),
        QStringLiteral("  \"species_zh\": \"中文种名 (e.g. 百香果)\","),
        QStringLiteral("  \"species_latin\": \"Latin binomial (e.g. Passiflora edulis)\","),
        QStringLiteral("  \"species_en\": \"English common name (e.g. Passionfruit)\","),
        QStringLiteral("  \"cultivar_part\": \"cultivar / sub-variety extracted from the input, or empty string\","),
        QStringLiteral("  \"confidence\": \"high | medium | low | unknown\""),
        QStringLiteral("}"),
    }
        .join(QLatin1Char('\n'));
}

// Compares whole names regardless of case: "apple" finds a species whose English name is "Apple",
// "apple tree" does not. The first species in list order wins if two share a name.
std::optional<SpeciesEntity> SpeciesClassifier::lookup(const QList<SpeciesEntity>& species, const QString& candidate)
{
    const QString c = candidate.toLower();
    for (const SpeciesEntity& s : species) {
        if (s.canonicalName.toLower() == c || s.displayNameZh.toLower() == c || (s.displayNameEn && s.displayNameEn->toLower() == c))
            return s;
        for (const QString& alias : s.aliases)
            if (alias.toLower() == c)
                return s;
    }
    return std::nullopt;
}

// The arguments are taken by value so that they live in the coroutine across its suspensions. The
// classifier itself is not copied and must outlive the task.
Task<SpeciesClassification> SpeciesClassifier::classify(QString plantPhrase, AbortSignal stop, std::shared_ptr<SessionCostAccumulator> cost)
{
    const QString phrase = plantPhrase.trimmed();
    // Checked before the model and the species list are requested, so a blank phrase costs no
    // call.
    if (phrase.isEmpty())
        throw FormatError(QStringLiteral("plantPhrase must not be empty"));
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    auto listing = species_->listAll();
    const QList<SpeciesEntity> species = co_await std::move(listing);

    LlmJsonClient::Options options;
    // A low temperature keeps answers for the same name more repeatable.
    options.temperature = 0.1;
    options.maxTokens = 1024;
    options.backend = backend_;
    LlmJsonClient client(model, QStringLiteral("species_classify"), options);
    LlmJsonClient::Call call;
    call.signal = std::make_shared<AbortSignal>(std::move(stop));
    call.cost = std::move(cost);
    call.retries = 1;
    call.temperature = 0.1;
    call.maxTokens = 1024;
    call.timeoutMs = 45000;
    auto completing = client.completeJson(systemPrompt(species), userPrompt(phrase), call);
    const Json reply = co_await std::move(completing);

    const std::optional<QString> zh = replyName(reply, "species_zh");
    const std::optional<QString> latin = replyName(reply, "species_latin");
    const std::optional<QString> en = replyName(reply, "species_en");
    const std::optional<QString> cultivar = replyName(reply, "cultivar_part");
    const std::optional<QString> confidenceText = replyName(reply, "confidence");
    const QString confidence = confidenceText ? confidenceText->toLower() : QString();
    // The first name present becomes the guess, in the order Chinese, Latin, English. It is
    // reported even when the result is uncertain.
    const std::optional<QString> guess = zh ? zh : latin ? latin : en;

    SpeciesClassification out;
    out.speciesGuess = guess;
    // "High" passes because the text was lowercased. "low", "unknown", a missing confidence and
    // unexpected words all end here, even if the name is in the dictionary.
    if (confidence != QLatin1String("high") && confidence != QLatin1String("medium")) {
        out.kind = SpeciesClassificationKind::uncertain;
        co_return out;
    }
    // English goes before Latin here, unlike in the guess, as the dictionary has a field for
    // English names while a Latin one matches only as a canonical name or alias. Empty names are
    // skipped so they cannot equal an empty field.
    for (const std::optional<QString>& candidate : {zh, en, latin}) {
        if (!candidate || candidate->isEmpty())
            continue;
        if (std::optional<SpeciesEntity> found = lookup(species, *candidate)) {
            out.kind = SpeciesClassificationKind::matched;
            out.species = std::move(found);
            // The prompt asks for "" when there is no cultivar; that leaves cultivarPart unset.
            if (cultivar && !cultivar->isEmpty())
                out.cultivarPart = cultivar;
            co_return out;
        }
    }
    // Reached only with a confident answer that no species matches. If the model gave no name at
    // all, the user's own phrase takes its place in both the guess and the reason.
    out.kind = SpeciesClassificationKind::notInDictionary;
    out.speciesGuess = guess ? guess : std::optional(phrase);
    out.reason = QStringLiteral("species \"") + (guess ? *guess : phrase)
                 + QStringLiteral("\" not found in dictionary (canonical_name / display_name_zh / display_name_en / aliases)");
    co_return out;
}

} // namespace tallisk
