/*
 * Drives the plugin end to end through its method channel: `initialize` takes a tunnel name,
 * `startVpn` writes the protected configuration and has the service manager at `scm->socket()`
 * install and run the service, `stage` reads its state, and `stopVpn` takes it down. Each case
 * checks the stages heard through `listen()`, what the manager holds, the file's protection and
 * modes, and the lines the service logs in the configuration folder. The refusing and failing
 * cases check the `ChannelError` code, message and details each call answers with. `initialize`
 * has to come before start or stop, which otherwise answer `not_initialized`. The last two cases
 * check tunnel-name rules and how service states map to stage codes without running anything.
 */
#include "nativeFixture.h"

#include "dpapi.h"
#include "stageCodes.h"
#include "tunnelContract.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using mirel::VpnStage;
using mirel::channels::ChannelError;
using mirel::test::NativeFixture;
using mirel::test::runTask;
using mirel::test::spin;
using mirel::test::waitUntil;

namespace {

// Sent by each start below. The service logs the SHA-256 of what it read, so tests compare hashes
// of this text and not the text itself. The replacement case derives a second configuration from
// it by changing the address.
const QString kConfig = QStringLiteral(
    "[Interface]\nPrivateKey = aGAqxA9yyMOagA8bbVNcrK3yzFImuS1scQQegQ4rYRZ=\nAddress = 10.66.0.2/32\n"
    "DNS = 223.5.5.5,8.8.8.8\nMTU = 1420\n\n[Peer]\nPublicKey = d29ybGQtd29ybGQtd29ybGQtd29ybGQtd29ybGQtISE=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\nPersistentKeepalive = 16\n");

// Hex SHA-256 of the UTF-8 bytes, in the form the tests expect after "config " in the service log.
QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Reads the log the service writes into the configuration folder, one entry per nonempty line. A
// file that cannot be opened gives an empty list, so the comparisons fail instead of throwing.
QStringList fakeLog(const QString &folder)
{
    QFile f(folder + "/fake-svc.log");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Keeps only the lines that begin with the prefix, with the prefix cut off. For example, "config
// 3fa…" with prefix "config " gives "3fa…".
QStringList linesStartingWith(const QStringList &lines, const QString &prefix)
{
    QStringList out;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            out << line.mid(prefix.size());
    return out;
}

// Uses lstat so a link's own mode is read and not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits. If lstat fails the expectation records it, and the zeroed stat
// gives mode 0.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Returns the code of the `ChannelError` the call threw, or "<no error>" if it returned normally.
// Exceptions of other types pass through.
QString errorCode(std::function<void()> call)
{
    try {
        call();
    } catch (const ChannelError &error) {
        return error.code();
    }
    return QStringLiteral("<no error>");
}

TEST_F(NativeFixture, StartInstallsAndRunsTheServiceAndStopTakesItDown)
{
    // Listening starts before initialize so the recorder sees every stage from the first. A
    // listener added later only hears later changes.
    auto &stages = listen();
    runTask(plugin.initialize("Mirel"));
    runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
    // `waitFor` compares the whole sequence heard so far. On failure the number of stages received
    // is printed.
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected})) << stages.stages.size();
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::connected);

    // The service as installed: own process, named after the tunnel, the
    // program with "service" and the file's full path.
    mirel::scm::Manager manager(scm->socket());
    // The service name is "MIREL$" followed by the tunnel name.
    const auto config = manager.queryConfig("MIREL$Mirel");
    // The installed command line is the service program, "-service", "-config-file" and the full
    // configuration path, in that order.
    EXPECT_EQ(config.commandLine, (QStringList{options().serviceProgram, "-service", "-config-file", configPath()}));
    EXPECT_EQ(config.startType, mirel::scm::StartType::Demand);

    // The file: protected for the machine with the tunnel name, never clear.
    QFile file(configPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw file must hold neither the key's field name nor the opening characters of the key
    // value in kConfig.
    const QByteArray blob = file.readAll();
    EXPECT_FALSE(blob.contains("PrivateKey"));
    EXPECT_FALSE(blob.contains("aGVsbG8t"));
    // Unprotecting gives back the description it was protected with, which is the tunnel name, and
    // the exact configuration text.
    const auto plain = mirel::dpapi::unprotect(blob);
    EXPECT_EQ(plain.description, "Mirel");
    EXPECT_EQ(QString::fromUtf8(plain.data), kConfig);
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_EQ(modeOf(options().configFolder), 0700u);
    // No clear copy lies around in the folder either.
    for (const QFileInfo &entry : QDir(options().configFolder).entryInfoList(QDir::Files)) {
        QFile f(entry.absoluteFilePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("PrivateKey")) << entry.fileName().toStdString();
    }
    // The service read what the client sent.
    EXPECT_EQ(linesStartingWith(fakeLog(options().configFolder), "config "), QStringList{sha256(kConfig)});

    // The pid is taken before stopping so the process's end can be checked after the service is
    // gone.
    const qint64 pid = manager.query("MIREL$Mirel").processId;
    ASSERT_GT(pid, 0);
    runTask(plugin.stopVpn(), 15s);
    // "stop" answers only once the service has stopped.
    EXPECT_EQ(manager.query("MIREL$Mirel").state, mirel::scm::State::Stopped);
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected, VpnStage::disconnecting,
                                VpnStage::disconnected}));
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
    // Stop removes the protected configuration file.
    EXPECT_FALSE(QFile::exists(configPath()));
    // `kill` with signal 0 sends nothing and only tests for the process. A nonzero result means it
    // is gone. The check polls for up to 5 s.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 5s)) << "service process left running";
}

