#pragma once
// The country picker: a bottom sheet over the window listing the territories
// that have an international dial code, favourites first, with a search field.
// Names follow the program's locale; dial codes come from libphonenumber.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QListWidget;

namespace mirel {

struct Country {
    QString countryCode; // ISO 3166 alpha-2, e.g. "HK"
    QString phoneCode;   // dial code, digits without "+", e.g. "852"
    QString name;        // in the program's locale
    QString nameEnglish;
};

struct CountryPickerOptions {
    QStringList favorite;                       // codes listed first, in this order
    bool showPhoneCode = false;
    QString searchLabel = QStringLiteral("Search");
    bool autofocusSearch = false;
    bool showWorldWide = false;                 // the sheet never offers a world-wide entry

    // The sheet of the phone pages (log-in, binding): dial codes shown,
    // CN, HK, JP and US first.
    static CountryPickerOptions phonePages()
    {
        CountryPickerOptions options;
        options.favorite = {QStringLiteral("CN"), QStringLiteral("HK"), QStringLiteral("JP"), QStringLiteral("US")};
        options.showPhoneCode = true;
        return options;
    }
};

class CountryPicker : public QWidget {
    Q_OBJECT
public:
    using OnSelect = std::function<void(const Country &)>;

    // Every territory with a dial code, sorted by name in the given locale
    // ("zh_CN", "en_US").
    static QList<Country> countries(const QString &locale);
    static std::optional<Country> byCode(const QString &countryCode, const QString &locale);
    // The sheet over anchor (a screen), which it goes with; onSelect runs once
    // a country is chosen.
    static CountryPicker *showCountryPicker(QWidget *anchor, const CountryPickerOptions &options, OnSelect onSelect);

    QLineEdit *searchField() const { return search_; }
    QListWidget *list() const { return list_; }
    // Country codes of the rows shown, favourites included, in their order.
    QStringList shownCodes() const;
    // Chooses the first shown row of that country, as a click would.
    bool choose(const QString &countryCode);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    CountryPicker(QWidget *host, const CountryPickerOptions &options, OnSelect onSelect);
    void fill(const QString &filter);
    void placeSheet();
    void finish(const Country *chosen);

    CountryPickerOptions options_;
    OnSelect onSelect_;
    QList<Country> all_;
    QWidget *sheet_;
    QLineEdit *search_;
    QListWidget *list_;
};

} // namespace mirel
