/*
 * Builds provider values on demand, caches them by node address and tears them down in dependency
 * order. readNode keeps an entry on the building stack while its factory runs, and a read made
 * meanwhile is recorded as a dependency of the entry on top. invalidateNode follows those edges to
 * the dependents, destroys the newest first and then calls the watchers. A Notifier's changed
 * signal arrives in notifierChanged, which invalidates only the dependents that track it. The
 * shared state has no lock, so all calls must stay on one thread.
 */
#include "utils/state/state_container.h"

#include "utils/state/notifier.h"
#include "utils/state/state_watcher.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tallisk {

namespace {

using Node = detail::ProviderNode;

// One value, finished or under construction. dependencies and dependents are the two directions of
// the same edges, held as raw addresses; node keeps this entry's own address valid, and destroy
// takes it out of the dependencies' sets.
struct Entry {
    std::shared_ptr<Node> node;
    detail::ProviderValue value;
    std::vector<std::function<void()>> disposers;
    std::vector<Node*> dependencies;
    std::unordered_set<Node*> dependents;
    // Dependencies whose Notifier changes rebuild this entry.
    std::unordered_set<Node*> tracked;
    QMetaObject::Connection notifierConnection;
    // Given when the build finishes, so a dependency has a lower number than its reader: if A's
    // factory reads B first, B gets 1 and A gets 2.
    quint64 order = 0;
    bool building = true;
};

// Kept apart from Entry so that watches outlast an invalidation: the entry goes, and the rebuilt
// value is served by the same list.
struct WatcherList {
    std::shared_ptr<Node> node;
    std::vector<std::shared_ptr<detail::StateWatcher>> watchers;

    void prune()
    {
        std::erase_if(watchers, [](const auto& w) { return !w->alive(); });
    }
};

// Lets teardown go on past a callback that throws; invalidateNode and dispose rethrow the stored
// error at their end.
void runKeepingFirstError(const std::function<void()>& fn, std::exception_ptr& firstError)
{
    try {
        fn();
    } catch (...) {
        if (!firstError)
            firstError = std::current_exception();
    }
}

} // namespace

struct StateContainer::Impl {
    std::unordered_map<Node*, std::unique_ptr<Entry>> entries;
    // Stack of the entries whose factories are running, outermost first; track and onDispose apply
    // to back().
    std::vector<Entry*> building;
    std::unordered_map<Node*, WatcherList> watchers;
    // Keyed by the overridden node, which is kept alive so that its address is never reused.
    std::unordered_map<Node*, std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>>> overrides;
    std::size_t watcherListsAtSweep = 0;
    quint64 nextOrder = 1;
    bool disposed = false;
    std::shared_ptr<ProviderObserver> observer;

    template <typename F>
    void tellObserver(F&& call)
    {
        if (!observer)
            return;
        try {
            call(*observer);
        } catch (...) {
            // Observation must never change what the container does.
        }
    }

    Entry* find(Node* node)
    {
        auto it = entries.find(node);
        return it == entries.end() ? nullptr : it->second.get();
    }

    // The provider being built (if any) depends on what it reads.
    void recordRead(Entry& read)
    {
        if (building.empty())
            return;
        Entry* reader = building.back();
        // The insert tells whether the edge is new, so reading the same provider twice lists it
        // once.
        if (read.dependents.insert(reader->node.get()).second)
            reader->dependencies.push_back(read.node.get());
    }

    [[noreturn]] void throwCycle(Entry& entry)
    {
        QStringList chain;
        // Outer readers that are not part of the loop are left out: with X, A, B on the stack and
        // B reading A, the text is "A -> B -> A".
        auto start = std::find(building.begin(), building.end(), &entry);
        for (auto it = start; it != building.end(); ++it)
            chain << (*it)->node->name;
        chain << entry.node->name;
        throw ProviderCycleError("provider cycle: " + chain.join(QStringLiteral(" -> ")).toStdString());
    }

    // Unhooks and destroys one entry; disposer errors are kept, the rest still runs.
    void destroy(Entry& entry, std::exception_ptr& firstError)
    {
        // Cuts only the edges towards dependencies. Dependents must already be gone, which the
        // newest-first order of the callers ensures; an entry whose build failed has none yet.
        for (Node* dependency : entry.dependencies) {
            if (Entry* d = find(dependency))
                d->dependents.erase(entry.node.get());
        }
        // Comes before the disposers, so that one which sets the notifier does not re-enter
        // notifierChanged for a value on its way out.
        QObject::disconnect(entry.notifierConnection);
        auto disposers = std::move(entry.disposers);
        for (auto it = disposers.rbegin(); it != disposers.rend(); ++it)
            runKeepingFirstError(*it, firstError);
        // The entry leaves the map before its value is destroyed, so a lookup made by the value's
        // destructor no longer finds it. keep holds the key alive past the entry's own reference.
        std::shared_ptr<Node> keep = entry.node;
        auto owned = std::move(entries.at(keep.get()));
        entries.erase(keep.get());
        runKeepingFirstError([&] { owned.reset(); }, firstError);
    }