TEST_F(NativeFixture, StartWhileATunnelRunsReplacesIt)
{
    auto &stages = listen();
    runTask(plugin.initialize("Mirel"));
    runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected}));
    mirel::scm::Manager manager(scm->socket());
    const qint64 firstPid = manager.query("MIREL$Mirel").processId;

    // Copied first because QString::replace edits in place and kConfig must stay as it is for the
    // hash check below.
    const QString second = QString(kConfig).replace("10.66.0.2", "10.66.0.9");
    // This start has to stop the running tunnel and then start a new one, so it gets a longer 20 s
    // limit.
    runTask(plugin.startVpn("127.0.0.1:51821", second, "wg_win_plugin"), 20s);
    // The replacement shows as a full disconnect followed by a new connect, six stages in all.
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected, VpnStage::disconnecting,
                                VpnStage::disconnected, VpnStage::connecting, VpnStage::connected}))
        << stages.stages.size();
    const auto status = manager.query("MIREL$Mirel");
    EXPECT_EQ(status.state, mirel::scm::State::Running);
    EXPECT_NE(status.processId, firstPid);
    EXPECT_NE(::kill(pid_t(firstPid), 0), 0) << "the first tunnel's process is still there";
    // The first service had stopped before the second read its file.
    const QStringList log = fakeLog(options().configFolder);
    // Both configurations were read, in start order.
    EXPECT_EQ(linesStartingWith(log, "config "), (QStringList{sha256(kConfig), sha256(second)}));
    // The first service's "stopped 0" line comes before the last "config" line, so the old service
    // ended before the new one read its file.
    EXPECT_LT(log.indexOf("stopped 0"), log.lastIndexOf(QRegularExpression("config .*")));
    runTask(plugin.stopVpn(), 15s);
}

