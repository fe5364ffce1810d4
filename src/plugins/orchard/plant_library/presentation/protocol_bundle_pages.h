#pragma once

#include "plugins/orchard/plant_library/types/protocol_bundle.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace tallisk {

class AppRowListModel;
class AppRowListView;

class AppRouter;
class AppTextController;
class StateContainer;

// The bundle library of one tree: the community's bundles that suit it, or the user's own.
class ProtocolBundleBrowserPage : public QWidget {
    Q_OBJECT
public:
    enum class Scope { community, mine };
    ProtocolBundleBrowserPage(StateContainer& c, TreeEntity tree, AppRouter* router, QWidget* parent = nullptr);
    ~ProtocolBundleBrowserPage() override;

    Scope scope() const { return scope_; }
    void setScope(Scope scope);
    void refresh();
    void aiDraft();
    void openMine();
    // The tags of a tile, in order.
    static QStringList tagsFor(const ProtocolBundleEntity& bundle, bool isMine);
    // The bundles listed, a line each.
    AppRowListView* list() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void rebuild();
    // Shows body in place of what the page shows; the list is kept aside for its next use.
    void showBody(QWidget* body);
    Task<void> runAiDraft();

    StateContainer& container_;
    TreeEntity tree_;
    AppRouter* router_;
    Scope scope_ = Scope::community;
    QWidget* segments_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    AppRowListModel* rows_ = nullptr;
    AppRowListView* list_ = nullptr;
    QPushButton* fab_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    bool drafting_ = false;
    std::shared_ptr<void> listWatch_;
    TaskScope tasks_;
};

// The user's own bundles, with creating, editing and deleting drafts.
class MyBundlesPage : public QWidget {
    Q_OBJECT
public:
    MyBundlesPage(StateContainer& c, AppRouter* router, QWidget* parent = nullptr);
    ~MyBundlesPage() override;

    void refresh();
    void openEditor(std::optional<ProtocolBundleEntity> bundle);
    void deleteDraft(ProtocolBundleEntity bundle);
    // The bundles as lines painted from their model, each with its delete button.
    AppRowListView* list() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void showBody(QWidget* body);
    std::optional<ProtocolBundleEntity> listed(const QString& id) const;

    StateContainer& container_;
    AppRouter* router_;
    QScrollArea* scroll_ = nullptr;
    AppRowListModel* rows_ = nullptr;
    AppRowListView* list_ = nullptr;
    QPushButton* fab_ = nullptr;
    std::shared_ptr<void> listWatch_;
    TaskScope tasks_;
};

// One bundle for a tree: its header, the recipes it combines, adopting and publishing.
class ProtocolBundleDetailPage : public QWidget {
    Q_OBJECT
public:
    ProtocolBundleDetailPage(StateContainer& c, QString bundleId, TreeEntity tree, AppRouter* router, QWidget* parent = nullptr);
    ~ProtocolBundleDetailPage() override;

    void adopt();
    void publish();
    // The header's chips after the title, in order.
    static QStringList headerChips(const ProtocolBundleEntity& bundle);

private:
    void rebuild();
    QWidget* slotRow(RecipeKind kind, const std::optional<QString>& recipeId, QWidget* parent);
    QWidget* actions(const ProtocolBundleEntity& bundle, QWidget* parent);

    StateContainer& container_;
    QString bundleId_;
    TreeEntity tree_;
    AppRouter* router_;
    QScrollArea* scroll_ = nullptr;
    bool adopting_ = false;
    bool publishing_ = false;
    std::shared_ptr<void> watches_;
    TaskScope tasks_;
};

// A new bundle or one of the user's own: cover, title, description and one recipe per kind.
class ProtocolBundleEditorPage : public QWidget {
    Q_OBJECT
public:
    static const QStringList kCoverEmojis;

    ProtocolBundleEditorPage(StateContainer& c, std::optional<ProtocolBundleEntity> bundle, AppRouter* router, QWidget* parent = nullptr);
    ~ProtocolBundleEditorPage() override;

    // The saved bundle, or none when the page closed without a save.
    SharedFuture<std::optional<ProtocolBundleEntity>> result() const { return result_.future(); }

    bool canSave() const;
    void setSlot(RecipeKind kind, std::optional<QString> recipeId);
    const std::optional<QString>& slotOf(RecipeKind kind) const;
    void pickRecipe(RecipeKind kind);
    void pickEmoji();
    void setCoverEmoji(const QString& emoji);
    const QString& coverEmoji() const { return coverEmoji_; }
    void save();
    AppTextController* titleText() const { return title_; }
    AppTextController* descriptionText() const { return description_; }

private:
    void rebuildSlots();
    void refreshSave();
    Task<void> doSave();

    StateContainer& container_;
    std::optional<ProtocolBundleEntity> bundle_;
    AppRouter* router_;
    AppTextController* title_ = nullptr;
    AppTextController* description_ = nullptr;
    QString coverEmoji_;
    std::optional<QString> slots_[4];
    bool saving_ = false;
    QPushButton* saveButton_ = nullptr;
    QPushButton* emojiTile_ = nullptr;
    QWidget* slotsBox_ = nullptr;
    QLabel* warning_ = nullptr;
    Completer<std::optional<ProtocolBundleEntity>> result_;
    TaskScope tasks_;
};

} // namespace tallisk
