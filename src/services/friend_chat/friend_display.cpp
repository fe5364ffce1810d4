/*
 * Picks the name to show for a friend, and turns a name into a sort key and an initial. The name
 * comes from the local friendship row if that has one, else from the profile, else it is the
 * friend's id. Key and initial share one ICU conversion to pinyin, so Chinese names sort among
 * Latin ones. When it fails, the key falls back to the name itself and the initial to "#".
 */
#include "services/friend_chat/friend_display.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>

namespace tallisk {

namespace {

// Takes a whole code point, since the last range lies beyond what one UTF-16 unit can hold;
// callers therefore go through toUcs4.
bool isHan(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

// Pinyin of one run of Chinese characters, syllables apart, without tone marks; none when the
// converter leaves a character unconverted.
std::optional<QStringList> pinyinSyllables(const QString& run)
{
    // Built on a thread's first call and kept. A failed build is kept as null too, so that thread
    // does not try again.
    static thread_local std::unique_ptr<icu::Transliterator> converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8("Any-Hans; Han-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
        if (U_FAILURE(status))
            t.reset();
        return t;
    }();
    if (!converter)
        return std::nullopt;
    // Han-Latin puts spaces between syllables, which the split below relies on: 花市 becomes "hua
    // shi", then "hua" and "shi".
    icu::UnicodeString text(reinterpret_cast<const UChar*>(run.utf16()), int32_t(run.size()));
    converter->transliterate(text);
    const QString out = QString::fromUtf16(reinterpret_cast<const char16_t*>(text.getBuffer()), text.length());
    for (char32_t c : out.toUcs4())
        if (isHan(c))
            return std::nullopt;
    return out.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Each run of Chinese characters as its pinyin (syllables joined), everything else kept.
std::optional<QString> toPinyin(const QString& name)
{
    QString out;
    QString run;
    // Converts the run collected so far and empties it. False means that the run could not be
    // converted, which fails the whole name.
    auto flush = [&]() -> bool {
        if (run.isEmpty())
            return true;
        const std::optional<QStringList> syllables = pinyinSyllables(run);
        run.clear();
        if (!syllables)
            return false;
        out += syllables->join(QString());
        return true;
    };
    // "Bo花市1" gives "Bo", then "huashi", then "1".
    for (char32_t c : name.toUcs4()) {
        const QString ch = QString::fromUcs4(&c, 1);
        if (isHan(c)) {
            run += ch;
            continue;
        }
        if (!flush())
            return std::nullopt;
        out += ch;
    }
    // A run that ends the name has no later character to flush it.
    if (!flush())
        return std::nullopt;
    return out;
}

QString firstNonBlank(std::initializer_list<std::optional<QString>> candidates)
{
    for (const std::optional<QString>& c : candidates)
        if (c && !c->trimmed().isEmpty())
            return c->trimmed();
    return {};
}

} // namespace

std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

OutsideText resolveFriendDisplayName(const QString& friendId, const std::optional<LocalFriendship>& friendship,
                                     const std::optional<RemoteUserRow>& profile)
{
    // A row whose three names are blank falls through to the profile.
    if (friendship) {
        const QString cached = firstNonBlank({friendship->alias, friendship->profileDisplayName, friendship->profileUsername});
        if (!cached.isEmpty())
            return OutsideText(cached);
    }
    if (profile)
        return profile->preferredName();
    return OutsideText(friendId);
}

std::optional<LocalFriendship> findFriendshipById(const std::vector<LocalFriendship>& friendships, const QString& friendId)
{
    for (const LocalFriendship& f : friendships)
        if (f.friendId == friendId)
            return f;
    return std::nullopt;
}

OutsideText resolveFriendDisplayNameFromMaps(const QString& friendId, const std::vector<LocalFriendship>& friendships,
                                             const FriendProfileMap& profiles)
{
    const auto it = profiles.constFind(friendId);
    return resolveFriendDisplayName(friendId, findFriendshipById(friendships, friendId),
                                    it == profiles.constEnd() ? std::nullopt : std::optional<RemoteUserRow>(*it));
}

QString friendContactSortKey(const QString& displayName)
{
    const QString name = displayName.trimmed();
    if (name.isEmpty())
        return {};
    // One unconvertible run discards the pinyin of the entire name, so a key is not half
    // converted.
    return toPinyin(name).value_or(name).toLower();
}

QString friendContactInitial(const QString& displayName)
{
    const QString name = displayName.trimmed();
    if (name.isEmpty())
        return QStringLiteral("#");
    const char32_t first = name.toUcs4().front();
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))
        return QString(QChar(char16_t(first))).toUpper();
    if (!isHan(first))
        return QStringLiteral("#");
    QString run;
    // Converts the whole leading run, as the sort key does, so both use the same reading.
    for (char32_t c : name.toUcs4()) {
        if (!isHan(c))
            break;
        run += QString::fromUcs4(&c, 1);
    }
    const std::optional<QStringList> syllables = pinyinSyllables(run);
    if (!syllables || syllables->isEmpty())
        return QStringLiteral("#");
    const QChar letter = syllables->front().front();
    if (letter.isLetter() && letter.unicode() < 0x80)
        return QString(letter).toUpper();
    return QStringLiteral("#");
}

} // namespace tallisk
