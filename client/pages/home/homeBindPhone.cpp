// The home screen's daily reminder to bind a phone number.
#include "pages/home/homePage.h"

#include "pages/userinfo/bindPhonePage.h"
#include "service/clock.h"
#include "service/storage.h"
#include "service/storageKeys.h"
#include "widgets/versionDialogs.h"

#include <QCoroTimer>

namespace mirel {

// Once a day for the whole preferences store, whether or not the user then
// binds: the day is stored as soon as the dialog opens.
QCoro::Task<void> HomePageState::isBindPhone()
{
    // Only a record whose "moblie" is exactly "" lacks a phone.
    if (!userModel_.moblie || !userModel_.moblie->isEmpty())
        co_return;
    QPointer<HomePageState> self(this);
    // The stored day is read from the event loop; the screen may go meanwhile.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || !self->page())
        co_return;
    const auto stored = Storage::getData(storageKeys::lastBindPhoneTime);
    const QString last = stored && stored->isString() ? stored->toString() : QString();
    // The local date, the same marker as the update prompt's: "2025-1-5".
    const QString day = versionDialogs::dayMarker(Clock::current().now().date());
    if (last == day)
        co_return;
    bindPhoneDialog(page());
    Storage::setData(storageKeys::lastBindPhoneTime, QJsonValue(day));
}

} // namespace mirel
