// The notice list's paging, cuts and footer, and the notice view.
#include "pages/help/contentPage.h"
#include "pages/help/helpPage.h"
#include "widgets/dialogHost.h"
#include "widgets/pageFrame.h"
#include "widgets/pullToRefresh.h"
#include "widgets/spinner.h"

#include "markupProbe.h"
#include "loopGaps.h"
#include "shopFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTextBlock>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QWheelEvent>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// Builds count notices whose cid and title carry the numbers from to from+count-1, all with one
// create_time, so consecutive pages keep distinct ids; noticesNamed(4, 11) gives c11 to c14.
QJsonArray noticesNamed(int count, int from = 0)
{
    QJsonArray list;
    for (int i = from; i < from + count; ++i)
        list.append(QJsonObject{{"cid", QString("c%1").arg(i)}, {"title", QString("通知 %1").arg(i)},
                                {"create_time", "2026-12-01 10:00:00"}});
    return list;
}

// notice/list answering the given pages in turn (page n from pages[n-1]);
// a page beyond them answers an empty list.
void servePages(FakeApi &api, QList<QJsonArray> pages)
{
    // The lambda holds its own copy of pages, and the page number is read from the query string
    // rather than the body.
    api.route("POST", "/api/notice/list", FakeApi::Handler([pages](const FakeRequest &r) {
        const int page = r.queryItems().queryItemValue("page").toInt();
        // A page outside 1..pages.size() answers an empty list. That includes a missing or
        // non-numeric page, which toInt turns into 0. With two pages given, page=3 gets [].
        const QJsonArray list = page >= 1 && page <= pages.size() ? pages[page - 1] : QJsonArray{};
        return FakeApi::envelope(0, "ok", QJsonObject{{"list", list}});
    }));
}

// True only when the named child exists, is visible relative to the page and is really shown on
// screen; a missing child counts as hidden.
bool visible(const HelpPage *page, const char *name)
{
    const QWidget *w = page->findChild<QWidget *>(name);
    return w && w->isVisibleTo(page) && w->isVisible();
}

// The page values of every notice/list request, in the order they were sent and kept as text, so a
// comparison checks both the count and the order.
QStringList pagesAsked(const ShopFixture &f)
{
    QStringList pages;
    for (const FakeRequest &r : f.sent("notice/list"))
        pages << r.queryItems().queryItemValue("page");
    return pages;
}

