#pragma once

#include "app/state/credits_providers.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QList>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class AppActionButton;
class StateContainer;

// The time as the ledger shows it: local "yyyy-MM-dd HH:mm".
QString ledgerTimeText(const QDateTime& time);
// The ledger row's title and detail line.
QString ledgerTitle(const LedgerEntry& entry);
QString ledgerDetail(const LedgerEntry& entry);

// The balance and the usage history, read 50 rows at a time.
class CreditsSettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxContentWidth = 720;

    explicit CreditsSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~CreditsSettingsPage() override;

    // What the page shows now, for tests and accessibility.
    QString balanceText() const;
    QString balanceNote() const;
    QColor balanceColor() const;
    // The entries shown, newest first: the first page followed by the further pages.
    QList<LedgerEntry> shownEntries() const;
    bool loadMoreShown() const;
    bool loadMoreBusy() const;
    // The ledger's state line when it shows no rows (loading, error or empty); empty otherwise.
    QString ledgerMessage() const;

    void loadMore();
    void refresh();

private:
    void refreshSummary();
    void refreshLedger();
    Task<void> fetchMore(QString userId, qint64 beforeId, int generation);

    StateContainer& container_;
    QWidget* moneyIcon_ = nullptr;
    QLabel* amount_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* ledger_ = nullptr;
    QVBoxLayout* ledgerRows_ = nullptr;
    AppActionButton* loadMore_ = nullptr;
    QLabel* ledgerMessage_ = nullptr;
    QColor balanceColor_;

    QList<LedgerEntry> morePages_;
    // The entries the shown rows were built from, in order: a further page only adds its own.
    QList<qint64> rowIds_;
    bool loading_ = false;
    bool reachedEnd_ = false;
    // Raised by refresh, so a further page asked for before it is dropped.
    int generation_ = 0;
    TaskScope scope_;
};

} // namespace tallisk