TEST_F(NativeFixture, ServiceThatFailsReadsDisconnectedAndItsCodeIsLogged)
{
    // Static because a lambda given to qInstallMessageHandler can capture nothing. It is cleared
    // since a static keeps its lines across repeated runs.
    static QStringList warnings;
    warnings.clear();
    // As the console shows them: category, then the message.
    auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
        warnings << QString::fromLatin1(context.category) + ": " + message;
    });
    auto &stages = listen();
    runTask(plugin.initialize("Mirel"));
    // Stopped before "start" could answer: the answer is the failure.
    try {
        // The extra comment line makes the service stop with service-specific code 5. The expected
        // answer carries exit code 1066 and that 5.
        runTask(plugin.startVpn("127.0.0.1:51820", kConfig + "# fake: failfast 5\n", "wg_win_plugin"), 15s);
        ADD_FAILURE() << "start answered success for a service that had stopped with an error";
    } catch (const ChannelError &error) {
        EXPECT_EQ(error.code(), "service_failed");
        EXPECT_EQ(error.message(), "MIREL$Mirel stopped with exit code 1066 (service-specific 5)");
        // The details hold the two codes as a list of unsigned 64-bit numbers, in the same order
        // as in the message.
        EXPECT_EQ(error.details().toList(), (QVariantList{1066ull, 5ull}));
    }
    // The disconnected stage may arrive after start has already failed, so the test polls for it
    // for up to 10 s.
    const bool reached = waitUntil([&] { return stages.stages.contains(VpnStage::disconnected); }, 10s);
    qInstallMessageHandler(previous);
    ASSERT_TRUE(reached);
    EXPECT_EQ(stages.stages.first(), VpnStage::connecting);
    EXPECT_EQ(stages.stages.last(), VpnStage::disconnected);
    EXPECT_FALSE(stages.stages.contains(VpnStage::connected));
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
    // The failure is logged exactly once under the "mirel.plugin" category.
    EXPECT_TRUE(warnings.filter("mirel.plugin: MIREL$Mirel stopped with exit code 1066 (service-specific 5)").size() == 1)
        << warnings.join('\n').toStdString();
    // A tunnel that ended by itself leaves no configuration behind.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(configPath()); }, 5s));
    // Stopping a tunnel that has ended already is no failure.
    runTask(plugin.stopVpn(), 15s);
}

TEST_F(NativeFixture, LosingTheManagerReadsDisconnectedAndEndsTheTunnel)
{
    auto &stages = listen();
    runTask(plugin.initialize("Mirel"));
    runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected}));
    const qint64 pid = mirel::scm::Manager(scm->socket()).query("MIREL$Mirel").processId;
    ASSERT_GT(pid, 0);
    // Ends the service manager while the tunnel runs.
    scm->kill();
    // Losing the manager goes straight from connected to disconnected, with no disconnecting stage
    // in between.
    ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected, VpnStage::disconnected}))
        << stages.stages.size();
    // The manager ends its services as it goes.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 10s)) << "service process left running";
    // The service logged a stop with code 0, so it was ended and did not crash.
    EXPECT_TRUE(fakeLog(options().configFolder).contains("stopped 0"));
    EXPECT_FALSE(QFile::exists(configPath()));
}

TEST_F(NativeFixture, NoEventsReachNobodyAndLaterListenersSeeOnlyLaterChanges)
{
    runTask(plugin.initialize("Mirel"));
    runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
    // No listener is registered yet, so the test polls `stage` until it reads connected.
    ASSERT_TRUE(waitUntil([&] { return runTask(plugin.stage()) == VpnStage::connected; }, 10s));
    auto &late = listen();
    runTask(plugin.stopVpn(), 15s);
    // The late listener hears only the two stop stages and none of the earlier start stages.
    ASSERT_TRUE(late.waitFor({VpnStage::disconnecting, VpnStage::disconnected}));
}

