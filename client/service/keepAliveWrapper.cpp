/*
 * Wraps one child in a margin-free vertical layout and tells a lazily built list whether a row is,
 * or contains, a wrapper that asks to be kept.
 */
#include "service/keepAliveWrapper.h"

#include <QVBoxLayout>

namespace mirel {

KeepAliveWrapper::KeepAliveWrapper(QWidget *child, bool keepAlive, QWidget *parent)
    : QWidget(parent), child_(child), keepAlive_(keepAlive)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
}

bool KeepAliveWrapper::wantsKeepAlive(const QWidget *row)
{
    if (!row)
        return false;
    if (auto *self = qobject_cast<const KeepAliveWrapper *>(row); self && self->keepAlive_)
        return true;
    // findChildren searches recursively, so a flagged wrapper at any depth inside the row keeps
    // the whole row.
    const auto wrappers = row->findChildren<KeepAliveWrapper *>();
    for (const KeepAliveWrapper *w : wrappers) {
        if (w->keepAlive_)
            return true;
    }
    return false;
}

} // namespace mirel
