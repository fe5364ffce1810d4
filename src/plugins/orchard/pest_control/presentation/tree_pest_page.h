#pragma once

#include <QtWidgets/QWidget>

class QVBoxLayout;

namespace tallisk {

class AppRouter;
class StateContainer;

// The tree page's pest sections: the seasonal alert banner above the pest archive card. It
// stands under "/trees/:id" until the full tree page takes these sections into its body.
class TreePestPage : public QWidget {
    Q_OBJECT
public:
    TreePestPage(StateContainer& container, QString treeId, AppRouter* router, QWidget* parent = nullptr);

private:
    void rebuild();

    StateContainer& container_;
    QString treeId_;
    AppRouter* router_;
    QVBoxLayout* body_ = nullptr;
    QWidget* content_ = nullptr;
    QString shownJson_;
};

} // namespace tallisk
