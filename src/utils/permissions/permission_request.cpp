#include "utils/permissions/permission_request.h"

#include "utils/exception_text.h"

#include <stdexcept>

namespace tallisk {

QString permissionResponseSourceName(PermissionResponseSource source)
{
    switch (source) {
    case PermissionResponseSource::human: return QStringLiteral("human");
    case PermissionResponseSource::hook: return QStringLiteral("hook");
    case PermissionResponseSource::recheck: return QStringLiteral("recheck");
    case PermissionResponseSource::system: return QStringLiteral("system");
    case PermissionResponseSource::abort: return QStringLiteral("abort");
    }
    return {};
}

PermissionRequest::PermissionRequest(PermissionDecision decision, std::optional<PermissionExplanation> explanation, Json input,
                                     Recheck recheck, std::optional<QString> path, std::optional<AbortSignal> signal,
                                     QString toolUseId, QString toolName, std::optional<QString> agentId,
                                     std::function<void(const QString&)> log)
    : decision(std::move(decision)),
      explanation(std::move(explanation)),
      input(std::move(input)),
      path(std::move(path)),
      toolUseId(std::move(toolUseId)),
      toolName(std::move(toolName)),
      agentId(std::move(agentId)),
      recheck_(std::move(recheck)),
      signal_(std::move(signal)),
      log_(std::move(log))
{
    if (signal_) {
        // The request may outlive nobody's reference to it only while the signal holds the listener.
        auto* self = this;
        abortListener_ = signal_->addAbortListener([self] { self->cancel(); });
    }
}

PermissionRequest::~PermissionRequest()
{
    if (signal_ && abortListener_)
        signal_->removeAbortListener(abortListener_);
}

bool PermissionRequest::claim()
{
    if (claimed_ || isResolved())
        return false;
    claimed_ = true;
    return true;
}

void PermissionRequest::resolve(PermissionResponse response)
{
    if (!response_.complete(std::move(response)))
        return;
    if (signal_ && abortListener_) {
        signal_->removeAbortListener(abortListener_);
        abortListener_ = 0;
    }
    const auto listeners = std::exchange(settled_, {});
    for (const auto& l : listeners)
        l();
}

void PermissionRequest::cancel(const QString& message)
{
    PermissionResponse r;
    r.source = PermissionResponseSource::abort;
    r.cancelled = true;
    r.message = message;
    resolve(std::move(r));
}

void PermissionRequest::onSettled(std::function<void()> listener)
{
    if (isResolved())
        listener();
    else
        settled_ << std::move(listener);
}

void PermissionRequest::recheck(const std::shared_ptr<PermissionRequest>& request)
{
    if (!request->recheck_ || !request->isOpen())
        return;
    spawnDetached(runRecheck(request), "permission recheck");
}

Task<void> PermissionRequest::runRecheck(std::shared_ptr<PermissionRequest> self)
{
    bool allowed = false;
    try {
        allowed = co_await self->recheck_();
    } catch (...) {
        if (self->log_)
            self->log_(QStringLiteral("permission recheck failed: ") + exceptionText(std::current_exception()));
        co_return;
    }
    if (allowed && self->isOpen()) {
        PermissionResponse r;
        r.source = PermissionResponseSource::recheck;
        r.allowed = true;
        self->resolve(std::move(r));
    }
}

void PermissionRequestQueue::add(const std::shared_ptr<PermissionRequest>& request)
{
    if (closed_) {
        request->cancel();
        return;
    }
    if (auto existing = live_->value(request->toolUseId).lock(); existing && !existing->isResolved())
        throw std::logic_error(QString(u"Duplicate live permission request: " + request->toolUseId).toStdString());
    live_->insert(request->toolUseId, request);
    const QString id = request->toolUseId;
    std::weak_ptr<PermissionRequest> weak = request;
    std::weak_ptr<Live> liveRef = live_;
    request->onSettled([liveRef, id, weak] {
        auto live = liveRef.lock();
        if (!live)
            return;
        auto it = live->find(id);
        if (it != live->end() && it->lock() == weak.lock())
            live->erase(it);
    });
}

QList<std::shared_ptr<PermissionRequest>> PermissionRequestQueue::pending() const
{
    QList<std::shared_ptr<PermissionRequest>> out;
    for (const auto& w : *live_)
        if (auto r = w.lock(); r && !r->isResolved())
            out << r;
    return out;
}

void PermissionRequestQueue::cancelAll()
{
    for (const auto& r : pending())
        r->cancel();
}

void PermissionRequestQueue::recheck()
{
    for (const auto& r : pending())
        PermissionRequest::recheck(r);
}

void PermissionRequestQueue::dispose()
{
    closed_ = true;
    cancelAll();
    live_->clear();
}

} // namespace tallisk
