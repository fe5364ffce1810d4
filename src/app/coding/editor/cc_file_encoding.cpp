/*
 * Detects the encoding of a file's bytes, decodes them to text and encodes text back to bytes. The
 * UTF-16 forms are converted by hand as byte pairs; code pages and strict UTF-8 checks go through
 * ICU converters set to fail on the first bad sequence. Detection runs those same strict decoders
 * over the bytes, then weighs competing code pages by how much common text each one yields.
 * Decoding comes in a lenient form, which mostly falls back to UTF-8, and a strict form that
 * returns nothing on a mismatch. No converter is shared: each call opens its own and closes it on
 * return.
 */
#include "app/coding/editor/cc_file_encoding.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QSet>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tallisk {

namespace {

// Lets unique_ptr own the converter, so every early return below still closes it. unique_ptr does
// not call the deleter for a null pointer.
struct IcuConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using IcuConverter = std::unique_ptr<UConverter, IcuConverterCloser>;

// Returns null for an unknown name or a failed setup, so callers need only test the pointer.
IcuConverter openIcuConverter(const QString& codecName)
{
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = codecName.toLatin1();
    IcuConverter c(ucnv_open(name.constData(), &status));
    if (U_FAILURE(status) || !c)
        return nullptr;
    // A name ICU does not know must not open its default converter.
    if (status == U_USING_DEFAULT_WARNING)
        return nullptr;
    status = U_ZERO_ERROR;
    // By default ICU writes a substitute for input it cannot convert and reports success. The STOP
    // callbacks turn that into an error status, on which decodeStrict, decodeOffsets and
    // encodeStrict all rely.
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return nullptr;
    return c;
}

bool codecCanDecode(const QByteArray& bytes, const QString& codecName)
{
    const std::optional<QString> text = decodeStrict(bytes, codecName);
    if (!text)
        return false;
    // A code page reading that yields U+FFFD is taken as a failed one. The UTF codecs are exempt,
    // as they can hold that character as genuine text.
    return codecName.contains(QLatin1String("utf"), Qt::CaseInsensitive) || !text->contains(QChar(0xFFFD));
}

// Tells binary data from text by its control characters, not counting tab, line feed and carriage
// return. Bytes that do not decode are garbage, empty text is not.
bool codecGivesGarbage(const QByteArray& bytes, const QString& codecName)
{
    const std::optional<QString> text = decodeStrict(bytes, codecName);
    if (!text)
        return true;
    if (text->isEmpty())
        return false;
    qsizetype controls = 0;
    for (QChar c : *text) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != 9 && u != 10 && u != 13)
            ++controls;
    }
    // The limit is strictly more than one in ten: in 100 code units, 10 controls still pass and 11
    // do not.
    return controls * 10 > text->size();
}

// Judges unmarked bytes that may be UTF-16LE by what they decode into. An odd number of bytes
// fails in decodeStrict, because the last code unit is cut short.
bool looksLikeUtf16leText(const QByteArray& bytes)
{
    if (bytes.size() < 4)
        return false;
    const std::optional<QString> text = decodeStrict(bytes, QStringLiteral("UTF-16LE"));
    if (!text || text->isEmpty())
        return false;
    const qsizetype n = text->size();
    qsizetype r = 0, c = 0, a = 0;
    for (QChar ch : *text) {
        const char16_t u = ch.unicode();
        if (u == 0xFFFD)
            ++r;
        else if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3040 && u <= 0x30FF))
            ++c;
        else if (u >= 0x20 && u <= 0x7E)
            ++a;
    }
    // At least three fifths of the code units must be printable ASCII, kana or common ideographs,
    // and fewer than one in twenty U+FFFD. With 10 units that means 6 or more readable ones and no
    // U+FFFD at all. Line breaks count in n but not as readable.
    return (a + c) * 5 >= n * 3 && r * 20 < n;
}

// Joins byte pairs without checking them, so unpaired surrogates pass through unchanged. Only a
// mark of the requested byte order is skipped; one of the opposite order stays in the text as
// U+FFFE.
QString utf16FromPairs(const QByteArray& bytes, bool littleEndian)
{
    qsizetype start = 0;
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (littleEndian ? (b0 == 0xFF && b1 == 0xFE) : (b0 == 0xFE && b1 == 0xFF))
            start = 2;
    }
    QString out;
    out.reserve((bytes.size() - start) / 2);
    // The bound i + 1 leaves out a last byte that has no partner. decodeFileTextStrict rejects
    // such input before it gets here.
    for (qsizetype i = start; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
        // For little endian, the bytes 2D 4E give lo 0x2D and hi 0x4E, joined to U+4E2D.
        out.append(QChar(char16_t(hi << 8 | lo)));
    }
    return out;
}

