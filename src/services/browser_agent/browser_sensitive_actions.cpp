#include "services/browser_agent/browser_sensitive_actions.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "tool.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/permission_decision.h"
#include "utils/shown_text.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

namespace tallisk {

namespace {

constexpr qsizetype kApprovalLimit = 100;

// Script whitespace: ASCII spaces plus the Unicode spaces and line ends a page can put between
// two words.
#define BROWSER_SPACE "[\\s\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"

// The rendered order of a text: bidi controls and overrides applied, then removed.
QString visualOrder(const QString& text)
{
    if (text.isEmpty())
        return text;
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_open();
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    ubidi_setPara(bidi, source, int32_t(text.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    QString out(text.size(), QChar());
    int32_t length = 0;
    if (U_SUCCESS(status))
        length = ubidi_writeReordered(bidi, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), UBIDI_REMOVE_BIDI_CONTROLS, &status);
    ubidi_close(bidi);
    return U_SUCCESS(status) ? out.left(length) : text;
}

// ICU's confusable skeleton: letters of any script that look alike come out the same.
QString skeletonOf(const QString& text)
{
    static USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (!checker || text.isEmpty())
        return text;
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    QString out(text.size() * 2 + 8, QChar());
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uspoof_getSkeleton(checker, 0, source, int32_t(text.size()), reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out = QString(length, QChar());
        status = U_ZERO_ERROR;
        length = uspoof_getSkeleton(checker, 0, source, int32_t(text.size()), reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
    }
    return U_SUCCESS(status) ? out.left(length) : text;
}

const QRegularExpression& sensitivePattern()
{
    // The wordings are compared as folded as the text is, so a look-alike of any letter matches.
    static const QRegularExpression pattern = [] {
        const auto w = [](const char* word) { return QRegularExpression::escape(browserFoldConfusables(QString::fromUtf8(word))); };
        const QString space = QStringLiteral(BROWSER_SPACE);
        QStringList alternatives;
        for (const char* han : {"下单", "支付", "付款", "转账", "汇款", "购买", "结算", "删除", "发送", "提交订单", "确认订单", "注销账号", "注销账户", "永久删除",
                                "订阅", "充值", "捐款", "捐赠", "预订", "提现", "续费"})
            alternatives << w(han);
        const auto any = [&w](std::initializer_list<const char*> words) -> QString {
            QStringList folded;
            for (const char* word : words)
                folded << w(word);
            return u'(' + folded.join(u'|') + u')';
        };
        const QString gap = space + u'*';
        // A verb that starts a wording, not a longer word ("Pay49" and "Send money" count;
        // "Paypal", "Sent items", "Deleted" and "Buyer" do not).
        const QString verbEnd = QStringLiteral("(?![a-z_])");
        alternatives << QStringLiteral("\\b") + any({"pay", "buy", "send", "delete"}) + verbEnd;
        alternatives << QStringLiteral("\\b") + any({"pay", "buy"}) + w("now");
        alternatives << w("place") + gap + QStringLiteral("(") + any({"your", "the", "my"}) + space + QStringLiteral("+)?") + w("order");
        alternatives << any({"complete", "confirm", "submit", "finish", "finalize"}) + gap + QStringLiteral("(") + any({"your", "the", "my"}) + space +
                            QStringLiteral("+)?") + any({"order", "purchase", "payment"});
        alternatives << w("payment") << w("checkout") << w("purchase");
        // What spends by another name: a subscription, a gift, a booking, a bid, a top-up.
        alternatives << QStringLiteral("\\b") + any({"subscribe", "donate", "withdraw", "reserve", "renew", "upgrade"}) + verbEnd;
        alternatives << QStringLiteral("\\b") + any({"order", "book", "bid", "reserve", "subscribe", "donate"}) + gap + w("now") + verbEnd;
        alternatives << w("place") + gap + QStringLiteral("(") + any({"a", "your", "my"}) + space + QStringLiteral("+)?") + w("bid") + verbEnd;
        alternatives << QStringLiteral("\\b") + w("top") + gap + u'-' + QStringLiteral("?") + gap + w("up") + verbEnd;
        alternatives << QStringLiteral("\\b") + any({"start", "begin"}) + gap + QStringLiteral("(") + any({"a", "your", "my"}) + space +
                            QStringLiteral("+)?(") + w("free") + space + QStringLiteral("+)?") + w("trial") + verbEnd;
        alternatives << w("transfer") + gap + any({"money", "funds"});
        alternatives << w("close") + gap + w("account");
        // What a page's confirmation says of itself.
        alternatives << any({"cannot", "can't", "can not"}) + gap + w("be") + gap + w("undone");
        return QRegularExpression(alternatives.join(u'|'));
    }();
    return pattern;
}

QString approvalTextAt(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map.at(key).is_string() ? QString::fromStdString(map.at(key).get<std::string>()) : QString();
}

// A value of the page runtime as text: strings unchanged, anything else as its JSON.
QString approvalValueText(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || map.at(key).is_null())
        return QString();
    const Json& value = map.at(key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : toJsonText(value);
}

bool approvalFlag(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map.at(key).is_boolean() && map.at(key).get<bool>();
}

// A key press that activates the focused control the way a click does.
bool activatesTarget(const Json& input)
{
    static const QRegularExpression activation(QStringLiteral("(^|\\+)(Space| )$"), QRegularExpression::CaseInsensitiveOption);
    return input.is_object() && input.contains("key") && input.at("key").is_string() && activation.match(approvalTextAt(input, "key")).hasMatch();
}

Json dragEndOf(const Json& input, const char* refKey, const char* selectorKey)
{
    Json target = Json::object();
    if (input.contains(refKey))
        target["ref"] = input.at(refKey);
    if (input.contains(selectorKey))
        target["selector"] = input.at(selectorKey);
    return target;
}

// What a navigation or a page script is shown as: its address, or the script itself.
QString requestLabel(const QString& toolName, const Json& input)
{
    return toolName == QLatin1String("browser_navigate") ? approvalTextAt(input, "url") : approvalTextAt(input, "code").left(400);
}

BrowserAgentException approvalError(const char* code, const QString& message)
{
    return BrowserAgentException(QString::fromLatin1(code), message);
}

} // namespace

QString browserFoldConfusables(const QString& text)
{
    // As rendered: in display order, compatibility forms unified, without what draws nothing of
    // its own (default-ignorable characters, combining and enclosing marks, variation selectors).
    const QString normal = visualOrder(text).normalized(QString::NormalizationForm_KD);
    QString bare;
    bare.reserve(normal.size());
    for (qsizetype i = 0; i < normal.size(); ++i) {
        char32_t c = normal.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < normal.size() && normal.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(normal.at(i), normal.at(i + 1));
            width = 2;
        }
        const int8_t category = u_charType(UChar32(c));
        if (!u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) && category != U_NON_SPACING_MARK && category != U_ENCLOSING_MARK &&
            category != U_FORMAT_CHAR)
            bare += normal.mid(i, width);
        i += width - 1;
    }
    // A skeleton can be a capital (a Lisu or Cherokee letter comes out as "P"): fold again.
    return skeletonOf(bare.toCaseFolded()).toCaseFolded();
}

bool browserSensitiveName(const QString& text)
{
    return sensitivePattern().match(browserFoldConfusables(text)).hasMatch();
}

bool browserSensitiveUrl(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    // The words of the path, so "/checkout", "/place-order" and "/pay/confirm" count and
    // "/wiki/Payment" or "/paypal-review" do not. A shop can route by its query or fragment as
    // others do by their path ("?route=checkout/confirm", "#/checkout"): the query's values count
    // but a search's words, and a fragment that is a route, not an anchor on the page.
    QString where = parsed.path(QUrl::FullyDecoded);
    static const QSet<QString> searchKeys{QStringLiteral("q"), QStringLiteral("query"), QStringLiteral("search"), QStringLiteral("s"),
                                          QStringLiteral("k"), QStringLiteral("keyword"), QStringLiteral("keywords"), QStringLiteral("term"),
                                          QStringLiteral("text"), QStringLiteral("wd")};
    for (const auto& [key, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded))
        if (!searchKeys.contains(key.toLower()))
            where += QLatin1Char(' ') + value;
    const QString fragment = parsed.fragment(QUrl::FullyDecoded);
    if (fragment.startsWith(QLatin1Char('/')) || fragment.startsWith(QLatin1String("!/")))
        where += QLatin1Char(' ') + fragment;
    const QString path = browserFoldConfusables(where).toLower();
    static const QRegularExpression word(QStringLiteral("[^\\p{L}\\p{N}]+"));
    const QStringList words = path.split(word, Qt::SkipEmptyParts);
    // The words in any order, and each two neighbours as one ("check-out", "place_order").
    QSet<QString> seen(words.begin(), words.end());
    for (qsizetype i = 0; i + 1 < words.size(); ++i)
        seen.insert(words[i] + words[i + 1]);
    const auto has = [&seen](std::initializer_list<const char*> list) {
        // Folded as the address is ("money" has an "m", whose skeleton is "rn").
        return std::any_of(list.begin(), list.end(), [&seen](const char* w) { return seen.contains(browserFoldConfusables(QLatin1String(w))); });
    };
    if (has({"pay", "checkout", "purchase", "buy", "placeorder", "buynow", "paynow", "sendmoney"}))
        return true;
    if (has({"place"}) && has({"order"}))
        return true;
    if (has({"delete", "close", "remove", "deactivate"}) && has({"account"}))
        return true;
    if (has({"send", "transfer"}) && has({"money", "funds", "payment"}))
        return true;
    // An address that ends in the verb is the deletion itself ("/photos/12/delete").
    if (!words.isEmpty() && words.last() == browserFoldConfusables(QStringLiteral("delete")))
        return true;
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    for (const QString& w : words)
        if (w.contains(han) && sensitivePattern().match(w).hasMatch())
            return true;
    return false;
}

namespace {

// Whether a described control sends its form when activated.
bool submitsForm(const Json& description)
{
    return approvalFlag(description, "submits");
}

} // namespace

QString browserTargetLabel(const Json& description, bool submitting)
{
    const QString name = approvalValueText(description, "name");
    QString label = name;
    const QString shown = approvalValueText(description, "text").simplified();
    if (!shown.isEmpty() && shown != name)
        label = label.isEmpty() ? shown : label + QStringLiteral(" (") + shown + QLatin1Char(')');
    if (submitting && !approvalValueText(description, "submitNames").isEmpty())
        label += QLatin1Char(' ') + approvalValueText(description, "submitNames");
    if ((submitting || submitsForm(description)) && !approvalValueText(description, "formAction").isEmpty())
        label += QStringLiteral(" → ") + approvalValueText(description, "formAction");
    else if (browserSensitiveUrl(approvalValueText(description, "href")))
        label += QStringLiteral(" → ") + approvalValueText(description, "href");
    else if (approvalFlag(description, "unknown"))
        label += QStringLiteral(" → ") + approvalValueText(description, "frame");
    return label;
}

bool browserTargetSensitive(const Json& description, bool submitting)
{
    // What a frame of another site holds at the point cannot be read, so it may be a pay button;
    // what a closed shadow root draws cannot be read either.
    if (approvalFlag(description, "unknown") || approvalFlag(description, "unreadable"))
        return true;
    const bool sends = submitting || submitsForm(description);
    // Sending a password, a one-time code or a card number signs in or pays, whatever the button says.
    if (sends && approvalFlag(description, "credentials"))
        return true;
    // The buttons that send the form are judged by what they draw too, as a click on them is.
    if (sends && approvalFlag(description, "submitUnreadable"))
        return true;
    QStringList texts{approvalValueText(description, "name"), approvalValueText(description, "text"), approvalValueText(description, "writtenText")};
    if (sends)
        texts << approvalValueText(description, "submitNames") << approvalValueText(description, "submitTexts");
    for (const QString& text : texts)
        if (browserSensitiveName(text))
            return true;
    // A link is judged by where it goes, as a navigation there would be.
    return (sends && browserSensitiveUrl(approvalValueText(description, "formAction"))) || browserSensitiveUrl(approvalValueText(description, "href"));
}

Json browserSensitiveControls(const Json& listed)
{
    Json sensitive = Json::array();
    const Json items = listed.is_object() && listed.contains("items") ? listed.at("items") : Json();
    for (size_t i = 0; items.is_array() && i < items.size(); ++i)
        if (browserTargetSensitive(items[i], false))
            sensitive.push_back(i);
    return sensitive;
}

bool browserScriptPageSensitive(const Json& listed, const QString& pageUrl)
{
    // A script can reach the page's own world and every same-origin realm, where no wrapper of
    // ours holds, so on such a page the question for the script is the one for its controls.
    // A filled password is the script's to send as well.
    return !listed.is_object() || approvalFlag(listed, "partial") || approvalFlag(listed, "secretsInReach") || !browserSensitiveControls(listed).empty() ||
           browserSensitiveUrl(pageUrl);
}

std::optional<QString> browserClipboardChord(const QString& key)
{
    const QStringList parts = key.split(QLatin1Char('+'));
    if (parts.size() < 2)
        return std::nullopt;
    bool primary = false;
    bool shift = false;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString modifier = parts[i].trimmed().toLower();
        if (modifier == QLatin1String("ctrl") || modifier == QLatin1String("control") || modifier == QLatin1String("controlormeta") ||
            modifier == QLatin1String("meta") || modifier == QLatin1String("cmd") || modifier == QLatin1String("command"))
            primary = true;
        else if (modifier == QLatin1String("shift"))
            shift = true;
    }
    const QString last = parts.last().trimmed().toLower();
    if (primary && last == QLatin1String("v"))
        return QStringLiteral("paste");
    if (primary && last == QLatin1String("c"))
        return QStringLiteral("copy");
    if (primary && last == QLatin1String("x"))
        return QStringLiteral("cut");
    // Selecting all puts the text in the system's primary selection, over what the user selected.
    if (primary && last == QLatin1String("a"))
        return QStringLiteral("select");
    // The older spellings: Shift+Insert pastes, Control+Insert copies, Shift+Delete cuts.
    if (last == QLatin1String("insert"))
        return shift ? std::optional<QString>(QStringLiteral("paste")) : primary ? std::optional<QString>(QStringLiteral("copy")) : std::nullopt;
    if (shift && !primary && last == QLatin1String("delete"))
        return QStringLiteral("cut");
    return std::nullopt;
}

