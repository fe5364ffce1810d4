/*
 * Runs the browser tools against a real page with a file input, served over loopback HTTP, and
 * checks when local files may reach that page. An upload goes through one tool object in two
 * steps: the mandatory permission check stores what the user is asked to approve under the current
 * call, and the execution takes that approval, compares it with the present files and chooser, and
 * then answers the chooser. Both steps must run inside a ToolCallScope with the same call id and
 * agent, because the approval is looked up through them. The first test needs no page and covers
 * input validation alone.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/coding/browser/cc_browser_model.h"
#include "plugins/browser_agent/browser_agent_feature.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/browser_tool_stand_ins.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tools/file_tools_sandbox.h"
#include "tool_registry.h"
#include "utils/async/abort_signal.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtWidgets/QWidget>

#include <map>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace browser_upload_test {

// The time allowed for each step that depends on the web view, which is far slower to start and
// load than the rest of the test.
constexpr int kTabMs = 60000;

// Both attributes of the input matter to the tests: accept makes a text file a refusable choice,
// and multiple lets two files through. The input sits at the top left corner so that it lies
// inside the 640 by 480 view that SetUp shows.
const char* const kUploadPage =
    "<!doctype html><title>Upload</title><body style='margin:0'>"
    "<input id=pics type=file accept='image/png' multiple style='position:absolute;left:0;top:0;width:240px;height:40px'>";

// Returns the path so that a file can be created inside an expression. An existing file is
// replaced, which the tests use to change a file after its approval. A failed write marks the test
// as failed but does not stop it.
QString write(const QString& path, const QByteArray& bytes)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

// Builds the call context that a ToolCallScope puts in force. Without an agent name agentId stays
// unset, which is a different context from any named agent. The approved flag stands for the
// user's own consent to this very call.
ToolCallValues callOf(const char* toolUseId, bool approved = true, const char* agent = nullptr)
{
    ToolCallValues values;
    values.toolUseId = QString::fromLatin1(toolUseId);
    if (agent)
        values.agentId = QString::fromLatin1(agent);
    values.userApproved = approved;
    return values;
}

// The refusal of a decision, or what it asks.
std::string decisionText(const std::optional<PermissionDecision>& decision)
{
    if (!decision)
        return "<none>";
    if (const auto* deny = std::get_if<PermissionDeny>(&*decision))
        return "deny: " + deny->message.toStdString();
    // The destructive mark is part of the text, so an exact comparison with a text that lacks it
    // also proves that the question was not flagged destructive.
    if (const auto* ask = std::get_if<PermissionAskConfirm>(&*decision))
        return QString(ask->title + QStringLiteral(" | ") + ask->message + (ask->destructive ? QStringLiteral(" | destructive") : QString())).toStdString();
    return "<other>";
}

// The tools are made with a null service, so these inputs have to be judged from their JSON alone.
// A key chord is refused by its modifier first where that is unknown, as in "Hyper+a", while
// "Control+" has a known modifier and fails on the empty key after it.
TEST(BrowserAgentToolInput, KeysAndFileListsAreCheckedBeforeAnythingRuns)
{
    const struct {
        const char* tool;
        Json input;
        const char* expected;
    } cases[] = {
        {"browser_press_key", {{"key", "Control+Shift+a"}}, "ok"},
        {"browser_press_key", {{"key", "Hyper+a"}}, "InvalidInput: Unknown keyboard modifier."},
        {"browser_press_key", {{"key", "F5"}}, "InvalidInput: Unsupported Windows keyboard key."},
        {"browser_type", {{"text", "x"}, {"key", "Control+"}}, "InvalidInput: Unsupported Windows keyboard key."},
        {"browser_type", {{"text", "x"}, {"submit", true}}, "ok"},
        // A single path where a list belongs would otherwise reach the chooser as one file, unasked.
        {"browser_handle_dialog", {{"selectFiles", "/etc/hostname"}}, "InvalidInput: File must be a readable absolute path: /etc/hostname"},
        {"browser_handle_dialog", {{"selectFiles", Json::array({7})}}, "InvalidInput: File must be a readable absolute path: 7"},
    };
    for (const auto& c : cases) {
        const auto t = std::make_shared<BrowserAgentTool>(QString::fromLatin1(c.tool), QStringLiteral("conv-1"), nullptr, QStringLiteral("u1"));
        const ToolValidation v = runTask(t->validateInput(c.input));
        EXPECT_EQ(v.isValid ? std::string("ok") : v.message.value_or(QString()).toStdString(), c.expected) << c.tool << " " << c.input.dump();
    }
}

// A shared tab on a page with a multi-file image input, and the conversation's browser tools.
class BrowserAgentUploadTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since the web engine has to be prepared before
    // any view exists.
    static void SetUpTestSuite()
    {
        tallisk::test::prepareWebEngineForTests();
        FileToolsSandbox::warmAppDataRoot();
    }

    void SetUp() override
    {
        ASSERT_TRUE(files.isValid());
        http.route(QStringLiteral("GET"), QStringLiteral("/upload"), HttpReply::text(200, kUploadPage, "text/html"));
        service = std::make_shared<BrowserAgentService>(owner);
        // The first callback answers a request to bring the tab to the front, and is the point
        // where a test can slip in a change while an upload is already running. The second one
        // reports that the user chose no page, so the tools can only work on the tab linked below.
        host = service->bindHost(
            [this](QString) {
                if (onFront)
                    onFront();
                return test::browserTabInFront();
            },
            [](std::optional<QString>, bool, AbortSignal) { return test::noBrowserPageChosen(); });
        model = std::make_unique<CcBrowserModel>(CcBrowserModel::BeforeNavigate{}, CcBrowserModel::ReadAccessRoot{}, QString(),
                                                 CcBrowserModel::IsCurrentSession{}, windowsBrowserProfile(owner));
        link = std::make_unique<CcBrowserAgentPageLink>(service, *model, QStringLiteral("sk_1"), true, [] { return true; });
        // The title is awaited together with the end of loading, because an idle model alone could
        // also be one that has not begun to load.
        runTask(link->start(http.url(QStringLiteral("/upload")).toString()), kTabMs, 0);
        ASSERT_TRUE(waitUntil([&] { return model->title() == QLatin1String("Upload") && !model->isLoading(); }, kTabMs, 0));
        // Shown, as a tab the agent acts on is brought to the front: a hidden page opens no chooser.
        QWidget* view = webviewPlugin().viewWidget(model->controller().webview().textureId());
        ASSERT_TRUE(view);
        view->resize(640, 480);
        view->show();
        // All tools share one service and one conversation scope, but each object keeps its own
        // pending approvals. That is why the counts are read from the dialog tool only. The cast
        // is unchecked and relies on the factory making BrowserAgentTool objects.
        for (const QString& name : browserToolNames())
            tools[name] = std::static_pointer_cast<BrowserAgentTool>(makeBrowserAgentTool(name, QStringLiteral("conv-1"), service, owner));
    }

    // The link goes first because it was built on the model and the service, and the host is
    // unbound while the service is still usable.
    void TearDown() override
    {
        link->dispose();
        model->dispose();
        service->unbindHost(host);
        service->dispose();
    }

    BrowserAgentTool& dialogTool() { return *tools[QStringLiteral("browser_handle_dialog")]; }

    // Clicks the input and then waits until the linked page reports a dialog of type fileChooser.
    // Without that wait an upload could be asked for too early and be denied for want of a
    // chooser. The wait's assertion ends only this helper, not the test that called it.
    void openChooser()
    {
        ToolCallScope zone(callOf("click"));
        runTask(tools[QStringLiteral("browser_snapshot")]->execute(Json{{"pageId", "sk_1"}}), kTabMs, 0);
        runTask(tools[QStringLiteral("browser_click")]->execute(Json{{"pageId", "sk_1"}, {"selector", "#pics"}, {"element", "Pictures"}}), kTabMs, 0);
        ASSERT_TRUE(waitUntil([&] { return link->page()->dialog && jsonString(*link->page()->dialog, "type") == QLatin1String("fileChooser"); }, kTabMs, 0));
    }

    // The scope stays alive until the task has finished, so that the approval is filed under the
    // given call id and agent.
    std::optional<PermissionDecision> mandatory(const Json& input, ToolCallValues values)
    {
        ToolCallScope zone(std::move(values));
        return runTask(dialogTool().checkMandatoryPermissions(input, nullptr), kTabMs, 0);
    }

    // The failure of an execution, or "executed".
    std::string failureOf(const Json& input, ToolCallValues values)
    {
        // Executes without asking first, so a test decides itself whether an approval exists.
        // Refusals arrive in two forms, as a thrown error or as a result with ok set to false, and
        // the "state: " prefix keeps them apart.
        ToolCallScope zone(std::move(values));
        try {
            const Json data = runTask(dialogTool().execute(input), kTabMs, 0).data;
            // With the chooser still open, a refused reply comes back as the page's state.
            if (data.contains("ok") && data["ok"] == Json(false))
                return "state: " + jsonString(data, "message").toStdString();
            return "executed";
        } catch (const BrowserAgentException& e) {
            return e.text().toStdString();
        } catch (const ToolArgumentError& e) {
            return e.message().toStdString();
        }
    }

    // The files the page's input holds, as names and sizes.
    std::string picked()
    {
        // Reading the selection uses a call id of its own, so it cannot disturb an upload call
        // under test.
        ToolCallScope zone(callOf("read-picked"));
        // Two chosen files give a text such as "a.png:7,b.png:1235"; an empty selection gives an
        // empty text.
        const Json r = runTask(tools[QStringLiteral("browser_evaluate")]->execute(Json{{"pageId", "sk_1"}, {"code", "return [...document.getElementById('pics').files].map(f => f.name + ':' + f.size).join(',');"}}), kTabMs, 0).data;
        return jsonString(r, "result").toStdString();
    }

    // The site the questions name.
    QString origin() const { return http.url(QStringLiteral("/")).toString().chopped(1); }

    // A new id for each test gives it its own browser profile and its own user folder, so nothing
    // carries over from one test to the next.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir files;
    LoopbackHttpServer http;
    std::shared_ptr<BrowserAgentService> service;
    BrowserHostToken host;
    std::unique_ptr<CcBrowserModel> model;
    std::unique_ptr<CcBrowserAgentPageLink> link;
    std::map<QString, std::shared_ptr<BrowserAgentTool>> tools;
    // Runs when an operation brings the tab to the front, after the call took its approval.
    std::function<void()> onFront;
};

// The steps build on each other: the chooser opened once stays pending through every refused
// attempt, and the files changed on the way keep their new sizes until the final upload.
TEST_F(BrowserAgentUploadTest, ApprovedFilesReachThePageOnlyAsApproved)
{
    const QString a = write(files.filePath(QStringLiteral("a.png")), QByteArray("\x89PNG-a", 6));
    const QString b = write(files.filePath(QStringLiteral("b.png")), QByteArray(1234, 'b'));
    const Json upload{{"pageId", "sk_1"}, {"selectFiles", Json::array({a, b})}};

    EXPECT_EQ(decisionText(mandatory(upload, callOf("u0"))), "deny: There is no pending file chooser.");
    openChooser();
    const std::string asked = QString(QStringLiteral("Confirm file upload | Send these local files to ") + origin() + QStringLiteral("?\n") + a + u'\n' + b).toStdString();
    EXPECT_EQ(decisionText(mandatory(upload, callOf("u1"))), asked);
    EXPECT_EQ(dialogTool().pendingUploadCount(), 1);

    // An attempt consumes the approval even when it stops before the page: a retry needs a new one.
    ToolCallValues stopped = callOf("u1");
    // The signal is aborted before the execution starts, so the call ends as interrupted, yet its
    // approval is gone afterwards.
    stopped.callSignal = std::make_shared<AbortSignal>();
    stopped.callSignal->abort();
    EXPECT_EQ(failureOf(upload, stopped), "Interrupted: The browser operation was interrupted.");
    EXPECT_EQ(dialogTool().pendingUploadCount(), 0);
    const std::string fresh = "ApprovalRequired: File upload needs fresh user approval; the file or chooser may have changed.";
    EXPECT_EQ(failureOf(upload, callOf("u1")), fresh);

    // Approved, but not by the user for this call; approved, but the file changed since.
    ASSERT_EQ(decisionText(mandatory(upload, callOf("u2"))), asked);
    // The stored approval matches here; what is missing is the user's consent in the call context.
    EXPECT_EQ(failureOf(upload, callOf("u2", false)), fresh);
    ASSERT_EQ(decisionText(mandatory(upload, callOf("u3"))), asked);
    // The file grows from 1234 to 1235 bytes, so it no longer matches what was recorded when the
    // user was asked.
    write(b, QByteArray(1235, 'c'));
    EXPECT_EQ(failureOf(upload, callOf("u3")), fresh);

    // What a call leaves is dropped when it ends, in its own agent's context only.
    for (const char* agent : {"a1", "a2"})
        ASSERT_EQ(decisionText(mandatory(upload, callOf("u4", true, agent))), asked);
    // The same call id under two agents makes two entries. Finishing it as a1 below therefore
    // leaves the entry of a2.
    EXPECT_EQ(dialogTool().pendingUploadCount(), 2);
    {
        ToolCallScope zone(callOf("u4", true, "a1"));
        dialogTool().finishToolCall(QStringLiteral("u4"));
    }
    EXPECT_EQ(dialogTool().pendingUploadCount(), 1);

    // At most 20 wait at once; a call already waiting is asked again.
    QStringList waiting;
    // The entry left by a2 and the calls p0 to p18 make 20, so p19 is turned away. Asking p0 again
    // replaces its own entry and the count stays at 20.
    for (int i = 0; i < 19; ++i)
        waiting << QStringLiteral("p%1").arg(i);
    for (const QString& id : waiting)
        ASSERT_EQ(decisionText(mandatory(upload, callOf(qPrintable(id)))), asked);
    EXPECT_EQ(decisionText(mandatory(upload, callOf("p19"))), "deny: Too many pending uploads. Finish or cancel outstanding requests.");
    EXPECT_EQ(decisionText(mandatory(upload, callOf("p0"))), asked);
    EXPECT_EQ(dialogTool().pendingUploadCount(), 20);
    for (const QString& id : waiting) {
        ToolCallScope zone(callOf(qPrintable(id)));
        dialogTool().finishToolCall(id);
    }
    EXPECT_EQ(dialogTool().pendingUploadCount(), 1);

    // A change after the call took its approval, right before the files are handed over.
    ASSERT_EQ(decisionText(mandatory(upload, callOf("u6"))), asked);
    // The file grows from 6 to 7 bytes when the tab is brought forward, after the first comparison
    // has passed. Only the second check, right before the hand-over, can notice it. The path is
    // captured by value because the callback is kept in the fixture.
    onFront = [a] { write(a, QByteArray("\x89PNG-aa", 7)); };
    EXPECT_EQ(failureOf(upload, callOf("u6")),
              "state: The file or file chooser changed while waiting. Request fresh approval. Inspect the current state before retrying.");
    // Cleared so that the next upload runs without a change in the middle.
    onFront = nullptr;
    EXPECT_EQ(picked(), "");

    // The new question records the files as they are now, 7 and 1235 bytes, so this upload goes
    // through.
    ASSERT_EQ(decisionText(mandatory(upload, callOf("u5"))), asked);
    EXPECT_EQ(failureOf(upload, callOf("u5")), "executed");
    EXPECT_EQ(picked(), "a.png:7,b.png:1235");
    // The chooser is answered: the same call cannot send the files again.
    EXPECT_EQ(failureOf(upload, callOf("u5")).rfind("TargetChanged: ", 0), 0u);
    EXPECT_EQ(decisionText(mandatory(upload, callOf("u7"))), "deny: There is no pending file chooser.");
}

// Each selection breaks one rule, and the chooser is open throughout, so a refusal cannot come
// from a missing chooser.
TEST_F(BrowserAgentUploadTest, SelectionsOutsideTheRulesAreRefusedBeforeTheUserIsAsked)
{
    const QString image = write(files.filePath(QStringLiteral("ok.png")), "png");
    const QString text = write(files.filePath(QStringLiteral("notes.txt")), "notes");
    // A folder with a picture's name: it exists and has the right ending, but it is not a file
    // that can be read.
    QDir(files.path()).mkpath(QStringLiteral("album.png"));
    QDir(files.path()).mkpath(QStringLiteral(".ssh"));
    const QString key = write(files.filePath(QStringLiteral(".ssh/id.png")), "secret");
    QFile::link(key, files.filePath(QStringLiteral("holiday.png")));
    // A second name of the key itself: no link to follow, the same file.
    const QString twin = files.filePath(QStringLiteral("twin.png"));
    // Nothing in the path of twin.png mentions the .ssh folder, so a check of paths alone would
    // let it pass.
    ASSERT_EQ(::link(QFile::encodeName(key).constData(), QFile::encodeName(twin).constData()), 0);
    const QString theirs = FileToolsSandbox::userRootPath(QStringLiteral("someone-else"));
    ASSERT_TRUE(QDir().mkpath(theirs));
    write(theirs + QStringLiteral("/face.png"), "face");
    // The user's own folder has to exist for the case that starts in it and climbs through ".."
    // into the other account's folder.
    const QString mine = FileToolsSandbox::userRootPath(owner);
    ASSERT_TRUE(QDir().mkpath(mine));
    const QString big = files.filePath(QStringLiteral("big.png"));
    {
        // Resizing gives the file its length, one byte above 20,000,000, without writing that much
        // data. The block closes it before it is offered for upload.
        QFile out(big);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.resize(20'000'001));
    }
    // All 21 files are distinct and of the accepted type, so only their number can be the reason
    // for the refusal.
    QStringList many;
    for (int i = 0; i < 21; ++i)
        many << write(files.filePath(QStringLiteral("m%1.png").arg(i)), "m");

    openChooser();
    const QString unreadable = QStringLiteral("InvalidInput: File must be a readable absolute path: ");
    const QString protectedFile = QStringLiteral("PermissionDenied: Uploading protected or other-account files is not allowed.");
    const struct {
        Json files;
        QString refusal;
    } cases[] = {
        {Json::array({QString(theirs + QStringLiteral("/face.png"))}), protectedFile},
        {Json::array({QString(mine + QStringLiteral("/../") + QDir(theirs).dirName() + QStringLiteral("/face.png"))}), protectedFile},
        {Json::array({files.filePath(QStringLiteral("holiday.png"))}), protectedFile},
        {Json::array({twin}), protectedFile},
        {Json::array({files.filePath(QStringLiteral("album.png"))}), unreadable + files.filePath(QStringLiteral("album.png"))},
        {Json::array({"ok.png"}), unreadable + QStringLiteral("ok.png")},
        {Json::array({files.filePath(QStringLiteral("missing.png"))}), unreadable + files.filePath(QStringLiteral("missing.png"))},
        // A NUL would cut the path back to a file that exists.
        {Json::array({QString(image + QChar(0) + QStringLiteral(".png")).toStdString()}), unreadable + image + QStringLiteral("\\u0000.png")},
        {Json::array({image, image}), QStringLiteral("InvalidInput: The chooser does not allow this file selection.")},
        {Json(many), QStringLiteral("InvalidInput: The chooser does not allow this file selection.")},
        {Json::array({big}), QStringLiteral("InvalidInput: The selected files exceed the 20 MB upload limit.")},
        {Json::array({image, text}), QStringLiteral("InvalidInput: A selected file does not match the input file type restriction.")},
    };
    // Every selection is tried twice, once as a question and once as a direct execution. The
    // execution gives the same refusal rather than the one for a missing approval, which shows
    // that it applies the selection rules itself, before it looks for an approval.
    for (const auto& c : cases) {
        const Json input{{"pageId", "sk_1"}, {"selectFiles", c.files}};
        EXPECT_EQ(decisionText(mandatory(input, callOf("r1"))), "deny: " + c.refusal.toStdString()) << c.files.dump();
        EXPECT_EQ(failureOf(input, callOf("r1")), c.refusal.toStdString()) << c.files.dump();
    }
    // A refused question leaves no approval behind that a later execution could use.
    EXPECT_EQ(dialogTool().pendingUploadCount(), 0);
    EXPECT_EQ(picked(), "");
    // The tab then closes with its chooser still open: the clean-up outlives the view.
}

// The question lists one file per line, so a raw line break in a name would look like one more
// file, and a direction override would make the ending read differently from what it is.
TEST_F(BrowserAgentUploadTest, TheConfirmationShowsEveryFileOnItsOwnLine)
{
    // Names a page could hand the model: a line break, a direction override, a NUL written out.
    const QString dir = files.filePath(QStringLiteral("odd"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString broken = write(dir + QStringLiteral("/two\nlines.png"), "1");
    const QString turned = write(dir + QStringLiteral("/gnp.\u202Eexe.png"), "2");
    // This name holds a backslash and a zero as ordinary characters, and it is shown unchanged.
    const QString literal = write(dir + QStringLiteral("/nul\\0.png"), "3");
    openChooser();
    const Json input{{"pageId", "sk_1"}, {"selectFiles", Json::array({broken, turned, literal})}};
    EXPECT_EQ(decisionText(mandatory(input, callOf("o1"))),
              QString(QStringLiteral("Confirm file upload | Send these local files to ") + origin() + QStringLiteral("?\n") + dir + QStringLiteral("/two\\u000alines.png\n") + dir +
               QStringLiteral("/gnp.\\u202eexe.png\n") + literal)
                  .toStdString());
    // Escaping affects the question only: the files are opened and sent under their real names.
    EXPECT_EQ(failureOf(input, callOf("o1")), "executed");
    const std::string names = QStringLiteral("two\nlines.png:1,gnp.\u202Eexe.png:1,nul\\0.png:1").toStdString();
    EXPECT_EQ(picked(), names);
}

// The type rule and the question both look at a link's target, so a link's own name cannot change
// what is accepted.
TEST_F(BrowserAgentUploadTest, ALinkIsJudgedByTheFileItLeadsTo)
{
    const QString notes = write(files.filePath(QStringLiteral("private-notes.txt")), "private notes");
    const QString photo = files.filePath(QStringLiteral("holiday-photo.png"));
    ASSERT_TRUE(QFile::link(notes, photo));
    const QString real = write(files.filePath(QStringLiteral("cover-real.png")), "cover");
    const QString cover = files.filePath(QStringLiteral("cover.png"));
    ASSERT_TRUE(QFile::link(real, cover));
    openChooser();

    // The image-only input would have received the notes under the picture's name.
    const Json toNotes{{"pageId", "sk_1"}, {"selectFiles", Json::array({photo})}};
    const std::string refused = "InvalidInput: A selected file does not match the input file type restriction.";
    EXPECT_EQ(decisionText(mandatory(toNotes, callOf("l1"))), "deny: " + refused);
    EXPECT_EQ(failureOf(toNotes, callOf("l1")), refused);
    EXPECT_EQ(picked(), "");

    // A link to a file the input takes is asked about with the file it leads to.
    const Json toCover{{"pageId", "sk_1"}, {"selectFiles", Json::array({cover})}};
    // The question shows the link as it was given, then an arrow and the real file, so the user
    // sees which content leaves the machine.
    EXPECT_EQ(decisionText(mandatory(toCover, callOf("l2"))),
              QString(QStringLiteral("Confirm file upload | Send these local files to ") + origin() + QStringLiteral("?\n") + cover + QStringLiteral(" → ") + real)
                  .toStdString());
    EXPECT_EQ(failureOf(toCover, callOf("l2")), "executed");
    // The page receives the target's name, cover-real.png, with the 5 bytes of "cover", and not
    // the name of the link.
    EXPECT_EQ(picked(), "cover-real.png:5");
}

} // namespace browser_upload_test
