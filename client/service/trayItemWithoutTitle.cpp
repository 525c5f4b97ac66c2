/*
 * Answers the tray icon's D-Bus StatusNotifierItem interface in place of Qt's adaptor, reporting
 * an empty Title and ToolTip. takeOver finds Qt's item on its own bus connection and adds an
 * ItemAdaptor to the same object. It then forwards Qt's change signals, property reads and click
 * methods through that adaptor. setIcon keeps the latest icon in a static, so an adaptor made
 * later starts with it. The adaptor turns the icon into the big-endian ARGB32 pixmaps the
 * interface carries.
 */
#include "service/trayItemWithoutTitle.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QIcon>
#include <QImage>
#include <QMetaClassInfo>
#include <QPointer>
#include <QtEndian>

namespace mirel::trayItem {

namespace {

// The item's picture type: width, height and ARGB32 pixels in network order.
struct ItemImage {
    int width = 0;
    int height = 0;
    // width * height * 4 bytes, one big-endian 32-bit value per pixel, rows top to bottom.
    QByteArray pixels;
};
using ItemImages = QList<ItemImage>;

// Marshalled in this field order; the adaptor only ever returns it empty.
struct ItemToolTip {
    QString iconName;
    ItemImages images;
    QString title;
    QString text;
};

} // namespace

} // namespace mirel::trayItem

// Declared at global scope, between the two namespace blocks, as the macro needs, so that the
// Q_PROPERTY types and qDBusRegisterMetaType in takeOver can use them.
Q_DECLARE_METATYPE(mirel::trayItem::ItemImage)
Q_DECLARE_METATYPE(mirel::trayItem::ItemToolTip)

