/*
 * Builds the country list from Qt territories, libphonenumber dial codes and ICU display names,
 * caching one sorted list per locale. Shows that list as a bottom sheet over a host widget. The
 * picker covers the host, dims it, and follows its resizes through an event filter. Each edit of
 * the search field refills the list. A row click, a choose call or a press above the sheet all end
 * in finish, which closes the picker and runs the callback at most once.
 */
#include "widgets/countryPicker.h"

#include "service/localization.h"

#include <QCollator>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace mirel {

namespace {

// Each selectable row stores its country code under this role. The divider row has none, which is
// how clicks and shownCodes skip it.
constexpr int codeRole = Qt::UserRole + 1;

QString displayName(const QString &countryCode, const QString &locale)
{
    // ICU names the region, with no language given, in the target locale. A bogus or empty result
    // yields an empty string so the caller can fall back.
    icu::UnicodeString out;
    icu::Locale(nullptr, countryCode.toLatin1().constData())
        .getDisplayCountry(icu::Locale(locale.toLatin1().constData()), out);
    if (out.isBogus() || out.isEmpty())
        return {};
    // ICU's UnicodeString holds UTF-16 code units, the same units as QChar, so the buffer is
    // copied with its length.
    return QString(reinterpret_cast<const QChar *>(out.getBuffer()), out.length());
}

// Territories and dial codes do not change while the program runs; names are
// made once per locale.
const QList<Country> &sortedCountries(const QString &locale)
{
    // Each locale's list is built on its first request and kept; later calls return the stored
    // list.
    static QHash<QString, QList<Country>> cache;
    auto it = cache.find(locale);
    if (it != cache.end())
        return *it;
    const auto *util = i18n::phonenumbers::PhoneNumberUtil::GetInstance();
    QList<Country> out;
    // Territory 0 is AnyTerritory, so the walk starts at 1.
    for (int t = 1; t <= int(QLocale::LastTerritory); ++t) {
        const QString code = QLocale::territoryToCode(QLocale::Territory(t));
        // Regions such as "001" (world) or "150" (Europe) have no dial code.
        if (code.size() != 2 || !code[0].isLetter())
            continue;
        // libphonenumber returns 0 for regions it does not know, and such territories are left
        // out. For "HK" it gives 852.
        const int dial = util->GetCountryCodeForRegion(code.toStdString());
        if (dial <= 0)
            continue;
        const QString english = QLocale::territoryToString(QLocale::Territory(t));
        QString name = displayName(code, locale);
        // When ICU has no name or only echoes the code, the English name from QLocale is used.
        if (name.isEmpty() || name == code)
            name = english;
        out.append(Country{code, QString::number(dial), name, english});
    }
    QCollator collator{QLocale(locale)};
    // Collation follows the locale's order. The stable sort keeps territories with equal names in
    // enum order.
    std::stable_sort(out.begin(), out.end(),
                     [&](const Country &a, const Country &b) { return collator.compare(a.name, b.name) < 0; });
    return *cache.insert(locale, out);
}

bool matches(const Country &c, const QString &filter)
{
    if (filter.isEmpty())
        return true;
    QString f = filter;
    // The plus is dropped only for the dial-code test: "+85" matches the codes 852 and 853.
    if (f.startsWith(QLatin1Char('+')))
        f.remove(0, 1);
    // Names match as case-insensitive substrings in either language. The country code must match
    // whole, so "hk" finds HK by code, but "h" finds it only through its name.
    return c.name.contains(filter, Qt::CaseInsensitive) || c.nameEnglish.contains(filter, Qt::CaseInsensitive)
        || c.countryCode.compare(filter, Qt::CaseInsensitive) == 0 || (!f.isEmpty() && c.phoneCode.startsWith(f));
}

} // namespace

QList<Country> CountryPicker::countries(const QString &locale)
{
    // Returns a copy of the cached list.
    return sortedCountries(locale);
}

std::optional<Country> CountryPicker::byCode(const QString &countryCode, const QString &locale)
{
    // A linear search; an unknown code, or a territory without a dial code, gives nullopt.
    for (const Country &c : sortedCountries(locale))
        if (c.countryCode == countryCode)
            return c;
    return std::nullopt;
}

CountryPicker *CountryPicker::showCountryPicker(QWidget *anchor, const CountryPickerOptions &options, OnSelect onSelect)
{
    QWidget *host = anchor;
    // Without an anchor nothing is shown and null is returned.
    if (!host)
        return nullptr;
    auto *picker = new CountryPicker(host, options, std::move(onSelect));
    picker->show();
    picker->raise();
    return picker;
}

