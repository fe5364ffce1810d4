/*
 * Turns the text of a slash line into ranked suggestion rows, and finds a slash word typed further
 * inside a message. generateCommandSuggestions is the entry point: a bare slash goes to browse,
 * which lists recently used skills and then fixed groups, while a typed query is scored against
 * cached search items by a bitap fuzzy search and sorted by a tuple key. Both paths build their
 * rows with createSuggestion. In the fuzzy path a lower score is better, whereas a higher usage
 * score ranks a skill earlier. The search item cache is static and holds one command list at a
 * time.
 */
#include "utils/suggestions/command_suggestions.h"

#include "commands/local_command.h"
#include "skills/prompt_command.h"
#include "utils/i18n/i18n.h"
#include "utils/suggestions/skill_usage_store.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace tallisk {

namespace {

// What the fuzzy search reads for one visible command. name and parts keep their original case, so
// scoreItem lower-cases them before searching; parts stays empty unless the name splits into at
// least two pieces.
struct SearchItem {
    QString name;
    QStringList parts;
    QStringList descriptionWords;
    CommandPtr command;
};

// Splits on spaces and then drops everything but a-z and 0-9, so punctuation joins its neighbours
// instead of separating them: "Read-only mode." gives "readonly" and "mode". A description without
// such characters gives no words and adds nothing to a match.
QStringList descriptionWords(const QString& description)
{
    QStringList words;
    for (const QString& raw : description.split(QLatin1Char(' '))) {
        QString word;
        for (QChar c : raw.toLower()) {
            if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
                word += c;
        }
        if (!word.isEmpty())
            words << word;
    }
    return words;
}

QList<SearchItem> buildSearchItems(const QList<CommandPtr>& commands)
{
    static const QRegularExpression separators(QStringLiteral("[:_-]"));
    QList<SearchItem> items;
    for (const CommandPtr& c : commands) {
        const CommandInfo info = commandInfo(*c);
        if (info.isHidden)
            continue;
        SearchItem item;
        item.name = getCommandName(*c);
        const QStringList parts = item.name.split(separators, Qt::SkipEmptyParts);
        // A single part would repeat the name and count the same hit twice. "release-notes" gives
        // "release" and "notes", while "cost" gives no parts.
        if (parts.size() >= 2)
            item.parts = parts;
        item.descriptionWords = descriptionWords(info.description);
        item.command = c;
        items << item;
    }
    return items;
}

// The search items of the last command list; a list with the same commands reuses them.
const QList<SearchItem>& cachedSearchItems(const QList<CommandPtr>& commands)
{
    static QList<CommandPtr> cachedFor;
    static QList<SearchItem> cached;
    // Commands are compared by pointer and position, so a reordered list is rebuilt too. cachedFor
    // keeps its own CommandPtr copies, and the returned reference shows new contents once a later
    // call passes a different list.
    const bool same = cachedFor.size() == commands.size()
        && std::equal(commands.cbegin(), commands.cend(), cachedFor.cbegin(),
                      [](const CommandPtr& a, const CommandPtr& b) { return a.get() == b.get(); });
    if (!same) {
        cached = buildSearchItems(commands);
        cachedFor = commands;
    }
    return cached;
}

// Multiplies the weighted scores of the texts that match and ignores the others, so one hit in the
// name, a part or the description is enough. With no hit it returns nullopt and the caller drops
// the command. The query must already be lower-cased and the alphabet built from it.
std::optional<double> scoreItem(const SearchItem& item, const QString& query, const QHash<QChar, quint64>& alphabet)
{
    double product = 1.0;
    bool matched = false;
    const auto run = [&](const QString& text, double weight) {
        const BitapResult r = bitapSearch(text.toLower(), query, alphabet);
        if (r.isMatch) {
            matched = true;
            // The weight sets how far a good hit pulls the product down. A perfect 0.001 in the
            // name gives 0.001^0.4, about 0.063, but in a description word only 0.001^0.067, about
            // 0.63.
            product *= std::pow(r.score, weight / 7.5);
        }
    };
    if (!item.name.isEmpty())
        run(item.name, 3.0);
    for (const QString& part : item.parts)
        run(part, 2.0);
    for (const QString& word : item.descriptionWords)
        run(word, 0.5);
    if (!matched)
        return std::nullopt;
    return product;
}

double usageScore(const Command& command, const SkillUsageStore& usage)
{
    return asPromptCommand(command) ? usage.getSkillUsageScore(getCommandName(command)) : 0.0;
}

// Takes the first of the two keys that holds a string, so "repository" counts only when "sourceId"
// is missing or not a string. A result also proves that pluginInfo is set and is an object, which
// pluginManifestName relies on.
std::optional<QString> pluginSourceId(const PromptCommand& p)
{
    if (!p.pluginInfo || !p.pluginInfo->is_object())
        return std::nullopt;
    for (const char* key : {"sourceId", "repository"}) {
        const auto it = p.pluginInfo->find(key);
        if (it != p.pluginInfo->end() && it->is_string())
            return QString::fromStdString(it->get<std::string>());
    }
    return std::nullopt;
}

// Dereferences pluginInfo unchecked, so call it only after pluginSourceId has returned a value.
// Without a usable manifest name the result is empty.
QString pluginManifestName(const PromptCommand& p)
{
    const Json& info = *p.pluginInfo;
    for (const char* key : {"manifest", "pluginManifest"}) {
        const auto it = info.find(key);
        if (it != info.end() && it->is_object() && it->contains("name") && (*it)["name"].is_string())
            return QString::fromStdString((*it)["name"].get<std::string>());
    }
    return {};
}

// The suggestions are in the language the caller names, which need not be the screen's.
QString inLanguage(bool isChinese, const QString& source, const QString& context = {})
{
    return isChinese ? I18n::messageIn(QString::fromLatin1(I18n::chinese), source, context) : source;
}

SlashCommandSuggestion createSuggestion(const CommandPtr& command, bool isChinese)
{
    SlashCommandSuggestion s;
    s.id = getCommandId(*command);
    s.displayText = QLatin1Char('/') + getCommandName(*command);
    s.command = command;
    s.description = formatDescriptionWithSource(*command, isChinese);
    if (const PromptCommand* p = asPromptCommand(*command); p && !p->argumentNames.isEmpty()) {
        const QString names = p->argumentNames.join(inLanguage(isChinese, QStringLiteral(", "), QStringLiteral("list separator")));
        s.description += formatI18nTemplate(inLanguage(isChinese, I18N_NOOP(QStringLiteral(" (arguments: {names})"))), {{QStringLiteral("names"), names}});
    }
    return s;
}

// Builds the list for an empty query: up to five used skills by falling usage score, then the
// remaining visible commands in five groups, each sorted by name.
QList<SlashCommandSuggestion> browse(const QList<CommandPtr>& commands, bool isChinese, const SkillUsageStore& usage)
{
    QList<CommandPtr> visible;
    for (const CommandPtr& c : commands) {
        if (!commandInfo(*c).isHidden)
            visible << c;
    }
    std::vector<std::pair<double, CommandPtr>> used;
    for (const CommandPtr& c : visible) {
        if (!asPromptCommand(*c))
            continue;
        const double score = usage.getSkillUsageScore(getCommandName(*c));
        if (score > 0)
            used.emplace_back(score, c);
    }
    // The stable sort keeps skills with equal scores in the order of the command list. Those cut
    // off after the fifth are not lost, since they turn up in their group below.
    std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (used.size() > 5)
        used.resize(5);

    QList<SlashCommandSuggestion> out;
    QSet<QString> usedIds;
    for (const auto& [score, c] : used) {
        out << createSuggestion(c, isChinese);
        usedIds.insert(out.last().id);
    }
    std::array<QList<CommandPtr>, 5> groups;
    for (const CommandPtr& c : visible) {
        // Compares by id rather than by name, so a command that shares its name with a used skill
        // but comes from another place still gets its row.
        if (usedIds.contains(getCommandId(*c)))
            continue;
        const PromptCommand* p = asPromptCommand(*c);
        // Groups are printed by index: local commands, user and local settings, project settings,
        // policy settings, and last every prompt command with another source.
        int group = 4;
        if (!p)
            group = 0;
        else if (p->source == CommandSource::userSettings || p->source == CommandSource::localSettings)
            group = 1;
        else if (p->source == CommandSource::projectSettings)
            group = 2;
        else if (p->source == CommandSource::policySettings)
            group = 3;
        groups[group] << c;
    }
    for (QList<CommandPtr>& group : groups) {
        // By character code, so upper case sorts before lower case.
        std::stable_sort(group.begin(), group.end(),
                         [](const CommandPtr& a, const CommandPtr& b) { return getCommandName(*a) < getCommandName(*b); });
        for (const CommandPtr& c : group)
            out << createSuggestion(c, isChinese);
    }
    return out;
}

} // namespace

