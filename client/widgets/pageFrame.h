#pragma once
// A page on the dark page colour under its WinAppbar; the page's own content
// goes into body().

#include <QMargins>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace mirel {

class WinAppbar;

class PageFrame : public QWidget {
    Q_OBJECT
public:
    // withClose: a close icon (closePage) in the bar's leading slot.
    explicit PageFrame(bool withClose = false, QWidget *parent = nullptr);

    WinAppbar *appbar() const { return appbar_; }
    QWidget *body() const { return body_; }
    // Fills the body with a vertically scrolling column (a slim scroll bar,
    // nothing drawn over the page colour) and gives the column's layout.
    QVBoxLayout *scrollingColumn(const QString &name, const QMargins &margins, int spacing);
    static constexpr int scrollBarWidth = 6;
    // The pages' look of a scrolling list: transparent, with that slim bar.
    static void styleScrolling(QScrollArea *scroll);
    // A see-through scroll area (no frame, no horizontal bar, the content as
    // wide as the area) with the platform's scroll bar; styleScrolling slims it.
    static QScrollArea *seeThroughScroll(const QString &name, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    WinAppbar *appbar_;
    QWidget *body_;
};

} // namespace mirel
