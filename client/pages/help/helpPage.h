#pragma once
// The notice list: pages of "notice/list" loaded as the list scrolls to its
// end or is pulled; a tapped notice opens in a dialog.

#include "service/httpsClient.h"
#include "widgets/pageFrame.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace mirel {

class PullToRefresh;
class Spinner;

class HelpPageState : public QObject {
    Q_OBJECT
public:
    static constexpr int pageSize = 11;
    // A load starts when the list is scrolled beyond its end less this.
    static constexpr int scrollTrigger = 30;

    explicit HelpPageState(QObject *parent = nullptr);

    const QList<QJsonValue> &notices() const { return notices_; }
    int nextPage() const { return nextPage_; }
    bool idle() const { return idle_; }
    bool hasMore() const { return hasMore_; }

    // Loads the next page unless one is under way or the last one came.
    // Failures leave the state busy: nothing more is asked for.
    QCoro::Task<void> getNoticeInfo();

signals:
    void changed();

private:
    static QCoro::Task<void> loadNext(QPointer<HelpPageState> self);

    HttpsClient client_;
    QList<QJsonValue> notices_;
    int nextPage_ = 1;
    bool idle_ = true;
    bool hasMore_ = true;
};

class HelpPage : public PageFrame {
    Q_OBJECT
public:
    explicit HelpPage(QWidget *parent = nullptr);

    HelpPageState *state() const { return state_; }
    QScrollArea *list() const { return list_; }
    PullToRefresh *pullToRefresh() const { return pull_; }

    static inline const QString endText = QStringLiteral("---我是有底线的---");
    // The list's cuts, in UTF-16 code units; a missing or non-text value shows nothing.
    static QString titleShown(const QJsonValue &title);
    static QString timeShown(const QJsonValue &createTime);
    // The id a notice opens with: its "cid" as a text; none when missing or null.
    static std::optional<QString> cidOf(const QJsonValue &notice);

    // Opens the notice in a dialog of at most 700 x 500 over this page.
    void openNotice(int index);

private:
    void rebuild();
    void onScrolled(int value);

    HelpPageState *state_;
    QStackedLayout *stack_;
    Spinner *centreSpinner_;
    QLabel *centreEnd_;
    QScrollArea *list_;
    QVBoxLayout *rows_;
    QWidget *footer_;
    Spinner *footerSpinner_;
    QLabel *footerEnd_;
    PullToRefresh *pull_;
    int shown_ = 0;
};

} // namespace mirel