    void notify(Node* node)
    {
        auto it = watchers.find(node);
        if (it == watchers.end())
            return;
        it->second.prune();
        if (it->second.watchers.empty()) {
            watchers.erase(it);
            return;
        }
        // Copied because a callback may add watches or re-enter this method and change the list.
        // Watches added meanwhile wait for the next change; the alive test skips those that an
        // earlier callback ended.
        const auto list = it->second.watchers;
        for (const auto& watcher : list) {
            if (!watcher->alive())
                continue;
            // A copy: the callback may cancel its own subscription.
            auto fn = watcher->onChange;
            fn();
        }
    }
};

StateContainer::StateContainer() : d_(std::make_unique<Impl>()) {}

StateContainer::StateContainer(std::shared_ptr<ProviderObserver> observer) : d_(std::make_unique<Impl>())
{
    d_->observer = std::move(observer);
}

StateContainer::~StateContainer()
{
    if (d_->disposed)
        return;
    if (!d_->building.empty()) {
        // Values under construction cannot be disposed of from here, but the observer must still
        // hear that the container is gone.
        d_->tellObserver([&](ProviderObserver& o) { o.didDisposeProviderContainer(*this); });
        return;
    }
    try {
        dispose();
    } catch (...) {
        // Disposal errors have nowhere to go from a destructor.
    }
}

bool StateContainer::isBuilt(const ProviderBase& provider) const
{
    return !d_->disposed && d_->find(provider.node_.get()) != nullptr;
}

void* StateContainer::readNode(const ProviderBase& provider)
{
    if (d_->disposed)
        throw std::logic_error("state container is disposed");
    Node* node = provider.node_.get();
    if (Entry* existing = d_->find(node)) {
        if (existing->building)
            d_->throwCycle(*existing);
        d_->recordRead(*existing);
        return existing->value.value.get();
    }

    auto owned = std::make_unique<Entry>();
    Entry& entry = *owned;
    entry.node = provider.node_;
    // Entered before the factory runs, so that a nested read of the same node finds it still
    // building and throws instead of recursing without end. The unique_ptr keeps the entry's
    // address stable when nested builds rehash the map.
    d_->entries.emplace(node, std::move(owned));
    d_->building.push_back(&entry);
    auto over = d_->overrides.find(node);
    // An override swaps only the factory: the entry stays under the original node, which
    // dependents and watchers use as their key.
    const auto& build = over == d_->overrides.end() ? node->build : over->second.second->build;
    try {
        entry.value = build(*this);
    } catch (...) {
        // Popped before the disposers run, so that their reads are not recorded against the failed
        // entry. Their errors are dropped, and the reader gets the factory's own.
        d_->building.pop_back();
        std::exception_ptr ignored;
        d_->destroy(entry, ignored);
        if (d_->observer) {
            auto error = std::current_exception();
            d_->tellObserver([&](ProviderObserver& o) { o.providerDidFail(*this, provider, error); });
        }
        throw;
    }
    d_->building.pop_back();
    entry.building = false;
    entry.order = d_->nextOrder++;
    if (entry.value.notifier) {
        // The notifier is sender and context at once, so the connection cannot outlive the value.
        entry.notifierConnection = QObject::connect(entry.value.notifier, &NotifierBase::changed,
                                                    entry.value.notifier, [this, node] { notifierChanged(node); });
    }
    // Only after the pop is the outer reader on top of the stack; earlier, the entry would depend
    // on itself.
    d_->recordRead(entry);
    if (d_->observer) {
        const void* value = entry.value.value.get();
        d_->tellObserver([&](ProviderObserver& o) { o.didAddProvider(*this, provider, value); });
    }
    return entry.value.value.get();
}

std::weak_ptr<detail::StateWatcher> StateContainer::addWatcher(const ProviderBase& provider, QObject* context,
                                                               bool hasContext, std::function<void()> onChange)
{
    auto watcher = std::make_shared<detail::StateWatcher>();
    watcher->onChange = std::move(onChange);
    watcher->context = context;
    watcher->hasContext = hasContext;
    // Lists whose watches all ended keep their provider alive: drop them now and then, so that
    // family members nobody watches any more can go.
    if (d_->watchers.size() > 2 * d_->watcherListsAtSweep + 16) {
        for (auto it = d_->watchers.begin(); it != d_->watchers.end();) {
            it->second.prune();
            it = it->second.watchers.empty() ? d_->watchers.erase(it) : std::next(it);
        }
        // What survives sets the next threshold: the first sweep runs with 17 lists held, and if
        // 10 remain the next one waits for 37.
        d_->watcherListsAtSweep = d_->watchers.size();
    }
    auto& list = d_->watchers[provider.node_.get()];
    list.node = provider.node_;
    list.prune();
    list.watchers.push_back(watcher);
    return watcher;
}

void StateContainer::markTracked(const ProviderBase& provider)
{
    if (d_->building.empty())
        throw std::logic_error("track is only allowed inside a provider's factory");
    // Adds to the edge that track's own read has just recorded; notifierChanged looks for trackers
    // among the dependents only.
    d_->building.back()->tracked.insert(provider.node_.get());
}

