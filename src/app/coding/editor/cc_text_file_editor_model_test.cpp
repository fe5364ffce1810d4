/*
 * Drives CcTextFileEditorModel over real files in a temporary directory and judges it by the bytes
 * left on disk as well as by its flags. The usual path is write a file, load it, call
 * markContentChanged for a key press, change the file as another program would, then save and
 * compare. The model does not hold edited text, so each save is handed the text to write. Where
 * two operations must overlap, the Task is kept in a variable and finished later, with the work
 * pool or the save hook holding the disk side still. That hook is shared by the whole process, so
 * a test that sets it clears it again.
 */
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "tests/support/held_work_pool.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/required_peer.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Truncates and rewrites the file under the same name, so an existing file keeps its inode, its
// hard links and its mode. The bytes are on disk at return because the QFile closes as it leaves
// scope. A failed ASSERT here ends this helper, not the test that called it.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened gives a null array, which compares equal to an empty one; a test
// that must tell a missing file from an empty one also asks whether it exists.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes as another program would, with a modification time clearly after any earlier one.
void writeFromOutside(const QString& path, const QByteArray& bytes, int secondsLater)
{
    // The write comes first because it sets the modification time itself and would undo a time set
    // before it.
    writeBytes(path, bytes);
    QFile f(path);
    // ReadWrite opens without truncating, so the bytes just written survive while the open file's
    // time is moved forward.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(secondsLater), QFileDevice::FileModificationTime));
}

// Converts with a separate program, so the expected bytes do not come from the encoder under test.
// A non-zero exit is recorded as a failure, with iconv's own message, and the output so far is
// still returned.
QByteArray iconv(const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(QStringLiteral("iconv"), args);
    p.write(input);
    // Closing the channel tells iconv its input has ended; without it the program would wait for
    // more and the call would run into the ten second limit.
    p.closeWriteChannel();
    p.waitForFinished(10000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return p.readAllStandardOutput();
}

// gtest builds a new fixture for each test, so file names can be reused between tests. The
// directory outlives the models, which are locals of the test body, and is removed with the
// fixture.
class TextFileModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(TextFileModelTest, LegacyAndUnicodeFilesSaveByteIdentical)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"iconv"}));
    // Has a CRLF ending, a bare LF ending and a last line with no ending, so a save that unified
    // line endings or added a final one would change the bytes.
    const QByteArray text = QStringLiteral("第一行 line one\r\n中文与 ASCII mixed: 你好，世界！\n末行").toUtf8();
    struct Case {
        QString name;
        QByteArray bytes;
        QString encoding;
        QString iconvName;
    };
    // The byte order marks are put in front by hand because iconv writes none for UTF-16LE or
    // UTF-16BE. For the way back the name is plain UTF-16, which lets iconv pick the byte order
    // from the mark in the saved file.
    const QList<Case> cases{
        {"gbk.txt", iconv({"-f", "UTF-8", "-t", "GBK"}, text), "gbk", "GBK"},
        {"le.txt", QByteArray("\xFF\xFE", 2) + iconv({"-f", "UTF-8", "-t", "UTF-16LE"}, text), "utf16le", "UTF-16"},
        {"be.txt", QByteArray("\xFE\xFF", 2) + iconv({"-f", "UTF-8", "-t", "UTF-16BE"}, text), "utf16be", "UTF-16"},
        {"bom.txt", QByteArray("\xEF\xBB\xBF") + text, "utf8bom", "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        writeBytes(path(c.name), c.bytes);
        CcTextFileEditorModel model(path(c.name), c.name);
        runTask(model.load());
        ASSERT_FALSE(model.error()) << model.error()->toStdString();
        EXPECT_EQ(model.encoding().name, c.encoding);
        EXPECT_EQ(model.content(), QString::fromUtf8(text));
        // Marks the model dirty although the text is the same, so the save really goes through the
        // write path and the later isDirty check shows that the save cleared the flag.
        model.markContentChanged();
        EXPECT_EQ(runTask(model.save(model.content())).status, SaveStatus::success);
        EXPECT_FALSE(model.isDirty());
        const QByteArray saved = readBytes(path(c.name));
        EXPECT_EQ(saved.toHex(), c.bytes.toHex());
        QByteArray back = iconv({"-f", c.iconvName, "-t", "UTF-8"}, saved);
        // Decoding from UTF-8 to UTF-8 leaves the three mark bytes of bom.txt in place, while the
        // reference text has none, so they are cut off before the comparison.
        if (back.startsWith("\xEF\xBB\xBF"))
            back.remove(0, 3);
        EXPECT_EQ(back, text);
    }
}