bool browserIsSubmitting(const Json& input)
{
    if (approvalFlag(input, "submit"))
        return true;
    static const QRegularExpression enter(QStringLiteral("(^|\\+)(Enter|Return|NumpadEnter)$"), QRegularExpression::CaseInsensitiveOption);
    return input.is_object() && input.contains("key") && input.at("key").is_string() && enter.match(approvalTextAt(input, "key")).hasMatch();
}

bool browserIsApprovalCandidate(const QString& toolName, const Json& input)
{
    if (toolName == QLatin1String("browser_click") || toolName == QLatin1String("browser_drag") || toolName == QLatin1String("browser_select_option"))
        return true;
    if (toolName == QLatin1String("browser_type"))
        return browserIsSubmitting(input) || activatesTarget(input);
    if (toolName == QLatin1String("browser_handle_dialog"))
        return approvalFlag(input, "accept");
    // Going to a checkout address, or a script that submits or navigates, acts like a click.
    if (toolName == QLatin1String("browser_navigate"))
        return !approvalTextAt(input, "url").isEmpty() || approvalTextAt(input, "type") == QLatin1String("back");
    // Any script: what it does is not known from its text, and the page decides what it reaches.
    if (toolName == QLatin1String("browser_evaluate"))
        return !approvalTextAt(input, "code").isEmpty();
    return false;
}

