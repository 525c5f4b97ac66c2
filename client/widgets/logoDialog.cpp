/*
 * Builds a message dialog with the logo, plain text, and either one confirm button or a cancel and
 * update pair. Opens it through ModalOverlay, sized to its content. The buttons call onConfirm
 * through a wrapper that tolerates an empty function. Only cancel closes the dialog, by finding
 * the overlay that encloses it.
 */
#include "widgets/logoDialog.h"

#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirel {

namespace {
QPushButton *filledButton(const QString &text, const QColor &fill, int width, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFixedSize(width, 36);
    b->setCursor(Qt::PointingHandCursor);
    // The pressed state uses darker(115), the fill's value divided by 1.15.
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px; }"
                                    "QPushButton:pressed { background: %2; }")
                         .arg(fill.name(), fill.darker(115).name()));
    return b;
}
} // namespace

bool LogoDialog::hasTwoButtons(const std::optional<QString> &mode)
{
    // Only a mode equal to "1" gives two buttons; no mode, or any other string, gives one.
    return mode && *mode == QStringLiteral("1");
}

LogoDialog::LogoDialog(QString message, std::optional<QString> mode, std::function<void()> onConfirm, QWidget *parent)
    : DialogPanel(parent), message_(std::move(message))
{
    setObjectName(QStringLiteral("logoDialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 4, 20, 16);
    auto *box = new QWidget(this);
    // The fixed 200 x 180 box plus the outer margins gives the panel a size hint of 240 x 200,
    // which fitContent uses.
    box->setFixedSize(200, 180);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(20);
    auto *logo = new QLabel(box);
    logo->setObjectName(QStringLiteral("logo"));
    initAssets();
    logo->setPixmap(QPixmap(QStringLiteral(":/assets/img/logo2.png")));
    logo->setScaledContents(true);
    logo->setFixedSize(52, 52);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    auto *text = new QLabel(message_, box);
    // The message is shown as plain text, so any markup in it appears as written.
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("message"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: black;"));
    column->addWidget(text);
    column->addSpacing(20);

    // The wrapper turns an empty onConfirm into a no-op when clicked.
    const std::function<void()> confirm = [onConfirm] {
        if (onConfirm)
            onConfirm();
    };
    if (hasTwoButtons(mode))
        column->addLayout(cancelAndUpdate(box, confirm));
    else
        column->addWidget(confirmButton(box, confirm), 0, Qt::AlignHCenter);
    column->addStretch(1);
    outer->addWidget(box);
}

QHBoxLayout *LogoDialog::cancelAndUpdate(QWidget *box, const std::function<void()> &confirm)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto *cancel = filledButton(QStringLiteral("取消"), theme::grey, 80, box);
    auto *update = filledButton(QStringLiteral("更新"), theme::blue, 80, box);
    cancel->setObjectName(QStringLiteral("cancel"));
    update->setObjectName(QStringLiteral("update"));
    row->addStretch(1);
    row->addWidget(cancel);
    row->addStretch(1);
    row->addWidget(update);
    row->addStretch(1);
    // Cancel closes the overlay that holds this dialog; outside an overlay it does nothing.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (ModalOverlay *o = ModalOverlay::enclosing(this))
            o->close();
    });
    // Update only runs confirm; the dialog stays open unless onConfirm closes it.
    connect(update, &QPushButton::clicked, this, confirm);
    // buttons_ holds the buttons of whichever layout the constructor chose.
    buttons_ = {cancel, update};
    return row;
}

QPushButton *LogoDialog::confirmButton(QWidget *box, const std::function<void()> &confirm)
{
    // 240 asked for, held to the 200 of the box.
    auto *ok = filledButton(QStringLiteral("确定"), theme::blue, 200, box);
    ok->setObjectName(QStringLiteral("confirm"));
    connect(ok, &QPushButton::clicked, this, confirm);
    buttons_ = {ok};
    return ok;
}

ModalOverlay *LogoDialog::open(QWidget *anchor, QString message, std::optional<QString> mode,
                               std::function<void()> onConfirm)
{
    DialogOptions options;
    options.fitContent = true;
    // With outside clicks off, neither the barrier nor Escape closes this dialog.
    options.dismissOnOutsideClick = false;
    return ModalOverlay::open(anchor, new LogoDialog(std::move(message), std::move(mode), std::move(onConfirm)),
                              options);
}

} // namespace mirel