TEST_F(TextFileModelTest, ReadStatesBySizeContentAndPresence)
{
    // The limit is inclusive: 1048576 bytes load as text, and one byte more is reported as too
    // large.
    writeBytes(path("limit.txt"), QByteArray(CcTextFileEditorModel::kMaxFileBytes, 'a'));
    writeBytes(path("over.txt"), QByteArray(CcTextFileEditorModel::kMaxFileBytes + 1, 'a'));
    writeBytes(path("bin.dat"), QByteArray::fromHex("00010203040506070809fffefdfc0b0c0e0f"));
    // Starts with a valid UTF-8 mark and the letter A, then has FF, a byte that cannot occur in
    // UTF-8. The mark alone must not make the file text, so it is expected to be judged binary.
    writeBytes(path("badbom.txt"), QByteArray::fromHex("efbbbf41ff"));
    writeBytes(path("empty.txt"), {});
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0); // would block a reader forever
    struct Case {
        QString name;
        bool tooLarge, binary, missing, hasError;
    };
    // Too large and binary are states of their own and carry no error text, whereas a missing file
    // sets both isMissing and an error. The pipe exists, so it has an error without being missing.
    const QList<Case> cases{
        {"limit.txt", false, false, false, false}, {"over.txt", true, false, false, false},
        {"bin.dat", false, true, false, false},    {"badbom.txt", false, true, false, false},
        {"empty.txt", false, false, false, false}, {"absent.txt", false, false, true, true},
        {"pipe", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        CcTextFileEditorModel model(path(c.name), c.name);
        // Counts the changed signals of one load: listeners hear once, with the final state,
        // whichever way the read ended.
        int changes = 0;
        QObject::connect(&model, &CcTextFileEditorModel::changed, [&] { ++changes; });
        runTask(model.load());
        EXPECT_FALSE(model.isLoading());
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(model.isTooLarge(), c.tooLarge);
        EXPECT_EQ(model.isBinary(), c.binary);
        EXPECT_EQ(model.isMissing(), c.missing);
        EXPECT_EQ(model.error().has_value(), c.hasError);
    }
    CcTextFileEditorModel absent(path("absent.txt"), "absent.txt");
    runTask(absent.load());
    EXPECT_EQ(*absent.error(), "File not found: " + path("absent.txt"));
    CcTextFileEditorModel over(path("over.txt"), "over.txt");
    // The ordinary load comes first and stops at the limit; forceLoad then has to clear the too
    // large state as well as bring in the text.
    runTask(over.load());
    runTask(over.forceLoad());
    EXPECT_FALSE(over.isTooLarge());
    EXPECT_EQ(over.content().size(), CcTextFileEditorModel::kMaxFileBytes + 1);

    // "Open Anyway" has its ceiling too: a file past it is refused, not read.
    {
        QFile huge(path("huge.log"));
        // The inner block closes this handle before the model opens the file. Its size is 64 MiB
        // plus one byte, one past what forceLoad accepts.
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(CcTextFileEditorModel::kMaxForcedBytes + 1)); // sparse: nothing is written
    }
    CcTextFileEditorModel huge(path("huge.log"), "huge.log");
    runTask(huge.load());
    // The ordinary load reports any size past its own limit as too large; it is the forced one
    // that turns the higher ceiling into an error, with the content left empty.
    EXPECT_TRUE(huge.isTooLarge());
    runTask(huge.forceLoad());
    ASSERT_TRUE(huge.error());
    EXPECT_TRUE(huge.error()->startsWith("File is too large to open even anyway")) << huge.error()->toStdString();
    EXPECT_TRUE(huge.content().isEmpty());
}

TEST_F(TextFileModelTest, BinaryShownAnywayIsWrittenOnlyAfterAnEdit)
{
    // Has bytes such as FF and FE that are not valid UTF-8, so writing back the decoded text would
    // not reproduce them. That makes an unwanted write visible in the comparison below.
    const QByteArray bytes = QByteArray::fromHex("00010203040506070809fffefdfc0b0c0e0f");
    writeBytes(path("bin.dat"), bytes);
    CcTextFileEditorModel model(path("bin.dat"), "bin.dat");
    runTask(model.load());
    runTask(model.forceLoad());
    ASSERT_FALSE(model.isBinary());
    // No edit has been marked, so the save reports success and the file must still hold its
    // original bytes. After markContentChanged the same call replaces them with the given text.
    EXPECT_EQ(runTask(model.save(model.content())).status, SaveStatus::success);
    EXPECT_EQ(readBytes(path("bin.dat")), bytes);
    model.markContentChanged();
    EXPECT_EQ(runTask(model.save(QStringLiteral("text"))).status, SaveStatus::success);
    EXPECT_EQ(readBytes(path("bin.dat")), "text");
}

