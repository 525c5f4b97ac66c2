/*
 * Shows the notice list as tappable rows in a scroll area, with a centred spinner or end label
 * while the list is empty. HelpPageState fetches pages through noticeService and appends them to
 * notices_; its changed signal drives rebuild, which adds only the rows not yet built and swaps
 * the spinners for the end labels once a short page has arrived. Scrolling near the bottom or
 * pulling the list asks for the next page, and the state drops that request while a load runs or
 * after the last page. A tapped row opens its notice as a ContentPage in a modal overlay.
 */
#include "pages/help/helpPage.h"

#include "pages/help/contentPage.h"
#include "pages/help/noticeService.h"
#include "json/jsonText.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/pullToRefresh.h"
#include "widgets/spinner.h"
#include "widgets/tapArea.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace mirel {

namespace {

// Shared by the date labels and both end labels: white at 153 of 255 alpha.
const char *kDimText = "color: rgba(255,255,255,153);";

// A bell in a purple circle.
class BellAvatar : public QWidget {
public:
    // The 20 px bell is painted at 10,10, which centres it in this fixed 40 by 40 circle.
    explicit BellAvatar(QWidget *parent) : QWidget(parent) { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x67, 0x3A, 0xB7));
        p.drawEllipse(rect());
        p.drawPixmap(10, 10, icons::named(QStringLiteral("notifications"), 20, Qt::white, devicePixelRatioF()));
    }
};

// The index only makes the object name unique; the tap action comes in as onTap.
class NoticeRow : public TapArea {
public:
    NoticeRow(int index, const QJsonValue &notice, std::function<void()> onTap, QWidget *parent)
        : TapArea(std::move(onTap), parent)
    {
        setObjectName(QStringLiteral("noticeRow%1").arg(index));
        setCursor(Qt::PointingHandCursor);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(16);
        row->addWidget(new BellAvatar(this));
        // A notice that is not an object reads as an empty one, so both labels show nothing.
        const QJsonObject map = notice.toObject();
        auto *title = new QLabel(HelpPage::titleShown(map.value(QStringLiteral("title"))), this);
        title->setObjectName(QStringLiteral("noticeTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
        row->addWidget(title, 1);
        auto *time = new QLabel(HelpPage::timeShown(map.value(QStringLiteral("create_time"))), this);
        time->setObjectName(QStringLiteral("noticeTime"));
        time->setTextFormat(Qt::PlainText);
        time->setStyleSheet(QString::fromLatin1(kDimText));
        row->addWidget(time, 0, Qt::AlignRight | Qt::AlignVCenter);
        column->addLayout(row);
        auto *divider = new QWidget(this);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,31);"));
        column->addWidget(divider);
    }
};

// Used twice: centred when the finished list is empty, and in the footer under the rows.
QLabel *endLabel(const QString &name, QWidget *parent)
{
    auto *l = new QLabel(HelpPage::endText, parent);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QString::fromLatin1(kDimText));
    return l;
}

} // namespace

HelpPageState::HelpPageState(QObject *parent) : QObject(parent) {}

QCoro::Task<void> HelpPageState::getNoticeInfo()
{
    return loadNext(QPointer<HelpPageState>(this));
}

QCoro::Task<void> HelpPageState::loadNext(QPointer<HelpPageState> self)
{
    // The weak pointer ends the work if the state is gone, and the two flags drop calls while a
    // page loads or after the last page came.
    if (!self || !self->idle_ || !self->hasMore_)
        co_return;
    self->idle_ = false;
    const std::optional<QJsonArray> list = co_await noticeService::getNoticeList(self->client_, self->nextPage_, pageSize);
    // The state can be destroyed during the await, so it is checked again before any field is
    // touched.
    if (!self)
        co_return;
    if (!list)
        co_return; // stays busy, as after any failure
    const QJsonArray &page = *list;
    for (const QJsonValue &notice : page)
        self->notices_.append(notice);
    ++self->nextPage_;
    self->idle_ = true;
    // With pageSize 11, a page of 11 keeps paging and a page of 7 (or 0) ends it, so later calls
    // return at once.
    if (page.size() < pageSize)
        self->hasMore_ = false;
    emit self->changed();
}

