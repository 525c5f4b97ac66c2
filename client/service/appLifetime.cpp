#include "appLifetime.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>

namespace mirel {

namespace {
QList<QPointer<QObject>> &objects()
{
    static QList<QPointer<QObject>> list;
    return list;
}

void deleteObjects()
{
    // Last made, first gone; one deleted early (by a test) is a null pointer.
    QList<QPointer<QObject>> list;
    list.swap(objects());
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        delete list[i].data();
}
} // namespace

void endWithApplication(QObject *object)
{
    object->setParent(QCoreApplication::instance());
    if (objects().isEmpty())
        qAddPostRoutine(deleteObjects);  // the routines run once, then are forgotten
    objects().removeAll(nullptr);
    objects().append(object);
}

} // namespace mirel
