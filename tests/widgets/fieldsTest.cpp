// PassButton's defaults, MyTextFiled's inset and free input, RefresWidget
// switching itself only, the toast's replacing and time, the title bar.
#include "widgets/RefresWidget.h"
#include "widgets/myTextField.h"
#include "widgets/notifier.h"
#include "widgets/passButton.h"
#include "widgets/toast.h"
#include "widgets/win_appbar.h"
#include "widgets/win_button.h"

#include "coroTest.h"
#include "markupProbe.h"

#include <QTest>

#include <algorithm>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

TEST(PassButton, DefaultsAndCustomSizes)
{
    int presses = 0;
    PassButton plain("登录", [&] { ++presses; }, QColor("#7041C8"));
    // Default sizes: a 500 by 50 button with 40 above it gives a widget 90 high, and the button's
    // y of 40 is checked once it is shown.
    EXPECT_EQ(plain.button()->size(), QSize(500, 50));
    EXPECT_EQ(plain.radius(), 8);
    EXPECT_EQ(plain.size(), QSize(500, 90)) << "40 of room above the button";
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    EXPECT_EQ(plain.button()->y(), 40);
    QTest::mouseClick(plain.button(), Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    // These arguments give a 200 by 36 button with 10 of room above it, so the widget is 200 by
    // 46. The action is empty since nothing is clicked.
    PassButton custom("x", {}, Qt::red, 4, 36, 200, 10);
    EXPECT_EQ(custom.button()->size(), QSize(200, 36));
    EXPECT_EQ(custom.size(), QSize(200, 46));
}

TEST(MyTextFiled, InsetAndAnyTypedText)
{
    struct Case {
        std::optional<qreal> padding;
        int left;
    };
    // With no padding the left text margin is 1; a given padding becomes the left margin as it is.
    const Case cases[] = {{std::nullopt, 1}, {140, 140}, {40, 40}};
    for (const Case &c : cases) {
        TextController controller;
        QStringList changes;
        auto onChanged = [&](const QString &t) { changes << t; };
        // Both branches are prvalues of the same type, so field is initialised directly from
        // whichever branch runs.
        MyTextFiled field = c.padding ? MyTextFiled("请输入手机号", Qt::ImhDigitsOnly, onChanged, &controller, *c.padding)
                                      : MyTextFiled("请输入手机号", Qt::ImhDigitsOnly, onChanged, &controller);
        EXPECT_EQ(field.edit()->textMargins().left(), c.left);
        EXPECT_EQ(field.height(), 40);
        EXPECT_EQ(field.edit()->placeholderText(), "请输入手机号");
        EXPECT_TRUE(field.edit()->inputMethodHints() & Qt::ImhDigitsOnly);
        QTest::keyClicks(field.edit(), "ab12");
        EXPECT_EQ(controller.text(), "ab12") << "nothing filters what is typed";
        EXPECT_EQ(changes.last(), "ab12");
        // Setting the controller's text updates the edit, the opposite direction to typing.
        controller.setText("");
        EXPECT_EQ(field.edit()->text(), "");
    }
}

TEST(RefresWidget, FlagSwitchesSpinnerAndContentWithoutRebuildingThePage)
{
    QWidget page;
    auto *layout = new QVBoxLayout(&page);
    // The flag starts true, so the spinner is up and the content hidden when the page first shows.
    BoolNotifier loading(true);
    auto *content = new QWidget;
    auto *refresh = new RefresWidget(&loading, content);
    layout->addWidget(refresh);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto childrenBefore = page.findChildren<QWidget *>();
    // The children are sorted by pointer so that the comparison ignores findChildren order. A
    // rebuilt child would bring a new pointer and break the equality.
    std::sort(childrenBefore.begin(), childrenBefore.end());
    EXPECT_TRUE(refresh->showsSpinner());
    EXPECT_FALSE(content->isVisible());
    loading.setValue(false);
    EXPECT_FALSE(refresh->showsSpinner());
    EXPECT_TRUE(content->isVisible());
    EXPECT_EQ(refresh->data(), content);
    auto childrenAfter = page.findChildren<QWidget *>();
    std::sort(childrenAfter.begin(), childrenAfter.end());
    EXPECT_EQ(childrenAfter, childrenBefore) << "the page around it keeps its widgets";
    // The switch works both ways: setting the flag true again brings the spinner back.
    loading.setValue(true);
    EXPECT_TRUE(refresh->showsSpinner());
}

TEST(Toast, ALaterMessageReplacesTheShownOneAndEachLastsTwoSeconds)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ToastOverlay *toast = ToastOverlay::of(&window);
    toast->showMessage("first");
    test::spin(1500ms);
    // The second message arrives at 1.5 s. At 2.5 s the first message's 2 s would be over, so the
    // toast still showing then proves the timer restarted.
    toast->showMessage("登录成功");
    EXPECT_EQ(ToastOverlay::of(&window), toast) << "one overlay per window";
    EXPECT_EQ(toast->text(), "登录成功");
    test::spin(1000ms);
    EXPECT_TRUE(toast->isShowing()) << "the later message has its own 2 s";
    EXPECT_LT(toast->geometry().top(), 100) << "at the top of the window";
    // 3 s is more than the 1 s left of the second message's 2 s.
    EXPECT_TRUE(test::waitUntil([&] { return !toast->isShowing(); }, 3s));
}

