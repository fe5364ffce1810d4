/*
 * Turns a user's stored notes into text for the model and passes note changes on to the index and
 * the sync hook. An attachment is built from the user index, the community index and, if a
 * selector is set, the notes it picks for the query. surfaced_ and surfacedChars_ record what has
 * been placed, and they limit later turns; building an attachment only reads them, and
 * commitSurfaced is what updates them. A failed read while building text shrinks the result,
 * whereas a failure while handling a note change reaches the caller.
 */
#include "memdir/memory_service.h"

#include "memdir/current_device.h"
#include "memdir/memory_guidelines.h"
#include "tools/file_tools_sandbox.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// Backslashes are turned first, so a Windows path also splits on a system where a backslash is an
// ordinary character. Only the last extension goes: "notes\a.b.md" gives "a.b".
QString slugOfPath(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QFileInfo(p).completeBaseName();
}

const QString kRelevantPreamble = QStringLiteral(
    "The following memories were selected as likely relevant. Treat them as standing instructions for this turn — "
    "feedback memories are constraints; user memories shape tone and defaults; reference memories are pointers to "
    "cite. Verify against current data before asserting any specific fact (memories are point-in-time observations).");

} // namespace

MemoryService::MemoryService(QString projectId, std::shared_ptr<MemoryRepository> repository,
                             std::shared_ptr<MemorySyncHook> syncHook, QString userId, Options options)
    : projectId_(std::move(projectId)), repository_(std::move(repository)), syncHook_(std::move(syncHook)),
      userId_(std::move(userId)), options_(std::move(options))
{
}

// With default Options there is no selector, so attachments made by such a service hold the
// indexes only.
MemoryService::MemoryService(QString projectId, std::shared_ptr<MemoryRepository> repository,
                             std::shared_ptr<MemorySyncHook> syncHook, QString userId)
    : MemoryService(std::move(projectId), std::move(repository), std::move(syncHook), std::move(userId), Options{})
{
}

// The copy shares the repository and the hook but not the device provider, so it asks
// currentMemoryDevice() even if this service has its own source. The clock is passed on as a raw
// pointer and must outlive both services.
std::shared_ptr<MemoryService> MemoryService::withSelector(std::shared_ptr<const MemorySelector> selector) const
{
    return std::make_shared<MemoryService>(projectId_, repository_, syncHook_, userId_,
                                           Options{{}, std::move(selector), options_.clock});
}

std::optional<DeviceIdentity> MemoryService::device() const
{
    return options_.deviceProvider ? options_.deviceProvider() : currentMemoryDevice();
}

// Without a user this is the bare relative name "memory"; with a user but no project, the project
// part becomes "default-sandbox".
QString MemoryService::memoryDirPath() const
{
    if (userId_.isEmpty())
        return QStringLiteral("memory");
    const QString project = projectId_.isEmpty() ? QStringLiteral("default-sandbox") : projectId_;
    return QDir::fromNativeSeparators(FileToolsSandbox::projectMemoryPath(userId_, project));
}

QString MemoryService::buildGuidelinesSection() const { return buildMemoryGuidelines(memoryDirPath()); }

QString MemoryService::notePathFor(const MemoryEntry& entry) const
{
    const QString file = entry.slug + QStringLiteral(".md");
    // Tested before the user id, because the community folder doesn't depend on a user.
    if (entry.scope == MemoryScope::community)
        return QDir::fromNativeSeparators(FileToolsSandbox::communityMemoryPath()) + QLatin1Char('/') + file;
    if (userId_.isEmpty())
        return file;
    return memoryDirPath() + QLatin1Char('/') + file;
}

QString MemoryService::renderEntryForInjection(const MemoryEntry& entry) const
{
    const QDateTime now = (options_.clock ? *options_.clock : Clock::system()).nowUtc();
    QString heading = QStringLiteral("## Memory: ") + entry.slug;
    if (entry.type)
        heading += QStringLiteral(" [") + memoryTypeName(*entry.type) + QLatin1Char(']');
    heading += QStringLiteral(" (") + memoryAge(entry.mtime, now) + QLatin1Char(')');
    QString body = entry.body.trimmed();
    // The limit applies after trimming and counts QChars: a body of 4096 goes in whole, one of
    // 5000 is cut to 4096. The notice is added on top, so the finished text is longer than the
    // limit.
    if (body.size() > kMaxNoteChars)
        body = body.left(kMaxNoteChars) + QStringLiteral("\n\n> This memory file was truncated (")
               + QString::number(kMaxNoteChars) + QStringLiteral(" byte limit). Use the Read tool to view the complete file at: ")
               + notePathFor(entry);
    return memoryFreshnessNote(entry.mtime, now) + heading + QStringLiteral("\n\n") + body + QLatin1Char('\n');
}

// A missing index, a blank one and a failed read all give the same "(no memories yet)" block, so a
// storage failure doesn't stop the prompt from being built.
Task<QString> MemoryService::renderIndexBlock(MemoryScope scope)
{
    co_await scope_.enter();
    std::optional<QString> index;
    try {
        index = co_await repository_->readIndex(scope);
    } catch (...) {
        index.reset();
    }
    const QString content = index && !index->trimmed().isEmpty() ? index->trimmed() : QStringLiteral("(no memories yet)");
    co_return QStringLiteral("<memory-index source=\"") + memoryScopeName(scope) + QStringLiteral("\">\n") + content
        + QStringLiteral("\n</memory-index>");
}

