#pragma once
// The connect road: the line list and the best line, the checks before a
// connect, the line-server exchange, the tunnel's configuration text and the
// plugin's start and stop. Free operations over module-level state.
//
// Connect and disconnect flows never overlap: a flow that is asked for while
// another runs waits until that one has ended, then runs (first come, first
// served).

#include "models/line_server_model.h"
#include "models/userinfo_model.h"
#include "pages/home/connectionState.h"
#include "service/seam.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace mirel {

class HttpsClient;
class Navigator;
class Toaster;
class WgWinPluginInterface;

// The system's ping program could not be run.
class PingUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace homeService {

// The line server's reply to a peer request, by field.
struct LineServerReply {
    static constexpr qsizetype minFields = 9;

    QStringList fields;       // as received, the endpoint field already host:port
    QString peerId;           // field 1: what a disconnect removes
    QString privateKey;       // field 2
    QString presharedKey;     // field 3
    QString serverPublicKey;  // field 5
    QString interfaceAddress; // field 7
    QString endpoint;         // field 8 (the endpoint port) behind the line's host

    // Throws when the reply has fewer than minFields fields.
    static LineServerReply parse(QStringList fields, const QString &host);
    // What is stored for a disconnect: every field, the two keys empty.
    QJsonArray storedCopy() const;
};

// Why a connect is refused before it starts, if it is. An expired membership
// is refused earlier, by membershipValid, with each caller's own reaction.
enum class Refusal { none, noLine, refusedCountry };
// The checks before a connect: the best line and the user's country.
Refusal refusal(const UserInfoModel &user);
// The toast or notification text of a refusal.
QString refusalText(Refusal refusal);

// ---- module state ----
// The chosen line; empty until the first line choice.
Line &line();
// The road's plugin: the registered WireGuard plugin instance.
WgWinPluginInterface &wgWinPlugin();
HttpsClient &httpsClient();

// ---- operations ----
// Initialises the plugin with "Mirel"; prints the outcome, never throws.
QCoro::Task<void> initialize();
// The lines offered to the group and country; empty when the request fails.
// Throws JsonTypeError when the reply is not a line list.
QCoro::Task<QList<Line>> getServers(QString userGroupId, QString country);
// Pings every line once, one after another, and keeps the strictly fastest
// (the first line when none answers). Throws, leaving line() unchanged, when
// the list is not a line list, a line has no address, or ping cannot run.
QCoro::Task<Line> getServerline(QString userGroupId, QString country);
// True while the record's "stop_time" is not past; throws without one, or
// when it does not parse.
QCoro::Task<bool> compareStopTime(UserInfoModel user);
// The membership check before a start/stop: compareStopTime's answer, or
// nothing when the record has no stop time or it does not parse (then printed
// as "cannot read the stop time: ..." under the caller's category).
QCoro::Task<std::optional<bool>> membershipValid(UserInfoModel user, QMessageLogger::CategoryFunction log);
// The home screen's start/stop. State 0 checks and connects (toasting why
// not), 1 disconnects, anything else does nothing. Returns once the flow has
// been started.
void connect(int state, const UserInfoModel &user, const QString &allowedIps, Toaster &toaster);
// The tray's start/stop: goes to "/home", then like connect() with desktop
// notifications; gives the tray's new state (0 or 1).
int trayConnect(int state, const UserInfoModel &user, const QString &allowedIps, Navigator &router,
                const std::function<void(const QString &)> &notify);
// Gets the peer from the chosen line's server, stores what a disconnect needs
// and starts the tunnel. Prints "Connect success" or "Win Connect Fail".
QCoro::Task<void> winConnect(QString allowedIps);
// Removes the stored peer at its line server and stops the tunnel. Prints
// "Disconnect success" or "Win Disconnect Fail".
QCoro::Task<void> winDisconnect();

// The wg-quick text of a tunnel: the line server's reply, the DNS value and
// the AllowedIPs text.
QString composeConfig(const LineServerReply &reply, const QString &dns, const QString &allowedIps);

// ---- ping facility ----
// One IPv4 echo to address, 2 s time-out, TTL 255: the echo time in whole
// milliseconds, or nothing when no echo came back. Throws PingUnavailable
// when the program cannot be run.
using PingFacility = std::function<QCoro::Task<std::optional<double>>(QString address)>;
// Runs iputils ping (commandPrefix, e.g. a namespace wrapper, goes before it).
QCoro::Task<std::optional<double>> systemPing(QString address);
// The whole milliseconds of the first echo in ping's output, if any.
std::optional<double> parsePingTime(const QByteArray &output);

// Test seams: the ping facility (empty: systemPing), the ping command
// ("ping" unless a test's prefix) and the plugin in use (nullptr: the
// registered one).
Seam<PingFacility> &pingSeam();
Seam<QStringList> &pingCommandSeam();
Seam<WgWinPluginInterface *> &pluginSeam();
// True while a connect or disconnect flow runs or waits.
bool flowsPending();

} // namespace homeService
} // namespace mirel