QUrl browserPageAddress(const QString& shown)
{
    return shown.isEmpty() ? QUrl() : QUrl(shown, QUrl::TolerantMode);
}

QString browserApprovalHost(const QUrl& url)
{
    if (url.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return QStringLiteral(I18N_NOOP("local page"));
    return url.host();
}

QString browserApprovalOrigin(const QUrl& url)
{
    if (url.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return QStringLiteral(I18N_NOOP("local page"));
    if (url.isLocalFile())
        return QStringLiteral(I18N_NOOP("local file"));
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

ShownTextArg browserApprovalOriginArg(const QUrl& url)
{
    const QString origin = browserApprovalOrigin(url);
    const bool named = origin == QLatin1String("local page") || origin == QLatin1String("local file");
    return ShownTextArg{QStringLiteral("origin"), origin, named};
}

QString browserModelAddress(const QUrl& url)
{
    constexpr qsizetype kShownAddress = 500;
    if (url.isEmpty())
        return QString();
    const QString encoded = url.isValid() ? url.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded) : QStringLiteral("<invalid URL>");
    return encoded.size() <= kShownAddress ? encoded : encoded.left(kShownAddress) + QStringLiteral("...");
}

namespace {

// A page's text for one line of a question: on one line, at most limit characters.
QString shownPart(const QString& text, qsizetype limit)
{
    const QString line = text.simplified();
    return line.size() <= limit ? line : line.left(limit - 1) + QChar(0x2026);
}

// A value that reads as a card or account number: 12 to 19 digits, spaces and dashes between.
bool cardLike(const QString& value)
{
    static const QRegularExpression number(QStringLiteral("^\\d[\\d \\-]{10,30}\\d$"));
    if (!number.match(value.trimmed()).hasMatch())
        return false;
    const qsizetype digits = std::count_if(value.begin(), value.end(), [](QChar c) { return c.isDigit(); });
    return digits >= 12 && digits <= 19;
}

} // namespace

QString browserShownFormData(const Json& fields)
{
    constexpr size_t kShownFields = 12;
    const QString mask = QStringLiteral("\u2022\u2022\u2022\u2022");
    QStringList parts;
    for (size_t i = 0; fields.is_array() && i < fields.size() && i < kShownFields; ++i) {
        const Json& entry = fields[i];
        if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string())
            continue;
        const Json& value = entry[1];
        const bool secret = entry.size() > 2 && entry[2] == Json(true);
        QString shown;
        if (value.is_array() && value.size() == 3 && value[0] == Json("file") && value[1].is_string() && value[2].is_number()) {
            shown = shownPart(QString::fromStdString(value[1].get<std::string>()), 60) + QStringLiteral(" (") +
                    QString::number(value[2].get<double>(), 'f', 0) + QStringLiteral(" bytes)");
        } else {
            const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            if (secret)
                shown = mask;
            else if (cardLike(text))
                shown = mask + u' ' + QString(text).remove(QRegularExpression(QStringLiteral("\\D"))).right(4);
            else
                shown = shownPart(text, 60);
        }
        parts << shownPart(QString::fromStdString(entry[0].get<std::string>()), 40) + QStringLiteral(": ") + shown;
    }
    if (fields.is_array() && fields.size() > kShownFields)
        parts << QStringLiteral("+%1").arg(fields.size() - kShownFields);
    return parts.join(QStringLiteral("; "));
}

PermissionAskConfirm browserSensitiveQuestion(const BrowserPermissionTarget& target)
{
    // Loading a page spends nothing by itself; the address only says where it leads.
    const bool load = target.navigation;
    PermissionAskConfirm ask;
    ask.title = load ? I(QStringLiteral("Confirm a browser address")) : I(QStringLiteral("Confirm a sensitive browser action"));
    // What the form sends is part of what is approved, so the user reads it.
    const bool withData = !load && !target.formData.isEmpty();
    ShownText shown{load       ? I18N_NOOP("Open {target} on {origin}? The address names a payment, order or account step; the approval holds for this call only.")
                          : withData ? I18N_NOOP("“{target}” on {origin}, with the form's fields as they stand: {data}. This may not be undone; the approval holds for this call only.")
                                     : I18N_NOOP("“{target}” on {origin}. This may not be undone; the approval holds for this call only."),
                          {{QStringLiteral("target"), target.label}, {QStringLiteral("origin"), target.origin}}};
    if (withData)
        shown.args.push_back({QStringLiteral("data"), target.formData});
    ask.message = shown.english();
    ask.shownMessage = shown;
    ask.confirmLabel = QStringLiteral("确认");
    ask.cancelLabel = QStringLiteral("取消");
    ask.suggestions = std::vector<PermissionUpdate>();
    ask.destructive = !load;
    return ask;
}

QString browserPermissionInput(const QString& toolName, const Json& input)
{
    static const char* const keys[] = {"_permission_scope", "pageId", "ref", "selector", "role", "name", "text", "key", "submit", "dblClick",
                                       "button", "accept", "promptText", "selectFiles",
                                       // What a drag and a selection act on.
                                       "fromRef", "fromSelector", "toRef", "toSelector", "value", "values",
                                       // Where a navigation goes and what a page script does.
                                       "url", "code"};
    Json list = Json::array();
    list.push_back(toolName.toStdString());
    for (const char* key : keys)
        list.push_back(input.is_object() && input.contains(key) ? input.at(key) : Json(nullptr));
    return toJsonText(list);
}

namespace {

QString approvalPermissionKey(const QString& toolName, const Json& input, const std::optional<QString>& toolUseId, const std::optional<QString>& agentId)
{
    if (!toolUseId)
        return browserPermissionInput(toolName, input);
    Json key = Json::array();
    key.push_back(input.is_object() && input.contains("_permission_scope") ? input.at("_permission_scope") : Json(nullptr));
    key.push_back(agentId ? Json(*agentId) : Json(nullptr));
    key.push_back(Json(*toolUseId));
    return toJsonText(key);
}

QString approvalScopeOf(const Json& input)
{
    return approvalTextAt(input, "_permission_scope");
}

struct JudgedTarget {
    QString label;
    bool sensitive = false;
};

// What the user is asked about and whether asking is needed, for a described target.
JudgedTarget judgeTarget(const QString& toolName, const Json& input, const Json& description)
{
    JudgedTarget judged;
    if (!browserIsApprovalCandidate(toolName, input))
        return judged;
    if (toolName == QLatin1String("browser_navigate")) {
        judged.label = approvalValueText(description, "name");
        judged.sensitive = browserSensitiveUrl(judged.label) || approvalFlag(description, "unknownTarget");
        return judged;
    }
    if (toolName == QLatin1String("browser_evaluate") || toolName == QLatin1String("browser_handle_dialog")) {
        judged.label = approvalValueText(description, "name");
        judged.sensitive = browserSensitiveName(judged.label) || approvalFlag(description, "pageSensitive");
        return judged;
    }
    const bool submitting = toolName == QLatin1String("browser_type") && browserIsSubmitting(input);
    judged.label = browserTargetLabel(description, submitting);
    // A press can hand a filled password to the page's code, which sends it as it likes.
    const bool press = submitting || toolName == QLatin1String("browser_click") || toolName == QLatin1String("browser_press_key");
    judged.sensitive = browserTargetSensitive(description, submitting) || (press && approvalFlag(description, "secretsInReach"));
    return judged;
}

} // namespace

// The target an action would hit: the open dialog for a dialog reply; source and destination
// for a drag; else the runtime's description of the element.
Task<Json> BrowserAgentService::describeTarget(std::shared_ptr<BrowserAgentPage> page, QString toolName, Json input, AbortSignal signal,
                                               bool forPreparation)
{
    if (toolName == QLatin1String("browser_handle_dialog")) {
        Json description = Json::object();
        description["name"] = page->dialog ? approvalValueText(*page->dialog, "message").toStdString() : std::string();
        Json fingerprint = Json::array();
        fingerprint.push_back(page->navigationGeneration);
        fingerprint.push_back(page->dialog ? *page->dialog : Json(nullptr));
        description["fingerprint"] = toJsonText(fingerprint).toStdString();
        if (forPreparation)
            description["url"] = page->url ? page->url().toString().toStdString() : std::string();
        co_return description;
    }
    if (toolName == QLatin1String("browser_navigate") || toolName == QLatin1String("browser_evaluate")) {
        Json description = Json::object();
        // Back is judged by the entry of the view's history it loads, and bound to that entry.
        const bool back = toolName == QLatin1String("browser_navigate") && approvalTextAt(input, "type") == QLatin1String("back");
        Json entry;
        if (back) {
            auto reading = backEntry(page, signal);
            entry = co_await std::move(reading);
        }
        const QString label = !back ? requestLabel(toolName, input) : approvalValueText(entry, "url");
        description["name"] = label.toStdString();
        description["fingerprint"] = toJsonText(back ? entry : Json(label)).toStdString();
        if (back)
            description["unknownTarget"] = approvalFlag(entry, "sameAddress");
        if (toolName == QLatin1String("browser_evaluate")) {
            auto listing = jsMap(page, QStringLiteral("return __browserAgent.actionables();"), signal);
            const Json listed = co_await std::move(listing);
            description["pageSensitive"] = browserScriptPageSensitive(listed, page->url ? page->url().toString() : QString());
        }
        co_return description;
    }
    if (toolName == QLatin1String("browser_drag")) {
        const Json from = dragEndOf(input, "fromRef", "fromSelector");
        const Json to = dragEndOf(input, "toRef", "toSelector");
        auto describeSource = jsMap(page, QStringLiteral("return __browserAgent.describe(") + toJsonText(from) + QStringLiteral(");"), signal);
        const Json source = co_await std::move(describeSource);
        auto describeDestination = jsMap(page, QStringLiteral("return __browserAgent.describe(") + toJsonText(to) + QStringLiteral(");"), signal);
        const Json target = co_await std::move(describeDestination);
        Json description = source;
        description["name"] = QString(approvalValueText(source, "name") + QStringLiteral(" → ") + approvalValueText(target, "name")).toStdString();
        description["text"] = QString(approvalValueText(source, "text") + QStringLiteral(" → ") + approvalValueText(target, "text")).toStdString();
        Json fingerprint = Json::array();
        fingerprint.push_back(approvalValueText(source, "fingerprint").toStdString());
        fingerprint.push_back(approvalValueText(target, "fingerprint").toStdString());
        description["fingerprint"] = toJsonText(fingerprint).toStdString();
        co_return description;
    }
    Json arguments = input;
    if (arguments.is_object())
        arguments.erase("_permission_scope");
    auto described = jsMap(page, QStringLiteral("return __browserAgent.describe(") + toJsonText(arguments) + QStringLiteral(");"), signal);
    co_return co_await std::move(described);
}

Task<std::shared_ptr<const BrowserPermissionTarget>> BrowserAgentService::preparePermission(QString toolName, Json input, AbortSignal signal)
{
    // The call's identity, read before anything waits.
    const std::optional<QString> toolUseId = currentToolUseId();
    const std::optional<QString> agentId = currentToolAgentId();
    auto target = std::make_shared<std::shared_ptr<const BrowserPermissionTarget>>();
    auto prepare = [this, toolName, input, signal, toolUseId, agentId, target]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(approvalTextAt(input, "pageId"));
        co_await front(page, signal);
        const Json description = co_await describeTarget(page, toolName, input, signal, true);
        auto made = std::make_shared<BrowserPermissionTarget>();
        made->pageId = page->pageId;
        const JudgedTarget judged = judgeTarget(toolName, input, description);
        made->label = judged.label.isEmpty() ? approvalValueText(description, "name") : judged.label;
        if (description.is_object() && description.contains("formFields"))
            made->formData = browserShownFormData(description.at("formFields"));
        made->fingerprint = QString::number(page->navigationGeneration) + QLatin1Char(':') + approvalValueText(description, "fingerprint");
        made->toolUseId = toolUseId;
        made->agentId = agentId;
        made->permissionScope = approvalScopeOf(input);
        made->input = browserPermissionInput(toolName, input);
        made->host = browserApprovalHost(page->url ? page->url() : QUrl());
        made->origin = browserApprovalOrigin(page->url ? page->url() : QUrl());
        made->sensitive = judged.sensitive;
        made->navigation = toolName == QLatin1String("browser_navigate");
        const QString key = approvalPermissionKey(toolName, input, toolUseId, agentId);
        if (!approvalTargets_.contains(key)) {
            if (approvalOrder_.size() >= kApprovalLimit)
                throw approvalError("ApprovalLimit", QStringLiteral("Too many pending browser verifications. Finish or cancel outstanding requests."));
            approvalTargets_.insert(key, made);
            approvalOrder_ << key;
        }
        *target = approvalTargets_.value(key);
        co_return Json(nullptr);
    };
    auto prepared = serial(prepare, signal);
    co_await std::move(prepared);
    co_return *target;
}