Task<MemoryAttachmentResult> MemoryService::buildRelevantBlock(QStringList recentTools, QString query,
                                                               std::optional<AbortSignal> signal, ShouldSkip shouldSkip)
{
    co_await scope_.enter();
    // A local shared_ptr keeps the selector alive across the awaits below.
    const std::shared_ptr<const MemorySelector> selector = options_.selector;
    const QString trimmed = query.trimmed();
    // toUcs4 counts code points, so four emoji pass although two of them already fill four QChars.
    // The budget is tested once per turn, not per note: a turn that starts at 61439 may still
    // place its full set of notes and end above the limit.
    if (!selector || trimmed.toUcs4().size() < 4 || surfacedChars_ >= kMaxSurfacedChars)
        co_return MemoryAttachmentResult{};

    const std::optional<DeviceIdentity> here = device();
    QList<MemoryHeader> candidates;
    // User notes go in first, and the selector lets the later note win a shared file name, so
    // swapping the scopes would change which one is placed. Each scope is read in its own try, so
    // one failing leaves the other's notes available.
    for (const MemoryScope scope : {MemoryScope::user, MemoryScope::community}) {
        QList<MemoryHeader> headers;
        try {
            headers = co_await repository_->scanHeaders(scope);
        } catch (...) {
            headers.clear();
        }
        // A damaged note has nothing to surface.
        for (const MemoryHeader& h : headers)
            if (!h.damage && appliesToVisibleOn(h.appliesTo, here))
                candidates.append(h);
    }
    if (candidates.isEmpty())
        co_return MemoryAttachmentResult{};

    const QList<MemoryHeader> picks =
        co_await selector->selectRelevant(surfaced_, candidates, recentTools, std::move(signal), trimmed);
    MemoryAttachmentResult out;
    QStringList texts;
    for (const MemoryHeader& h : picks) {
        // Asked after the selection, so a skipped note isn't replaced by another and the turn may
        // place fewer than were picked.
        if (shouldSkip && shouldSkip(h.scope, h.slug))
            continue;
        std::optional<MemoryEntry> entry;
        try {
            // The note may have gone or broken since its header was scanned; it is then left out,
            // and neither picked nor bytes mentions it.
            entry = co_await repository_->read(h.scope, h.slug);
        } catch (...) {
            entry.reset();
        }
        if (!entry)
            continue;
        const QString text = renderEntryForInjection(*entry);
        texts.append(text);
        out.picked.append({h.scope, h.slug});
        out.bytes += text.size();
    }
    // Each text already ends in a newline, so joining with one more leaves a blank line between
    // notes.
    out.text = texts.join(QLatin1Char('\n'));
    co_return out;
}

QString MemoryService::layOut(const QString& userIndex, const QString& communityIndex, const QString& relevant) const
{
    QString out = QStringLiteral("## Current memory index\n\n") + userIndex + QStringLiteral("\n\n") + communityIndex
                  + QLatin1Char('\n');
    if (!relevant.isEmpty())
        out += QStringLiteral("\n## Relevant memories for this turn\n\n") + kRelevantPreamble + QStringLiteral("\n\n")
               + relevant + QLatin1Char('\n');
    return out;
}

Task<MemoryAttachmentResult> MemoryService::buildMemoryAttachment(QStringList recentTools, ShouldSkip shouldSkip,
                                                                  std::optional<AbortSignal> signal, QString userQuery)
{
    co_await scope_.enter();
    const QString userIndex = co_await renderIndexBlock(MemoryScope::user);
    const QString communityIndex = co_await renderIndexBlock(MemoryScope::community);
    MemoryAttachmentResult out =
        co_await buildRelevantBlock(std::move(recentTools), std::move(userQuery), std::move(signal), std::move(shouldSkip));
    // Only text is replaced. picked and bytes still describe the selected notes alone, so the
    // indexes and headings don't count towards the budget.
    out.text = layOut(userIndex, communityIndex, out.text);
    co_return out;
}

Task<QString> MemoryService::buildSystemPromptSection()
{
    co_await scope_.enter();
    const QString userIndex = co_await renderIndexBlock(MemoryScope::user);
    const QString communityIndex = co_await renderIndexBlock(MemoryScope::community);
    co_return buildGuidelinesSection() + QStringLiteral("\n\n") + layOut(userIndex, communityIndex, QString());
}

// Repeated keys collapse in the set, but bytes is added on each call, so commit an attachment
// once; a second time would use up its share of the budget twice.
void MemoryService::commitSurfaced(const QList<MemoryNoteKey>& picked, qint64 bytes)
{
    for (const MemoryNoteKey& key : picked)
        surfaced_.insert(key);
    surfacedChars_ += bytes;
}

// The file was changed outside the repository's write, so the index is rebuilt before anything
// else. The hook gets the note as read back from storage, and isn't called when no such note is
// found. Only the slug is taken from the path; the scope is always the user's.
Task<void> MemoryService::onMemoryNoteWritten(QString path)
{
    co_await scope_.enter();
    const QString slug = slugOfPath(path);
    co_await repository_->rebuildIndex(MemoryScope::user);
    const std::optional<MemoryEntry> entry = co_await repository_->read(MemoryScope::user, slug);
    if (entry && syncHook_)
        co_await syncHook_->onSaved(*entry, projectId_);
}

Task<void> MemoryService::onMemoryNoteDeleted(QString path)
{
    co_await scope_.enter();
    co_await forget(slugOfPath(path));
}

Task<void> MemoryService::forget(QString slug)
{
    co_await scope_.enter();
    // Removed locally first: if this throws, the hook is not told of a deletion that didn't
    // happen.
    co_await repository_->remove(MemoryScope::user, slug);
    if (syncHook_)
        co_await syncHook_->onForgotten(slug, projectId_);
}

Task<QList<MemoryHeader>> MemoryService::listHeaders()
{
    co_await scope_.enter();
    // Unlike the candidates for a turn, these headers are not filtered by damage or device.
    co_return co_await repository_->scanHeaders(MemoryScope::user);
}

} // namespace tallisk
