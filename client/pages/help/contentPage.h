#pragma once
// One notice: its title, "TIME：" and the date, and its HTML content. The
// content is shown inert: links do nothing and nothing outside it loads.

#include "service/httpsClient.h"
#include "widgets/pageFrame.h"

#include <QJsonObject>
#include <QPointer>
#include <QTextBrowser>

#include <optional>

class QLabel;
class QStackedLayout;

namespace mirel {

class ContentPageState : public QObject {
    Q_OBJECT
public:
    explicit ContentPageState(QObject *parent = nullptr);

    // Empty until the notice has loaded.
    const QJsonObject &noticeDetail() const { return noticeDetail_; }

    // Loads the notice once; a failure changes nothing.
    QCoro::Task<void> getContentInfo(std::optional<QString> noticeId);

signals:
    void changed();

private:
    static QCoro::Task<void> load(QPointer<ContentPageState> self, std::optional<QString> noticeId);

    HttpsClient client_;
    QJsonObject noticeDetail_;
};

// An HTML view that grows with its document, follows no link and loads no
// resource (remote, local file or otherwise) named by the document.
class NoticeBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit NoticeBrowser(QWidget *parent = nullptr);
    // Resources the document asked for, for tests.
    const QList<QUrl> &askedFor() const { return asked_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // "p": 16 px, no padding; everything else keeps the defaults.
    static inline const QString styleSheet = QStringLiteral("p { font-size: 16px; padding: 0px; }");

protected:
    QVariant loadResource(int type, const QUrl &name) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<QUrl> asked_;
};

class ContentPage : public PageFrame {
    Q_OBJECT
public:
    explicit ContentPage(std::optional<QString> noticeId, QWidget *parent = nullptr);

    const std::optional<QString> &noticeId() const { return noticeId_; }
    ContentPageState *state() const { return state_; }
    NoticeBrowser *browser() const { return browser_; }
    bool showsSpinner() const;

    // "TIME：" and the first 10 code units of the date (all of a shorter one).
    static QString timeLine(const QJsonValue &createTime);

private:
    void rebuild();

    std::optional<QString> noticeId_;
    ContentPageState *state_;
    QStackedLayout *stack_;
    QLabel *title_;
    QLabel *time_;
    NoticeBrowser *browser_;
};

} // namespace mirel
