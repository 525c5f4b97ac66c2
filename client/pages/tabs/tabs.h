#pragma once
// The shell around the three main screens: a 100-wide bar on the left (logo,
// three tabs, the settings menu at the bottom) and the routed page beside it.

#include "service/seam.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace mirel {

// One tab of the bar: a 40 x 40 ring around a 28-pixel icon, then the label.
class TabColumn : public QWidget {
    Q_OBJECT
public:
    TabColumn(int index, QString label, QString icon, bool selected, QWidget *parent = nullptr);

    int index() const { return index_; }
    QString label() const { return label_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    QColor color() const;

    QSize sizeHint() const override;

signals:
    void tapped(int index);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int index_;
    QString label_;
    QString icon_;
    bool selected_;
};

class Tabs : public QWidget {
    Q_OBJECT
public:
    explicit Tabs(int topIndex, QWidget *parent = nullptr);

    // The selected tab of a location: "/home" 0, "/cart" 1, "/user" 2, else -1
    // (a query string does not count).
    static int topIndexFor(const QString &location);

    int topIndex() const { return topIndex_; }
    void setTopIndex(int index);
    // Where the routed page stands.
    QWidget *pageArea() const { return pageArea_; }
    TabColumn *column(int index) const;

    // One tab of the bar.
    TabColumn *buildColumn(int index, const QString &label, const QString &icon);

    // The settings menu placed at the bottom of the bar; the window puts its
    // factory in (none: no menu).
    using MenuFactory = std::function<QWidget *(QWidget *parent)>;
    static Seam<MenuFactory> &menuFactorySeam();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int topIndex_;
    QList<TabColumn *> columns_;
    QWidget *pageArea_;
};

} // namespace mirel