bool isCommandInput(const QString& text)
{
    return text.startsWith(QLatin1Char('/'));
}

bool hasCommandArgs(const QString& text)
{
    return isCommandInput(text) && text.contains(QLatin1Char(' ')) && !text.endsWith(QLatin1Char(' '));
}

// Looks left from the caret for whitespace, a slash and word characters, then reads on to the
// right so the token holds the whole word. "fix /review now" with the caret at 6 matches " /r" at
// index 3 and returns "/review" with startPos 4, the index of the slash. Text that starts with a
// slash is left to the slash line.
std::optional<MidInputSlashCommand> findMidInputSlashCommand(const QString& text, qsizetype cursor)
{
    if (text.startsWith(QLatin1Char('/')))
        return std::nullopt;
    static const QRegularExpression before(QStringLiteral("\\s/([a-zA-Z0-9_:-]*)$"));
    static const QRegularExpression run(QStringLiteral("^[a-zA-Z0-9_:-]*"));
    cursor = std::clamp<qsizetype>(cursor, 0, text.size());
    const QRegularExpressionMatch m = before.match(text.left(cursor));
    if (!m.hasMatch())
        return std::nullopt;
    const qsizetype s = m.capturedStart(0);
    const QString rest = text.mid(s + 2);
    const QString word = run.match(rest).captured(0);
    // The $ in the first pattern also matches before a final line break. For "fix /rev" plus a
    // newline with the caret at 9, the word ends at 8, short of the caret, so there is no token to
    // complete.
    if (s + 2 + word.size() < cursor)
        return std::nullopt;
    return MidInputSlashCommand{QLatin1Char('/') + word, s + 1};
}