TEST_F(TextFileModelTest, SavesRefuseNewerFilesAndReadonlyOnesAndKeepLinksAndModes)
{
    writeBytes(path("a.txt"), "one");
    CcTextFileEditorModel model(path("a.txt"), "a.txt");
    runTask(model.load());
    writeFromOutside(path("a.txt"), "outside", 5);
    // A dirty model does not take the newer file by itself. The save must find the difference,
    // leave "outside" on disk and keep the model dirty so that the typed text is not taken for
    // saved.
    model.markContentChanged();
    EXPECT_EQ(runTask(model.save(QStringLiteral("mine"))).status, SaveStatus::conflict);
    EXPECT_TRUE(model.hasConflict());
    EXPECT_TRUE(model.isDirty());
    EXPECT_EQ(readBytes(path("a.txt")), "outside");
    // An empty result means the disk's present file was accepted as the basis. It writes nothing:
    // the next save, with the same text that was refused before, is what replaces "outside".
    EXPECT_EQ(runTask(model.ignoreExternalChange()), std::nullopt);
    EXPECT_EQ(runTask(model.save(QStringLiteral("mine"))).status, SaveStatus::success);
    EXPECT_FALSE(model.hasConflict());
    EXPECT_EQ(readBytes(path("a.txt")), "mine");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.txt"}); // no temporary left

    // A link stays a link, and the file behind it keeps its mode.
    writeBytes(path("target.sh"), "echo 1");
    // The owner's execute bit serves as the marker: a save that put a new file in place without
    // copying the mode would lose it, and the script could no longer be run.
    QFile::setPermissions(path("target.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::link(path("target.sh"), path("link.sh")));
    CcTextFileEditorModel linked(path("link.sh"), "link.sh");
    runTask(linked.load());
    EXPECT_EQ(runTask(linked.save(QStringLiteral("echo 2"))).status, SaveStatus::success);
    EXPECT_TRUE(QFileInfo(path("link.sh")).isSymLink());
    EXPECT_EQ(readBytes(path("target.sh")), "echo 2");
    EXPECT_TRUE(QFileInfo(path("target.sh")).permissions() & QFile::ExeOwner);

    writeBytes(path("ro.txt"), "ro");
    QFile::setPermissions(path("ro.txt"), QFile::ReadOwner | QFile::ReadGroup);
    CcTextFileEditorModel ro(path("ro.txt"), "ro.txt");
    runTask(ro.load());
    EXPECT_TRUE(ro.isReadonly());
    // SaveResult compares status and message together, so this fixes the exact wording as well as
    // the failure.
    EXPECT_EQ(runTask(ro.save(QStringLiteral("x"))), (SaveResult{SaveStatus::failure, "File is readonly"}));

    CcTextFileEditorModel gbk(path("g.txt"), "g.txt");
    writeBytes(path("g.txt"), QByteArray::fromHex("c4e3bac3"));
    runTask(gbk.load());
    // The file is read as gbk, which has no code for this character. The save must fail before
    // anything reaches the file, since a replacement character or a half-written file would lose
    // the original text.
    const SaveResult unencodable = runTask(gbk.save(QStringLiteral("😀")));
    EXPECT_EQ(unencodable.status, SaveStatus::failure);
    EXPECT_EQ(readBytes(path("g.txt")), QByteArray::fromHex("c4e3bac3"));
}

// Writing over what is on disk now takes that file as the basis: a pipe or a device put under
// the name is refused with the reason (read whole, a pipe would hold the thread for ever and
// /dev/zero would end the process), and the change stays for the user to decide.
TEST_F(TextFileModelTest, TakingTheDiskAsBasisRefusesWhatIsNotAFile)
{
    // Each function puts something that is not a regular file under the name, after the test has
    // removed the original. An ASSERT inside a lambda ends that lambda alone.
    const std::vector<std::pair<const char*, std::function<void(const QString&)>>> replacements{
        {"a FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"a link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), p)); }},
    };
    int n = 0;
    for (const auto& [name, replace] : replacements) {
        SCOPED_TRACE(name);
        const QString p = path(QStringLiteral("r%1.txt").arg(++n));
        writeBytes(p, "orig\n");
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load());
        // Makes the text unsaved before the swap, so the isDirty check at the end shows that a
        // refused basis leaves the edit pending.
        model.markContentChanged();
        ASSERT_TRUE(QFile::remove(p));
        replace(p);
        const std::optional<ShownText> refused = runTask(model.ignoreExternalChange());
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->english().startsWith("Not a regular file")) << refused->english().toStdString();
        EXPECT_TRUE(model.isDirty());
        // The comparison with the disk reads through the same bound.
        EXPECT_EQ(CcTextFileEditorModel::readBoundedBytes(p), std::nullopt);
    }
}

