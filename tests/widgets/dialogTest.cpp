// LogoDialog's modes, ShowDialog's buttons, and the dialog host: sizes,
// clicks outside, closePage.
#include "widgets/dialogHost.h"
#include "widgets/logoDialog.h"
#include "widgets/showDialog.h"
#include "widgets/win_appbar.h"

#include "coroTest.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {
// Keeps the button texts in the order buttons() returns them, so the mode test compares order as
// well as text.
QStringList labels(const LogoDialog &d)
{
    QStringList l;
    for (QPushButton *b : d.buttons())
        l << b->text();
    return l;
}

// A shown 900 by 600 window for dialogs to open over. Waiting for exposure makes geometry and
// mouse clicks real. A failed wait only records a failure, and the test goes on.
struct Screen {
    Screen()
    {
        window.resize(900, 600);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};
} // namespace

TEST(LogoDialog, ModeIsAnExactComparisonWithOne)
{
    struct Case {
        std::optional<QString> mode;
        bool two;
    };
    // Only the exact string "1" gives two buttons. A leading zero, a space on either side, an
    // empty string and no value all give the single button.
    const Case cases[] = {
        {QString("1"), true}, {QString("2"), false}, {QString("0"), false}, {QString("01"), false},
        {QString(" 1"), false}, {QString("1 "), false}, {QString(""), false}, {std::nullopt, false},
    };
    for (const Case &c : cases) {
        // The action is empty because no button is clicked here; only the construction is
        // inspected.
        LogoDialog d("v 2.0.0, new", c.mode, [] {});
        const QString what = c.mode ? "\"" + *c.mode + "\"" : QString("none");
        EXPECT_EQ(LogoDialog::hasTwoButtons(c.mode), c.two) << what.toStdString();
        EXPECT_EQ(labels(d), c.two ? QStringList({"取消", "更新"}) : QStringList({"确定"})) << what.toStdString();
    }
}

