#pragma once
// Runs a private service-manager daemon for one test: its own socket and
// database in a scratch folder, ended (with its services) when the fixture goes.
#include "coroTest.h"
#include "manager.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <csignal>
#include <sys/prctl.h>

namespace mirel::test {

class ScmdFixture {
public:
    // privateNetwork: the daemon, and so every service it starts, runs in a
    // network namespace of its own (only a loopback) that ends with it.
    explicit ScmdFixture(QStringList extraArgs = {}, QString dbDir = {}, bool privateNetwork = false)
        : m_privateNetwork(privateNetwork)
    {
        m_db = dbDir.isEmpty() ? m_dir.path() + "/db" : dbDir;
        m_socket = m_dir.path() + "/scm.sock";
        start(extraArgs);
    }
    ~ScmdFixture() { stop(); }

    void start(const QStringList &extraArgs = {})
    {
        m_proc = std::make_unique<QProcess>();
        QStringList args = QStringList{"--socket", m_socket, "--db", m_db, "--shutdown-timeout-ms", "5000"} + extraArgs;
        const QString daemon = binaryDir() + "/platform/scm/mirel_scmd";
        if (m_privateNetwork) {
            m_proc->setProgram("unshare");
            m_proc->setArguments(QStringList{"--net", "--", daemon} + args);
        } else {
            m_proc->setProgram(daemon);
            m_proc->setArguments(args);
        }
        m_proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The daemon (and so its services) must not outlive a test that died.
        m_proc->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_proc->start();
        if (!m_proc->waitForStarted(5000))
            throw std::runtime_error("mirel_scmd did not start");
        for (int i = 0; i < 200; ++i) {
            try {
                scm::Manager probe(m_socket, 1000);
                return;
            } catch (const scm::Error &) {
                QThread::msleep(20);
            }
        }
        throw std::runtime_error("mirel_scmd did not listen");
    }

    void stop()
    {
        if (!m_proc)
            return;
        m_proc->terminate();
        if (!m_proc->waitForFinished(15000)) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
        m_proc.reset();
    }

    QString socket() const { return m_socket; }
    QString db() const { return m_db; }
    QString dir() const { return m_dir.path(); }
    QProcess &process() { return *m_proc; }

private:
    QTemporaryDir m_dir{QDir::tempPath() + "/mirel-scm-XXXXXX"};
    QString m_socket;
    QString m_db;
    std::unique_ptr<QProcess> m_proc;
    bool m_privateNetwork = false;
};

} // namespace mirel::test
