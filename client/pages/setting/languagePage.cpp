/*
 * Builds the language page as two tappable rows, each ending in a radio mark, with flag 1 and 2 at
 * radios_ index 0 and 1. Both a click on the mark and a tap on the row go to choose, which selects
 * the row and hands the flag to settingService. The radios are not auto-exclusive, so their
 * checked states come only from setSelectedFlag. The constructor selects 1 at once, then starts
 * initLanguageFlag, which selects the stored choice once it has been read.
 */
#include "pages/setting/languagePage.h"

#include "pages/setting/settingService.h"
#include "widgets/tapArea.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace mirel {

namespace {
// A white ring, filled with a purple dot when selected.
const char *kRadioStyle =
    "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px;"
    " border: 2px solid rgba(255, 255, 255, 180); background: transparent; }"
    "QRadioButton::indicator:checked { border: 2px solid #9C6ADE;"
    " background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,"
    " stop: 0 #9C6ADE, stop: 0.55 #9C6ADE, stop: 0.6 transparent); }";

// A compact row: the text at the start, the radio mark at the end; a tap
// anywhere on it chooses it.
QWidget *radioRow(const QString &text, QRadioButton *radio, std::function<void()> onTap, QWidget *parent)
{
    // The whole 48-high row is the tap target, so a tap on the label runs onTap as well.
    auto *rowArea = new TapArea(std::move(onTap), parent);
    rowArea->setFixedHeight(48);
    auto *row = new QHBoxLayout(rowArea);
    row->setContentsMargins(16, 0, 16, 0);
    auto *label = new QLabel(text, rowArea);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(radio);
    return rowArea;
}
} // namespace

LanguagePage::LanguagePage(QWidget *parent) : PageFrame(true, parent)
{
    setObjectName(QStringLiteral("languagePage"));
    auto *list = new QVBoxLayout(body());
    list->setContentsMargins(40, 40, 40, 40);
    list->setSpacing(0);
    const struct {
        const char *text;
        int flag;
    } rows[] = {{"中文-简体", 1}, {"English", 2}};
    for (const auto &r : rows) {
        const int flag = r.flag;
        auto *radio = new QRadioButton;
        radio->setObjectName(QStringLiteral("radio%1").arg(flag));
        // Selection follows selectedFlag only: no automatic toggling.
        radio->setAutoExclusive(false);
        radio->setCheckable(true);
        radio->setStyleSheet(QString::fromLatin1(kRadioStyle));
        // choose resets every radio's checked state from flag, whatever state the click itself
        // left the mark in.
        connect(radio, &QRadioButton::clicked, this, [this, flag] { choose(flag); });
        radios_.append(radio);
        auto *row = radioRow(QString::fromUtf8(r.text), radio, [this, flag] { choose(flag); }, body());
        row->setObjectName(QStringLiteral("languageRow%1").arg(flag));
        list->addWidget(row);
        auto *line = new QFrame(body());
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 30);"));
        list->addWidget(line);
    }
    list->addStretch(1);
    // Row 1 is checked at once, before the stored choice is known.
    setSelectedFlag(1);
    // Started without waiting; the page stays usable while the stored choice is read.
    initLanguageFlag(this);
}

QRadioButton *LanguagePage::radio(int flag) const
{
    // Flag n maps to radios_[n - 1]; 0, 3 or any other value outside the list gives null.
    return flag >= 1 && flag <= radios_.size() ? radios_[flag - 1] : nullptr;
}

void LanguagePage::choose(int flag)
{
    setSelectedFlag(flag);
    settingService::chooseLanguage(flag);
}

void LanguagePage::setSelectedFlag(int flag)
{
    selectedFlag_ = flag;
    // A flag outside 1..2, e.g. a stored 3, unchecks both marks while selectedFlag_ still reads 3.
    for (int i = 0; i < radios_.size(); ++i)
        radios_[i]->setChecked(i + 1 == flag);
}

QCoro::Task<void> LanguagePage::initLanguageFlag(QPointer<LanguagePage> page)
{
    int flag = 1;
    try {
        flag = co_await settingService::getLanguage();
    } catch (const settingService::LanguageFlagError &) {
        // An unreadable choice leaves the first row selected.
        co_return;
    }
    // The page may have been destroyed while the choice was being read.
    if (page)
        page->setSelectedFlag(flag);
}

} // namespace mirel
