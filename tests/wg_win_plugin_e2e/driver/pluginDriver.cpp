// The client's side of the plugin (bridge and native half) in a process of its
// own, so that a test can run it as a desktop user. One command a line on
// standard input:
//   init <tunnel> | start <wg-quick text in base64> | stop | stage
// each answered by "ok [stage]" or "error <code> <details> <message>"; every stage of
// the stream is printed as "stage <code>". The native half's options come
// from the environment, as in the client.
#include "wgWinPluginNative.h"
#include "wg_win_plugin_method_channel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using mirel::VpnStage;

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString failure(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const mirel::channels::ChannelError &error) {
        return QStringLiteral("error %1 %2 %3").arg(error.code(), error.details().toString(), error.message());
    } catch (const std::exception &error) {
        return QStringLiteral("error exception %1").arg(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> run(mirel::WireGuardPluginMethodChannel *plugin, QString command)
{
    const QString verb = command.section(' ', 0, 0);
    const QString argument = command.section(' ', 1);
    std::exception_ptr failed;
    QString answer = QStringLiteral("ok");
    try {
        if (verb == "init")
            co_await plugin->initialize(argument);
        else if (verb == "start")
            co_await plugin->startVpn(QStringLiteral("driver"), QString::fromUtf8(QByteArray::fromBase64(argument.toLatin1())),
                                      QStringLiteral("wg_win_plugin"));
        else if (verb == "stop")
            co_await plugin->stopVpn();
        else if (verb == "stage")
            answer += ' ' + mirel::stageCode(co_await plugin->stage());
        else
            answer = QStringLiteral("error unknown %1").arg(verb);
    } catch (...) {
        failed = std::current_exception();
    }
    say(failed ? failure(failed) : answer);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    mirel::wgnative::WgWinPluginNative::registerWith();
    mirel::WireGuardPluginMethodChannel plugin;
    auto stream = plugin.vpnStageSnapshot();
    QObject::connect(stream->listen(stream.get()), &mirel::VpnStageSubscription::stage,
                     [](VpnStage s) { say("stage " + mirel::stageCode(s)); });

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QCoreApplication::quit(); // the test went away
            return;
        }
        pending.append(chunk, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
            pending.remove(0, nl + 1);
            if (!line.isEmpty())
                run(&plugin, line);
        }
    });
    say("ready");
    return app.exec();
}