std::shared_ptr<const BrowserPermissionTarget> BrowserAgentService::permissionFor(const QString& toolName, const Json& input) const
{
    return approvalTargets_.value(approvalPermissionKey(toolName, input, currentToolUseId(), currentToolAgentId()));
}

Task<bool> BrowserAgentService::verifyPermission(std::shared_ptr<BrowserAgentPage> page, QString toolName, Json input, bool userApproved,
                                                 AbortSignal signal, std::function<bool()> isStillApproved, std::optional<Json> target)
{
    if (!browserIsApprovalCandidate(toolName, input))
        co_return false;
    const std::optional<QString> toolUseId = currentToolUseId();
    const std::optional<QString> agentId = currentToolAgentId();
    Json description;
    if (target) {
        description = *target;
    } else {
        auto described = describeTarget(page, toolName, input, signal, false);
        description = co_await std::move(described);
    }
    const QString key = approvalPermissionKey(toolName, input, toolUseId, agentId);
    QString fingerprint = QString::number(page->navigationGeneration) + QLatin1Char(':') + approvalValueText(description, "fingerprint");
    std::shared_ptr<const BrowserPermissionTarget> taken;
    if (toolName == QLatin1String("browser_drag") && target) {
        // A drag is verified once for its source and once for its drop target: each must be one
        // of the two approved, and the approval serves both until the call ends.
        taken = approvalTargets_.value(key);
        const QString generation = QString::number(page->navigationGeneration) + QLatin1Char(':');
        if (taken && taken->fingerprint.startsWith(generation)) {
            const std::optional<Json> pair = tryParseJson(taken->fingerprint.mid(generation.size()).toUtf8());
            const Json half(approvalValueText(description, "fingerprint").toStdString());
            if (pair && pair->is_array() && std::find(pair->begin(), pair->end(), half) != pair->end())
                fingerprint = taken->fingerprint;
        }
    } else {
        taken = approvalTargets_.take(key);
        approvalOrder_.removeAll(key);
    }
    if (taken && (taken->fingerprint != fingerprint || taken->input != browserPermissionInput(toolName, input)))
        throw approvalError("TargetChanged", QStringLiteral("The target changed since the permission check. Read the page and request fresh approval."));
    const bool sensitive = judgeTarget(toolName, input, description).sensitive;
    if (sensitive) {
        const QString required = QStringLiteral("This sensitive action needs the user's approval, which was not given for this target. Call the tool "
                                                "again on the current page state so the user is asked; do not work around it with another tool.");
        if (!userApproved && !(isStillApproved && isStillApproved()))
            throw approvalError("ApprovalRequired", required);
        if (!taken || !taken->sensitive)
            throw approvalError("ApprovalRequired", required);
    }
    co_return sensitive;
}