// Setting the bar to its maximum is how these tests bring the list to its end and provoke a
// request for the next page.
void scrollToEnd(HelpPage *page)
{
    QScrollBar *bar = page->list()->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Wheel turns upwards at the top of the list: two notches make a pull.
void pull(HelpPage *page, int notches = 2)
{
    // The list is first put at its top, since only upward turns there count towards a pull.
    page->list()->verticalScrollBar()->setValue(0);
    QWidget *viewport = page->list()->viewport();
    // A point 20 px down at the horizontal centre, inside the viewport, so the list receives the
    // wheel.
    const QPointF at(viewport->width() / 2.0, 20);
    for (int i = 0; i < notches; ++i) {
        // An angle delta of (0, 120) is one upward notch; the pixel delta is empty and the
        // direction is not inverted.
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers synchronously, so the pull has been seen by the time pull returns.
        QCoreApplication::sendEvent(viewport, &wheel);
    }
}

// Watches, from a thread of its own, for any open of the files in a folder
// (inotify), of a named pipe there (a writer's open succeeds only while a
// reader has it open) and of /dev/zero by this process. A reader of the pipe
// is let go after a while, so that a view blocked in it shows as a stall
// rather than a hang; a reader of /dev/zero never stops and would eat the
// memory, so it ends the test program at once.
class OpenWatch {
public:
    // Failed inotify calls leave -1 in the descriptors, which watching() reports. The thread is
    // started last, so run sees the descriptors already set. The non-blocking flag keeps read from
    // hanging once poll has returned.
    OpenWatch(const QString &folder, const QString &fifo) : fifo_(QFile::encodeName(fifo))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        folderWatch_ = inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS);
        zeroWatch_ = inotify_add_watch(fd_, "/dev/zero", IN_OPEN);
        thread_ = std::thread([this] { run(); });
    }
    // join can wait up to about 1.5 s if the thread is holding the pipe open. The inotify
    // descriptor is closed only after the thread has stopped using it.
    ~OpenWatch()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // All three descriptors must be valid, or the test cannot see opens at all.
    bool watching() const { return fd_ >= 0 && folderWatch_ >= 0 && zeroWatch_ >= 0; }
    bool fifoOpened() const { return fifoOpened_; }
    // Names in the folder opened or read so far.
    QStringList opened() const
    {
        // The watch thread appends concurrently, so a copy is taken under the lock.
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    // IN_OPEN on /dev/zero fires for an open by any process. Scanning this process's own
    // descriptors for one that links to /dev/zero confirms the opener was this program.
    static bool holdsDevZero()
    {
        DIR *fds = ::opendir("/proc/self/fd");
        bool found = false;
        while (dirent *e = fds ? ::readdir(fds) : nullptr) {
            // readlink does not add a terminator. Zero-filling the buffer and reading at most 63
            // bytes keeps the target NUL-ended for qstrcmp.
            char target[64] = {};
            const QByteArray link = QByteArray("/proc/self/fd/") + e->d_name;
            if (::readlink(link.constData(), target, sizeof target - 1) > 0 && qstrcmp(target, "/dev/zero") == 0)
                found = true;
        }
        if (fds)
            ::closedir(fds);
        return found;
    }

    void run()
    {
        while (!stop_) {
            // The 5 ms timeout keeps stop_ checked often, and lets the pipe probe below run on
            // every turn even without events.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                // The buffer is aligned for inotify_event so that the cast below is valid.
                alignas(inotify_event) char buf[4096];
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                // Events vary in length: a fixed header followed by len name bytes, so at advances
                // by both. A failed read gives n = -1 and the loop does not run.
                for (ssize_t at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                    // The program exits here rather than failing through the test framework,
                    // because the main thread may be stuck in the endless read and never report.
                    if (e->wd == zeroWatch_ && holdsDevZero()) {
                        std::fprintf(stderr, "FAIL: the notice view opened /dev/zero and reads it without end\n");
                        ::_exit(1);
                    }
                    // Only events on entries inside the folder carry a name (len > 0); events on
                    // the folder itself are ignored.
                    if (e->wd == folderWatch_ && e->len > 0) {
                        std::lock_guard lock(mutex_);
                        opened_ << QString::fromLocal8Bit(e->name);
                    }
                    at += ssize_t(sizeof(inotify_event) + e->len);
                }
            }
            // A non-blocking write-only open of a FIFO fails while nobody has it open for reading.
            // Success therefore means the view opened the pipe.
            const int w = ::open(fifo_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                fifoOpened_ = true;
                // Closing the writer after the wait gives the reader end-of-file. A view blocked
                // on the pipe then returns after about 1.5 s, and LoopGaps catches that as a
                // stall.
                std::this_thread::sleep_for(1500ms); // the reader stalls meanwhile
                ::close(w);
            }
        }
    }

    QByteArray fifo_;
    int fd_ = -1;
    int folderWatch_ = -1;
    int zeroWatch_ = -1;
    // stop_ is written by the main thread and read by the watcher; fifoOpened_ goes the other way.
    std::atomic<bool> stop_{false};
    std::atomic<bool> fifoOpened_{false};
    // mutable so that the const opened() can lock it.
    mutable std::mutex mutex_;
    QStringList opened_;
    std::thread thread_;
};


} // namespace

