/*
 * Checks, asks about and confirms the local files a call wants to give to a page's open file
 * chooser. validateUploadFiles refuses a selection by shape, count, size, protection and the
 * chooser's rules. askForUpload runs that validation, stores an identity text of the chooser and
 * files under a key for the call, and returns the question for the user. takeUploadApproval
 * removes the stored text, compares it with a fresh one and returns a function that compares again
 * before the hand-over. The approvals map ties these steps together, so asking and taking must see
 * the same input and the same tool call ids.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "services/search/path_exclusion.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/abort_signal.h"
#include "utils/files/fs_paths.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/permission_context.h"
#include "utils/shown_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <set>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace tallisk {

namespace {

// A selection the page receives at once; the page's own chooser may allow less.
constexpr qsizetype kMaxUploadFiles = 20;
// Compared with a strict greater-than against the sum of the resolved files: exactly 20,000,000
// bytes pass and one byte more is refused.
constexpr qint64 kMaxUploadBytes = 20'000'000;

const char* const kUnreadable = "File must be a readable absolute path: ";
// Given for too many files, for a path listed twice and for several files where the chooser takes
// one, so the text alone does not tell which rule was broken.
const char* const kSelectionRefused = "The chooser does not allow this file selection.";

// Being noreturn, it lets the code after a check rely on the condition, such as resolved being
// non-empty. Note the swapped order: the exception takes the code first, this function the message
// first.
[[noreturn]] void refuse(const QString& message, const char* code = "InvalidInput")
{
    throw BrowserAgentException(QString::fromLatin1(code), message);
}

bool isUploadCall(const QString& name, const Json& input)
{
    return name == QLatin1String("browser_handle_dialog") && input.is_object() && input.contains("selectFiles") && input["selectFiles"].is_array() &&
           !input["selectFiles"].empty();
}

// Strings come back bare and other values as their JSON text, so a refusal can quote a number or
// an object the way it was sent.
QString textOf(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : toJsonText(value);
}

// The file a path names, with its links resolved; empty unless it is a readable regular file.
// A NUL would cut the path short below Qt, so such a path names nothing.
QString readableFile(const QString& path)
{
    if (path.contains(QChar(0)) || !QDir::isAbsolutePath(path))
        return {};
    // Empty when the target does not exist, so a dangling link ends here just as a mistyped path
    // does.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return {};
    const QFileInfo target(resolved);
    return target.isFile() && target.isReadable() ? resolved : QString();
}

#ifdef Q_OS_UNIX
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<struct stat> statOf(const QString& path)
{
    // stat follows links, so the identity is that of the file finally reached. The word struct is
    // needed because the type and the function share one name.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// The device and inode of the protected files where a second name of a file is likely to be
// found: the secret folders and files next to it, in the folders above it, in the home folder
// and in /etc. Only files on the given device can share an inode with it.
std::set<FileIdentity> protectedIdentities(const QString& resolved, dev_t device, const PathExclusion& exclusion)
{
    QStringList places;
    // Climbs until cdUp fails at the root: for /home/u/docs/a.txt the list starts with
    // /home/u/docs, /home/u, /home and /. The nearest folders come first because the count of
    // examined entries below is shared by all places.
    for (QDir dir = QFileInfo(resolved).absoluteDir();; ) {
        places << dir.absolutePath();
        if (!dir.cdUp())
            break;
    }
    if (const auto home = FsPaths::homeFolder())
        places << *home;
    places << QStringLiteral("/etc");
    static const QSet<QString> secretFolders{QStringLiteral(".ssh"), QStringLiteral(".gnupg"), QStringLiteral(".aws"), QStringLiteral(".docker")};
    std::set<FileIdentity> found;
    int examined = 0;
    const auto consider = [&](const QString& path) {
        if (!exclusion.isExcluded(path))
            return;
        // Inode numbers repeat from one device to the next, so the pair is stored rather than the
        // inode alone.
        if (const std::optional<struct stat> info = statOf(path); info && S_ISREG(info->st_mode) && info->st_dev == device)
            found.insert({info->st_dev, info->st_ino});
    };
    QSet<QString> seen;
    for (const QString& place : places) {
        if (seen.contains(place))
            continue;
        seen.insert(place);
        QDirIterator entries(place, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // One count covers the folders and the secret folders inside them, which bounds the work
        // on large trees. hasNext is asked first, so an exhausted folder uses up none of it.
        while (entries.hasNext() && ++examined < 20000) {
            const QString path = entries.next();
            const QFileInfo entry = entries.fileInfo();
            if (entry.isDir() && !entry.isSymLink() && secretFolders.contains(entry.fileName())) {
                QDirIterator inside(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
                while (inside.hasNext() && ++examined < 20000)
                    consider(inside.next());
            } else if (entry.isFile()) {
                consider(path);
            }
        }
    }
    return found;
}
#endif

// Whether the file is a protected file under another name: a hard link shares its inode, and
// every name of it reaches the same bytes.
bool isProtectedUnderAnotherName(const QString& resolved, const PathExclusion& exclusion)
{
#ifdef Q_OS_UNIX
    const std::optional<struct stat> info = statOf(resolved);
    // A link count of 1 means the file has no second name, which spares ordinary files the folder
    // walk.
    if (!info || info->st_nlink <= 1)
        return false;
    return protectedIdentities(resolved, info->st_dev, exclusion).count({info->st_dev, info->st_ino}) > 0;
#else
    Q_UNUSED(resolved);
    Q_UNUSED(exclusion);
    return false;
#endif
}

// The open dialog of the page when it is a file chooser.
std::optional<Json> pendingChooser(const std::shared_ptr<BrowserAgentPage>& page)
{
    if (!page || !page->dialog || !page->dialog->is_object() || jsonString(*page->dialog, "type") != QLatin1String("fileChooser"))
        return std::nullopt;
    return *page->dialog;
}

qint64 microseconds(const QDateTime& time)
{
    // Whole milliseconds scaled up, so 1.5 seconds after the epoch gives 1500000. An invalid time
    // becomes 0, which still compares equal to itself in two identities.
    return time.isValid() ? time.toMSecsSinceEpoch() * 1000 : 0;
}

// A path as the confirmation and the refusals show it: one line per file, so a control or
// direction character in a name cannot make one file look like another or like two, and a NUL
// cannot cut the text short.
QString shownPath(const QString& path)
{
    QString shown;
    // Works on single UTF-16 units. A line feed, for example, is shown as a backslash, the letter
    // u and 000a.
    for (const QChar c : path) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Recomputes the identity right before the files are handed over.
Task<void> recheckUpload(std::function<Task<QString>()> identify, QString approved)
{
    // The function and the approved text are parameters by value because this coroutine is
    // suspended here; references could dangle by the time it resumes.
    Task<QString> identifying = identify();
    const QString current = co_await std::move(identifying);
    if (current != approved)
        refuse(QStringLiteral("The file or file chooser changed while waiting. Request fresh approval."), "TargetChanged");
}

} // namespace

// Built from the input by both askForUpload and takeUploadApproval, so another page or file list
// finds no approval. forgetUploadApprovals parses this text and expects the call id first and the
// agent id second; keep that order.
QString BrowserAgentTool::uploadKey(const Json& input) const
{
    const auto opt = [](const std::optional<QString>& v) { return v ? Json(*v) : Json(nullptr); };
    const auto field = [&](const char* key) { return input.is_object() && input.contains(key) ? input[key] : Json(nullptr); };
    return toJsonText(Json::array({opt(currentToolUseId()), opt(currentToolAgentId()), field("pageId"), field("selectFiles")}));
}

// Gathers what an approval is bound to: the chooser's dialog id and, for each file, its path,
// resolved path, size, two times and the bridge's snapshot. As the result is one JSON text, a link
// pointed elsewhere or a rewritten file shows up as a plain string difference.
Task<QString> BrowserAgentTool::uploadIdentity(Json input)
{
    if (!service_)
        refuse(QStringLiteral("The browser is not available."), "Unavailable");
    const QString pageId = jsonString(input, "pageId");
    const std::shared_ptr<BrowserAgentPage> page = service_->pageFor(pageId);
    // Read once before the loop, so each file's request names the same dialog even when the page
    // opens another during the waits.
    const Json dialogId = page && page->dialog && page->dialog->is_object() && page->dialog->contains("dialogId") ? (*page->dialog)["dialogId"] : Json(nullptr);
    Json identity = Json::array({dialogId});
    for (const Json& entry : input["selectFiles"]) {
        const QString path = textOf(entry);
        Json request = Json::object();
        request["id"] = service_->requirePage(pageId)->nativeId;
        request["dialogId"] = dialogId;
        request["path"] = path;
        Task<Json> snapshotting = service_->bridge().call(QStringLiteral("snapshotUpload"), std::move(request));
        const Json snapshot = co_await std::move(snapshotting);
        const QFileInfo info(path);
        identity.push_back(Json::array({path, info.canonicalFilePath(), info.size(), microseconds(info.lastModified()),
                                        microseconds(info.metadataChangeTime()), snapshot}));
    }
    co_return toJsonText(identity);
}

// Goes from cheap to costly and stops at the first refusal. A selection that is absent or null
// returns quietly, since the call may be an ordinary dialog answer; an empty list passes as well.
void BrowserAgentTool::validateUploadFiles(const Json& input) const
{
    if (!input.is_object() || !input.contains("selectFiles") || input["selectFiles"].is_null())
        return;
    const Json& files = input["selectFiles"];
    if (!files.is_array())
        refuse(QString::fromLatin1(kUnreadable) + textOf(files));
    if (qsizetype(files.size()) > kMaxUploadFiles)
        refuse(QString::fromLatin1(kSelectionRefused));
    const PathExclusion exclusion(readExcludeGlobs());
    QSet<QString> seen;
    qint64 total = 0;
    for (const Json& entry : files) {
        if (!entry.is_string())
            refuse(QString::fromLatin1(kUnreadable) + textOf(entry));
        const QString path = textOf(entry);
        // Compares the paths as written, before links are resolved.
        if (seen.contains(path))
            refuse(QString::fromLatin1(kSelectionRefused));
        seen.insert(path);
        const QString resolved = readableFile(path);
        if (resolved.isEmpty())
            refuse(QString::fromLatin1(kUnreadable) + shownPath(path));
        // Both the given name and its target are judged, since an ordinary name may link to a
        // protected file and a protected name may link elsewhere. The hard link search stands last
        // because it may have to walk folders.
        if (FileToolsSandbox::isOtherUserTree(path, owner_) || FileToolsSandbox::isOtherUserTree(resolved, owner_) || exclusion.isExcluded(path) ||
            exclusion.isExcluded(resolved) || isProtectedUnderAnotherName(resolved, exclusion))
            refuse(QStringLiteral("Uploading protected or other-account files is not allowed."), "PermissionDenied");
        total += QFileInfo(resolved).size();
    }
    if (total > kMaxUploadBytes)
        refuse(QStringLiteral("The selected files exceed the 20 MB upload limit."));
    // The chooser's own rules are checked again before the files are sent; refusing here spares
    // the user a confirmation for a selection the page cannot take.
    const std::optional<Json> chooser = service_ ? pendingChooser(service_->pageFor(jsonString(input, "pageId"))) : std::nullopt;
    // Without a chooser there are no rules to compare with; askForUpload has its own refusal for
    // that case.
    if (!chooser)
        return;
    if (files.size() > 1 && !(chooser->contains("multiple") && (*chooser)["multiple"] == Json(true)))
        refuse(QString::fromLatin1(kSelectionRefused));
    // A link is judged by the file it leads to: that is what the page receives.
    for (const Json& entry : files)
        if (!windowsUploadAccepts(jsonString(*chooser, "accept"), textOf(entry)) ||
            !windowsUploadAccepts(jsonString(*chooser, "accept"), readableFile(textOf(entry))))
            refuse(QStringLiteral("A selected file does not match the input file type restriction."));
}

Task<std::optional<PermissionDecision>> BrowserAgentTool::askForUpload(Json input, AbortSignal signal)
{
    const ToolValidation validation = co_await validateInput(input);
    if (!validation.isValid)
        co_return PermissionDecision(PermissionDeny{validation.message.value_or(QString())});
    if (!pendingChooser(service_->pageFor(jsonString(input, "pageId"))))
        co_return PermissionDecision(PermissionDeny{QStringLiteral("There is no pending file chooser.")});
    const QString key = uploadKey(input);
    Task<QString> identifying = uploadIdentity(input);
    const QString identity = co_await std::move(identifying);
    // Tested after the wait and before the insert, so an interrupted request leaves no stored
    // approval.
    if (signal.isAborted())
        co_return PermissionDecision(PermissionDeny{QStringLiteral("Browser request interrupted.")});
    // Twenty records bound the map. A call that already has one may pass, as it adds nothing.
    if (!uploadApprovals_.contains(key) && uploadApprovals_.size() >= 20)
        co_return PermissionDecision(PermissionDeny{QStringLiteral("Too many pending uploads. Finish or cancel outstanding requests.")});
    // A repeated question keeps the first identity. If a file changed in between,
    // takeUploadApproval compares with the older text and refuses.
    if (!uploadApprovals_.contains(key))
        uploadApprovals_.insert(key, identity);
    // Each file as the user knows it and, for a link, the file the page would really get.
    QStringList files;
    for (const Json& entry : input["selectFiles"]) {
        const QString path = textOf(entry);
        const QString resolved = readableFile(path);
        // cleanPath first drops dots and doubled slashes, so /a/./b is not presented as a link to
        // /a/b.
        if (!resolved.isEmpty() && resolved != QDir::cleanPath(path))
            files << shownPath(path) + QStringLiteral(" → ") + shownPath(resolved);
        else
            files << shownPath(path);
    }
    const std::shared_ptr<BrowserAgentPage> page = service_->pageFor(jsonString(input, "pageId"));
    const ShownText shown{I18N_NOOP("Send these local files to {origin}?\n{files}"),
                          {browserApprovalOriginArg(page && page->url ? page->url() : QUrl()),
                           {QStringLiteral("files"), files.join(QLatin1Char('\n'))}}};
    PermissionAskConfirm ask;
    ask.title = I(QStringLiteral("Confirm file upload"));
    ask.message = shown.english();
    ask.shownMessage = shown;
    ask.confirmLabel = QStringLiteral("Confirm");
    ask.cancelLabel = QStringLiteral("Cancel");
    ask.destructive = false;
    co_return PermissionDecision(std::move(ask));
}

// An empty function means there is nothing to recheck. Otherwise the returned function owns copies
// of the input and the identity but also holds this, so the tool must outlive it.
Task<std::function<Task<void>()>> BrowserAgentTool::takeUploadApproval(Json input)
{
    if (!isUploadCall(name_, input))
        co_return std::function<Task<void>()>();
    // Consumed whatever follows: an approval serves one attempt.
    const QString key = uploadKey(input);
    // take reads and removes in one step ahead of the co_await, so a second attempt with the same
    // key during the wait finds nothing.
    const std::optional<QString> approved = uploadApprovals_.contains(key) ? std::optional<QString>(uploadApprovals_.take(key)) : std::nullopt;
    Task<QString> identifying = uploadIdentity(input);
    const QString current = co_await std::move(identifying);
    // Both conditions are needed: a bypass with no stored identity is refused too.
    if (!(currentToolUserApproved() || currentToolBypassApproved()) || !approved || *approved != current)
        refuse(QStringLiteral("File upload needs fresh user approval; the file or chooser may have changed."), "ApprovalRequired");
    std::function<Task<QString>()> identify = [this, input] { return uploadIdentity(input); };
    co_return std::function<Task<void>()>([identify, approvedIdentity = *approved] { return recheckUpload(identify, approvedIdentity); });
}

void BrowserAgentTool::forgetUploadApprovals(const QString& toolUseId, const std::optional<QString>& agentId)
{
    const Json agent = agentId ? Json(*agentId) : Json(nullptr);
    for (auto it = uploadApprovals_.begin(); it != uploadApprovals_.end();) {
        const std::optional<Json> key = tryParseJson(it.key().toUtf8());
        // Drops the records of one tool call whatever their page or files. An absent agent id
        // matches just the keys written with null, and a key that is not an array of two or more
        // is left in place.
        const bool mine = key && key->is_array() && key->size() >= 2 && (*key)[0] == Json(toolUseId) && (*key)[1] == agent;
        it = mine ? uploadApprovals_.erase(it) : std::next(it);
    }
}

} // namespace tallisk
