/*
 * Builds a list of named entries, each of which turns a text into a small widget showing it.
 * plain() wraps a function on plain strings into an entry that takes an OutsideText, and cardOf()
 * gives the two card entries a list view with one row. The list is made once, on the first call of
 * appTextSinks(), but the widgets are made anew whenever an entry is called. An entry's widget
 * gets no parent here, so the caller has to own it.
 */
#include "app/components/app_text_sinks.h"

#include "app/components/app_action_button.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_row_card_delegate.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_select.h"
#include "app/components/app_selection_list.h"
#include "app/components/app_toast.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "app/dodedov_chat/render/file_path_link.h"
#include "app/dodedov_chat/tasks/task_panel.h"
#include "app/dodedov_chat/turn_actions.h"
#include "app/settings/settings_typography.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>

namespace tallisk {

namespace {

// The text fills both title and subtitle, so one card covers the two roles. A view does not take
// ownership of its model or delegate, hence both get the view as parent; the item belongs to the
// model after appendRow().
QWidget* cardOf(const QString& text, AppRowCardShape shape)
{
    auto* view = new QListView;
    auto* model = new QStandardItemModel(view);
    auto* item = new QStandardItem;
    item->setData(text, AppRowListModel::titleRole);
    item->setData(text, AppRowListModel::subtitleRole);
    model->appendRow(item);
    view->setModel(model);
    view->setItemDelegate(new AppRowCardDelegate(shape, view));
    return view;
}

// Each entry is given the characters as they came: what it shows of them is under test.
using PlainSink = QWidget* (*)(const QString&);

// PlainSink is a bare function pointer, so the lambdas passed in must capture nothing.
OutsideTextSink plain(const char* name, PlainSink show)
{
    return {name, [show](const OutsideText& t) { return show(t.unshownText()); }};
}

} // namespace

const std::vector<OutsideTextSink>& appTextSinks()
{
    static const std::vector<OutsideTextSink> sinks{
        plain("plainLabel", [](const QString& s) -> QWidget* {
            QLabel* label = plainLabel(s);
            // A long text grows downwards instead of into one wide line.
            label->setWordWrap(true);
            return label;
        }),
        plain("appLabel", [](const QString& s) -> QWidget* { return appLabel(s, 13, Qt::black); }),
        plain("SettingsTypography::plainLabel", [](const QString& s) -> QWidget* { return SettingsTypography::plainLabel(s, SettingsTextRole::bodySmall); }),
        plain("AppElidedLabel", [](const QString& s) -> QWidget* {
            auto* label = new AppElidedLabel;
            label->setText(s);
            return label;
        }),
        plain("AppRowCardDelegate.line", [](const QString& s) { return cardOf(s, AppRowCardShape::line); }),
        plain("AppRowCardDelegate.tile", [](const QString& s) { return cardOf(s, AppRowCardShape::tile); }),
        // Widgets that take their text when they are made and paint it.
        plain("AppActionButton", [](const QString& s) -> QWidget* { return new AppActionButton(s, AppActionKind::secondary); }),
        plain("TurnStatusPill", [](const QString& s) -> QWidget* { return new TurnStatusPill(CardMark::schedule, s); }),
        plain("TaskPill", [](const QString& s) -> QWidget* { return new TaskPill(PanelIcon::checklist, s, false, [] {}, false); }),
        plain("ToolCardHeaderRow", [](const QString& s) -> QWidget* { return new ToolCardHeaderRow(s, s); }),
        plain("FilePathLink", [](const QString& s) -> QWidget* { return new FilePathLink(s, s, {}, {}); }),
        // Widgets given a text inside their options, or a message composed around a name.
        plain("AppSelect", [](const QString& s) -> QWidget* {
            // The current value 1 equals that of the single option, so the option holding the text
            // is the chosen one.
            return new AppSelect(AppSelect::Options{.value = 1, .options = {AppSelectOption{.value = 1, .label = s}}});
        }),
        plain("AppSelectionRow, in an AppSelectionList", [](const QString& s) -> QWidget* {
            return new AppSelectionList(AppSelectionList::Options{.options = {AppSelectionOption{.value = 1, .label = s, .detail = s}}});
        }),
        plain("AppPopupMenuItemBody", [](const QString& s) -> QWidget* {
            return new AppPopupMenuItemBody(AppPopupMenuItemBody::Options{.label = s, .width = 900});
        }),
        plain("AppToastSlide", [](const QString& s) -> QWidget* {
            // The slide is a child of the overlay and is deleted with it, so the overlay is what
            // gets returned. At 900 wide it leaves room for the full card width of 480.
            auto* overlay = new QWidget;
            overlay->resize(900, 400);
            auto* slide = new AppToastSlide(overlay, s, AppToastType::info, std::nullopt, {});
            // Shown where it comes to rest, not on its way in.
            if (auto* in = slide->findChild<QVariantAnimation*>())
                in->setCurrentTime(in->duration());
            return overlay;
        }),
    };
    return sinks;
}

} // namespace tallisk