// Maps each character to the bits of its positions, the first character taking the highest bit.
// "abca" gives a = 1001, b = 0100 and c = 0010 in binary. bitapSearch scans from right to left and
// depends on this order.
QHash<QChar, quint64> createPatternAlphabet(const QString& pattern)
{
    QHash<QChar, quint64> alphabet;
    const qsizetype m = pattern.size();
    for (qsizetype i = 0; i < m && i < 64; ++i)
        alphabet[pattern.at(i)] |= quint64(1) << (m - 1 - i);
    return alphabet;
}

// Bitap search that expects the match at the start of the text. A score is errors divided by
// pattern length, plus 0.01 for each character of distance, and it must not exceed 0.3. One error
// in five characters at index 0 costs 0.2 and passes; one in three costs 0.33 and fails. The
// alphabet must come from the same pattern.
BitapResult bitapSearch(const QString& text, const QString& pattern, const QHash<QChar, quint64>& alphabet)
{
    const qsizetype m = pattern.size();
    const qsizetype n = text.size();
    if (m > 32 || m == 0)
        return {false, 1.0};
    constexpr qsizetype L = 0;
    const auto score = [m](qsizetype errors, qsizetype x) { return double(errors) / double(m) + double(std::abs(x - L)) / 100.0; };
    double threshold = 0.3;
    // Exact occurrences tighten the threshold first, which spares most error passes. One at index
    // 4 sets it to 0.04; one past index 30 costs more than 0.3 and changes nothing.
    for (qsizetype k = text.indexOf(pattern); k != -1; k = text.indexOf(pattern, k + m))
        threshold = std::min(threshold, score(0, k));

    qsizetype best = -1;
    double finalScore = 1.0;
    qsizetype binMax = m + n;
    const quint64 mask = quint64(1) << (m - 1);
    std::vector<quint64> prev;
    const auto at = [](const std::vector<quint64>& v, qsizetype i) { return i >= 0 && size_t(i) < v.size() ? v[size_t(i)] : 0; };
    for (qsizetype e = 0; e < m; ++e) {
        qsizetype lo = 0;
        qsizetype mid = binMax;
        // Binary search for the greatest distance that e errors can still afford under the
        // threshold. binMax carries over to the next pass, because more errors never allow a wider
        // window.
        while (lo < mid) {
            if (score(e, L + mid) <= threshold)
                lo = mid;
            else
                binMax = mid;
            mid = (binMax - lo) / 2 + lo;
        }
        binMax = mid;
        qsizetype start = std::max<qsizetype>(1, L - mid + 1);
        const qsizetype finish = std::min(L + mid, n) + m;
        std::vector<quint64> bits(size_t(finish + 2), 0);
        // Sets the lowest e bits, so up to e characters at the end of the pattern may be missing
        // past the scanned range.
        bits[size_t(finish + 1)] = (quint64(1) << e) - 1;
        for (qsizetype j = finish; j >= start; --j) {
            const qsizetype loc = j - 1;
            const quint64 charMask = loc < n ? alphabet.value(text.at(loc), 0) : 0;
            quint64 v = ((bits[size_t(j + 1)] << 1) | 1) & charMask;
            // Carries over states from the pass with one error fewer, allowing a substituted,
            // missing or extra character. prev may be shorter or longer than this row, so at reads
            // 0 outside it.
            if (e > 0)
                v |= ((at(prev, j + 1) | at(prev, j)) << 1) | 1 | at(prev, j + 1);
            bits[size_t(j)] = v;
            // The top bit stands for the first pattern character, so when it is set the whole
            // pattern has been matched and loc is where the match begins.
            if (v & mask) {
                finalScore = score(e, loc);
                if (finalScore <= threshold) {
                    threshold = finalScore;
                    best = loc;
                    if (loc <= L)
                        break;
                    start = std::max<qsizetype>(1, 2 * L - loc);
                }
            }
        }
        // If one more error is too costly even at index 0, no later pass can match.
        if (score(e + 1, L) > threshold)
            break;
        prev = std::move(bits);
    }
    return {best >= 0, std::max(0.001, finalScore)};
}