// A reload that could not read the file as text leaves the typed text, and what it was made
// from: a later save is still measured against that, whatever came under the name since.
TEST_F(TextFileModelTest, ASaveAfterAFailedReloadStillSeesTheOutsideWrite)
{
    // The old file is removed first because mkfifo fails on a name that exists.
    const auto fifo = [](const QString& p) {
        ASSERT_TRUE(QFile::remove(p));
        ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
    };
    const struct {
        const char* name;
        std::function<void(const QString&)> replace;
        bool thenLink; // the name is then a link to a file outside
    } cases[] = {
        {"grown past the limit", [](const QString& p) { writeBytes(p, QByteArray(CcTextFileEditorModel::kMaxFileBytes + 1, 'a')); }, false},
        {"replaced by a FIFO", fifo, false},
        {"a FIFO, then a link", fifo, true},
    };
    const QString outside = path("outside.txt");
    writeBytes(outside, "outside\n");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = path(QStringLiteral("r%1.txt").arg(++n));
        writeBytes(p, "v1\n");
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load());
        model.markContentChanged();
        c.replace(p);
        runTask(model.reload());
        // The two ways a reload can fail to give text: past the size limit there is a flag and no
        // error, and for a pipe there is an error. In both the typed text has to stay dirty.
        ASSERT_TRUE(model.isTooLarge() || model.error());
        ASSERT_TRUE(model.isDirty());
        // The other program writes the file again.
        QFile::remove(p);
        // The name was freed just above, which both branches need: a link cannot be made over an
        // existing name, and opening a leftover FIFO for writing would block until something read
        // from it.
        if (c.thenLink)
            ASSERT_TRUE(QFile::link(outside, p));
        else
            writeBytes(p, "theirs\n");
        // Conflict and failure are both accepted, as what matters is that the save does not claim
        // success and that the bytes below are untouched.
        EXPECT_NE(runTask(model.save(QStringLiteral("mine\n"))).status, SaveStatus::success);
        EXPECT_EQ(readBytes(p), QByteArray(c.thenLink ? "outside\n" : "theirs\n"));
        // Writing through the new link would change a file the user never opened, so the link's
        // target is checked under its own name too.
        EXPECT_EQ(readBytes(outside), "outside\n");
        EXPECT_TRUE(model.isDirty());
    }
}

TEST_F(TextFileModelTest, OutsideWritesReloadCleanModelsAndFlagDirtyOnes)
{
    writeBytes(path("clean.txt"), "v1");
    writeBytes(path("dirty.txt"), "v1");
    CcTextFileEditorModel clean(path("clean.txt"), "clean.txt");
    CcTextFileEditorModel dirty(path("dirty.txt"), "dirty.txt");
    runTask(clean.load());
    runTask(dirty.load());
    dirty.markContentChanged();
    int reloads = 0;
    QObject::connect(&clean, &CcTextFileEditorModel::didReload, [&] { ++reloads; });
    FileWatcherService& watcher = FileWatcherService::instance();
    // Naming clean as the context ties the connection to that model, so it ends when the model is
    // destroyed.
    QObject::connect(&watcher, &FileWatcherService::changes, &clean, [&](const QList<FileChange>& batch) {
        // The watch covers the whole directory, so one batch can hold changes for both files, and
        // each change is passed to the model whose path it carries.
        for (const FileChange& c : batch) {
            if (c.path == clean.filePath())
                clean.handleFileChange(c);
            if (c.path == dirty.filePath())
                dirty.handleFileChange(c);
        }
    });
    watcher.startWatching(dir.path());
    writeFromOutside(path("clean.txt"), "v2", 5);
    writeFromOutside(path("dirty.txt"), "v2", 5);
    // Waits for both outcomes together, since the two changes may come in separate batches and in
    // either order: the clean model reloads, the dirty one only raises its flag.
    ASSERT_TRUE(waitUntil([&] { return reloads == 1 && dirty.hasExternalChange(); }));
    EXPECT_EQ(clean.content(), "v2");
    EXPECT_FALSE(clean.isDirty());
    EXPECT_EQ(dirty.content(), "v1");
    EXPECT_TRUE(dirty.isDirty());

    // The echo of the model's own save is no outside change.
    clean.markContentChanged();
    runTask(clean.save(QStringLiteral("v3")));
    clean.handleFileChange({clean.filePath(), FileChangeType::modified, QDateTime::currentDateTime()});
    runTask(clean.reload());
    // The first reload brought in "v2" and the second is the explicit call just above. Had the
    // echo of the save caused one too, the count would be 3.
    EXPECT_EQ(reloads, 2);
    watcher.stopWatching();
}