TEST(HelpPage, PagesAreAskedForOneAtATimeUntilAShortPage)
{
    struct Case {
        const char *what;
        QList<QJsonArray> pages;
        int expectedNotices;   // once everything the page asks for has come
        QStringList expectedPagesAsked;
        bool centreEnd;        // the end text instead of the list
    };
    // Eleven is the page size: a full page leads to the next request, and a shorter one, even an
    // empty one, ends paging. "10" is short at once, so only page 1 is asked for. "none" shows the
    // centre end text instead of a list.
    const Case cases[] = {
        {"11 then 0", {noticesNamed(11), {}}, 11, {"1", "2"}, false},
        {"11 then 4", {noticesNamed(11), noticesNamed(4, 11)}, 15, {"1", "2"}, false},
        {"10", {noticesNamed(10)}, 10, {"1"}, false},
        {"none", {{}}, 0, {"1"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        servePages(f.api, c.pages);
        auto *page = f.show(new HelpPage);
        // The first page has arrived, or paging has already ended on an empty answer.
        ASSERT_TRUE(waitUntil([&] { return !page->state()->notices().isEmpty() || !page->state()->hasMore(); }));
        // The first request: page 1 of 11, both as texts, in the body and the query.
        const FakeRequest first = f.sent("notice/list").first();
        // Both values travel as JSON strings, not numbers.
        EXPECT_EQ(first.json().toObject(), (QJsonObject{{"page", "1"}, {"page_size", "11"}}));
        EXPECT_EQ(first.query, "page=1&page_size=11");
        EXPECT_EQ(first.body, R"({"page":"1","page_size":"11"})");

        // Each pass scrolls to the end and waits for nextPage to move past its old value, which
        // happens only once the requested page is in. The cap of 5 bounds a page that never stops
        // asking.
        for (int asked = 1; page->state()->hasMore() && asked < 5; ++asked) {
            const int next = page->state()->nextPage();
            scrollToEnd(page);
            ASSERT_TRUE(waitUntil([&] { return page->state()->nextPage() > next; }));
        }
        EXPECT_EQ(pagesAsked(f), c.expectedPagesAsked);
        // Nothing more is asked for, whatever the scrolling and pulling.
        f.api.clearRequests();
        scrollToEnd(page);
        pull(page);
        // Gives any late request time to be sent before the check.
        spin(300ms);
        EXPECT_TRUE(f.sent("notice/list").isEmpty());

        EXPECT_EQ(page->state()->notices().size(), c.expectedNotices);
        EXPECT_FALSE(page->state()->hasMore());
        EXPECT_TRUE(page->state()->idle());
        // nextPage ends one past the last page asked: {"1", "2"} gives 3.
        EXPECT_EQ(page->state()->nextPage(), c.expectedPagesAsked.size() + 1);
        // Exactly one end text shows: the centre one for an empty list, the footer one otherwise.
        EXPECT_EQ(visible(page, "noticeCentreEnd"), c.centreEnd);
        EXPECT_EQ(visible(page, "noticeFooterEnd"), !c.centreEnd);
        EXPECT_FALSE(visible(page, "noticeFooterSpinner"));
        EXPECT_FALSE(visible(page, "noticeCentreSpinner"));
        if (!c.centreEnd) {
            EXPECT_EQ(labelText(page, "noticeFooterEnd"), "---我是有底线的---");
            // The footer stands under the last row.
            QWidget *last = page->findChild<QWidget *>(QString("noticeRow%1").arg(c.expectedNotices - 1));
            ASSERT_TRUE(last);
            // Rows are named noticeRow0 to noticeRow(n-1). The footer's top must lie at or below
            // the last row's bottom.
            EXPECT_GE(page->findChild<QWidget *>("noticeFooter")->y(), last->y() + last->height());
        } else {
            EXPECT_EQ(labelText(page, "noticeCentreEnd"), "---我是有底线的---");
        }
    }
}

TEST(HelpPage, ScrollingAsksOnlyWithinThirtyPixelsOfTheEnd)
{
    ShopFixture f;
    servePages(f.api, {noticesNamed(11), noticesNamed(11, 11)});
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    QScrollBar *bar = page->list()->verticalScrollBar();
    // Above 40, the positions maximum-30 and maximum-29 are both valid and distinct.
    ASSERT_GT(bar->maximum(), 40) << "eleven rows overflow the page";
    // At exactly 30 px from the end, nothing is asked for.
    bar->setValue(bar->maximum() - 30);
    spin(300ms);
    EXPECT_EQ(pagesAsked(f), QStringList{"1"}) << "exactly 30 from the end is not beyond it";
    // One pixel closer, inside the 30 px band, page 2 is asked for.
    bar->setValue(bar->maximum() - 29);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 22; }));
    EXPECT_EQ(pagesAsked(f), (QStringList{"1", "2"}));
    // The notices keep their order of arrival.
    EXPECT_EQ(page->state()->notices().at(11).toObject().value("cid"), "c11");
    // After a second full page, the footer spinner is expected to be showing.
    EXPECT_TRUE(visible(page, "noticeFooterSpinner"));
}

