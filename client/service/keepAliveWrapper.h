#pragma once
// Keeps its child for its whole life: a list that builds its rows lazily asks
// wantsKeepAlive() before it lets a row go.

#include <QWidget>

namespace mirel {

class KeepAliveWrapper : public QWidget {
    Q_OBJECT
public:
    explicit KeepAliveWrapper(QWidget *child, bool keepAlive = true, QWidget *parent = nullptr);

    QWidget *child() const { return child_; }
    bool keepAlive() const { return keepAlive_; }

    // Whether a row (or anything inside it) must be kept when out of view.
    static bool wantsKeepAlive(const QWidget *row);

private:
    QWidget *child_;
    bool keepAlive_;
};

} // namespace mirel