// A reload never takes text the editor still holds: keys typed while the disk is read make the
// change one under unsaved text, and a file that can no longer be read as text replaces nothing.
TEST_F(TextFileModelTest, AReloadKeepsTextTypedMeanwhileAndTextOverAnUnreadableFile)
{
    // The first case starts clean and is edited during the read, so it ends with an outside change
    // flagged. The second is dirty before the reload, and 3 MiB is over the 1 MiB limit, so the
    // read has no text to offer and no such flag is expected.
    const struct {
        const char* name;
        QByteArray outside;
        bool typedDuringRead;
        bool conflict;
    } cases[] = {
        {"typed while a clean file is read", "v2\n", true, true},
        {"reloaded over a file now too large", QByteArray(3 * 1024 * 1024, 'a'), false, false},
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name) + ".txt");
        writeBytes(file, "v1\n");
        CcTextFileEditorModel model(file, "f.txt");
        runTask(model.load());
        if (!c.typedDuringRead)
            model.markContentChanged(); // unsaved text, and the user asks for the disk's
        writeBytes(file, c.outside);
        int reloads = 0;
        QObject::connect(&model, &CcTextFileEditorModel::didReload, [&] { ++reloads; });
        // With the pool held, the reload cannot get its bytes, so the key press below is sure to
        // fall between the start of the read and its result. The optional lets the hold be dropped
        // at a chosen point.
        std::optional<test::HeldWorkPool> held(std::in_place);
        ASSERT_TRUE(held->holding());
        auto reloading = model.reload(); // suspended on the disk read, which waits for the pool
        if (c.typedDuringRead)
            model.markContentChanged();
        // Must come before runTask: the reload waits for the pool, so running it to its end with
        // the hold still in place would not finish.
        held.reset();
        runTask(std::move(reloading));
        // didReload would tell the editor to replace its text, so it must not be sent when the
        // typed text stays.
        EXPECT_EQ(reloads, 0) << c.name;
        EXPECT_TRUE(model.isDirty()) << c.name;
        EXPECT_EQ(model.content(), "v1\n") << c.name;
        EXPECT_EQ(model.hasExternalChange(), c.conflict) << c.name;
    }
}

TEST_F(TextFileModelTest, DeleteIsConfirmedAfterAPauseAndRecreationReloads)
{
    writeBytes(path("a.txt"), "v1");
    CcTextFileEditorModel model(path("a.txt"), "a.txt");
    runTask(model.load());
    const auto change = [&](FileChangeType t) { return FileChange{model.filePath(), t, QDateTime::currentDateTime()}; };

    // Replaced within the pause: nothing happens.
    QFile::remove(path("a.txt"));
    // The event is handed over while the file is absent, but it only starts a check kDeleteCheckMs
    // later. By then the file is back under its name, as when a program saves by removing and
    // writing anew.
    model.handleFileChange(change(FileChangeType::deleted));
    writeBytes(path("a.txt"), "v1");
    // Counting starts after the deleted event, so the single change expected is the one the reload
    // sends.
    int changes = 0;
    QObject::connect(&model, &CcTextFileEditorModel::changed, [&] { ++changes; });
    runTask(model.reload());
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(model.error());

    QFile::remove(path("a.txt"));
    model.handleFileChange(change(FileChangeType::deleted));
    // This time nothing puts the file back, so the delayed check finds it gone. The wait lets the
    // event loop run, which the timer needs.
    ASSERT_TRUE(waitUntil([&] { return model.isMissing(); }));
    EXPECT_EQ(*model.error(), "File has been deleted: " + path("a.txt"));

    writeBytes(path("a.txt"), "v2");
    // The model is clean, so the added event may read the file by itself. Both conditions are
    // awaited because the read finishes later than the call.
    model.handleFileChange(change(FileChangeType::added));
    ASSERT_TRUE(waitUntil([&] { return !model.isMissing() && model.content() == "v2"; }));
    EXPECT_FALSE(model.error());

    model.dispose();
    // A watcher can still deliver a change after the tab has closed, so the call must be accepted
    // on a disposed model.
    model.handleFileChange(change(FileChangeType::modified));
    EXPECT_TRUE(model.isDisposed());
}