TEST(HelpPage, TheFooterSpinnerShowsAtItsSizeWhileTheNextPageLoads)
{
    ShopFixture f;
    // Page 1 answers 11 notices and every later page gets no answer, so page 2 stays under way and
    // the footer spinner stays up.
    f.api.route("POST", "/api/notice/list", FakeApi::Handler([](const FakeRequest &r) {
        if (r.queryItems().queryItemValue("page") == "1")
            return FakeApi::envelope(0, "ok", QJsonObject{{"list", noticesNamed(11)}});
        return FakeApi::neverAnswer();
    }));
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    scrollToEnd(page);
    ASSERT_TRUE(f.waitFor("notice/list", 2));
    ASSERT_FALSE(page->state()->idle()) << "page 2 is under way";
    spin(200ms);
    scrollToEnd(page); // the list may have grown by the footer
    auto *spinner = page->findChild<Spinner *>("noticeFooterSpinner");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible());
    // The spinner keeps its 36 by 36 size rather than being squeezed.
    EXPECT_EQ(spinner->size(), QSize(36, 36));
    // All of it on screen at the end of the list, under the last row.
    EXPECT_EQ(spinner->visibleRegion().boundingRect().size(), QSize(36, 36));
    QWidget *last = page->findChild<QWidget *>("noticeRow10");
    ASSERT_TRUE(last);
    // Both points are mapped into page coordinates, since the spinner and the row may have
    // different parents.
    EXPECT_GE(spinner->mapTo(page, QPoint(0, 0)).y(), last->mapTo(page, QPoint(0, last->height())).y());
}

TEST(HelpPage, TheListHasThePagesSlimScrollBar)
{
    ShopFixture f;
    servePages(f.api, {noticesNamed(11)});
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    QScrollBar *bar = page->list()->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible()) << "eleven rows overflow the page";
    // The list uses the frame's shared scroll bar width.
    EXPECT_EQ(bar->width(), PageFrame::scrollBarWidth);
    // The bar draws only its handle: the groove and arrows stay the page colour.
    const QImage shot = bar->grab().toImage();
    // The pixel is sampled 2 px above the bottom at the centre, where a groove or a down arrow box
    // would be drawn. Lightness under 80 means neither is painted light.
    const QColor bottom(shot.pixel(shot.width() / 2, shot.height() - 2));
    EXPECT_LT(bottom.lightness(), 80) << "no light groove or arrow box";
}

TEST(HelpPage, PullingLoadsTheNextPageNeverTheFirstAgain)
{
    ShopFixture f;
    servePages(f.api, {noticesNamed(11), noticesNamed(3, 11)});
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    // One notch shows the indicator but falls short of a pull.
    pull(page, 1);
    EXPECT_TRUE(page->pullToRefresh()->indicator()->isVisible());
    spin(500ms);
    EXPECT_FALSE(page->pullToRefresh()->indicator()->isVisible()) << "a short pull is let go";
    EXPECT_EQ(pagesAsked(f), QStringList{"1"}) << "a short pull asks for nothing";
    // Two notches make a full pull. It asks for page 2 and the list grows to 14 (11 + 3), not back
    // to page 1.
    pull(page);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 14; }));
    EXPECT_EQ(pagesAsked(f), (QStringList{"1", "2"}));
    EXPECT_FALSE(page->pullToRefresh()->indicator()->isVisible()) << "the pull ends at once";
    // The first notice is still c0, so page 1 was neither reloaded nor replaced.
    EXPECT_EQ(page->state()->notices().first().toObject().value("cid"), "c0");
}

