#pragma once

#include "utils/hooks/internal/post_sampling_hook.h"

#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

// The rule ids of the secrets found in a text, in the order found.
using SecretScanFunction = std::function<QStringList(const QString& text)>;

// The scanner the built-in hook uses; the composition root installs the memory subsystem's.
void setSecretScanFunction(SecretScanFunction scan);
const SecretScanFunction& secretScanFunction();

// Blocks a reply whose text holds credentials, so the model redacts them and tries again.
class SecretScannerHook final : public PostSamplingHook {
public:
    explicit SecretScannerHook(SecretScanFunction scan) : scan_(std::move(scan)) {}
    QString name() const override { return QStringLiteral("secret_scanner"); }
    Task<HookResult> check(const AssistantMessage& assistantMessage) const override;

private:
    SecretScanFunction scan_;
};

} // namespace tallisk
