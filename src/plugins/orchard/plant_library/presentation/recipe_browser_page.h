#pragma once

#include "plugins/orchard/plant_library/types/recipes.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/provider_family.h"

#include <QtWidgets/QWidget>

#include <memory>

class QPushButton;
class QScrollArea;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class StateContainer;

// The signed-in user's recipes of a kind, drafts and published ones, newest first.
extern const ProviderFamily<AsyncNotifier<QList<AnyRecipe>>, RecipeKind> myRecipesForKindProvider;
// Drafts first, then the published ones by the user; one entry per id, newest first.
QList<AnyRecipe> mergeMyRecipes(const QList<AnyRecipe>& drafts, const QList<AnyRecipe>& published, const std::optional<QString>& userId);

struct RecipeListingKey;
// The kind's community list under key and the user's own list of the kind.
void invalidateLists(StateContainer& c, RecipeKind kind, const RecipeListingKey& key);

// The recipes of one kind for a tree: the community's that suit it, or the user's own.
class RecipeBrowserPage : public QWidget {
    Q_OBJECT
public:
    enum class Scope { community, mine };
    RecipeBrowserPage(StateContainer& c, RecipeKind kind, TreeEntity tree, AppRouter* router, QWidget* parent = nullptr);
    ~RecipeBrowserPage() override;

    Scope scope() const { return scope_; }
    void setScope(Scope scope);
    // Reloads both lists; the indicator ends 200 ms later.
    void refresh();
    void create();
    // The recipes as lines painted from their model; in "mine" a draft's line carries its delete
    // button.
    AppRowListView* list() const { return list_; }

    static QString subtitleFor(const AnyRecipe& r);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void rebuild();
    void invalidateActiveList();
    Task<void> deleteDraft(AnyRecipe recipe);
    void showBody(QWidget* body);

    StateContainer& container_;
    RecipeKind kind_;
    TreeEntity tree_;
    AppRouter* router_;
    Scope scope_ = Scope::community;
    QWidget* segments_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    AppRowListModel* rows_ = nullptr;
    AppRowListView* list_ = nullptr;
    QPushButton* fab_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    std::shared_ptr<void> listWatch_;
    std::shared_ptr<void> userWatch_;
    std::function<AsyncValue<QList<AnyRecipe>>()> current_;
    TaskScope tasks_;
};

} // namespace tallisk