TEST(HelpPage, DraggingARowDownAtTheTopPullsInsteadOfOpeningIt)
{
    ShopFixture f;
    servePages(f.api, {noticesNamed(11), noticesNamed(2, 11)});
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    QWidget *row = page->findChild<QWidget *>("noticeRow0");
    ASSERT_TRUE(row);
    const QPoint from = row->rect().center();
    QTest::mousePress(row, Qt::LeftButton, {}, from);
    // The drag moves in 20 px steps until it is 20 px past PullToRefresh::threshold, so the pull
    // is completed.
    for (int dy = 20; dy <= PullToRefresh::threshold + 20; dy += 20)
        QTest::mouseMove(row, from + QPoint(0, dy));
    EXPECT_TRUE(page->pullToRefresh()->indicator()->isVisible());
    QTest::mouseRelease(row, Qt::LeftButton, {}, from + QPoint(0, PullToRefresh::threshold + 20));
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 13; }));
    // No ModalOverlay means the release was not taken as a tap that opens the row's notice.
    EXPECT_FALSE(f.window.findChild<ModalOverlay *>()) << "a pull is not a tap";
}

TEST(HelpPage, AFailedPageLeavesThePageBusyUntilItIsOpenedAgain)
{
    struct Case {
        const char *what;
        FakeResponse answer;
    };
    // Each answer is a failure: a nonzero code, HTTP 500 even with a well-formed body, a list that
    // is not an array, data that is an array, and a reply that is not JSON.
    const Case cases[] = {
        {"code 1", FakeApi::envelope(1, "no")},
        {"status 500", FakeApi::json(500, QJsonObject{{"code", 0}, {"data", QJsonObject{{"list", QJsonArray{}}}}})},
        {"data without a list", FakeApi::envelope(0, "ok", QJsonObject{{"list", "none"}})},
        {"data a list", FakeApi::envelope(0, "ok", QJsonArray{})},
        {"html", FakeApi::text(200, "<html></html>", "text/html")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        f.api.route("POST", "/api/notice/list", c.answer);
        auto *page = f.show(new HelpPage);
        ASSERT_TRUE(f.waitFor("notice/list", 1));
        spin(300ms);
        // After a failure the page stays not idle with more expected. The centre spinner stays,
        // and no further request goes out.
        EXPECT_FALSE(page->state()->idle());
        EXPECT_TRUE(page->state()->hasMore());
        EXPECT_TRUE(visible(page, "noticeCentreSpinner"));
        EXPECT_FALSE(visible(page, "noticeCentreEnd"));
        pull(page);
        spin(200ms);
        // A pull on the failed page sends nothing, so the single first request is all there is.
        EXPECT_EQ(f.sent("notice/list").size(), 1) << "nothing is retried";
        delete page;

        // Opened again: page 1 once more, and this time it loads.
        servePages(f.api, {noticesNamed(2)});
        f.api.clearRequests();
        auto *again = f.show(new HelpPage);
        ASSERT_TRUE(waitUntil([&] { return again->state()->notices().size() == 2; }));
        EXPECT_EQ(pagesAsked(f), QStringList{"1"});
        delete again;
    }
}

TEST(HelpPage, RowsCutTitlesAndTimesInCodeUnits)
{
    struct Case {
        QJsonValue title;
        QJsonValue time;
        QString titleShown;
        QString timeShown;
    };
    // Twenty CJK characters are twenty UTF-16 code units, the longest title shown uncut.
    const QString twenty = QString("一二三四五六七八九十").repeated(2);
    // A title of 21 units is cut to 20 plus "...". Each emoji is two code units, so 11 emoji (22
    // units) become 10 plus "...". A time is cut to its first 10 units, and a shorter one is kept.
    // Non-string values show empty.
    const Case cases[] = {
        {twenty, "2026-12-01", twenty, "2026-12-01"},
        {twenty + "x", "2026-12-01 10:00:00", twenty + "...", "2026-12-01"},
        {QString("😀").repeated(11), "2026-1-1", QString("😀").repeated(10) + "...", "2026-1-1"},
        {QJsonValue(5), QJsonValue(QJsonValue::Null), "", ""},
        {QJsonValue(QJsonValue::Undefined), QJsonValue(20261201), "", ""},
    };
    ShopFixture f;
    QJsonArray list;
    for (const Case &c : cases) {
        QJsonObject n{{"cid", "x"}};
        // An undefined title leaves the key out of the object entirely.
        if (!c.title.isUndefined())
            n.insert("title", c.title);
        n.insert("create_time", c.time);
        list.append(n);
    }
    // The non-object element still counts as a notice, making six.
    list.append(QString("not an object")); // shows an empty row
    servePages(f.api, {list});
    auto *page = f.show(new HelpPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 6; }));
    for (int i = 0; i < 5; ++i) {
        QWidget *row = page->findChild<QWidget *>(QString("noticeRow%1").arg(i));
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(labelText(row, "noticeTitle"), cases[i].titleShown) << i;
        EXPECT_EQ(labelText(row, "noticeTime"), cases[i].timeShown) << i;
    }
    QWidget *odd = page->findChild<QWidget *>("noticeRow5");
    ASSERT_TRUE(odd);
    EXPECT_EQ(labelText(odd, "noticeTitle"), "");
}

