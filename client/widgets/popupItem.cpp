/*
 * Fixes the content to the row height and shows it as the action's widget.
 */
#include "widgets/popupItem.h"

#include <QWidget>

namespace mirel {

PopupItem::PopupItem(QWidget *content, QObject *parent) : QWidgetAction(parent)
{
    content->setFixedHeight(height);
    setDefaultWidget(content);
    setEnabled(true);
}

} // namespace mirel