TEST_F(NativeFixture, StageBeforeInitializeOrWithoutAServiceIsNothing)
{
    // A bare channel with the same name shows the untyped answer that `plugin.stage()` would
    // otherwise turn into a stage.
    mirel::channels::MethodChannel raw("wg_win_plugin", messenger.app());
    // Both before initialize and with no service installed, "stage" answers with an invalid
    // QVariant, and the typed call reads that as disconnected.
    EXPECT_FALSE(runTask(raw.invokeMethod("stage")).isValid());
    runTask(plugin.initialize("Mirel"));
    EXPECT_FALSE(runTask(raw.invokeMethod("stage")).isValid());
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
    // Stopping what was never installed succeeds.
    runTask(plugin.stopVpn());
}

TEST_F(NativeFixture, RefusedCallsAnswerWithAnError)
{
    // Start and stop both refuse to run before a tunnel name has been given.
    EXPECT_EQ(errorCode([&] { runTask(plugin.startVpn("a:1", kConfig, "wg_win_plugin")); }), "not_initialized");
    EXPECT_EQ(errorCode([&] { runTask(plugin.stopVpn()); }), "not_initialized");

    // Names refused here: empty, containing a path separator or space, device names in any case or
    // with an extension, 33 characters (one over the 32 that the name rules accept), and names
    // containing "MIREL$".
    const char *badNames[] = {"", "../../etc/x", "a/b", "a b", "CON", "con", "COM1.x", "lpt9",
                              "abcdefghijklmnopqrstuvwxyz0123456", "MIREL$x"};
    for (const char *name : badNames) {
        EXPECT_EQ(errorCode([&] { runTask(plugin.initialize(name)); }), "invalid_argument") << name;
        // A refused name leaves no tunnel name set.
        EXPECT_TRUE(native->tunnelName().isEmpty()) << name;
    }

    runTask(plugin.initialize("Mirel"));
    // An empty configuration is refused before anything is written, so no file appears.
    EXPECT_EQ(errorCode([&] { runTask(plugin.startVpn("a:1", "", "wg_win_plugin")); }), "invalid_argument");
    EXPECT_FALSE(QFile::exists(configPath()));

    mirel::channels::MethodChannel raw("wg_win_plugin", messenger.app());
    // A method the plugin does not handle answers `kMissingPlugin`.
    EXPECT_EQ(errorCode([&] { runTask(raw.invokeMethod("reboot")); }), ChannelError::kMissingPlugin);
}

// A failed call answers with the step it failed in, the manager's text and its number.
TEST_F(NativeFixture, FailuresNameTheStepTheyFailedIn)
{
    // Returns a copy of the `ChannelError` the call threw, or nullopt if it returned.
    const auto failureOf = [](std::function<void()> call) -> std::optional<ChannelError> {
        try {
            call();
        } catch (const ChannelError &error) {
            return error;
        }
        return std::nullopt;
    };
    // Each of these failures has code "service_manager", the message "<step>: <manager text>", and
    // the manager's number as a single qulonglong in the details. SCOPED_TRACE labels any failure
    // with the case.
    const auto expectFailure = [&](const char *what, std::function<void()> call, const QString &message,
                                   std::uint32_t number) {
        SCOPED_TRACE(what);
        const std::optional<ChannelError> error = failureOf(call);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), "service_manager");
        EXPECT_EQ(error->message(), message);
        EXPECT_EQ(error->details(), QVariant(qulonglong(number)));
    };
    // A program the manager will not install: a path that is not absolute.
    mirel::channels::Messenger otherMessenger;
    // A second native half and plugin pair whose service program path is not absolute, so the
    // manager refuses to install it with InvalidParameter. It also has a short connect timeout for
    // the calls made after the manager is killed.
    mirel::wgnative::NativeOptions relative = options();
    relative.serviceProgram = "Mirel_svc";
    relative.connectTimeoutMs = 500;
    mirel::wgnative::WgWinPluginNative otherNative(relative, otherMessenger.native());
    mirel::WireGuardPluginMethodChannel otherPlugin(otherMessenger.app());
    // Initialize succeeds here because installing only happens at start.
    runTask(otherPlugin.initialize("Mirel"));
    expectFailure(
        "start, install refused", [&] { runTask(otherPlugin.startVpn("a:1", kConfig, "wg_win_plugin"), 15s); },
        "cannot install MIREL$Mirel: " + mirel::scm::errorText(mirel::scm::err::InvalidParameter),
        mirel::scm::err::InvalidParameter);

    // From here on no call can reach the manager.
    scm->kill();
    // The expected manager text is the RpcServerUnavailable text followed by the socket path in
    // parentheses.
    const QString gone = mirel::scm::errorText(mirel::scm::err::RpcServerUnavailable) + " (" + scm->socket() + ")";
    struct Case {
        const char *what;
        std::function<void()> call;
        QString step;
    };
    // Initialize and start fail at reaching the manager, while stop reports the step of stopping
    // the named service.
    const Case cases[] = {
        {"initialize", [&] { runTask(otherPlugin.initialize("Mirel")); }, "cannot reach the service manager"},
        {"start", [&] { runTask(otherPlugin.startVpn("a:1", kConfig, "wg_win_plugin"), 15s); },
         "cannot reach the service manager"},
        {"stop", [&] { runTask(otherPlugin.stopVpn(), 15s); }, "cannot stop MIREL$Mirel"},
    };
    for (const Case &c : cases)
        expectFailure(c.what, c.call, c.step + ": " + gone, mirel::scm::err::RpcServerUnavailable);
    // Both pairs share the fixture's configuration folder, so none of the failed starts left a
    // file there.
    EXPECT_FALSE(QFile::exists(configPath()));
}