HelpPage::HelpPage(QWidget *parent) : PageFrame(true, parent), state_(new HelpPageState(this))
{
    setObjectName(QStringLiteral("helpPage"));
    stack_ = new QStackedLayout(body());
    stack_->setContentsMargins(0, 0, 0, 0);

    auto *centre = new QWidget(body());
    auto *centreColumn = new QVBoxLayout(centre);
    centreSpinner_ = new Spinner(centre);
    centreSpinner_->setObjectName(QStringLiteral("noticeCentreSpinner"));
    centreEnd_ = endLabel(QStringLiteral("noticeCentreEnd"), centre);
    centreColumn->addWidget(centreSpinner_, 0, Qt::AlignCenter);
    centreColumn->addWidget(centreEnd_, 0, Qt::AlignCenter);
    stack_->addWidget(centre);

    list_ = PageFrame::seeThroughScroll(QStringLiteral("noticeList"), body());
    styleScrolling(list_);
    auto *content = new QWidget;
    auto *contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(0);
    contentColumn->addLayout(rows_);
    footer_ = new QWidget(content);
    footer_->setObjectName(QStringLiteral("noticeFooter"));
    auto *footerColumn = new QVBoxLayout(footer_);
    footerColumn->setContentsMargins(0, 12, 0, 12);
    footerSpinner_ = new Spinner(footer_);
    footerSpinner_->setObjectName(QStringLiteral("noticeFooterSpinner"));
    // A size hint alone lets the list squeeze it to nothing.
    footerSpinner_->setFixedSize(footerSpinner_->sizeHint());
    footerEnd_ = endLabel(QStringLiteral("noticeFooterEnd"), footer_);
    footerColumn->addWidget(footerSpinner_, 0, Qt::AlignCenter);
    footerColumn->addWidget(footerEnd_, 0, Qt::AlignCenter);
    contentColumn->addWidget(footer_);
    contentColumn->addStretch(1);
    list_->setWidget(content);
    stack_->addWidget(list_);

    // A pull asks for the next page, not a reload from page 1, and does nothing once hasMore is
    // false.
    pull_ = new PullToRefresh(list_);
    connect(pull_, &PullToRefresh::refreshRequested, state_, [this] { state_->getNoticeInfo(); });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &HelpPage::onScrolled);
    connect(state_, &HelpPageState::changed, this, &HelpPage::rebuild);
    rebuild();
    state_->getNoticeInfo();
}

QString HelpPage::titleShown(const QJsonValue &title)
{
    const QString t = title.isString() ? title.toString() : QString();
    return t.size() > 20 ? t.left(20) + QStringLiteral("...") : t;
}

QString HelpPage::timeShown(const QJsonValue &createTime)
{
    const QString t = createTime.isString() ? createTime.toString() : QString();
    return t.size() > 10 ? t.left(10) : t;
}

std::optional<QString> HelpPage::cidOf(const QJsonValue &notice)
{
    const QJsonValue cid = notice.toObject().value(QStringLiteral("cid"));
    if (cid.isUndefined() || cid.isNull())
        return std::nullopt;
    if (cid.isString())
        return cid.toString();
    // A non-text cid becomes its JSON text, so the number 42 opens as "42".
    return QString::fromUtf8(jsonText::encode(cid));
}

void HelpPage::openNotice(int index)
{
    // The index comes from a row's captured position, checked again against the current list.
    if (index < 0 || index >= state_->notices().size())
        return;
    DialogOptions options;
    options.maxSize = dialogSizes::notice;
    ModalOverlay::open(this, new ContentPage(cidOf(state_->notices().at(index))), options);
}

void HelpPage::onScrolled(int value)
{
    // With a maximum of 500, every value above 470 asks for a load; repeated scroll events while
    // one runs are dropped by the state's idle flag.
    if (value > list_->verticalScrollBar()->maximum() - HelpPageState::scrollTrigger)
        state_->getNoticeInfo();
}

void HelpPage::rebuild()
{
    const QList<QJsonValue> &notices = state_->notices();
    // Notices only grow while the page lives: add the rows not shown yet.
    for (; shown_ < notices.size(); ++shown_)
        rows_->addWidget(new NoticeRow(shown_, notices.at(shown_), [this, i = shown_] { openNotice(i); }, list_->widget()));
    const bool more = state_->hasMore();
    centreSpinner_->setVisible(more);
    centreEnd_->setVisible(!more);
    footerSpinner_->setVisible(more);
    footerEnd_->setVisible(!more);
    // Index 0 is the centred spinner or end label, index 1 the list.
    stack_->setCurrentIndex(notices.isEmpty() ? 0 : 1);
}

} // namespace mirel