// What other programs do to a file with unsaved text: none of it reads the disk over the text,
// and no save writes over another file's bytes or puts a file back without the user's word.
TEST_F(TextFileModelTest, OutsideDeletesRenamesAndTouchesNeverTakeTheUnsavedText)
{
    enum class Then { conflict, saved };
    struct Case {
        const char* name;
        std::function<void(CcTextFileEditorModel&, const QString& p)> outside;
        Then save;
        // A null array stands for no file at all, which is how the renamed case says that a
        // refused save must not bring the name back.
        QByteArray after; // the file's bytes after the save
    };
    const auto change = [](CcTextFileEditorModel& m, FileChangeType t) { m.handleFileChange({m.filePath(), t, QDateTime::currentDateTime()}); };
    // Sends the deleted event and waits until the delayed check has confirmed it, so what follows
    // in a case acts on a model that already knows its file is gone.
    const auto gone = [&](CcTextFileEditorModel& m) {
        change(m, FileChangeType::deleted);
        ASSERT_TRUE(waitUntil([&] { return m.isMissing(); }));
    };
    const QList<Case> cases{
        {"deleted and put back by a checkout", [&](CcTextFileEditorModel& m, const QString& p) {
             QFile::remove(p);
             gone(m);
             writeFromOutside(p, "theirs\n", 5);
             change(m, FileChangeType::added);
             ASSERT_TRUE(waitUntil([&] { return !m.isMissing() && m.hasExternalChange(); }));
         }, Then::conflict, "theirs\n"},
        {"written beside and renamed over", [&](CcTextFileEditorModel& m, const QString& p) {
             // The rename swaps the file in one step, so the name exists throughout and the
             // deleted event is not borne out by the disk. The save must still see that the bytes
             // are no longer "orig\n".
             writeBytes(p + ".tmp", "theirs\n");
             ASSERT_EQ(::rename(QFile::encodeName(p + ".tmp").constData(), QFile::encodeName(p).constData()), 0);
             change(m, FileChangeType::deleted);
             change(m, FileChangeType::added);
         }, Then::conflict, "theirs\n"},
        {"renamed away", [&](CcTextFileEditorModel& m, const QString& p) {
             // The file lives on under another name, so the model sees its own path as missing. A
             // save is then a conflict until the user agrees to create the file again.
             ASSERT_TRUE(QFile::rename(p, p + ".renamed"));
             gone(m);
             EXPECT_FALSE(m.error()); // the editor keeps showing the text
         }, Then::conflict, QByteArray()},
        {"touched with the same bytes", [&](CcTextFileEditorModel&, const QString& p) { writeFromOutside(p, "orig\n", 5); }, Then::saved, "mine\n"},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QString p = path(QStringLiteral("o%1.txt").arg(i));
        writeBytes(p, "orig\n");
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load());
        model.markContentChanged();
        int reloads = 0;
        QObject::connect(&model, &CcTextFileEditorModel::didReload, [&] { ++reloads; });
        c.outside(model, p);
        // Gives queued work a turn, so that a reload wrongly started by the events would have a
        // chance to show in the count.
        QCoreApplication::processEvents();
        EXPECT_EQ(reloads, 0);
        EXPECT_TRUE(model.isDirty());
        const SaveResult saved = runTask(model.save(QStringLiteral("mine\n")));
        EXPECT_EQ(saved.status, c.save == Then::saved ? SaveStatus::success : SaveStatus::conflict);
        // readBytes cannot tell a missing file from an empty one, so existence is checked apart
        // from the bytes.
        EXPECT_EQ(QFileInfo::exists(p), !c.after.isNull());
        EXPECT_EQ(readBytes(p), c.after);
        // For the renamed case ignoreExternalChange accepts that nothing is there, and the save
        // creates the file; for the other two it accepts "theirs\n" as what may be replaced.
        if (c.save == Then::conflict) {
            // The user's word: write it anyway, under its name.
            EXPECT_EQ(runTask(model.ignoreExternalChange()), std::nullopt);
            EXPECT_EQ(runTask(model.save(QStringLiteral("mine\n"))).status, SaveStatus::success);
            EXPECT_EQ(readBytes(p), "mine\n");
        }
    }
    // Index 2 is the renamed case. Writing "mine\n" under the old name must not reach the file
    // that was moved away.
    EXPECT_EQ(readBytes(path("o2.txt.renamed")), "orig\n");
}

TEST_F(TextFileModelTest, EditsDuringASaveKeepTheModelDirty)
{
    writeBytes(path("a.txt"), "v1");
    CcTextFileEditorModel model(path("a.txt"), "a.txt");
    runTask(model.load());
    QList<bool> dirtyEvents;
    QObject::connect(&model, &CcTextFileEditorModel::didChangeDirty, [&](bool d) { dirtyEvents << d; });
    // Two marks in a row give one didChangeDirty, since the signal tells of a change of state and
    // not of each edit.
    model.markContentChanged();
    model.markContentChanged();
    // The save has begun with "v2" when the next edit is marked. It succeeds for that text, but
    // the editor now holds something newer, so clearing the dirty flag would hide an unsaved key.
    Task<SaveResult> saving = model.save(QStringLiteral("v2"));
    model.markContentChanged(); // typed while the bytes are on their way
    EXPECT_EQ(runTask(std::move(saving)).status, SaveStatus::success);
    EXPECT_TRUE(model.isDirty());
    // Still the single true: had the save gone clean and then dirty again, false and true would
    // have been added.
    EXPECT_EQ(dirtyEvents, QList<bool>{true});
    model.markClean();
    EXPECT_EQ(dirtyEvents, (QList<bool>{true, false}));
}