TEST_F(NativeFixture, ConfigurationFolderOfAnotherAccountIsRefused)
{
    // Only root can hand the folder to another account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the folder to another account";
    ASSERT_TRUE(QDir().mkpath(options().configFolder));
    // Gives the folder to uid and gid 65534. Start must then refuse to write into it.
    ASSERT_EQ(::chown(QFile::encodeName(options().configFolder).constData(), 65534, 65534), 0);
    runTask(plugin.initialize("Mirel"));
    EXPECT_EQ(errorCode([&] { runTask(plugin.startVpn("a:1", kConfig, "wg_win_plugin")); }), "config_failed");
    EXPECT_FALSE(QFile::exists(configPath()));
}

// A data-protection key that others may read cannot protect the configuration:
// the start fails as a configuration failure that names the key file.
TEST_F(NativeFixture, KeyFileOthersMayReadFailsTheStart)
{
    // Protecting empty data is done only so that the machine key file exists before its mode is
    // changed.
    mirel::dpapi::protect("", "", mirel::dpapi::Scope::LocalMachine); // the key exists
    const QString key = mirel::dpapi::keyFilePath(mirel::dpapi::Scope::LocalMachine);
    // Opens the key file to group and others.
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0644), 0);
    runTask(plugin.initialize("Mirel"));
    QString code, message;
    try {
        runTask(plugin.startVpn("a:1", kConfig, "wg_win_plugin"));
    } catch (const ChannelError &error) {
        code = error.code();
        message = error.message();
    }
    ::chmod(QFile::encodeName(key).constData(), 0600);
    EXPECT_EQ(code, "config_failed");
    // The message ends with the key path and the mode it found, 0644, against the 0600 it
    // requires.
    EXPECT_TRUE(message.endsWith("key file " + key + " is open to other users (mode 0644); it must be 0600"))
        << message.toStdString();
    EXPECT_FALSE(QFile::exists(configPath()));
}

TEST_F(NativeFixture, LooseFolderIsTightenedBeforeTheFileIsWritten)
{
    ASSERT_TRUE(QDir().mkpath(options().configFolder));
    // The folder starts open to everyone. Start must narrow it to 0700 before writing the file.
    ASSERT_EQ(::chmod(QFile::encodeName(options().configFolder).constData(), 0777), 0);
    runTask(plugin.initialize("Mirel"));
    runTask(plugin.startVpn("a:1", kConfig, "wg_win_plugin"), 15s);
    EXPECT_EQ(modeOf(options().configFolder), 0700u);
    runTask(plugin.stopVpn(), 15s);
}

