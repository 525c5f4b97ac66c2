/*
 * Builds the settings page: a heading and one tappable row, with a label and a chevron, that opens
 * the language page in a modal overlay. Both texts come from the trKey keys "settings" and
 * "chooselanguage", and they are set only in the callback handed to followLocale for this page.
 * Each tap makes a new LanguagePage with the dialog options shown here.
 */
#include "pages/setting/settingPage.h"

#include "pages/setting/languagePage.h"
#include "service/localization.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/tapArea.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace mirel {

SettingPage::SettingPage(QWidget *parent) : PageFrame(true, parent)
{
    setObjectName(QStringLiteral("settingPage"));
    auto *list = new QVBoxLayout(body());
    list->setContentsMargins(40, 40, 40, 40);
    list->setSpacing(0);

    heading_ = new QLabel(body());
    heading_->setTextFormat(Qt::PlainText);
    heading_->setObjectName(QStringLiteral("settingsHeading"));
    heading_->setStyleSheet(QStringLiteral("color: white; font-size: 24px; font-weight: bold;"));
    list->addWidget(heading_);

    auto *block = new QVBoxLayout;
    // The row block is indented 40 further on the left and 80 on the right, inside the page's 40
    // margins.
    block->setContentsMargins(40, 40, 80, 0);
    block->setSpacing(0);
    // A tap anywhere on the 50-high row opens the language page.
    auto *row = new TapArea([this] { openLanguagePage(); }, body());
    row->setObjectName(QStringLiteral("chooseLanguageRow"));
    row->setFixedHeight(50);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    languageLabel_ = new QLabel(row);
    languageLabel_->setTextFormat(Qt::PlainText);
    languageLabel_->setObjectName(QStringLiteral("chooseLanguageLabel"));
    languageLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 20px;"));
    rowLayout->addWidget(languageLabel_);
    rowLayout->addStretch(1);
    auto *chevron = new QLabel(row);
    chevron->setPixmap(icons::named(QStringLiteral("chevron_right"), 24, Qt::white, devicePixelRatioF()));
    chevron->setFixedSize(24, 24);
    // The pixmap is asked for at 24 and the label is fixed at 24, so scaling keeps it at that
    // size.
    chevron->setScaledContents(true);
    rowLayout->addWidget(chevron);
    block->addWidget(row);
    auto *line = new QFrame(body());
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 30);"));
    block->addWidget(line);
    list->addLayout(block);
    list->addStretch(1);

    followLocale(this, [this] {
        heading_->setText(trKey(QStringLiteral("settings")));
        languageLabel_->setText(trKey(QStringLiteral("chooselanguage")));
    });
}

// A fresh LanguagePage each time, sized to at most dialogSizes::language; a click outside
// dismisses it, and the overlay is returned to the caller.
ModalOverlay *SettingPage::openLanguagePage()
{
    DialogOptions options;
    options.maxSize = dialogSizes::language;
    options.dismissOnOutsideClick = true;
    return ModalOverlay::open(this, new LanguagePage, options);
}

} // namespace mirel
