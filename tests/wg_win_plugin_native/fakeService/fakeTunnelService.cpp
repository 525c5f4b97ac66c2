// A stand-in for the tunnel service program, for the plugin's tests: takes the
// same flags, reads and unprotects the configuration file as the real one
// must, and reports what it got to "fake-svc.log" beside that file. A line
// "# fake: fail N" in the configuration makes it stop at once with the
// service-specific code N; "# fake: failfast N" says so together with its
// dispatch, so that it has stopped before the manager answers anybody else;
// "# fake: slowstop" lingers in stop pending.
#include "dispatcher.h"
#include "dpapi.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <condition_variable>
#include <getopt.h>
#include <mutex>
#include <unistd.h>

using namespace mirel::scm;

namespace {
QString g_log;

void note(const QString &line)
{
    QFile f(g_log);
    if (f.open(QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}
} // namespace

int main(int argc, char **argv)
{
    int service = 0;
    const char *configFile = nullptr;
    const option options[] = {{"service", no_argument, &service, 1},
                              {"config-file", required_argument, nullptr, 'c'},
                              {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
        if (c == 'c')
            configFile = optarg;
        else if (c != 0)
            return 2;
    }
    if (!service || !configFile || optind != argc)
        return 1;
    const QFileInfo info(QString::fromLocal8Bit(configFile));
    g_log = info.absolutePath() + "/fake-svc.log";
    const QString tunnel = info.fileName().chopped(QStringLiteral(".conf.dpapi").size());
    note("pid " + QString::number(::getpid()));
    note("path " + info.absoluteFilePath());

    QString text;
    QString failure;
    QFile file(info.absoluteFilePath());
    if (!info.fileName().endsWith(".conf.dpapi") || !file.open(QIODevice::ReadOnly)) {
        failure = "unreadable";
    } else {
        try {
            const auto plain = mirel::dpapi::unprotect(file.readAll());
            if (plain.description != tunnel)
                failure = "description " + plain.description;
            text = QString::fromUtf8(plain.data);
        } catch (const mirel::dpapi::Error &e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    if (!failure.isEmpty())
        note("refused " + failure);
    else
        note("config " + QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());

    const auto mode = QRegularExpression("^# fake: (\\w+) ?(\\d*)$", QRegularExpression::MultilineOption).match(text);
    const QString how = mode.hasMatch() ? mode.captured(1) : QString();

    if (how == "failfast") {
        // Straight over the dispatcher's protocol: both lines in one write.
        detail::LineSocket sock;
        if (!sock.connectTo(qEnvironmentVariable(envServiceSocket)))
            return 1;
        ServiceStatus done;
        done.state = State::Stopped;
        done.win32ExitCode = err::ServiceSpecificError;
        done.serviceSpecificExitCode = mode.captured(2).toUInt();
        const QByteArray lines =
            QJsonDocument(QJsonObject{{"op", "dispatch"}, {"id", 1}, {"name", "MIREL$" + tunnel},
                                      {"token", qEnvironmentVariable(envServiceToken)}})
                .toJson(QJsonDocument::Compact)
            + '\n' + QJsonDocument(QJsonObject{{"op", "status"}, {"status", done.toJson()}}).toJson(QJsonDocument::Compact)
            + '\n';
        if (::write(sock.fd(), lines.constData(), size_t(lines.size())) != lines.size())
            return 1;
        sock.read(5000);  // the manager's answer to the dispatch
        note("stopped 0");
        return 0;
    }

    const std::uint32_t rc = runServiceDispatcher("MIREL$" + tunnel, [&](ServiceHandle &h) {
        ServiceStatus st;
        st.state = State::StartPending;
        h.setStatus(st);
        if (!failure.isEmpty() || how == "fail") {
            ServiceStatus done;
            done.state = State::Stopped;
            done.win32ExitCode = err::ServiceSpecificError;
            done.serviceSpecificExitCode = failure.isEmpty() ? mode.captured(2).toUInt() : 2;
            h.setStatus(done);
            return;
        }
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        h.setControlHandler([&](Control control) {
            std::lock_guard lock(m);
            if (control == Control::Stop || control == Control::Shutdown) {
                stop = true;
                cv.notify_all();
            }
        });
        ::usleep(50 * 1000);
        st.state = State::Running;
        st.controlsAccepted = AcceptStop | AcceptShutdown;
        h.setStatus(st);
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop; });
        }
        st.state = State::StopPending;
        st.controlsAccepted = 0;
        h.setStatus(st);
        ::usleep((how == "slowstop" ? 300 : 50) * 1000);
        ServiceStatus done;
        done.state = State::Stopped;
        done.win32ExitCode = err::Success;
        h.setStatus(done);
    });
    note("stopped " + QString::number(rc));
    return rc == 0 ? 0 : 1;
}
