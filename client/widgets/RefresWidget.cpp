/*
 * Stacks a centred spinner at index 0 over the data widget at index 1 and switches between them on
 * the notifier's changed signal.
 */
#include "widgets/RefresWidget.h"

#include "widgets/notifier.h"
#include "widgets/spinner.h"

#include <QStackedLayout>
#include <QVBoxLayout>

namespace mirel {

RefresWidget::RefresWidget(BoolNotifier *notifier, QWidget *data, QWidget *parent)
    : QWidget(parent), notifier_(notifier), data_(data)
{
    setObjectName(QStringLiteral("refresWidget"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    auto *spinnerBox = new QWidget(this);
    auto *centre = new QVBoxLayout(spinnerBox);
    spinner_ = new Spinner(spinnerBox);
    centre->addWidget(spinner_, 0, Qt::AlignCenter);
    stack_->addWidget(spinnerBox);
    // The layout reparents the data widget into this one.
    stack_->addWidget(data);
    // A null notifier shows the data from the start and never switches.
    follow(notifier && notifier->value());
    if (notifier)
        connect(notifier, &BoolNotifier::changed, this, &RefresWidget::follow);
}

bool RefresWidget::showsSpinner() const
{
    return stack_->currentIndex() == 0;
}

void RefresWidget::follow(bool loading)
{
    stack_->setCurrentIndex(loading ? 0 : 1);
}

} // namespace mirel