// The inverse of utf16FromPairs. It always writes a byte order mark first, even for empty text.
QByteArray utf16ToPairs(const QString& text, bool littleEndian)
{
    QByteArray out;
    out.reserve(2 + text.size() * 2);
    out.append(littleEndian ? "\xFF\xFE" : "\xFE\xFF", 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = char(u & 0xFF);
        const char hi = char(u >> 8);
        if (littleEndian) {
            out.append(lo);
            out.append(hi);
        } else {
            out.append(hi);
            out.append(lo);
        }
    }
    return out;
}

// Characters that carry most of running text in each language: a right guess of the code page
// decodes into many of them, a wrong one into rare characters. Kana are Japanese wherever they
// appear; Chinese text read in a Korean code page gives Hangul too, so only common syllables count.
const QString& commonChinese()
{
    static const QString s = QStringLiteral(
        "的一是不了在人有我他这个们中来上大为和国地到以说时要就出会可也你对生能而子那得于着下自之年过发后作里用道行所然家种事成方多经么去法学如都同现当没动面起看定天分还进好小部其些主样理心她本前开但因只从想实日军者意无力它与长把机十民第公此已工使情明性知全三又关点正业外将两高间由问很最重并物手应战向头文体政美相见被利什二等产或新己制身果加西斯月话合回特代内信表化老给世位次度门任常先海通教儿原东声提立及比员解水名真论处走义各入几口认条平系气题活尔更别打女变四神总何电数安少报才结反受目太量再感建务做接必场件计管期市直德资命山金指克许统区保至队形社便空决治展马科司五基眼书非则听白却界达光放强即像难且权思王象完设式色路记南品住告类求据程北边死张该交规万取拉格望觉术领共确传师观清今切院让识候带导争运笑飞风步改收根干造言联持组每济车亲极林服快办议往元英士证近失转夫令准布始怎呢存未远叫台单影具罗字爱击流备兵连调深商算质团集百需价花党华城石级整府离况亚请技际约示复病息究线似官火断精满支视消越器容照须九增研写称企八功吗包片史委乎查轻易早曾除农找装广显吧阿李标谈吃图念六引历首医局突专费号尽另周较注语仅考落青随选列武红响虽推势参希古众构房半节土投某案黑维革划敌致陈律足态护七兴派孩验责营星够章音跟志底站严巴例防族供效续施留讲型料终答紧黄绝奇察母京段依批群项故按河米围江织害斗双境客纪采举杀攻父苏密低朝友诉止细愿千值仍男钱破网热助倒育属坐帝限船脸职速刻乐否刚威毛状率甚独球般普怕弹校苦创假久错承印晚兰试股拿脑预谁益阳若哪微尼继送急血惊伤素药适波夜省初喜卫源食险待述陆习置居劳财环排福纳欢雷警获模充负云停木游龙树疑层冷洲冲射略范竟句室异激汉村哈策演简卡罪判担州静退既衣您宗积余痛检差富灵协角占配征修皮挥胜降阶审沉坚善妈刘读啊超免压银买皇养伊怀执副乱抗犯追帮宣佛岁航优怪香著田铁控税左右份穿艺背阵草脚概恶块顿敢守酒岛托央户烈洋哥索胡款靠评版宝座释景顾弟登货互付伯慢欧换闻危忙核暗姐介坏讨丽良序升监临亮露永呼味野架域沙掉括舰鱼杂误湾吉减编楚肯测败屋跑梦散温困剑渐封救贵枪缺楼县尚毫移娘朋画班智亦耳恩短掌恐遗固席松秘谢鲁遇康虑幸均销钟诗藏赶剧票损忽巨炮旧端探湖录叶春乡附吸予礼港雨呀板庭妇归睛饭额含顺输摇招婚脱补谓督毒油疗旅泽材灭逐莫笔亡鲜词圣择寻厂睡博勒烟授诺伦岸奥唐卖俄炸载洛健堂旁宫喝借君禁阴园谋宋避抓荣姑孙逃牙束跳顶玉镇雪午练迫爷篇肉嘴馆遍凡础洞卷坦牛宁纸诸训私庄祖丝翻暴森塔默握戏隐熟骨访弱蒙歌店鬼软典欲萨伙遭盘爸扩盖弄雄稳忘亿刺拥徒姆杨齐赛趣曲刀床迎冰虚玩析窗醒妻透购替塞努休虎扬途侵刑绿兄迅套贸毕唯谷轮库迹尤竞街促延震弃甲伟麻川申缓潜闪售灯针哲络抵朱埃抱鼓植纯夏忍页杰筑折郑贝尊吴秀混臣雅振染盛怒舞圆搞狂措姓残秋培迷诚宽宇猛摆梅毁伸摩盟末乃悲拍丁赵");
    return s;
}

