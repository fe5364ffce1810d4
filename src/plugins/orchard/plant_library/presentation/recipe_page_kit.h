#pragma once

#include "app/components/app_list_row.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace tallisk {

class AppRouter;
class AppRowListView;
enum class RecipeKind;
class StateContainer;

namespace recipe_ui {

inline const QString kInk = QStringLiteral("#0F172A");
inline const QString kGrey = QStringLiteral("#64748B");
inline const QString kRed = QStringLiteral("#EF4444");

// Asks before a recipe or a growing protocol goes to the community, with the words the agent's
// card uses: publishing cannot be undone. True only when the user confirmed.
enum class PublishedKind { recipe, bundle };
Task<bool> confirmPublishing(QWidget* context, PublishedKind kind);

QString whole(double v);
QString oneDecimal(double v);
// The signed-in user's id, or none (also when the container has closed).
std::optional<QString> signedInUser(StateContainer& c);
// Every community list of the kind, whatever key it was read with.
void invalidateCommunityRecipes(StateContainer& c, RecipeKind kind);

// The asynchronous value a provider holds now; a provider that cannot be built is its error.
template <typename N>
auto stateOf(StateContainer& c, const Provider<N>& p) -> std::decay_t<decltype(c.read(p).value())>
{
    using V = std::decay_t<decltype(c.read(p).value())>;
    try {
        return c.read(p).value();
    } catch (...) {
        return V::failure(std::current_exception());
    }
}

enum class ButtonLook { filledGreen, filledGrey, filledAmber, outlinedGreen, outlinedRed, outlinedBlue, outlined, text, textGreen, textRed };

QPushButton* button(const QString& text, ButtonLook look, QWidget* parent);
// A small spinner over the middle of button, shown while busy (the label is hidden then).
void setBusyLook(QPushButton* button, bool busy, const QString& idleText);

// The page's plain bar: back arrow, title and room for actions; the body goes below it.
struct PageParts {
    QVBoxLayout* column = nullptr;
    QWidget* bar = nullptr;
    QLabel* title = nullptr;
    QHBoxLayout* actions = nullptr;
    QScrollArea* scroll = nullptr;
};
PageParts buildPage(QWidget* page, const QString& title, std::function<void()> onBack);

QLabel* centred(const QString& text, const QString& color, bool selectable = false);
QWidget* loadingBody();

// Work that outlives the page that starts it (a write's invalidations happen even when the
// page has gone); it stops with the signed-in container.
TaskScope& containerWork(StateContainer& c);

// Two segments: "社区" and "我的"; onPick gets 0 or 1.
QWidget* scopeSegments(int current, std::function<void(int)> onPick, QWidget* parent);

// A page's body in its scroll area: body, or (none) the row list, which lives on across bodies.
void showListBody(QScrollArea* scroll, AppRowListView* list, QWidget* body);
// Lists lines in the row list and shows it, in place when it was shown already.
void showListLines(QScrollArea* scroll, AppRowListView* list, std::vector<AppListRow> lines);

} // namespace recipe_ui

} // namespace tallisk
