/*
 * Drives the login page through real widgets in a window and checks the drawn text, the auth
 * controller's state and the remembered account. The fixture provides the container and an empty
 * account store; tests then either place a page in the window with open() or let the router create
 * it. Widgets are found by object name, so renaming one in the page breaks the lookups here.
 * Expected texts are English, which is why the test that switches the language has to switch it
 * back.
 */
#include "app/login/login_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/router/app_routes.h"
#include "app/state/app_language.h"
#include "utils/i18n/i18n.h"
#include "services/auth/auth_controller.h"
#include "services/auth/last_login_account_store.h"
#include "tests/support/account_fixture.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QVBoxLayout>

#include "app/legal_docs.h"
#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// Gives each test its own window and an empty account store on top of the account fixture. Pages
// are owned by the window and need no deletion in the tests.
class LoginPageTest : public test::AccountFixture {
protected:
    std::unique_ptr<QWidget> window;

    void SetUp() override
    {
        AccountFixture::SetUp();
        // Opened before any page exists and then emptied, so that an address remembered by an
        // earlier test does not turn up in the email field.
        LastLoginAccountStore::instance().ensureInitialized();
        LastLoginAccountStore::instance().clear();
        window = test::makeWindow(900, 760);
        window->setLayout(new QVBoxLayout);
        window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override
    {
        // The pages in the window hold a reference to the container, so they have to go before the
        // base fixture is taken down.
        window.reset();
        AccountFixture::TearDown();
    }

    // Adding the page to the layout makes the window its owner. Processing events afterwards lets
    // queued calls run, among them the page's late restore of the remembered account.
    LoginPage* open()
    {
        auto* page = new LoginPage(*container);
        window->layout()->addWidget(page);
        page->show();
        QCoreApplication::processEvents();
        return page;
    }

    static AppActionButton* button(QWidget* in, const char* name)
    {
        return in->findChild<AppActionButton*>(QString::fromLatin1(name));
    }
    // Sends key events to the inner input, so formatters and change signals run as they do for a
    // user. The text is added to what the field already holds. A failed ASSERT leaves only this
    // helper, not the calling test.
    static void type(QWidget* in, const char* field, const QString& text)
    {
        auto* f = in->findChild<AppTextField*>(QString::fromLatin1(field));
        ASSERT_NE(f, nullptr) << field;
        f->input()->setFocus();
        QTest::keyClicks(f->input(), text);
    }
};

TEST_F(LoginPageTest, OpensOnTheQrCodeAndSwitchesToTheEmailForm)
{
    LoginPage* page = open();
    EXPECT_TRUE(page->qrMode());
    QString drawn = test::drawnText(window.get());
    EXPECT_TRUE(drawn.contains(QStringLiteral("Scan to sign in to Tallisk"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Sign in with email instead")));
    // The QR square sits between the two 112 px blocks, centred in the 340 px column.
    QWidget* qr = page->findChild<QWidget*>(QStringLiteral("qrLoginView"));
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->size(), QSize(200, 200));
    const QRect onWindow(qr->mapTo(window.get(), QPoint()), qr->size());
    // The tolerance covers whole-pixel rounding: in a 900 px window a 200 px view starting at 350
    // ends at 549, and QRect::center() gives 449, not 450.
    EXPECT_NEAR(onWindow.center().x(), window->width() / 2, 2);

    button(page, "modeSwitch")->click();
    EXPECT_FALSE(page->qrMode());
    drawn = test::drawnText(window.get());
    for (const char* text : {"Email", "Password", "Sign in", "No account yet? Sign up", "Sign in with a QR code instead"})
        EXPECT_TRUE(drawn.contains(QString::fromLatin1(text))) << text << "\n" << drawn.toStdString();
    // Holds right after the click, although the old content is deleted later, because rebuild()
    // takes it out of the page at once.
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("qrLoginView")), nullptr) << "the QR view goes with QR mode";
    EXPECT_FALSE(drawn.contains(QStringLiteral("Enter your email"))) << "no error before the first submit";
}

TEST_F(LoginPageTest, FieldRulesFollowTheModeAndShowOnlyAfterASubmit)
{
    LoginPage* page = open();
    page->setQrMode(false);
    page->submit();
    QString drawn = test::drawnText(window.get());
    EXPECT_TRUE(drawn.contains(QStringLiteral("Enter your email"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Enter your password")));
    EXPECT_FALSE(container->read(authControllerProvider)->state().isBusy) << "nothing was sent";

    // One submit in the given mode, with the error expected from each field; an empty optional
    // means the field is accepted.
    struct Case {
        bool signUp;
        const char* email;
        const char* username;
        const char* invite;
        const char* password;
        std::optional<QString> emailError, usernameError, inviteError, passwordError;
    };
    const QString tooLong(31, u'a');
    // The rows sit close to the limits: a one-character password is enough to sign in, while
    // sign-up refuses 5 characters and takes 6, and an invite code of 7 characters is refused.
    // Mixed case passes in both the username and the invite code.
    const Case cases[] = {
        {false, "  a@b.c  ", "", "", "x", {}, {}, {}, {}},
        {false, "nobody", "", "", "      ", QStringLiteral("Invalid email address"), {}, {}, {}},
        {true, "a@b.c", "Abc_1", "abcd1234", "123456", {}, {}, {}, {}},
        {true, "a@b.c", "ab", "ABCD123", "12345", {}, QStringLiteral("Invalid username"),
         QStringLiteral("Invite codes contain 8 letters or digits"), QStringLiteral("Password must be at least 6 characters")},
        {true, "a@b.c", "", "", "", {}, QStringLiteral("Enter your username"), QStringLiteral("Enter your invite code"),
         QStringLiteral("Enter your password")},
    };
    for (const Case& c : cases) {
        // Resets the submitted state, so each row starts without the errors of the one before.
        page->setSignUpMode(c.signUp);
        EXPECT_EQ(page->usernameError(), std::nullopt) << "switching modes hides the errors";
        page->email()->setText(QString::fromLatin1(c.email));
        page->username()->setText(QString::fromLatin1(c.username));
        page->inviteCode()->setText(QString::fromLatin1(c.invite));
        page->password()->setText(QString::fromLatin1(c.password));
        page->submit();
        // Only the first row sends a request. The valid sign-up row stops at the missing consent
        // and the others at a field error, so for them the wait ends at once.
        ASSERT_TRUE(waitUntil([&] { return !container->read(authControllerProvider)->state().isBusy; }, 10000));
        container->read(authControllerProvider)->clearError();
        EXPECT_EQ(page->emailError(), c.emailError) << c.email;
        EXPECT_EQ(page->usernameError(), c.usernameError) << c.username;
        EXPECT_EQ(page->inviteCodeError(), c.inviteError) << c.invite;
        EXPECT_EQ(page->passwordError(), c.passwordError) << c.password;
    }
    // The invite field takes letters and digits only, at most 8.
    page->setSignUpMode(true);
    page->inviteCode()->setText(QString());
    // The "-", the space and the "?" are dropped as they are typed; "abcd1234" then fills the 8
    // places and "xyz" finds no room.
    type(page, "inviteField", QStringLiteral("ab-cd 12?34xyz"));
    EXPECT_EQ(page->inviteCode()->text(), QStringLiteral("abcd1234"));
}

// All four fields are valid here, so the missing consent is the only thing that can stop the
// request.
TEST_F(LoginPageTest, SignUpWithoutConsentOnlyAsksForIt)
{
    LoginPage* page = open();
    page->setQrMode(false);
    page->setSignUpMode(true);
    page->email()->setText(QStringLiteral("new@example.test"));
    page->username()->setText(QStringLiteral("new_user"));
    page->inviteCode()->setText(QStringLiteral("ABCD1234"));
    page->password()->setText(QStringLiteral("password-1"));
    page->submit();
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Please read and accept the Terms of Service and Privacy Policy first"));
    EXPECT_FALSE(container->read(authControllerProvider)->state().isBusy);
    const QString drawn = test::drawnText(window.get());
    EXPECT_TRUE(drawn.contains(QStringLiteral("I have read and accept"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Create account")));
    // The documents are links only where the build names a site that serves them.
    for (QLabel* label : page->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("I have read and accept")))
            EXPECT_EQ(label->text().contains(QStringLiteral("<a ")), !legalDocUrl(LegalDoc::terms).isEmpty()) << label->text().toStdString();
    // The current toast is reached through a static call and not through this window, so it is
    // dismissed before the next test looks for one.
    AppToast::dismiss();
}

// A new user signs in with e-mail and the router, not the page, moves them to "/".
TEST_F(LoginPageTest, EmailSignInAgainstTheBackendReachesHome)
{
    createAccount(QStringLiteral("user@example.test"), QStringLiteral("password-1"));
    std::shared_ptr<AppRouter> router = container->read(appRouterProvider);
    window->layout()->addWidget(router->view());
    // Nobody is signed in yet, so the router answers "/" with the login page, which the test then
    // takes from it instead of calling open().
    router->go(QStringLiteral("/"));
    ASSERT_EQ(router->location(), QStringLiteral("/login"));
    auto* page = qobject_cast<LoginPage*>(router->currentPage());
    ASSERT_NE(page, nullptr);
    button(page, "modeSwitch")->click();

    // The spaces are deliberate: submit() trims the address it sends, while the field must keep
    // the text as typed.
    type(page, "emailField", QStringLiteral("  user@example.test "));
    type(page, "passwordField", QStringLiteral("wrong-password"));
    button(page, "submit")->click();
    ASSERT_TRUE(waitUntil([&] { return container->read(authControllerProvider)->state().error.has_value(); }, 10000));
    const QString error = *container->read(authControllerProvider)->state().error;
    EXPECT_TRUE(test::drawnText(window.get()).contains(error)) << error.toStdString();
    EXPECT_EQ(page->email()->text(), QStringLiteral("  user@example.test ")) << "the fields keep their content";

    // Typing clears the error; Enter in the password field submits.
    page->password()->setText(QString());
    // Typing adds to the present text, so the wrong password had to be emptied first. The
    // keystrokes also trigger the clearing of the error checked next.
    type(page, "passwordField", QStringLiteral("password-1"));
    EXPECT_FALSE(container->read(authControllerProvider)->state().error);
    QTest::keyClick(page->findChild<AppTextField*>(QStringLiteral("passwordField"))->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 10000)) << router->location().toStdString();
    EXPECT_TRUE(signedInAndAdmitted());
    EXPECT_EQ(router->currentName(), QStringLiteral("chat_home"));
    // The remembered address is the trimmed one, although the field held spaces around it.
    EXPECT_EQ(LastLoginAccountStore::instance().read(), QStringLiteral("user@example.test"));
}

TEST_F(LoginPageTest, TheRememberedAccountFillsTheEmailFieldUntilCleared)
{
    // Written before the page is opened, because the constructor reads the store.
    LastLoginAccountStore::instance().write(QStringLiteral("kept@example.test"));
    LoginPage* page = open();
    EXPECT_EQ(page->email()->text(), QStringLiteral("kept@example.test"));
    page->setQrMode(false);
    auto* clear = page->findChild<AppGlyphButton*>(QStringLiteral("clearEmail"));
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(clear->isVisible());
    // Without focus of its own, the button does not take the focus from the field when clicked.
    EXPECT_EQ(clear->focusPolicy(), Qt::NoFocus);
    clear->click();
    EXPECT_EQ(page->email()->text(), QString());
    EXPECT_FALSE(clear->isVisible());
    EXPECT_EQ(LastLoginAccountStore::instance().read(), std::nullopt) << "the next start shows an empty field";
}

} // namespace

namespace {

// The shipped Chinese catalog covers every text of the page, in each of its modes.
TEST_F(LoginPageTest, InChineseNoEnglishTextIsLeftOnThePage)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    // The locale is set before the page is built, so its texts are looked up in Chinese from the
    // start.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    LoginPage* page = open();
    // Product names and sample values stay as they are.
    const QSet<QString> kept{QStringLiteral("Tallisk"), QStringLiteral("name"), QStringLiteral("example"), QStringLiteral("com"),
                             QStringLiteral("your")};
    // Runs of one or two letters are passed over, so "QR" and the single letters in "A1B2C3D4"
    // need no entry in the kept list.
    const QRegularExpression word(QStringLiteral("[A-Za-z]{3,}"));
    // Returns the words found instead of a count, so a failed comparison prints what is
    // untranslated.
    const auto englishLeft = [&] {
        QStringList left;
        for (auto it = word.globalMatch(test::drawnText(window.get())); it.hasNext();) {
            const QString w = it.next().captured();
            if (!kept.contains(w))
                left << w;
        }
        return left.join(u' ').toStdString();
    };
    EXPECT_TRUE(test::drawnText(window.get()).contains(QStringLiteral("扫码登录 Tallisk")));
    EXPECT_EQ(englishLeft(), "") << "QR mode";
    page->setQrMode(false);
    // Submitted with empty fields, which brings up the messages for a missing email and a missing
    // password.
    page->submit();
    EXPECT_EQ(englishLeft(), "") << "sign-in with its errors";
    page->setSignUpMode(true);
    page->email()->setText(QStringLiteral("a@b.c"));
    // Each of these three values is too short for its sign-up rule: 1 of at least 3 characters, 2
    // of 8 and 3 of at least 6. All three messages are therefore drawn at once.
    page->username()->setText(QStringLiteral("A"));
    page->inviteCode()->setText(QStringLiteral("12"));
    page->password()->setText(QStringLiteral("123"));
    page->submit();
    EXPECT_EQ(englishLeft(), "") << "sign-up with its errors";
    EXPECT_TRUE(test::drawnText(window.get()).contains(QStringLiteral("用户协议")));
    // The locale is shared by the whole process. The checks above are EXPECTs, so a failed one
    // still lets the test reach this line and later tests find English again.
    I18n::setLocale(QString::fromLatin1(I18n::english));
}

} // namespace