// The id joins the name with where the command came from, so commands of the same name from
// different places stay apart: "cost:local", "z:bundled" or "lint:plugin:tools@market@x". browse
// uses it to avoid listing a used skill twice.
QString getCommandId(const Command& command)
{
    const QString name = getCommandName(command);
    const PromptCommand* p = asPromptCommand(command);
    if (!p)
        return name + QStringLiteral(":local");
    if (p->loadedFrom == LoadedFrom::plugin) {
        if (std::optional<QString> source = pluginSourceId(*p))
            return name + QStringLiteral(":plugin:") + *source;
    }
    return name + QLatin1Char(':') + (p->loadedFrom ? loadedFromName(*p->loadedFrom) : QStringLiteral("unknown"));
}

QString formatDescriptionWithSource(const Command& command, bool isChinese)
{
    const CommandInfo info = commandInfo(command);
    const QString description = isChinese && !info.descriptionZh.isEmpty() ? info.descriptionZh : info.description;
    const PromptCommand* p = asPromptCommand(command);
    if (!p)
        return description;
    if (p->loadedFrom == LoadedFrom::plugin) {
        const std::optional<QString> source = pluginSourceId(*p);
        if (source && source->contains(QLatin1Char('@'))) {
            // Only the piece between the first and second @ is shown, so "tools@market@x" gives
            // "market".
            const QString marketplace = source->section(QLatin1Char('@'), 1, 1);
            return description + QStringLiteral(" (") + pluginManifestName(*p) + QLatin1Char('@') + marketplace + QLatin1Char(')');
        }
        return description + inLanguage(isChinese, I18N_NOOP(QStringLiteral(" (plugin)")));
    }
    if (p->loadedFrom == LoadedFrom::bundled)
        return description + inLanguage(isChinese, I18N_NOOP(QStringLiteral(" (bundled)")));
    return description;
}