std::function<void()> BrowserAgentService::approvalGuard(bool sensitive, bool userApproved, std::function<bool()> isStillApproved)
{
    return [sensitive, userApproved, isStillApproved] {
        if (sensitive && !userApproved && !(isStillApproved && isStillApproved()))
            throw approvalError("ApprovalRequired", QStringLiteral("Browser approval was revoked before the action. Request fresh approval."));
    };
}

void BrowserAgentService::finishToolCall(const std::optional<QString>& toolUseId, const QString& scope)
{
    const std::optional<QString> agentId = currentToolAgentId();
    for (const QString& key : QStringList(approvalOrder_)) {
        const std::shared_ptr<const BrowserPermissionTarget> target = approvalTargets_.value(key);
        if (target && target->toolUseId == toolUseId && target->permissionScope == scope && target->agentId == agentId) {
            approvalTargets_.remove(key);
            approvalOrder_.removeAll(key);
        }
    }
}

void BrowserAgentService::dropApprovalTargets(const QString& pageId, bool onlyOutsideCalls)
{
    for (const QString& key : QStringList(approvalOrder_)) {
        const std::shared_ptr<const BrowserPermissionTarget> target = approvalTargets_.value(key);
        if (target && target->pageId == pageId && (!onlyOutsideCalls || !target->toolUseId)) {
            approvalTargets_.remove(key);
            approvalOrder_.removeAll(key);
        }
    }
}

} // namespace tallisk
#undef BROWSER_SPACE