// Ways another program puts other bytes in place while keeping the time the model read.
TEST_F(TextFileModelTest, ASaveSeesEveryOutsideReplacementWhateverItsTime)
{
    struct Case {
        QString name;
        // Gets the file's modification time as it was at the load, so a case can put the same time
        // on its own bytes.
        std::function<void(const QString& path, const QDateTime& readTime)> outside;
    };
    const QList<Case> cases{
        {"mv of an older backup", [&](const QString& p, const QDateTime&) {
             // The backup's time lies far in the past, so a check that looks just for a newer file
             // would let the save through.
             writeBytes(p + ".bak", "backup");
             QFile f(p + ".bak");
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000), QFileDevice::FileModificationTime));
             f.close();
             ASSERT_EQ(::rename(QFile::encodeName(p + ".bak").constData(), QFile::encodeName(p).constData()), 0);
         }},
        {"cp -p of the same size", [&](const QString& p, const QDateTime& t) {
             // "ORIG\n" has the five bytes of "orig\n" and is given the same time, so neither size
             // nor time shows the swap. The original is removed first because QFile::copy does not
             // overwrite.
             writeBytes(p + ".other", "ORIG\n");
             QFile f(p + ".other");
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
             f.close();
             QFile::remove(p);
             ASSERT_TRUE(QFile::copy(p + ".other", p));
             QFile g(p);
             ASSERT_TRUE(g.open(QIODevice::ReadWrite));
             ASSERT_TRUE(g.setFileTime(t, QFileDevice::FileModificationTime));
         }},
        {"a write in the same instant", [&](const QString& p, const QDateTime& t) {
             // Opened without truncation, so five bytes are written over five in the same file.
             // Inode, size and time all match what was read, and the last byte is the sole
             // difference.
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write("orig\r");
             ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
         }},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        const QString p = path(QStringLiteral("c%1.txt").arg(i));
        writeBytes(p, "orig\n");
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load());
        ASSERT_TRUE(model.resolvedMtime());
        // Runs the outside change and then takes the bytes it left, which the refused save must
        // not alter.
        const QByteArray before = [&] {
            c.outside(p, QFileInfo(p).lastModified());
            return readBytes(p);
        }();
        model.markContentChanged();
        EXPECT_EQ(runTask(model.save(QStringLiteral("mine\n"))).status, SaveStatus::conflict);
        EXPECT_EQ(readBytes(p), before);
        EXPECT_TRUE(model.hasConflict());
    }

    // A tab moved onto another file's name does not take that file for its own.
    writeBytes(path("moved.txt"), "mine\n");
    writeBytes(path("other.txt"), "theirs\n");
    CcTextFileEditorModel moved(path("moved.txt"), "moved.txt");
    runTask(moved.load());
    // Only the name moves: the model still stands for the bytes it read from moved.txt. Compared
    // with those, "theirs\n" is a different file, so the save is a conflict.
    moved.moveTo(path("other.txt"), "other.txt");
    moved.markContentChanged();
    EXPECT_EQ(runTask(moved.save(QStringLiteral("mine, edited\n"))).status, SaveStatus::conflict);
    EXPECT_EQ(readBytes(path("other.txt")), "theirs\n");
}

TEST_F(TextFileModelTest, SavesReachTheFileBehindEveryLinkAndKeepItsOtherNames)
{
    writeBytes(path("real.txt"), "v1\n");
    ASSERT_TRUE(QFile::link(path("real.txt"), path("hop1")));
    ASSERT_TRUE(QFile::link(path("hop1"), path("hop2")));
    // The chain runs from hop2 through hop1 to real.txt, and hard.txt is a second name for the
    // same inode. Putting a new file under real.txt would leave hard.txt with the old text, so the
    // save has to write into the existing file.
    ASSERT_EQ(::link(QFile::encodeName(path("real.txt")).constData(), QFile::encodeName(path("hard.txt")).constData()), 0);
    CcTextFileEditorModel chained(path("hop2"), "hop2");
    runTask(chained.load());
    chained.markContentChanged();
    ASSERT_EQ(runTask(chained.save(QStringLiteral("v2\n"))).status, SaveStatus::success);
    EXPECT_TRUE(QFileInfo(path("hop2")).isSymLink());
    EXPECT_TRUE(QFileInfo(path("hop1")).isSymLink());
    EXPECT_EQ(readBytes(path("real.txt")), "v2\n");
    EXPECT_EQ(readBytes(path("hard.txt")), "v2\n"); // the other name sees it too

    CcTextFileEditorModel hard(path("hard.txt"), "hard.txt");
    runTask(hard.load());
    hard.markContentChanged();
    ASSERT_EQ(runTask(hard.save(QStringLiteral("v3\n"))).status, SaveStatus::success);
    EXPECT_EQ(readBytes(path("real.txt")), "v3\n");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path("real.txt")).constData(), &st), 0);
    // Two names, real.txt and hard.txt, still share the inode; symbolic links are not counted
    // here. A save that had split them would leave 1.
    EXPECT_EQ(st.st_nlink, 2u);
}

// Another program writes while the save is under way: after the model decided to save, and
// after the new text is on disk beside the file. Its write stays, and the save is a conflict.
TEST_F(TextFileModelTest, AnOutsideWriteDuringASaveIsNeverOverwritten)
{
    // 915 * 1024 + 1 is 936961 bytes, below the 1048576 limit, so the file still loads as ordinary
    // text.
    const QByteArray big = QByteArray(915 * 1024, 'x') + "\n";
    for (const UserFileSaveStage stage : {UserFileSaveStage::beforeCheck, UserFileSaveStage::beforeReplace}) {
        SCOPED_TRACE(int(stage));
        const QString p = path(QStringLiteral("race%1.txt").arg(int(stage)));
        writeBytes(p, big);
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load(), 10000, 0);
        QByteArray outside = big;
        outside[0] = 'o'; // the same size, within the same second
        setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString&) {
            // The hook is called at several stages of a save; writing at the chosen one alone
            // places the outside write just before the check or just before the replacement.
            if (at == stage)
                writeBytes(p, outside);
        });
        model.markContentChanged();
        const SaveResult r = runTask(model.save(QStringLiteral("mine\n")));
        // The hook refers to locals of this pass of the loop, so it is removed before they go out
        // of scope and before the file is examined.
        setUserFileSaveHookForTests({});
        EXPECT_EQ(r.status, SaveStatus::conflict);
        EXPECT_TRUE(model.hasConflict());
        EXPECT_TRUE(model.isDirty());
        EXPECT_EQ(readBytes(p), outside);
    }
}

