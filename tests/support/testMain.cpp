// Test entry point: a QApplication (offscreen unless told otherwise) so that
// every test may use the event loop and widgets; settings go to a scratch folder.
// Built without MIREL_TEST_WIDGETS, for programs of the client's core, it is
// a QCoreApplication: those link no widgets.
#ifdef MIREL_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep the user's own preferences store and key files out of every test.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // The runtime folder holds the one-client-per-user lock: a start inside a
    // test must not meet another test's, nor the user's own client.
    const QByteArray runtime = (home.path() + "/runtime").toUtf8();
    ::mkdir(runtime.constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (qEnvironmentVariableIsEmpty("MIREL_DPAPI_MACHINE_KEY"))
        qputenv("MIREL_DPAPI_MACHINE_KEY", (home.path() + "/machine/dpapi-machine.key").toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    // Test mode would put every test process's preferences in one shared
    // ~/.qttest folder; keep them in this process's scratch folder.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path() + "/config");
    TestApplication app(argc, argv);
    TestApplication::setOrganizationName("MirelTest");
    TestApplication::setApplicationName("mirel_desktop_test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