TEST(Toast, ServerMarkupIsDrawnAsText)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::LocalPictureMarkup probe;
    // If the probe reports that it did not save, the test stops here, because the pixel check
    // below depends on it.
    ASSERT_TRUE(probe.saved);
    ToastOverlay *toast = ToastOverlay::of(&window);
    toast->showMessage(probe.markup);
    // Plain text keeps the tags as characters. The width check below confirms that they are laid
    // out on the line.
    EXPECT_EQ(toast->textFormat(), Qt::PlainText);
    EXPECT_EQ(toast->text(), probe.markup);
    EXPECT_EQ(test::redPixels(toast), 0) << "the local picture is not read";
    // Every character of the tags is drawn.
    EXPECT_GE(toast->contentsRect().width(), toast->fontMetrics().horizontalAdvance(probe.markup));
}

TEST(Toast, AShortMessageStaysOnOneLineAndOnlyALongOneWraps)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ToastOverlay *toast = ToastOverlay::of(&window);
    for (const char *text : {"手机号或验证码不能为空", "手机号/验证码不能为空", "登录成功", "网络异常,请检查网络"}) {
        const QString t = QString::fromUtf8(text);
        toast->showMessage(t);
        const QFontMetrics fm = toast->fontMetrics();
        EXPECT_GE(toast->contentsRect().width(), fm.horizontalAdvance(t)) << text << ": fits its line";
        // Under two line spacings of height means the text took a single line.
        EXPECT_LT(toast->contentsRect().height(), 2 * fm.lineSpacing()) << text << ": one line";
        // Centred means the toast's midpoint sits within 1 pixel of x = 450 in the 900-wide
        // window.
        EXPECT_NEAR(toast->x() + toast->width() / 2.0, window.width() / 2.0, 1.0) << text << ": centred";
    }
    const QString longText = QString::fromUtf8("很长的服务器消息").repeated(20);
    toast->showMessage(longText);
    // 900 - 80 = 820 is the widest the toast may grow; the long text has to wrap within that
    // width.
    EXPECT_LE(toast->width(), window.width() - 80) << "within the window";
    EXPECT_GE(toast->contentsRect().height(), 2 * toast->fontMetrics().lineSpacing()) << "wraps";
    // The next short message is one line again.
    toast->showMessage(QString::fromUtf8("手机号/验证码不能为空"));
    EXPECT_LT(toast->contentsRect().height(), 2 * toast->fontMetrics().lineSpacing());
}

TEST(WinAppbar, FortyHighWithCaptionButtonsAndAnOptionalLeadingControl)
{
    WinAppbar bare;
    EXPECT_EQ(bare.height(), 40);
    EXPECT_EQ(bare.leading(), nullptr);
    ASSERT_NE(bare.dragArea(), nullptr);
    bare.resize(900, 40);
    bare.show();
    // The height is still 40 after the 900 by 40 resize and show.
    EXPECT_EQ(bare.height(), 40);
    // The box starts at x = 762 and is 50 high, taller than the 40-high bar.
    EXPECT_EQ(bare.buttons()->geometry(), QRect(900 - 138, 0, 138, 50)) << "the caption box at the top right";
    EXPECT_EQ(bare.buttons()->closeButton()->width(), 46);
    // A right edge of 137 is the last column of the 138-wide box, so the close button sits flush
    // against the box's right edge.
    EXPECT_EQ(bare.buttons()->closeButton()->geometry().right(), 137);

    QWidget *icon = WinAppbar::closeIcon();
    WinAppbar withClose(icon);
    EXPECT_EQ(withClose.leading(), icon);
    // The bar takes ownership of the leading control by becoming its parent.
    EXPECT_EQ(icon->parentWidget(), &withClose);
}
