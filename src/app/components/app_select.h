#pragma once

#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class AppFormField;
class AppPopupMenu;
class AppPopupMenuDismissController;

struct AppSelectOption {
    QVariant value{};
    QString label{};
    QIcon icon{};
    bool dividerBefore = false;
};

enum class AppSelectAppearance { outlined, settingsRow, customTrigger };
enum class AppSelectMenuAlignment { left, right };
QString toString(AppSelectAppearance appearance);
QString toString(AppSelectMenuAlignment alignment);

// Where the list opens: its top-left corner before the window keeps it inside.
struct AppSelectPlacementInput {
    AppSelectAppearance appearance = AppSelectAppearance::outlined;
    AppSelectMenuAlignment alignment = AppSelectMenuAlignment::right;
    QRect trigger{};
    QSize overlay{};
    int listWidth = 0;
    int selectedOffset = 0;
    int totalHeight = 0;
};
QPoint appSelectMenuTopLeft(const AppSelectPlacementInput& in);

// Row height for a list width: the tallest label line (at least 24) + 10, never below the
// select's height or 34.
int appSelectRowHeight(const QList<AppSelectOption>& options, int listWidth, int minHeight, double textScale = 1.0);
// Widest label + 32 (+ 20 with icons), at least the trigger width.
int appSelectSettingsMenuWidth(const QList<AppSelectOption>& options, int triggerWidth, double textScale = 1.0);

// The kit's drop-down: a trigger showing the current choice and a list opened over it.
class AppSelect : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QVariant value{};
        QList<AppSelectOption> options{};
        std::optional<int> width{};
        int height = 34;
        bool enabled = true;
        QString placeholder{};
        std::optional<QString> label{};
        AppSelectAppearance appearance = AppSelectAppearance::outlined;
        int verticalPadding = 4;
        // customTrigger: builds the trigger; the open action is empty while disabled.
        std::function<QWidget*(std::function<void()> open)> triggerBuilder{};
        AppSelectMenuAlignment menuAlignment = AppSelectMenuAlignment::right;
    };
    explicit AppSelect(Options options, QWidget* parent = nullptr);
    ~AppSelect() override;

    // Same select with the settings-row look.
    static Options asSettingsRow(Options options);

    AppSelect& setValue(const QVariant& value);
    AppSelect& setSelectEnabled(bool enabled);
    const QVariant& value() const { return o_.value; }
    QString triggerText() const;
    int selectedIndex() const;
    QColor textColor() const;
    QColor borderColor() const;
    double borderWidth() const;
    QWidget* trigger() const { return trigger_; }
    AppPopupMenu* openedList() const { return list_; }
    // Opens the list (when it can open); returns it.
    AppPopupMenu* openList();

Q_SIGNALS:
    void changed(const QVariant& value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Trigger;
    void build();

    Options o_;
    QWidget* trigger_ = nullptr;
    QPointer<AppPopupMenu> list_;
    std::unique_ptr<AppPopupMenuDismissController> dismiss_;
    bool focused_ = false;
    bool hovered_ = false;
};

} // namespace tallisk
