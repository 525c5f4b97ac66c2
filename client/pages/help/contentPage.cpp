#include "pages/help/contentPage.h"

#include "service/apiReply.h"
#include "widgets/spinner.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QtMath>

namespace mirel {

ContentPageState::ContentPageState(QObject *parent) : QObject(parent) {}

QCoro::Task<void> ContentPageState::getContentInfo(std::optional<QString> noticeId)
{
    return load(QPointer<ContentPageState>(this), std::move(noticeId));
}

QCoro::Task<void> ContentPageState::load(QPointer<ContentPageState> self, std::optional<QString> noticeId)
{
    if (!self)
        co_return;
    const QJsonValue cid = noticeId ? QJsonValue(*noticeId) : QJsonValue(QJsonValue::Null);
    const JsonMap form{{"cid", cid}};
    const HttpReply reply = co_await self->client_.postForm(QStringLiteral("notice/info"), form);
    if (!self)
        co_return;
    const std::optional<QJsonValue> data = successData(reply);
    if (!data || !data->isObject())
        co_return;
    self->noticeDetail_ = data->toObject();
    emit self->changed();
}

NoticeBrowser::NoticeBrowser(QWidget *parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("noticeContent"));
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; color: white; }"));
    document()->setDefaultStyleSheet(styleSheet);
    document()->setDocumentMargin(0);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
}

QVariant NoticeBrowser::loadResource(int type, const QUrl &name)
{
    // A notice is outside input: it names nothing that is fetched or read.
    // Every name gets an empty stand-in, kept in the document so that a
    // repaint does not ask again. Nothing at all would not do: the document
    // then reads a file: name itself. The stand-in is a clear pixel whatever
    // the kind asked for, since the document keeps one per name: a name asked
    // for first as a style sheet and then as a picture must still find a
    // picture, or the picture loader opens the name as a path. A style sheet
    // or page that finds a picture reads as empty.
    asked_.append(name);
    QImage clear(1, 1, QImage::Format_ARGB32_Premultiplied);
    clear.fill(Qt::transparent);
    document()->addResource(type, name, clear);
    return clear;
}

QSize NoticeBrowser::sizeHint() const
{
    return QSize(QTextBrowser::sizeHint().width(), qCeil(document()->size().height()) + 2);
}

void NoticeBrowser::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    updateGeometry();
}

ContentPage::ContentPage(std::optional<QString> noticeId, QWidget *parent)
    : PageFrame(true, parent), noticeId_(std::move(noticeId)), state_(new ContentPageState(this))
{
    setObjectName(QStringLiteral("contentPage"));
    stack_ = new QStackedLayout(body());
    auto *waiting = new QWidget(body());
    auto *centre = new QVBoxLayout(waiting);
    centre->addWidget(new Spinner(waiting), 0, Qt::AlignCenter);
    stack_->addWidget(waiting);

    auto *scroll = PageFrame::seeThroughScroll(QStringLiteral("noticeScroll"), body());
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 10, 20, 20);
    layout->setSpacing(0);
    title_ = new QLabel(column);
    title_->setObjectName(QStringLiteral("noticeTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setStyleSheet(QStringLiteral("color: white; font-size: 18px; font-weight: bold;"));
    layout->addWidget(title_);
    layout->addSpacing(12);
    time_ = new QLabel(column);
    time_->setObjectName(QStringLiteral("noticeTime"));
    time_->setTextFormat(Qt::PlainText);
    time_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,153);"));
    layout->addWidget(time_);
    browser_ = new NoticeBrowser(column);
    layout->addWidget(browser_);
    layout->addStretch(1);
    scroll->setWidget(column);
    stack_->addWidget(scroll);

    connect(state_, &ContentPageState::changed, this, &ContentPage::rebuild);
    rebuild();
    state_->getContentInfo(noticeId_);
}

bool ContentPage::showsSpinner() const
{
    return stack_->currentIndex() == 0;
}

QString ContentPage::timeLine(const QJsonValue &createTime)
{
    const QString t = createTime.isString() ? createTime.toString() : QString();
    return QStringLiteral("TIME：") + t.left(10);
}

void ContentPage::rebuild()
{
    const QJsonObject &detail = state_->noticeDetail();
    if (detail.isEmpty()) {
        stack_->setCurrentIndex(0);
        return;
    }
    const QJsonValue title = detail.value(QStringLiteral("title"));
    title_->setText(title.isString() ? title.toString() : QString());
    time_->setText(timeLine(detail.value(QStringLiteral("create_time"))));
    const QJsonValue content = detail.value(QStringLiteral("content"));
    browser_->setHtml(content.isString() ? content.toString() : QString());
    stack_->setCurrentIndex(1);
}

} // namespace mirel