namespace mirel::trayItem {

namespace {

// The streaming order here is the wire order, so each writer and its reader must list the fields
// alike.
QDBusArgument &operator<<(QDBusArgument &arg, const ItemImage &image)
{
    arg.beginStructure();
    arg << image.width << image.height << image.pixels;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ItemImage &image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.pixels;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const ItemToolTip &tip)
{
    arg.beginStructure();
    arg << tip.iconName << tip.images << tip.title << tip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ItemToolTip &tip)
{
    arg.beginStructure();
    arg >> tip.iconName >> tip.images >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

// An icon with no listed sizes is rendered at four fixed sizes, and a size whose image is null is
// skipped. Each QRgb 0xAARRGGBB is written big-endian, so a pixel's bytes come out A, R, G, B.
ItemImages imagesOf(const QIcon &icon)
{
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32), QSize(48, 48)};
    ItemImages out;
    for (const QSize &size : sizes) {
        const QImage img = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (img.isNull())
            continue;
        ItemImage image{img.width(), img.height(), QByteArray(img.width() * img.height() * 4, Qt::Uninitialized)};
        auto *dst = reinterpret_cast<uchar *>(image.pixels.data());
        for (int y = 0; y < img.height(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
            for (int x = 0; x < img.width(); ++x, dst += 4)
                qToBigEndian<quint32>(row[x], dst);
        }
        out.append(image);
    }
    return out;
}

// Stands in for Qt's own adaptor of the item. Added to the same object under
// the same interface name, it is the one the bus connection answers from.
class ItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(mirel::trayItem::ItemImages IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(mirel::trayItem::ItemImages OverlayIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(mirel::trayItem::ItemImages AttentionIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(mirel::trayItem::ItemToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    // The item object is the parent, so the adaptor goes with the item and current()'s QPointer
    // then reads null.
    ItemAdaptor(QObject *item, QObject *qtAdaptor) : QDBusAbstractAdaptor(item), qt_(qtAdaptor)
    {
        // Qt's adaptor still receives the item's changes; its signals go out as ours.
        for (const char *signal : {SIGNAL(NewTitle()), SIGNAL(NewIcon()), SIGNAL(NewAttentionIcon()),
                                   SIGNAL(NewOverlayIcon()), SIGNAL(NewToolTip()), SIGNAL(NewMenu()),
                                   SIGNAL(NewStatus(QString))})
            connect(qtAdaptor, signal, this, signal);
    }

    // The pixmaps are converted once per icon change, not at every IconPixmap read.
    void setIcon(const QIcon &icon) { images_ = imagesOf(icon); }

    QString category() const { return text("Category"); }
    QString id() const { return text("Id"); }
    // Title and tooltip are the only answers that differ from Qt's; the text properties are read
    // from Qt's adaptor by name.
    QString title() const { return QString(); }
    QString status() const { return text("Status"); }
    QString iconName() const { return text("IconName"); }
    ItemImages iconPixmap() const { return images_; }
    QString overlayIconName() const { return text("OverlayIconName"); }
    ItemImages noImages() const { return {}; }
    QString attentionIconName() const { return text("AttentionIconName"); }
    QString attentionMovieName() const { return text("AttentionMovieName"); }
    ItemToolTip toolTip() const { return {}; }
    // Once Qt's adaptor is gone, reads fall back to empty text, false and the path "/NO_DBUSMENU".
    bool itemIsMenu() const { return qt_ && qt_->property("ItemIsMenu").toBool(); }
    QDBusObjectPath menu() const
    {
        const QVariant v = qt_ ? qt_->property("Menu") : QVariant();
        return v.canConvert<QDBusObjectPath>() ? v.value<QDBusObjectPath>() : QDBusObjectPath("/NO_DBUSMENU");
    }

public slots:
    // Clicks are invoked on Qt's adaptor by method name, so Qt's handling of them runs as before.
    void Activate(int x, int y) { forward("Activate", x, y); }
    void SecondaryActivate(int x, int y) { forward("SecondaryActivate", x, y); }
    void ContextMenu(int x, int y) { forward("ContextMenu", x, y); }
    void Scroll(int delta, const QString &orientation)
    {
        if (qt_)
            QMetaObject::invokeMethod(qt_, "Scroll", Q_ARG(int, delta), Q_ARG(QString, orientation));
    }

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewMenu();
    void NewStatus(const QString &status);

private:
    QString text(const char *name) const { return qt_ ? qt_->property(name).toString() : QString(); }
    void forward(const char *method, int x, int y)
    {
        if (qt_)
            QMetaObject::invokeMethod(qt_, method, Q_ARG(int, x), Q_ARG(int, y));
    }

    QPointer<QObject> qt_;
    ItemImages images_;
};

// While this is set, takeOver returns at once, so at most one adaptor is added.
QPointer<ItemAdaptor> &current()
{
    static QPointer<ItemAdaptor> a;
    return a;
}

// Holds the icon set before any adaptor existed, for the adaptor takeOver makes.
QIcon &lastIcon()
{
    static QIcon icon;
    return icon;
}

// Qt's adaptor is found by its D-Bus Interface class info; ItemAdaptor carries the same interface
// name, so it is skipped. Returns nullptr when there is none.
QObject *qtAdaptorOf(QObject *item)
{
    for (QObject *child : item->children())
        if (auto *a = qobject_cast<QDBusAbstractAdaptor *>(child)) {
            const int i = a->metaObject()->indexOfClassInfo("D-Bus Interface");
            if (i >= 0 && qstrcmp(a->metaObject()->classInfo(i).value(), "org.kde.StatusNotifierItem") == 0
                && !qobject_cast<ItemAdaptor *>(a))
                return a;
        }
    return nullptr;
}

} // namespace

void takeOver()
{
    if (current())
        return;
    // Registered before any adaptor exists, so its ItemImages and ItemToolTip properties can be
    // marshalled when read over the bus.
    qDBusRegisterMetaType<ItemImage>();
    qDBusRegisterMetaType<ItemImages>();
    qDBusRegisterMetaType<ItemToolTip>();
    // Qt gives each item a bus connection of its own, named after the item's
    // bus name: "org.kde.StatusNotifierItem-" pid "-" a count from 1. The
    // program shows one tray icon, so the newest item is its own.
    const QString prefix = QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    // Counts are tried from 32 down to 1 and the highest usable one wins. Names never made are not
    // connected; those and connections without an item or a Qt adaptor are skipped. When none
    // fits, current() stays null and a later call tries again.
    for (int n = 32; n >= 1; --n) {
        const QDBusConnection bus(prefix + QString::number(n));
        if (!bus.isConnected())
            continue;
        QObject *item = bus.objectRegisteredAt(QStringLiteral("/StatusNotifierItem"));
        QObject *qt = item ? qtAdaptorOf(item) : nullptr;
        if (!qt)
            continue;
        // Qt's adaptor stays in place and keeps receiving the item's changes; the new one is added
        // beside it.
        auto *adaptor = new ItemAdaptor(item, qt);
        adaptor->setIcon(lastIcon());
        current() = adaptor;
        return;
    }
}

void setIcon(const QIcon &icon)
{
    // Kept even before takeOver succeeds, so the adaptor made later starts from this icon.
    lastIcon() = icon;
    if (current())
        current()->setIcon(icon);
}

} // namespace mirel::trayItem

#include "trayItemWithoutTitle.moc"