const QString& commonKorean()
{
    // Some syllables occur more than once here; languageScore turns the string into a set, so
    // repeats add no weight.
    static const QString s = QStringLiteral(
        "이다는의에하고가을한지로서기사리자으도들를인시대그수해나것정주일적아있어게보면국부전상제니내우만요과무원세라간장관동성회위구신방경용되소연모문화미비중스계공선생학년때말같여"
        "은저러던거까했습니다였또더않그런및각등할수록께에서부터까지처럼보다마다조차밖에든지라도면서도록지만려고러나그래서그러면왜어떻게무엇누가언제어디얼마우리너희당신여러모든새");
    return s;
}

const QString& commonJapaneseKanji()
{
    static const QString s = QStringLiteral(
        "日本人年大中出事時生上方行会分前自見手気十子二月間三一合何東今思言地理部社後体同者新明業場長物目高私市国意内通全発作実来対定感家度学心多当所関話回作");
    return s;
}

// Full-width kana only: the half-width ones are single bytes in Shift_JIS that any Chinese or
// Korean double-byte text also reads as.
bool isKana(char16_t u)
{
    // Hiragana and katakana lie next to each other in Unicode, so one range covers both.
    return u >= 0x3041 && u <= 0x30FF;
}

// How much of the text reads as the language the code page is for.
int languageScore(const QString& text, const QString& codec)
{
    // The names must match the spelling in detectFileEncoding's candidate list exactly; any other
    // name is scored against the Chinese set.
    const bool japanese = codec == QLatin1String("shift-jis") || codec == QLatin1String("euc-jp");
    const bool korean = codec == QLatin1String("euc-kr");
    const auto setOf = [](const QString& chars) {
        QSet<char16_t> out;
        for (QChar c : chars)
            out.insert(c.unicode());
        return out;
    };
    // Built on the first call and kept, since detection scores several codecs for one file.
    static const QSet<char16_t> chinese = setOf(commonChinese()), korean_ = setOf(commonKorean()), kanji = setOf(commonJapaneseKanji());
    const QSet<char16_t>& common = japanese ? kanji : korean ? korean_ : chinese;
    int score = 0;
    // Reading at most 65536 code units bounds the work on large files and keeps the score well
    // within an int.
    const qsizetype n = std::min<qsizetype>(text.size(), 1 << 16);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        // ASCII reads much the same in all the candidates, so it says nothing about the language.
        if (u < 0x80)
            continue;
        // Kana weigh double. A Shift_JIS reading of 日本の scores 1 + 1 + 2 = 4.
        if (japanese && isKana(u))
            score += 2;
        else if (common.contains(u))
            score += 1;
    }
    return score;
}

} // namespace

bool codecExists(const QString& codecName)
{
    return openIcuConverter(codecName) != nullptr;
}

