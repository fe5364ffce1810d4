#pragma once

// Complete for the inline route() accessor.
#include "app/components/app_dialog_shell.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_rule.h"
#include "utils/permissions/shadowed_rules.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <vector>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace tallisk {

class AppActionButton;
class AppSelect;
class AppTextField;

// Notices of unreachable allow rules, keyed "<layer name>|<rule text>".
using PermissionNoticeMap = QHash<QString, UnreachableRule>;

QString permissionRuleText(const PermissionRule& rule);
QString permissionNoticeKey(PermissionRuleLayer layer, const PermissionRule& rule);
PermissionNoticeMap permissionNoticeMap(const std::vector<UnreachableRule>& entries);
// "Allow", "Ask", "Deny" (translated), any other bucket as it is.
QString permissionBucketLabel(const QString& bucket);
QColor permissionBucketColor(const QString& bucket);
// "{reason}. {fix}"
QString permissionNoticeText(const UnreachableRule& notice);

using PermissionRuleCallback = std::function<void(const PermissionRule& rule, const QString& bucket)>;

struct PermissionRulesGroupOptions {
    QString title;
    PermissionRuleSet rules;
    PermissionRuleLayer layer = PermissionRuleLayer::user;
    PermissionNoticeMap unreachable;
    std::function<void()> onAdd{};
    PermissionRuleCallback onEdit{};
    // None makes the group read-only.
    PermissionRuleCallback onRemove{};
    bool searchable = false;
    QString emptyText;
    // The search text, kept by the screen so that it survives the screen's rebuilds.
    std::shared_ptr<QString> query{};
};

// One layer's rules: a heading with "Add", an optional search, one card per non-empty bucket.
class PermissionRulesGroup : public QWidget {
    Q_OBJECT
public:
    explicit PermissionRulesGroup(PermissionRulesGroupOptions options, QWidget* parent = nullptr);
    // Trimmed and lower-cased.
    QString query() const { return *query_; }
    AppTextField* searchField() const { return search_; }
    AppActionButton* addButton() const { return add_; }
    // The rule texts the group shows, bucket by bucket in the order allow, ask, deny.
    QStringList shownRules() const;

    static bool matches(const PermissionRule& rule, const QString& query);

private:
    void fillCards();

    PermissionRulesGroupOptions options_;
    std::shared_ptr<QString> query_;
    AppTextField* search_ = nullptr;
    AppActionButton* add_ = nullptr;
    QWidget* cards_ = nullptr;
};

struct PermissionRuleEditorOptions {
    QString scope;
    // Fails: the dialog says so and stays open.
    std::function<Task<void>(PermissionRule rule, QString bucket)> onSubmit;
    std::optional<PermissionRule> rule{};
    std::optional<QString> bucket{};
};

// Adds a rule to a layer or edits one of its rules.
class PermissionRuleEditorDialog : public QObject {
    Q_OBJECT
public:
    // Opens it over context's window; it deletes itself when closed.
    static PermissionRuleEditorDialog* open(QWidget* context, PermissionRuleEditorOptions options);
    // The help text with the tool names filled in.
    static QString ruleHelp();

    AppDialogRoute* route() const { return route_; }
    AppSelect* bucketSelect() const { return bucketSelect_; }
    AppTextField* ruleField() const { return field_; }
    AppActionButton* submitButton() const { return submit_; }
    AppActionButton* cancelButton() const { return cancel_; }
    QString bucket() const { return bucket_; }
    bool isSaving() const { return saving_; }
    void setBucket(const QString& bucket);
    void submit();

private:
    PermissionRuleEditorDialog(QWidget* context, PermissionRuleEditorOptions options);
    Task<void> runSubmit(PermissionRule rule, QString bucket);
    void sync();

    PermissionRuleEditorOptions options_;
    QPointer<AppDialogRoute> route_;
    AppSelect* bucketSelect_ = nullptr;
    AppTextField* field_ = nullptr;
    AppActionButton* submit_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    QString bucket_;
    bool saving_ = false;
    TaskScope scope_;
};

// A project's root, extra and session working directories.
class PermissionDirectoriesCard : public QWidget {
    Q_OBJECT
public:
    PermissionDirectoriesCard(const QString& root, const QStringList& directories, const QSet<QString>& sessionDirectories,
                              std::function<void(const QString&)> onRemove, QWidget* parent = nullptr);
};

// Buttons that show only while the pointer is over the row holding them (a 120 ms fade) and
// ignore clicks while hidden.
class PermissionHoverActions : public QWidget {
    Q_OBJECT
public:
    explicit PermissionHoverActions(QWidget* row, QWidget* parent = nullptr);
    // The row whose pointer shows the buttons, for a row made after them.
    void watch(QWidget* row);
    double opacity() const { return opacity_; }
    bool shown() const { return target_ > 0.5; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fadeTo(double target);
    double opacity_ = 0;
    double target_ = 0;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QVariantAnimation* animation_ = nullptr;
};

} // namespace tallisk