// Ctrl+S, a key, Ctrl+S again while the first write is still under way: the second save waits
// for the first and is measured against what it wrote, so it is no conflict and lands last.
TEST_F(TextFileModelTest, ASecondSaveWhileTheFirstWritesIsMeasuredAgainstIt)
{
    struct Case {
        UserFileSaveStage stage;
        bool hardLinked; // a file of several names is written in place
    };
    const QList<Case> cases{
        {UserFileSaveStage::beforeCheck, false},     {UserFileSaveStage::temporaryMade, false},
        {UserFileSaveStage::beforeReplace, false},   {UserFileSaveStage::afterLastCheck, false},
        {UserFileSaveStage::beforeReplace, true},    {UserFileSaveStage::inPlaceSetAside, true},
        {UserFileSaveStage::inPlaceWritten, true},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "stage " << int(c.stage) << (c.hardLinked ? " in place" : ""));
        const QString p = path(QStringLiteral("twice%1.txt").arg(i));
        writeBytes(p, "one\n");
        // A second name makes the save take the in-place route, which the last three cases need to
        // reach their stages.
        if (c.hardLinked)
            ASSERT_EQ(::link(QFile::encodeName(p).constData(), QFile::encodeName(p + ".other").constData()), 0);
        CcTextFileEditorModel model(p, QFileInfo(p).fileName());
        runTask(model.load());
        // The hook runs on another thread than the test, which has to go on and start the second
        // save while the hook waits, so both values are atomic.
        std::atomic<bool> release = false;
        std::atomic<int> held = 0;
        setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString&) {
            // The stage is compared first, so held counts arrivals at that stage alone. fetch_add
            // returns 0 for the first of them, which waits; the second save reaches the same
            // stage, gets 1 and passes.
            if (at == c.stage && held.fetch_add(1) == 0)
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        model.markContentChanged();
        Task<SaveResult> first = model.save(QStringLiteral("one two\n"));
        // Without this wait the second save could start before the first had reached its stage,
        // and the overlap would be left to chance.
        ASSERT_TRUE(waitUntil([&] { return held.load() > 0; }, 10000));
        model.markContentChanged(); // one more key
        Task<SaveResult> second = model.save(QStringLiteral("one two three\n"));
        // Let go before either task is run to its end, since the first cannot finish while its
        // hook waits and the second waits for the first.
        release = true;
        const SaveResult r1 = runTask(std::move(first));
        const SaveResult r2 = runTask(std::move(second));
        setUserFileSaveHookForTests({});
        EXPECT_EQ(r1.status, SaveStatus::success);
        EXPECT_EQ(r2.status, SaveStatus::success);
        EXPECT_FALSE(model.hasConflict());
        // No key follows the second save, so its text is the latest and the model ends clean; the
        // edit marked between the saves is covered by it.
        EXPECT_FALSE(model.isDirty());
        EXPECT_EQ(readBytes(p), "one two three\n");
    }
}

// A save's failure is said wholly in the interface's language, the reason included.
TEST_F(TextFileModelTest, SaveFailuresAreInTheInterfaceLanguage)
{
    // Kept in a local so that the language stays switched until the test ends, covering both saves
    // below.
    const auto chinese = test::chineseUntilDone();
    writeBytes(path("g.txt"), QByteArray::fromHex("c4e3bac3"));
    CcTextFileEditorModel gbk(path("g.txt"), "g.txt");
    runTask(gbk.load());
    gbk.markContentChanged();
    EXPECT_EQ(runTask(gbk.save(QString::fromUtf8("\U0001F600"))).message, QString::fromUtf8("文本包含 gbk 无法编码的字符"));

    // Made under another name and moved over fifo.txt only after the load, so that the model reads
    // a regular file first and meets the pipe at the save.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    CcTextFileEditorModel model(path("fifo.txt"), "fifo.txt");
    writeBytes(path("fifo.txt"), "x");
    runTask(model.load());
    ASSERT_EQ(::rename(QFile::encodeName(path("fifo")).constData(), QFile::encodeName(path("fifo.txt")).constData()), 0);
    model.markContentChanged();
    EXPECT_EQ(runTask(model.save(QStringLiteral("y"))).message, QString::fromUtf8("不是普通文件"));
}

} // namespace
} // namespace tallisk
