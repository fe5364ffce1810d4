#pragma once

#include "app/coding/cc_unsaved_text_journal.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

class QTimer;

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class StateContainer;

// The key of a text tab's document: its session when it has one, else its id.
QString textTabSessionKey(const TabItem& tab);

// One open text file of the account's tab group: its model and the text typed into it.
struct CcTextFileDocument {
    QString key;
    CcTextFileEditorModel* model = nullptr;
    // The editor's text as far as it is known, once it was edited (and for a long text, a copy of
    // its own from the start: the first key typed would copy it on the loop).
    std::optional<QString> editedText;
    // The view that shows it now, if any.
    QPointer<QObject> shownBy;
    bool closed = false;
    // Its tab as last seen in the group.
    TabItem tab;
    // Kept from an ended session, waiting for its tab to join the group again.
    bool joining = false;
    // Brought back from disk and read again; its tab joins once that is done.
    bool restoring = false;
    // Its file's tab holds other unsaved text: it joins once that tab no longer does.
    bool awaitingJoin = false;
};

// What the view that shows the documents lends them while it lives: the text its editor holds
// (fresher than the copy), and a word after each save from outside it.
struct CcTextFileView {
    QPointer<QObject> owner;
    std::function<Task<QString>(std::shared_ptr<CcTextFileDocument>)> liveText;
    std::function<void(std::shared_ptr<CcTextFileDocument>, const SaveResult&, const QString& text)> saved;
};

// The text files of the account's open tabs, kept as long as their tabs are open: views come and
// go with routes and pages and only lend them an editor. A document goes when its tab leaves the
// group, which for a tab with unsaved text happens only after the user was asked. When the
// account's container goes without asking (an ended session), the unsaved ones are kept in the
// process for that account's next container, which opens their tabs again. Unsaved text is also
// written to the account's own folder as it is typed, so that a killed or crashed application
// brings it back, unsaved, in the account's next container.
class CcTextFileDocuments : public QObject {
    Q_OBJECT
public:
    explicit CcTextFileDocuments(StateContainer* container);
    ~CcTextFileDocuments() override;

    std::shared_ptr<CcTextFileDocument> find(const QString& key) const;
    // The tab's document, made and loaded on first use.
    std::shared_ptr<CcTextFileDocument> ensure(const TabItem& tab);
    // Follows the tab group: documents of tabs that left go, renamed tabs move their files.
    void sync();
    // The account became known: what an ended session or an earlier run of it left joins. An
    // account that went keeps its unsaved text for its next sign-in.
    void followAccount();
    void setView(CcTextFileView view);
    void clearView(QObject* owner);
    // Writes the tab's text, true once written (or when nothing is unsaved).
    Task<bool> saveTab(TabItem tab);

    // Unsaved text an ended session of the account left and no container took back yet: the quit
    // asks about it as about its own tabs (Save writes it, Don't Save drops it); false when the
    // user cancelled or a save failed, which keeps the rest. Other accounts' text is left alone.
    static bool holdsKeptText(const QString& userId);
    static Task<bool> settleKeptText(QString userId, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask);

Q_SIGNALS:
    // The file was read again from disk while a view shows it: that view puts the new text in.
    void reloaded(std::shared_ptr<tallisk::CcTextFileDocument> doc);

private:
    void close(const std::shared_ptr<CcTextFileDocument>& doc);
    void onReloaded(const std::shared_ptr<CcTextFileDocument>& doc);
    void watch(const std::shared_ptr<CcTextFileDocument>& doc);
    std::optional<QString> userId() const;
    void takeKeptDocuments();
    // The account's unsaved documents leave this container for its next one.
    void keepUnsavedForAccount();
    Task<void> joinKeptTabs();
    // A tab with unsaved text kept from before joins the group again.
    void rejoin(const std::shared_ptr<CcTextFileDocument>& doc);
    // The unsaved text on disk: what a view typed is written once typing pauses, and goes when
    // the text is saved, let go or its tab closed.
    void journal(const std::shared_ptr<CcTextFileDocument>& doc);
    void writeJournal();
    void writeJournalOf(const CcTextFileDocument& doc);
    void forgetJournal(const CcTextFileDocument& doc);
    void readJournal();
    Task<void> restoreJournaled(std::shared_ptr<CcTextFileDocument> doc, std::optional<UserFileBasis> basis, QString encoding);

    StateContainer* container_;
    std::vector<std::shared_ptr<CcTextFileDocument>> docs_; // opening order
    CcTextFileView view_;
    std::optional<QString> userId_; // the account, as last read
    CcUnsavedTextJournal journal_; // closed: no account folder, the text stays in memory
    QSet<QString> unjournaled_;     // keys of documents typed in since their last write
    QTimer* journalTimer_ = nullptr;
    TaskScope scope_;
};

// One per account's container.
extern const Provider<CcTextFileDocuments> textFileDocumentsProvider;

} // namespace tallisk