TEST(HelpPage, ATappedNoticeOpensInADialogOfAtMost700By500)
{
    ShopFixture f;
    auto *page = f.show(new HelpPage);
    // No route is set, so the fixture's own notice list answers with 11 notices.
    ASSERT_TRUE(waitUntil([&] { return page->state()->notices().size() == 11; }));
    QWidget *row = page->findChild<QWidget *>("noticeRow2");
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    auto *overlay = f.window.findChild<ModalOverlay *>();
    ASSERT_TRUE(overlay);
    auto *content = qobject_cast<ContentPage *>(overlay->content());
    ASSERT_TRUE(content);
    // The dialog is opened for the third notice's cid.
    EXPECT_EQ(content->noticeId(), fakeShop::notices().at(2).toObject().value("cid").toString());
    EXPECT_EQ(overlay->contentGeometry().size(), QSize(700, 500));
    ASSERT_TRUE(waitUntil([&] { return !content->showsSpinner(); }));
    EXPECT_EQ(labelText(content, "noticeTitle"), fakeShop::notices().at(2).toObject().value("title").toString());
    // A click outside closes it.
    QPointer<ModalOverlay> open = overlay;
    // (5, 5) lies outside the 700 by 500 content area.
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(!open || !open->isVisible());
}

TEST(HelpPage, AnAnswerAfterThePageClosedChangesNothing)
{
    ShopFixture f;
    // The answer comes 300 ms late, after the page is deleted. The 600 ms spin lets it arrive, and
    // the test passes if that changes and breaks nothing.
    f.api.route("POST", "/api/notice/list",
                FakeApi::delayed(FakeApi::envelope(0, "ok", QJsonObject{{"list", noticesNamed(3)}}), 300ms));
    QPointer<HelpPage> page = f.show(new HelpPage);
    ASSERT_TRUE(f.waitFor("notice/list", 1));
    delete page;
    spin(600ms); // the answer lands on a page that has gone
    EXPECT_TRUE(page.isNull());
}

