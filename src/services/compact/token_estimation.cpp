/*
 * Turns reported usage and message sizes into token numbers, and sets the size at which a
 * conversation compacts. fromRawUsage maps two JSON forms onto one snapshot, TokenEstimator builds
 * list counts from entry counts and those from string lengths, and AutoCompactor derives its limit
 * from the model or the environment.
 */
#include "services/compact/token_estimation.h"

#include "models/ai_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {
// A missing or null key counts as 0, and a fraction is cut off, so 7.9 gives 7. Any other type
// throws with the key in the message.
qint64 count(const Json& map, const char* key)
{
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " is not a number");
    return it->is_number_float() ? qint64(std::trunc(it->get<double>())) : it->get<qint64>();
}

qint64 webSearches(const Json& map)
{
    auto it = map.find("server_tool_use");
    if (it != map.end() && it->is_object()) {
        auto w = it->find("web_search_requests");
        if (w != it->end() && w->is_number())
            return qint64(w->get<double>());
    }
    return 0;
}

// Integer division with halves rounded up: for per 4, length 5 gives 14 / 8 = 1 and length 6 gives
// 16 / 8 = 2.
qint64 roundedQuarter(qint64 length, int per)
{
    return (length * 2 + per) / (2 * per);
}
} // namespace

std::optional<UsageSnapshot> UsageSnapshot::fromRawUsage(const Json& raw)
{
    if (!raw.is_object())
        return std::nullopt;
    UsageSnapshot u;
    // This form is tested first and wins when a map carries keys of both.
    if (raw.contains("input_tokens") || raw.contains("output_tokens")) {
        u.inputTokens = count(raw, "input_tokens");
        u.outputTokens = count(raw, "output_tokens");
        u.cacheCreationInputTokens = count(raw, "cache_creation_input_tokens");
        u.cacheReadInputTokens = count(raw, "cache_read_input_tokens");
        u.webSearchRequests = webSearches(raw);
        return u;
    }
    if (raw.contains("prompt_tokens") || raw.contains("completion_tokens")) {
        qint64 hits = 0;
        auto details = raw.find("prompt_tokens_details");
        if (details != raw.end() && details->is_object() && details->contains("cached_tokens") && (*details)["cached_tokens"].is_number())
            hits = qint64((*details)["cached_tokens"].get<double>());
        else if (raw.contains("prompt_cache_hit_tokens") && raw["prompt_cache_hit_tokens"].is_number())
            hits = qint64(raw["prompt_cache_hit_tokens"].get<double>());
        // Cached tokens are taken out of the prompt count so that contextTokens does not add them
        // twice: 1200 with 1000 cached leaves 200 input tokens.
        u.inputTokens = count(raw, "prompt_tokens") - hits;
        u.outputTokens = count(raw, "completion_tokens");
        u.cacheReadInputTokens = hits;
        u.webSearchRequests = webSearches(raw);
        return u;
    }
    return std::nullopt;
}

qint64 TokenEstimator::roughTokenCountForString(const QString& text) const
{
    return roundedQuarter(text.size(), charsPerToken_);
}

qint64 TokenEstimator::roughTokenCountForEntry(const Message& message) const
{
    const QString json = QString::fromUtf8(toJsonBytes(message.toJson()));
    qint64 tokens = roughTokenCountForString(json);
    if (const auto* user = dynamic_cast<const UserMessage*>(&message); user && user->photoRefs) {
        for (const ChatImageRef& image : *user->photoRefs) {
            // An image costs a flat 2000. Its thumbnail text was already counted as part of the
            // JSON, so that share comes off again: 4000 base64 characters take away 1000.
            tokens += 2000;
            if (image.thumbnailB64 && !image.thumbnailB64->isEmpty())
                tokens -= roundedQuarter(image.thumbnailB64->size(), charsPerToken_);
        }
    }
    return tokens;
}

qint64 TokenEstimator::roughTokenCountForMany(const QList<MessagePtr>& messages) const
{
    qint64 total = 0;
    for (const MessagePtr& m : messages)
        total += roughTokenCountForEntry(*m);
    return total;
}

qint64 AutoCompactor::autoCompactThreshold(const AiModel& model) const
{
    // The variable is read on each call. Unset, non-numeric, zero or negative values fall through
    // to the model's numbers, while a positive one is returned without a check against the window.
    bool ok = false;
    const qint64 fromEnv = qEnvironmentVariable("QV_AUTOCOMPACT_THRESHOLD_TOKENS").trimmed().toLongLong(&ok);
    if (ok && fromEnv > 0)
        return fromEnv;
    // The reply room is capped at 20000: a window of 200000 with 64000 output tokens gives 200000
    // - 20000 - 13000 = 167000.
    const qint64 threshold = model.contextWindow - std::min<qint64>(model.maxOutputTokens, 20000) - 13000;
    // A small window would otherwise give a threshold at or below zero, and every turn would
    // compact; half the window still leaves room for the reply and the margin to shrink into.
    return std::max(threshold, model.contextWindow / 2);
}

} // namespace tallisk
