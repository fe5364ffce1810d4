/*
 * Holds the process-wide scan function and applies it to the text of an assistant message. Missing
 * text, empty text or no installed function lets the reply continue, as does a scan that finds
 * nothing.
 */
#include "utils/hooks/internal/secret_scanner_hook.h"

#include "types/message.h"

namespace tallisk {

namespace {
SecretScanFunction& installed()
{
    static SecretScanFunction scan;
    return scan;
}
} // namespace

void setSecretScanFunction(SecretScanFunction scan)
{
    installed() = std::move(scan);
}

const SecretScanFunction& secretScanFunction()
{
    return installed();
}

Task<HookResult> SecretScannerHook::check(const AssistantMessage& assistantMessage) const
{
    const std::optional<QString> text = assistantMessage.content();
    if (!text || text->isEmpty() || !scan_)
        co_return HookContinue{};
    QStringList ids = scan_(*text);
    // Repeated ids are named once: a, b, a is reported as "a, b".
    ids.removeDuplicates();
    if (ids.isEmpty())
        co_return HookContinue{};
    co_return HookBlock{QStringLiteral("Your output appears to contain secret credentials (detected: ") + ids.join(QStringLiteral(", ")) +
                        QStringLiteral("). Do NOT echo API keys, tokens, or other credentials back to the user. Redact the values and try again.")};
}

} // namespace tallisk