TEST(LogoDialog, CancelClosesAndConfirmLeavesTheClosingToItsAction)
{
    Screen s;
    int confirms = 0;
    // QPointer turns null if the overlay is deleted, so the checks below count deletion or hiding
    // as closed.
    QPointer<ModalOverlay> two = LogoDialog::open(&s.window, "m", QString("1"), [&] { ++confirms; });
    auto *dialog = qobject_cast<LogoDialog *>(two->content());
    // Index 1 is the second of the two labels compared in the mode test, the one whose action
    // counts confirms.
    QTest::mouseClick(dialog->buttons()[1], Qt::LeftButton);
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(two && two->isVisible()) << "更新 does not close the dialog itself";
    QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(confirms, 1) << "取消 runs nothing";
    EXPECT_TRUE(!two || !two->isVisible());

    QPointer<ModalOverlay> one = LogoDialog::open(&s.window, "m", QString("2"), [&] { ++confirms; });
    auto *single = qobject_cast<LogoDialog *>(one->content());
    // In mode "2" the single button runs the same action and also leaves the overlay open.
    QTest::mouseClick(single->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(confirms, 2);
    EXPECT_TRUE(one && one->isVisible());
    // A click outside does not close a LogoDialog.
    QTest::mouseClick(one, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(one && one->isVisible());
}

TEST(ShowDialog, ConfirmRunsItsActionAndCancelCloses)
{
    Screen s;
    int confirms = 0;
    QPointer<ModalOverlay> o = ShowDialog::open(&s.window, [&] { ++confirms; });
    auto *d = qobject_cast<ShowDialog *>(o->content());
    // The two buttons share the dialog's width; a difference of 1 allows for an odd total width.
    EXPECT_EQ(d->cancelButton()->height(), 50);
    EXPECT_LE(std::abs(d->cancelButton()->width() - d->confirmButton()->width()), 1) << "two equal halves";
    QTest::mouseClick(o, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(o && o->isVisible()) << "no close on a click outside";
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(o && o->isVisible());
    QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(!o || !o->isVisible());
}

TEST(DialogHost, SizesFollowMaximumAndInsets)
{
    Screen s;
    struct Case {
        QSize max;
        QSize expected;
    };
    const Case cases[] = {
        {dialogSizes::phone, {600, 500}},
        {dialogSizes::notice, {700, 500}},
        {dialogSizes::appQr, {400, 400}},
        {QSize(), {820, 552}}, // the window less 40 at the sides and 24 at top and bottom
    };
    // Worked case with no maximum: 900 - 2 * 40 = 820 wide and 600 - 2 * 24 = 552 high. The named
    // sizes all fit inside those limits, so they are used unchanged.
    for (const Case &c : cases) {
        DialogOptions options;
        options.maxSize = c.max;
        ModalOverlay *o = ModalOverlay::open(&s.window, new QWidget, options);
        EXPECT_EQ(o->contentGeometry().size(), c.expected);
        EXPECT_EQ(o->contentGeometry().center(), s.window.rect().center());
        // Each overlay is closed before the next case opens, so only one is on the window at a
        // time.
        o->close();
    }
}

namespace {
// Content whose own limits differ from its size hint.
QWidget *limited(const char *what)
{
    auto *w = new QWidget;
    auto *column = new QVBoxLayout(w);
    column->addWidget(new QLabel(QStringLiteral("退出登陆")));
    // "hint only" matches no branch, so that widget is limited only by its layout's size hint.
    if (qstrcmp(what, "fixed width") == 0)
        w->setFixedWidth(300);
    else if (qstrcmp(what, "minimum size") == 0)
        w->setMinimumSize(320, 240);
    else if (qstrcmp(what, "fixed height") == 0)
        w->setFixedHeight(200);
    return w;
}
} // namespace

TEST(DialogHost, AFittedDialogStandsInTheMiddleWhateverItsOwnLimits)
{
    Screen s;
    for (const char *what : {"fixed width", "minimum size", "fixed height", "hint only"}) {
        SCOPED_TRACE(what);
        DialogOptions options;
        options.fitContent = true;
        ModalOverlay *o = ModalOverlay::open(&s.window, limited(what), options);
        const QRect r = o->content()->geometry();
        // The content's real geometry must equal the rect the host computed, even when the
        // widget's own fixed or minimum size differs from it.
        EXPECT_EQ(r, o->contentGeometry());
        // A tolerance of 1 pixel absorbs rounding when the width or height left over is odd.
        EXPECT_LE(qAbs(r.center().x() - s.window.rect().center().x()), 1) << r.x() << "," << r.width();
        EXPECT_LE(qAbs(r.center().y() - s.window.rect().center().y()), 1) << r.y() << "," << r.height();
        o->close();
    }
    // The log-out confirmation, 300 wide.
    ModalOverlay *o = ShowDialog::open(&s.window, [] {});
    const QRect r = o->content()->geometry();
    EXPECT_EQ(r.width(), 300);
    EXPECT_LE(qAbs(r.center().x() - s.window.rect().center().x()), 1) << r.x();
    EXPECT_LE(qAbs(r.center().y() - s.window.rect().center().y()), 1) << r.y();
    o->close();
}

TEST(DialogHost, SubPagesCloseOnAClickOutsideAndThroughTheirCloseIcon)
{
    Screen s;
    // The result starts as a valid variant, so an invalid one afterwards proves that finished was
    // emitted, and emitted with no result.
    QVariant result = "unset";
    // The one-element brace list fills the first member of DialogOptions with the size.
    QPointer<ModalOverlay> o = ModalOverlay::open(&s.window, new QWidget, {dialogSizes::appQr});
    QObject::connect(o, &ModalOverlay::finished, [&](const QVariant &r) { result = r; });
    QTest::mouseClick(o, Qt::LeftButton, {}, o->contentGeometry().center());
    EXPECT_TRUE(o && o->isVisible()) << "a click inside keeps it";
    QTest::mouseClick(o, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(!o || !o->isVisible());
    EXPECT_FALSE(result.isValid()) << "closed without a result";

    // The close icon of a page's title bar closes the dialog that holds it.
    auto *page = new QWidget;
    // The bar is a child of the page, so it sits inside the dialog's content. Its leading control
    // is cast to a button so that it can be clicked.
    auto *bar = new WinAppbar(WinAppbar::closeIcon(), 40, page);
    QPointer<ModalOverlay> sub = ModalOverlay::open(&s.window, page, {dialogSizes::phone});
    QTest::mouseClick(qobject_cast<QAbstractButton *>(bar->leading()), Qt::LeftButton);
    EXPECT_TRUE(!sub || !sub->isVisible());
}