// Gives nullopt for an unknown codec or for any malformed or truncated sequence, never a partial
// text. The codec is checked before the empty case, so empty bytes with an unknown name also give
// nullopt.
std::optional<QString> decodeStrict(const QByteArray& bytes, const QString& codecName)
{
    IcuConverter c = openIcuConverter(codecName);
    if (!c)
        return std::nullopt;
    if (bytes.isEmpty())
        return QString();
    // Every byte becomes at most two UTF-16 code units in the codecs used here.
    QString out(bytes.size() * 2 + 2, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    // Converts the whole input in one call, so a multi-byte sequence cut off at the end is an
    // error too. A full buffer would also be reported as a failure rather than shorten the text.
    const int32_t n = ucnv_toUChars(c.get(), reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), bytes.constData(),
                                    int32_t(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.truncate(n);
    return out;
}

// Maps each UTF-16 code unit of the decoded text to the byte where its character starts, under the
// same strict rules as decodeStrict. The UTF-8 bytes 61 C3 A9 give 0, 1 and the closing 3.
std::optional<QList<qsizetype>> decodeOffsets(const QByteArray& bytes, const QString& codecName)
{
    IcuConverter c = openIcuConverter(codecName);
    if (!c)
        return std::nullopt;
    QString out(bytes.size() * 2 + 2, Qt::Uninitialized);
    std::vector<int32_t> offsets(size_t(out.size()));
    auto* target = reinterpret_cast<UChar*>(out.data());
    const char* source = bytes.constData();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(c.get(), &target, reinterpret_cast<UChar*>(out.data()) + out.size(), &source, bytes.constData() + bytes.size(),
                   offsets.data(), true, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // ICU has moved target past the last unit written, so the distance from the start is the
    // count. The decoded text itself is then discarded.
    const qsizetype n = target - reinterpret_cast<UChar*>(out.data());
    QList<qsizetype> at;
    at.reserve(n + 1);
    for (qsizetype i = 0; i < n; ++i)
        at.append(offsets[size_t(i)]);
    // The closing entry is the end of the input, so the list has one entry more than the text has
    // code units, and empty input gives just 0.
    at.append(bytes.size());
    return at;
}

// Gives nullopt both for an unknown codec and for text with a character the codec cannot
// represent; encodeFileText calls codecExists first to tell the two apart.
std::optional<QByteArray> encodeStrict(const QString& text, const QString& codecName)
{
    IcuConverter c = openIcuConverter(codecName);
    if (!c)
        return std::nullopt;
    if (text.isEmpty())
        return QByteArray();
    QByteArray out(text.size() * 4 + 8, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(c.get(), out.data(), int32_t(out.size()), reinterpret_cast<const UChar*>(text.utf16()),
                                      int32_t(text.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.truncate(n);
    return out;
}

// Tries the surest evidence first: byte order marks, the zero byte pattern, strict UTF-8, UTF-16LE
// likeness, then the scored code pages. The second value of the result is true only where no
// encoding was found to fit and UTF-8 is a stand-by.
FileEncodingDetection detectFileEncoding(const QByteArray& bytes)
{
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2) {
        if (at(0) == 0xFE && at(1) == 0xFF)
            return {FileEncoding::utf16be(), false};
        if (at(0) == 0xFF && at(1) == 0xFE)
            return {FileEncoding::utf16le(), false};
        // A mark over bytes that are not UTF-8 is no encoding that decodes them: the file opens
        // only anyway, its bytes kept as they are.
        if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
            return decodeStrict(bytes.mid(3), QStringLiteral("UTF-8")) ? FileEncodingDetection{FileEncoding::utf8bom(), false}
                                                                       : FileEncodingDetection{FileEncoding::utf8(), true};
    }

    // le survives while even positions are non-zero and odd ones zero, as in 61 00 62 00; be is
    // the mirror image. This must run before the UTF-8 test, because zero bytes are valid UTF-8
    // and such a file would pass as that.
    bool le = true, be = true, sawZero = false;
    const qsizetype scan = std::min<qsizetype>(bytes.size(), 512);
    for (qsizetype i = 0; i < scan; ++i) {
        const bool zero = at(i) == 0;
        if (zero) {
            sawZero = true;
            if (!le && !be)
                break;
        }
        const bool odd = i % 2 == 1;
        if (odd ? !zero : zero)
            le = false;
        if (odd ? zero : !zero)
            be = false;
    }
    // Without a zero byte the flags prove nothing: an empty file leaves both true, and a single
    // letter leaves le true.
    if (sawZero) {
        if (le)
            return {FileEncoding::utf16le(), false};
        if (be)
            return {FileEncoding::utf16be(), false};
    }

    // Must come before the code pages, since UTF-8 text can often be read as double-byte
    // characters too. An empty file also ends here, as UTF-8.
    if (decodeStrict(bytes, QStringLiteral("UTF-8")))
        return {FileEncoding::utf8(), false};
    if (looksLikeUtf16leText(bytes))
        return {FileEncoding::utf16le(), false};
    // Each code page that reads the bytes cleanly is asked how much of its reading is running
    // text of its language: the double-byte ranges overlap, so that decoding alone cannot tell
    // Japanese or Korean from Chinese. A tie keeps the first.
    std::optional<QString> best;
    // Starts below zero so that a codec which decodes cleanly but scores 0 is still chosen over
    // none.
    int bestScore = -1;
    for (const char* name : {"gbk", "shift-jis", "euc-jp", "euc-kr"}) {
        const QString codec = QString::fromLatin1(name);
        if (!codecCanDecode(bytes, codec) || codecGivesGarbage(bytes, codec))
            continue;
        const int score = languageScore(decodeStrict(bytes, codec).value_or(QString()), codec);
        if (score > bestScore) {
            best = codec;
            bestScore = score;
        }
    }
    if (best)
        return {FileEncoding::other(*best), false};
    return {FileEncoding::utf8(), true};
}

// The lenient decoder: only utf8bom can throw. An unknown codec, or bytes its codec rejects, end
// in the UTF-8 reading below.
QString decodeFileText(const QByteArray& bytes, const FileEncoding& encoding)
{
    const QString& name = encoding.name;
    if (name == QLatin1String("utf8bom")) {
        // The first three bytes are dropped without a look at them, so this encoding must be given
        // only for bytes that begin with the mark.
        const QByteArray body = bytes.size() > 2 ? bytes.mid(3) : bytes;
        std::optional<QString> text = decodeStrict(body, QStringLiteral("UTF-8"));
        if (!text)
            throw std::runtime_error("The file is not valid UTF-8");
        return *text;
    }
    if (name == QLatin1String("utf16le"))
        return utf16FromPairs(bytes, true);
    if (name == QLatin1String("utf16be"))
        return utf16FromPairs(bytes, false);
    if (name != QLatin1String("utf8") && codecExists(name)) {
        if (std::optional<QString> text = decodeStrict(bytes, name))
            return *text;
    }
    // Invalid sequences become U+FFFD here, so the original bytes cannot always be regained from
    // this text.
    return QString::fromUtf8(bytes);
}

// Returns nullopt wherever the bytes do not fit the named encoding, with no fallback. For utf8bom
// the mark is required, for the UTF-16 forms it is optional.
std::optional<QString> decodeFileTextStrict(const QByteArray& bytes, const FileEncoding& encoding)
{
    const QString& name = encoding.name;
    if (name == QLatin1String("utf8"))
        return decodeStrict(bytes, QStringLiteral("UTF-8"));
    if (name == QLatin1String("utf8bom")) {
        if (!bytes.startsWith("\xEF\xBB\xBF"))
            return std::nullopt;
        return decodeStrict(bytes.mid(3), QStringLiteral("UTF-8"));
    }
    if (name == QLatin1String("utf16le") || name == QLatin1String("utf16be")) {
        const bool le = name == QLatin1String("utf16le");
        const qsizetype mark = bytes.startsWith(le ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2)) ? 2 : 0;
        // Five bytes that start with a mark leave three, which cannot be whole code units. The
        // full bytes are passed on, as utf16FromPairs skips the mark itself.
        if ((bytes.size() - mark) % 2 != 0)
            return std::nullopt;
        return utf16FromPairs(bytes, le);
    }
    return decodeStrict(bytes, name);
}

// Writes the mark for utf8bom and both UTF-16 forms. A name ICU does not know is written as UTF-8,
// matching the fallback in decodeFileText.
QByteArray encodeFileText(const QString& text, const FileEncoding& encoding)
{
    const QString& name = encoding.name;
    if (name == QLatin1String("utf8bom"))
        return QByteArray("\xEF\xBB\xBF", 3) + text.toUtf8();
    if (name == QLatin1String("utf16le"))
        return utf16ToPairs(text, true);
    if (name == QLatin1String("utf16be"))
        return utf16ToPairs(text, false);
    if (name != QLatin1String("utf8") && codecExists(name)) {
        std::optional<QByteArray> bytes = encodeStrict(text, name);
        // Throwing keeps a character from being silently replaced or lost in the written bytes.
        if (!bytes)
            throw TextEncodeError({I18N_NOOP("The text holds characters that {encoding} cannot encode"), {{QStringLiteral("encoding"), name}}});
        return *bytes;
    }
    return text.toUtf8();
}

} // namespace tallisk