TEST(ContentPage, ShowsTitleTimeAndInertContent)
{
    // Port 0 takes any free port. A pending connection afterwards would mean the remote picture
    // was fetched.
    QTcpServer remote; // where a notice's remote picture would be fetched from
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    const QString pic = QString("http://127.0.0.1:%1/x.png").arg(remote.serverPort());
    const QString html = "<p>第一段</p><h3>小标题</h3><script>document.write('SCRIPTRAN')</script>"
                         "<p><a href=\"https://example.invalid/\">链接</a></p><img src=\"" + pic + "\">"
                         "<img src=\"file:///etc/hostname\">";
    struct Case {
        QString time;
        QString timeLine;
    };
    // Each time is shown after the fixed prefix, cut to its date part. A short date is kept whole,
    // and an empty time leaves only the prefix.
    const Case cases[] = {{"2026-12-01 10:00:00", "TIME：2026-12-01"}, {"2026-1-1", "TIME：2026-1-1"}, {"", "TIME："}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time.toStdString());
        ShopFixture f;
        f.api.route("POST", "/api/notice/info",
                    FakeApi::envelope(0, "ok", QJsonObject{{"title", "标题"}, {"create_time", c.time}, {"content", html}}));
        auto *page = f.show(new ContentPage(QString("c7")));
        ASSERT_TRUE(waitUntil([&] { return !page->showsSpinner(); }));
        const FakeRequest r = f.sent("notice/info").first();
        // The cid goes both in the JSON body and in the query string.
        EXPECT_EQ(r.json().toObject(), (QJsonObject{{"cid", "c7"}}));
        EXPECT_EQ(r.query, "cid=c7");
        EXPECT_EQ(labelText(page, "noticeTitle"), "标题");
        EXPECT_EQ(labelText(page, "noticeTime"), c.timeLine);

        QTextBrowser *browser = page->browser();
        const QString text = browser->toPlainText();
        EXPECT_TRUE(text.contains("第一段"));
        EXPECT_TRUE(text.contains("小标题"));
        // The script neither ran nor shows as text.
        EXPECT_FALSE(text.contains("SCRIPTRAN")) << text.toStdString();
        EXPECT_FALSE(text.contains("document.write")) << text.toStdString();
        // "p" at 16 px; a heading keeps the renderer's own size.
        const QTextBlock firstBlock = browser->document()->begin();
        const auto pixelSize = [](const QTextBlock &b) {
            // This reads the pixel size set on the block's first fragment; it is 0 when none is
            // set.
            return b.begin().fragment().charFormat().intProperty(QTextFormat::FontPixelSize);
        };
        EXPECT_EQ(pixelSize(firstBlock), 16);
        EXPECT_NE(pixelSize(firstBlock.next()), 16) << "a heading keeps its own size";
        // Pictures are asked for but never fetched or read: each stands as an
        // empty picture.
        const QVariant stand = browser->document()->resource(QTextDocument::ImageResource, QUrl(pic));
        ASSERT_EQ(stand.userType(), QMetaType::QImage);
        EXPECT_EQ(qvariant_cast<QImage>(stand).size(), QSize(1, 1));
        EXPECT_EQ(qvariant_cast<QImage>(stand).pixelColor(0, 0).alpha(), 0);
        // Waiting gives any fetch time to reach the listener before the check.
        spin(200ms);
        EXPECT_FALSE(remote.hasPendingConnections());

        // A tap on the link goes nowhere: the page stays as it is.
        const QUrl before = browser->source();
        browser->setFocus();
        QTest::keyClick(browser, Qt::Key_Tab);
        QTest::keyClick(browser, Qt::Key_Return);
        EXPECT_EQ(browser->source(), before);
        EXPECT_TRUE(browser->toPlainText().contains("第一段"));
        delete page;
    }
}

TEST(ContentPage, AFailedNoticeKeepsTheSpinner)
{
    // Failures: a nonzero code, data as an array, data as an empty object, and a dropped
    // connection.
    const FakeResponse answers[] = {
        FakeApi::envelope(1, "公告不存在"),
        FakeApi::envelope(0, "ok", QJsonArray{}),
        FakeApi::envelope(0, "ok", QJsonObject{}),
        FakeApi::closeConnection(),
    };
    for (const FakeResponse &answer : answers) {
        ShopFixture f;
        f.api.route("POST", "/api/notice/info", answer);
        auto *page = f.show(new ContentPage(std::nullopt));
        ASSERT_TRUE(f.waitFor("notice/info", 1));
        spin(300ms);
        EXPECT_TRUE(page->showsSpinner());
        // No id is sent as null: the bare key in the query.
        EXPECT_EQ(f.sent("notice/info").first().json().toObject(), (QJsonObject{{"cid", QJsonValue::Null}}));
        EXPECT_EQ(f.sent("notice/info").first().query, "cid");
        delete page;
    }
}

