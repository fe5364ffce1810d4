#include "app/components/account_overlays.h"

#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <map>

namespace tallisk {
namespace {

const TypedTextKind renameText("test-rename");

// A rename dialog: the name field, a password, a read-only note, a number and a field named as
// never kept.
struct RenameDialog {
    QWidget* overlay = new QWidget;
    QLineEdit* name;
    QLineEdit* password;
    QLineEdit* token;

    explicit RenameDialog(const QString& initial)
    {
        auto* column = new QVBoxLayout(overlay);
        name = new QLineEdit(initial, overlay);
        password = new QLineEdit(overlay);
        password->setEchoMode(QLineEdit::Password);
        token = new QLineEdit(overlay);
        neverKeepTypedText(token);
        auto* note = new QPlainTextEdit(QStringLiteral("read me"), overlay);
        note->setReadOnly(true);
        for (QWidget* w : std::initializer_list<QWidget*>{name, password, token, note, new QSpinBox(overlay)})
            column->addWidget(w);
        attachToAccount(overlay);
        keepTypedText(overlay, renameText, QStringLiteral("project-1"));
        overlay->show();
    }
};

// The drafts are those of the account signed in, as the account state installs them; the
// mechanism finds the fields itself, and gives a text back only over the values it was typed on.
TEST(AccountOverlayTexts, OnlyTypedTextIsKeptAndComesBackOverTheSameValues)
{
    std::optional<QString> account = QStringLiteral("account-a");
    std::map<std::pair<QString, QString>, QString> stored;
    setOverlayDrafts({.account = [&] { return account; },
                      .keep = [&](const QString& who, const QString& key, const QString& text) { stored[{who, key}] = text; },
                      .take = [&](const QString& key) {
                          const auto it = stored.find({account.value_or(QString()), key});
                          if (it == stored.end())
                              return QString();
                          const QString text = it->second;
                          stored.erase(it);
                          return text;
                      }});

    RenameDialog first(QStringLiteral("Garden"));
    EXPECT_EQ(keptTextFields(first.overlay), QList<QWidget*>{first.name});
    EXPECT_EQ(typedTextOverlay(QStringLiteral("test-rename")), first.overlay);
    first.name->setText(QStringLiteral("Garden of A"));
    first.password->setText(QStringLiteral("hunter2"));
    first.token->setText(QStringLiteral("sk-123"));
    RenameDialog cancelled(QStringLiteral("Garden"));
    cancelled.name->setText(QStringLiteral("a name given up on"));
    cancelled.overlay->hide(); // Cancel: closed, deleted at the next turn
    dismissAccountOverlays();
    ASSERT_EQ(stored.size(), 1u) << "neither a cancelled dialog, a password, a field never kept, a read-only view nor a number";
    EXPECT_EQ(stored.begin()->first.first, QStringLiteral("account-a"));
    EXPECT_EQ(stored.begin()->second, QStringLiteral("Garden of A"));

    // Renamed elsewhere meanwhile: the old draft would undo that, so it waits.
    RenameDialog renamed(QStringLiteral("Orchard"));
    EXPECT_EQ(renamed.name->text(), QStringLiteral("Orchard"));
    account = QStringLiteral("account-b");
    RenameDialog ofB(QStringLiteral("Garden"));
    EXPECT_EQ(ofB.name->text(), QStringLiteral("Garden")) << "another account is given nothing";
    account = QStringLiteral("account-a");
    RenameDialog again(QStringLiteral("Garden"));
    EXPECT_EQ(again.name->text(), QStringLiteral("Garden of A"));
    EXPECT_TRUE(again.password->text().isEmpty());
    EXPECT_TRUE(again.token->text().isEmpty());
    RenameDialog twice(QStringLiteral("Garden"));
    EXPECT_EQ(twice.name->text(), QStringLiteral("Garden")) << "given back once";

    for (QWidget* w : {cancelled.overlay, renamed.overlay, ofB.overlay, again.overlay, twice.overlay})
        delete w;
    setOverlayDrafts({});
}

} // namespace
} // namespace tallisk