void StateContainer::setOverride(const ProviderBase& provider, const ProviderBase& replacement)
{
    if (d_->find(provider.node_.get()))
        throw std::logic_error("provider " + provider.name().toStdString() + " is already built");
    d_->overrides[provider.node_.get()] = {provider.node_, replacement.node_};
}

void StateContainer::notifierChanged(Node* node)
{
    // Collected up front, because invalidating changes the dependents set being walked. The shared
    // pointers keep the nodes valid even if an earlier invalidation in the loop disposes of a
    // later entry.
    std::vector<std::shared_ptr<Node>> rebuild;
    if (Entry* e = d_->find(node)) {
        for (Node* dependent : e->dependents) {
            Entry* d = d_->find(dependent);
            if (d && d->tracked.count(node))
                rebuild.push_back(d->node);
        }
    }
    if (d_->observer) {
        if (Entry* e = d_->find(node)) {
            ProviderBase provider(e->node);
            const void* value = e->value.value.get();
            d_->tellObserver([&](ProviderObserver& o) { o.didUpdateProvider(*this, provider, value, value); });
        }
    }
    // Rebuild the trackers first, so that watchers of the notifier see fresh dependents.
    for (const auto& n : rebuild)
        invalidateNode(n.get());
    d_->notify(node);
}

void StateContainer::invalidate(const ProviderBase& provider)
{
    invalidateNode(provider.node_.get());
}

void StateContainer::invalidateNode(Node* node)
{
    if (d_->disposed)
        return;
    Entry* root = d_->find(node);
    if (!root)
        return;

    // The whole set is gathered before anything is destroyed, so the throw below leaves the
    // container unchanged. seen handles diamonds: if B and C read A and D reads both, D is taken
    // once.
    std::vector<Entry*> affected;
    std::vector<Entry*> pending{root};
    std::unordered_set<Entry*> seen{root};
    while (!pending.empty()) {
        Entry* e = pending.back();
        pending.pop_back();
        if (e->building)
            throw std::logic_error("cannot invalidate provider " + e->node->name.toStdString() +
                                   " while it is being built");
        affected.push_back(e);
        for (Node* dependent : e->dependents) {
            Entry* d = d_->find(dependent);
            if (d && seen.insert(d).second)
                pending.push_back(d);
        }
    }

    // Readers go before what they read: with A built as 1, B reading it as 2 and C reading B as 3,
    // the order is C, B, A.
    std::sort(affected.begin(), affected.end(), [](Entry* a, Entry* b) { return a->order > b->order; });
    std::vector<std::shared_ptr<Node>> disposedNodes;
    std::exception_ptr firstError;
    for (Entry* e : affected) {
        disposedNodes.push_back(e->node);
        d_->destroy(*e, firstError);
    }
    if (d_->observer) {
        for (const auto& n : disposedNodes)
            d_->tellObserver([&](ProviderObserver& o) { o.didDisposeProvider(*this, ProviderBase(n)); });
    }
    // Watchers hear of it once everything affected is gone, so a re-read sees a clean state.
    for (auto it = disposedNodes.rbegin(); it != disposedNodes.rend(); ++it)
        d_->notify(it->get());
    // Rethrown last, so that a failing disposer neither stops the other disposals nor keeps the
    // watchers from being called.
    if (firstError)
        std::rethrow_exception(firstError);
}

void StateContainer::onDispose(std::function<void()> fn)
{
    if (d_->building.empty())
        throw std::logic_error("onDispose is only allowed inside a provider's factory");
    d_->building.back()->disposers.push_back(std::move(fn));
}

void StateContainer::dispose()
{
    if (d_->disposed)
        return;
    // Checked before any state changes, so a refused call leaves the container usable.
    if (!d_->building.empty())
        throw std::logic_error("cannot dispose a state container while a provider is being built");
    // Set before the disposers run: a read from one of them throws instead of building a new value
    // into the map being emptied.
    d_->disposed = true;
    // A disposed container may no longer be read: work holding its lifetime sees it gone now,
    // not only once it is destroyed.
    lifetime_.reset();
    std::vector<Entry*> all;
    for (auto& [node, entry] : d_->entries)
        all.push_back(entry.get());
    std::sort(all.begin(), all.end(), [](Entry* a, Entry* b) { return a->order > b->order; });
    std::exception_ptr firstError;
    std::vector<std::shared_ptr<Node>> nodes;
    for (Entry* e : all) {
        nodes.push_back(e->node);
        d_->destroy(*e, firstError);
    }
    // Watches end without a call, unlike in invalidateNode, since there is no value left to read
    // again.
    d_->watchers.clear();
    if (d_->observer) {
        for (const auto& n : nodes)
            d_->tellObserver([&](ProviderObserver& o) { o.didUnmountProvider(*this, ProviderBase(n)); });
        d_->tellObserver([&](ProviderObserver& o) { o.didDisposeProviderContainer(*this); });
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

} // namespace tallisk