// References in a notice's markup name local files, a pipe nobody writes and
// an endless device: none is opened, each name is asked for once (a repaint
// does not ask again) and the event loop keeps turning. The text still shows.
TEST(ContentPage, MarkupOpensNoLocalFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Every picture on disk is solid red, so anything drawn from disk shows up in redPixels.
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    for (const char *name : {"red.png", "bare.png", "bg.png", "same.png"})
        ASSERT_TRUE(red.save(dir.filePath(name)));
    const auto writeFile = [&](const char *name, const QByteArray &text) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    // Style sheets that, if read, would paint the paragraphs red.
    ASSERT_TRUE(writeFile("style.css", "p { background-color: #ff0000; }"));
    ASSERT_TRUE(writeFile("more.css", "p { background-color: #ff0000; }"));
    const QString fifo = dir.filePath("pipe");
    // The pipe is created with no writer, so a reader that opens it blocks until OpenWatch lets it
    // go.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto file = [&](const char *name) { return QUrl::fromLocalFile(dir.filePath(name)).toString(); };

    const struct Case {
        const char *what;
        QString markup;
        // The number of distinct names the view is expected to ask for in this markup.
        int names; // the names it holds, each asked for once
    } cases[] = {
        {"file: picture", "<img src=\"" + file("red.png") + "\">", 1},
        {"bare path picture", "<img src=\"" + dir.filePath("bare.png") + "\" width=40 height=40>", 1},
        {"named pipe picture", "<img src=\"" + file("pipe") + "\">", 1},
        {"CSS url in a style attribute",
         "<p style=\"background-image: url(" + file("bg.png") + ")\">背景</p>", 1},
        {"linked style sheet", "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"" + file("style.css") + "\"></head>", 1},
        {"imported style sheet", "<style>@import url(" + file("more.css") + ");</style>", 1},
        // One name asked for as a style sheet first, then as a picture.
        {"style sheet and picture of one path",
         "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"" + dir.filePath("same.png") + "\"></head>"
         "<img src=\"" + dir.filePath("same.png") + "\">", 1},
        {"style sheet and picture of one pipe",
         "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"" + fifo + "\"></head><img src=\"" + fifo + "\">", 1},
        {"link to a local file", "<a href=\"" + file("red.png") + "\">本地</a>", 0},
        // Last: a view that reads it never comes back.
        {"endless device picture", "<img src=\"file:///dev/zero\"><img src=\"/dev/zero\" width=4 height=4>", 2},
    };
    // The watch starts after every file has been created. Opens are then compared against a
    // per-case baseline, so earlier cases do not leak in.
    OpenWatch watch(dir.path(), fifo);
    ASSERT_TRUE(watch.watching());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        const QString html = c.markup + "<p>正文第一段</p>";
        f.api.route("POST", "/api/notice/info",
                    FakeApi::envelope(0, "ok", QJsonObject{{"title", "标题"}, {"create_time", "2026-12-01"}, {"content", html}}));
        const qsizetype openedBefore = watch.opened().size();
        auto *page = f.show(new ContentPage(QString("c1")));
        // LoopGaps starts before loading. The 1000 ms limit is below the watcher's 1.5 s pipe
        // hold, so a read blocked on the pipe fails the check.
        LoopGaps gaps;
        ASSERT_TRUE(waitUntil([&] { return !page->showsSpinner(); }));
        NoticeBrowser *browser = page->browser();
        // Repaints, as a window being moved or uncovered has.
        for (int i = 0; i < 5; ++i) {
            browser->viewport()->repaint();
            spin(20ms);
        }
        EXPECT_EQ(redPixels(browser), 0) << "nothing read from disk is drawn";
        browser->setFocus();
        QTest::keyClick(browser, Qt::Key_Tab);
        QTest::keyClick(browser, Qt::Key_Return);
        spin(100ms);
        EXPECT_TRUE(browser->source().isEmpty()) << "no link is followed";
        EXPECT_TRUE(browser->toPlainText().contains("正文第一段"));

        const QStringList opened = watch.opened().mid(openedBefore);
        EXPECT_TRUE(opened.isEmpty()) << opened.join(' ').toStdString();
        // fifoOpened is never reset, so if one case opens the pipe, every later case fails too.
        EXPECT_FALSE(watch.fifoOpened());
        EXPECT_LT(gaps.worst(), 1000) << "the event loop stalled";
        // The map counts asks per URL: its size is the number of distinct names, and each count
        // must be 1 even after the repaints. A path asked for first as a style sheet and then as a
        // picture is still one name.
        QMap<QUrl, int> asks;
        for (const QUrl &u : browser->askedFor())
            ++asks[u];
        EXPECT_EQ(asks.size(), c.names);
        for (auto it = asks.cbegin(); it != asks.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << it.key().toString().toStdString();
        delete page;
    }
}