QList<SlashCommandSuggestion> generateCommandSuggestions(const QString& text, const QList<CommandPtr>& commands, bool isChinese,
                                                         const SkillUsageStore* usageStore)
{
    if (!isCommandInput(text) || hasCommandArgs(text))
        return {};
    const SkillUsageStore& usage = usageStore ? *usageStore : skillUsageStore();
    // Trimming turns "/ " into an empty query, which browses. Lower-casing here is what lets the
    // comparisons below and bitapSearch ignore case.
    const QString query = text.mid(1).toLower().trimmed();
    if (query.isEmpty())
        return browse(commands, isChinese, usage);

    // A hidden command is offered only when its full name is typed, and only if no visible command
    // has that name. It has no search item, so it is added in front after the ranking.
    CommandPtr hiddenExact;
    for (const CommandPtr& c : commands) {
        if (commandInfo(*c).isHidden && getCommandName(*c).toLower() == query) {
            hiddenExact = c;
            break;
        }
    }
    if (hiddenExact) {
        for (const CommandPtr& c : commands) {
            if (!commandInfo(*c).isHidden && getCommandName(*c).toLower() == query) {
                hiddenExact.reset();
                break;
            }
        }
    }

    const QList<SearchItem>& items = cachedSearchItems(commands);
    const QHash<QChar, quint64> alphabet = createPatternAlphabet(query);
    // Each row gets a sort key compared as a tuple, which keeps the order a strict weak
    // ordering: fuzzy scores count in steps of 0.1, and within a step usage decides.
    using Key = std::tuple<int, int, qsizetype, qint64, double, double, qsizetype>;
    std::vector<std::pair<Key, CommandPtr>> ranked;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const SearchItem& item = items[i];
        const std::optional<double> score = scoreItem(item, query, alphabet);
        if (!score)
            continue;
        const QString name = item.name.toLower();
        const bool exact = name == query;
        const bool prefix = name.startsWith(query);
        // Exact names lead, then prefixes with shorter names first: "re" puts "review" (6) before
        // "release-notes" (13). Other rows go by score step, so 0.12 and 0.19 both fall in step 1
        // and the more used skill wins, its usage negated to sort first. The index makes every key
        // unique, so the unstable sort below is repeatable.
        Key key{exact ? 0 : 1,
                prefix ? 0 : 1,
                prefix && !exact ? name.size() : 0,
                qint64(std::floor(*score / 0.1)),
                -usageScore(*item.command, usage),
                *score,
                i};
        ranked.emplace_back(key, item.command);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QList<SlashCommandSuggestion> out;
    for (const auto& [key, c] : ranked)
        out << createSuggestion(c, isChinese);
    if (hiddenExact) {
        const QString id = getCommandId(*hiddenExact);
        const bool present = std::any_of(out.cbegin(), out.cend(), [&](const SlashCommandSuggestion& s) { return s.id == id; });
        if (!present)
            out.prepend(createSuggestion(hiddenExact, isChinese));
    }
    return out;
}

} // namespace tallisk