TEST(NativeWithoutManager, InitializeFailsAndStartRetriesTheConnection)
{
    QTemporaryDir dir;
    mirel::channels::Messenger messenger;
    mirel::wgnative::NativeOptions options;
    options.configFolder = dir.path() + "/tunnels";
    // A socket path nothing listens on, with a 500 ms connect timeout so each attempt ends
    // quickly.
    options.scmSocket = dir.path() + "/nobody.sock";
    options.connectTimeoutMs = 500;
    mirel::wgnative::WgWinPluginNative native(options, messenger.native());
    mirel::WireGuardPluginMethodChannel plugin(messenger.app());
    // Initialize keeps the name even though the manager cannot be reached, and start tries to
    // connect again.
    EXPECT_EQ(errorCode([&] { runTask(plugin.initialize("Mirel")); }), "service_manager");
    // The name was taken all the same; the manager is tried again.
    EXPECT_EQ(native.tunnelName(), "Mirel");
    EXPECT_EQ(errorCode([&] { runTask(plugin.startVpn("a:1", kConfig, "wg_win_plugin")); }), "service_manager");
    // The file name is the tunnel name plus ".conf.dpapi". It is not created when the manager
    // cannot be reached.
    EXPECT_FALSE(QFile::exists(dir.path() + "/tunnels/Mirel.conf.dpapi"));
}

TEST(TunnelNames, ValidityServiceAndFileNames)
{
    struct Row {
        const char *name;
        bool valid;
    };
    // Length: 32 characters pass and 33 fail. Device names fail in any case and with an extension
    // ("COM1.x", "aux.conf"), but "CONSOLE", "COM10" and "x.CON" pass. A non-ASCII name fails.
    const Row rows[] = {
        {"Mirel", true}, {"a", true}, {"a_b=c+d.e-f", true}, {"abcdefghijklmnopqrstuvwxyz012345", true},
        {"CONSOLE", true}, {"COM10", true}, {"x.CON", true},
        {"", false}, {"abcdefghijklmnopqrstuvwxyz0123456", false}, {"a b", false}, {"a/b", false},
        {"..", true}, // dots alone are allowed names; the folder keeps the path flat
        {"CON", false}, {"con", false}, {"Nul", false}, {"COM1", false}, {"lpt9", false},
        {"COM1.x", false}, {"aux.conf", false}, {"MIREL$x", false}, {"名", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(mirel::tunnel::isValidTunnelName(row.name), row.valid) << row.name;
    EXPECT_EQ(mirel::tunnel::serviceName("Mirel"), "MIREL$Mirel");
    EXPECT_EQ(mirel::tunnel::protectedConfigFileName("Mirel"), "Mirel.conf.dpapi");
    // The file the native half writes is one the service takes, under the same name.
    EXPECT_EQ(mirel::tunnel::tunnelNameFromPath("/x/" + mirel::tunnel::protectedConfigFileName("Mirel")), "Mirel");
    EXPECT_TRUE(mirel::tunnel::isProtectedConfigPath(mirel::tunnel::protectedConfigFileName("Mirel")));
}

TEST(TunnelNames, ServiceStatesReadAsStageCodes)
{
    using mirel::scm::State;
    struct Row {
        State state;
        const char *code;
    };
    // Each of the four manager states maps to the stage code of the same name that the channel
    // reports.
    const Row rows[] = {{State::StartPending, "connecting"}, {State::Running, "connected"},
                        {State::StopPending, "disconnecting"}, {State::Stopped, "disconnected"}};
    for (const Row &row : rows)
        EXPECT_EQ(mirel::wgnative::stageCodeFor(row.state), row.code);
}

} // namespace