CountryPicker::CountryPicker(QWidget *host, const CountryPickerOptions &options, OnSelect onSelect)
    : QWidget(host), options_(options), onSelect_(std::move(onSelect))
{
    const QString locale = Localization::instance().locale();
    // An empty program locale is replaced by the fallback locale before the list is looked up.
    all_ = sortedCountries(locale.isEmpty() ? Localization::fallbackLocale() : locale);
    setObjectName(QStringLiteral("countryPicker"));
    // With this attribute, close deletes the picker later through the event loop.
    setAttribute(Qt::WA_DeleteOnClose);
    // The picker covers the whole host, and the filter installed next keeps it covering the host
    // through resizes.
    setGeometry(host->rect());
    host->installEventFilter(this);

    sheet_ = new QWidget(this);
    sheet_->setObjectName(QStringLiteral("countryPickerSheet"));
    auto *column = new QVBoxLayout(sheet_);
    column->setContentsMargins(16, 16, 16, 0);
    column->setSpacing(8);

    search_ = new QLineEdit(sheet_);
    search_->setObjectName(QStringLiteral("countrySearch"));
    search_->setPlaceholderText(options_.searchLabel);
    search_->setAccessibleName(options_.searchLabel);
    search_->setClearButtonEnabled(true);
    search_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #8C8C8C; border-radius: 4px;"
                                          " padding: 8px; color: #202020; background: white; font-size: 15px; }"
                                          "QLineEdit:focus { border: 2px solid #673AB7; }"));
    column->addWidget(search_);

    list_ = new QListWidget(sheet_);
    list_->setObjectName(QStringLiteral("countryList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(true);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: white; color: #202020; font-size: 15px; }"
                                        "QListWidget::item { padding: 8px 4px; }"
                                        "QListWidget::item:hover { background: #EEEEEE; }"));
    column->addWidget(list_, 1);

    connect(search_, &QLineEdit::textChanged, this, &CountryPicker::fill);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString code = item->data(codeRole).toString();
        if (code.isEmpty())
            return;
        choose(code);
    });
    // The first fill, with no filter, shows the favourites and the full list.
    fill(QString());
    placeSheet();
    // The search field waits for a click: the sheet opens with the list focused.
    if (options_.autofocusSearch)
        search_->setFocus();
    else
        list_->setFocus();
}

void CountryPicker::fill(const QString &filter)
{
    // Each call rebuilds every row from all_.
    list_->clear();
    const auto add = [this](const Country &c) {
        QString label = c.name;
        if (options_.showPhoneCode)
            label += QStringLiteral("  +") + c.phoneCode;
        auto *item = new QListWidgetItem(label, list_);
        item->setData(codeRole, c.countryCode);
    };
    const QString f = filter.trimmed();
    // Favourites appear only while the trimmed filter is empty, in the options' order. Codes not
    // found in all_ add nothing. The favourite countries appear again in the full list below the
    // divider.
    if (f.isEmpty() && !options_.favorite.isEmpty()) {
        for (const QString &code : options_.favorite) {
            for (const Country &c : all_)
                if (c.countryCode == code)
                    add(c);
        }
        auto *divider = new QListWidgetItem(list_);
        // With no flags, the 9-pixel grey divider can be neither selected nor enabled.
        divider->setFlags(Qt::NoItemFlags);
        divider->setSizeHint(QSize(1, 9));
        divider->setBackground(QColor(0xE0, 0xE0, 0xE0));
    }
    for (const Country &c : all_)
        if (matches(c, f))
            add(c);
}

QStringList CountryPicker::shownCodes() const
{
    QStringList out;
    // The divider is skipped. Favourites appear twice while the filter is empty.
    for (int i = 0; i < list_->count(); ++i) {
        const QString code = list_->item(i)->data(codeRole).toString();
        if (!code.isEmpty())
            out << code;
    }
    return out;
}

bool CountryPicker::choose(const QString &countryCode)
{
    // The search runs over all_ rather than the shown rows, so a country hidden by the filter can
    // still be chosen. An unknown code returns false and leaves the picker open.
    for (const Country &c : all_) {
        if (c.countryCode == countryCode) {
            finish(&c);
            return true;
        }
    }
    return false;
}

void CountryPicker::finish(const Country *chosen)
{
    // The choice is copied into a local before close, so the callback receives its own value.
    const Country picked = chosen ? *chosen : Country{};
    // Moving the callback out and clearing the member means a second finish, such as a press after
    // a choice, cannot run it again.
    OnSelect onSelect = std::move(onSelect_);
    onSelect_ = nullptr;
    close();
    if (chosen && onSelect)
        onSelect(picked);
}

void CountryPicker::placeSheet()
{
    // The sheet takes 70 percent of the picker's height, at least 200, anchored to the bottom. An
    // 800-high host gives a 560-high sheet starting at y 240.
    const int h = qMax(200, height() * 7 / 10);
    sheet_->setGeometry(0, height() - h, width(), h);
}

void CountryPicker::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Alpha 138 of 255 dims the host by about 54 percent.
    p.fillRect(rect(), QColor(0, 0, 0, 138));
    QPainterPath top;
    const QRectF r = sheet_->geometry();
    // Extending the rectangle 16 below the sheet pushes its lower rounded corners out of view, so
    // only the top corners are round.
    top.addRoundedRect(r.adjusted(0, 0, 0, 16), 16, 16);
    p.fillPath(top, Qt::white);
}

void CountryPicker::mousePressEvent(QMouseEvent *event)
{
    // A press on the barrier above the sheet closes it without a choice.
    if (!sheet_->geometry().contains(event->position().toPoint()))
        finish(nullptr);
    // The press is accepted either way, so it never reaches the host behind.
    event->accept();
}

bool CountryPicker::eventFilter(QObject *watched, QEvent *event)
{
    // Returning the base result, which is false, lets the host handle the resize too.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeSheet();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace mirel
