/*
 * Adapts the secret scanner to the internal hook interface and registers it for the post-sampling
 * event. A block verdict from the scanner becomes a blocking result that carries its message.
 */
#include "utils/hooks/internal/builtin_internal_hooks.h"

#include "utils/hooks/hook_input.h"
#include "utils/hooks/internal/secret_scanner_hook.h"

namespace tallisk {

namespace {
Task<HookExecutionResult> runSecretScanner(HookInputPtr input)
{
    HookExecutionResult result = HookExecutionResult::of(QStringLiteral("secret_scanner"), HookOutcome::success);
    result.internal = true;
    // The event check must come before the static cast. With a null input or another event the
    // pointer is null and the result stays a success.
    const auto* sampling = input && input->event() == HookEvent::postSampling ? static_cast<const PostSamplingInput*>(input.get()) : nullptr;
    if (sampling && sampling->assistantMessage) {
        const SecretScannerHook hook(secretScanFunction());
        const HookResult verdict = co_await hook.check(*sampling->assistantMessage);
        if (const auto* block = std::get_if<HookBlock>(&verdict)) {
            result.outcome = HookOutcome::blocking;
            result.errorText = block->message;
        }
    }
    co_return result;
}
} // namespace

InternalHookEntry internalEntryFor()
{
    return InternalHookEntry{HookEvent::postSampling, QStringLiteral("secret_scanner"), &runSecretScanner};
}

void initBuiltinInternalHooks()
{
    globalHookRegistry().registerInternal(internalEntryFor());
}

} // namespace tallisk
