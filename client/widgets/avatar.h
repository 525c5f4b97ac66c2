#pragma once
// The 34 x 34 account avatar: a network image cropped to a circle, or a white
// stock icon. A button without an action.

#include <QString>
#include <QWidget>

namespace mirel {

class ImagePage;

class Avatar : public QWidget {
    Q_OBJECT
public:
    // stockIcon: the icon's name, drawn while there is no image address.
    explicit Avatar(QString stockIcon, QWidget *parent = nullptr);
    void setUrl(const QString &url);
    QString url() const { return url_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString stockIcon_;
    QString url_;
    ImagePage *image_ = nullptr;
};

} // namespace mirel
