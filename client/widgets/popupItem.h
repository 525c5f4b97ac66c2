#pragma once
// One entry of a pop-up menu: an enabled row 48 high showing its content.
// The content acts through its own taps.

#include <QWidgetAction>

namespace mirel {

class PopupItem : public QWidgetAction {
    Q_OBJECT
public:
    static constexpr int height = 48;

    // Takes ownership of content.
    explicit PopupItem(QWidget *content, QObject *parent = nullptr);
};

} // namespace mirel
