// The adapter library over wireguard-go, loaded the way the service loads it,
// exercised inside throw-away namespaces.
#include "netcfg/driver.h"
#include "netcfg/driverConfig.h"
#include "consoleCapture.h"
#include "peerNetwork.h"
#include "coroTest.h"
#include "rootTest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirel::test;
using mirel::tunnel::Driver;
using mirel::tunnel::DriverConfig;
using mirel::tunnel::Config;
using mirel::tunnel::PeerConfig;

namespace {

// The real library as the build places it, beside the service.
QString realLibraryFolder() { return binaryDir() + "/tunnel_service"; }
// Test builds of the library, one folder per kind. Only "partial", which lacks one export, is used
// here.
QString fakeFolder(const QString &kind) { return binaryDir() + "/tests/wgnt/" + kind; }

// Config holds keys as raw bytes, while the peer network gives them as base64 text.
QByteArray key(const QString &b64) { return QByteArray::fromBase64(b64.toLatin1()); }

// The driver against a wireguard-go peer in "remote".
class WgntTunnel : public ::testing::Test, protected PeerNetwork {
protected:
    // Sets up the "local" and peer namespaces on subnet 10.203.0, with the key pair ours, the
    // peer's public key theirs and the shared key psk.
    WgntTunnel() : PeerNetwork({.tag = "w", .subnet = "10.203.0"}) {}

    // Collects the lines the library logs while a case runs. Cases search them with `text()` and
    // `contains()`.
    ConsoleCapture log;  // the library's lines
    std::shared_ptr<Driver> driver;

    void SetUp() override
    {
        QString error;
        // Every case starts from a library loaded from the real folder. Otherwise it stops with
        // the loader's error text.
        driver = Driver::loadFrom({realLibraryFolder()}, &error);
        ASSERT_TRUE(driver) << error.toStdString();
    }

    Config settings() const
    {
        Config s;
        s.interface.privateKey = key(ours.privateKey);
        s.interface.listenPort = 51821;
        PeerConfig p;
        p.publicKey = key(theirs.publicKey);
        p.presharedKey = key(psk);
        p.endpoint = mirel::tunnel::Endpoint{"198.51.100.2", 51820};
        p.persistentKeepalive = 16;
        p.allowedIps = {{QHostAddress("10.203.0.0"), 24}};
        s.peers = {p};
        return s;
    }
    // Passed to DriverConfig alongside the settings. It holds the peer's endpoint address.
    const QList<QHostAddress> endpoints{QHostAddress("198.51.100.2")};
};

} // namespace

TEST(WgntLoader, RefusesMissingLibrariesRelativeFoldersAndMissingFunctions)
{
    QTemporaryDir empty;
    struct Case {
        QStringList folders;
        const char *expected;
    } cases[] = {
        {{empty.path()}, "Unable to load library"},
        {{"tunnel_service"}, "Unable to load library"},  // relative: never searched
        {{fakeFolder("partial")}, "Unable to load library function WireGuardSetLogger"},
    };
    for (const Case &c : cases) {
        QString error;
        EXPECT_FALSE(Driver::loadFrom(c.folders, &error)) << c.folders.join(',').toStdString();
        EXPECT_TRUE(error.startsWith(c.expected)) << error.toStdString();
    }
    QString error;
    // The loader moves past the empty folder and loads libmirel.so from the next one in the list.
    auto d = Driver::loadFrom({empty.path(), realLibraryFolder()}, &error);
    ASSERT_TRUE(d) << error.toStdString();
    EXPECT_EQ(d->path(), realLibraryFolder() + "/libmirel.so");
    EXPECT_GT(d->getRunningDriverVersion(), 0u);
}

TEST(WgntLoader, SearchesOnlyTheProgramFolderAndTheSystemLibraryFolder)
{
    // Exactly two folders, in order: the program's own folder first, then a folder under /usr/lib.
    const QStringList folders = Driver::searchFolders();
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0], QCoreApplication::applicationDirPath());
    EXPECT_TRUE(folders[1].startsWith("/usr/lib"));
}

ROOT_TEST_F(WgntTunnel, CarriesTrafficToThePeerAndLeavesNothingBehind)
{
    const QString name = uniqueName("mt");
    unsigned ifindex = 0;
    {
        // Enters the local namespace for this block only. The socket check after the block runs
        // outside it.
        NetNsScope in(local);
        MirelWgAdapter *a = driver->createAdapter(name.toUtf8().constData(), "Mirel Client", nullptr);
        ASSERT_NE(a, nullptr) << log.text().toStdString();
        MirelWgLuid luid = 0;
        driver->getAdapterLuid(a, &luid);
        ifindex = if_nametoindex(name.toUtf8().constData());
        // The adapter's LUID is the kernel's interface index for the name.
        EXPECT_EQ(luid, ifindex);
        EXPECT_TRUE(driver->setAdapterLogging(a, MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX));
        DriverConfig cfg(settings(), endpoints, 0);
        ASSERT_TRUE(driver->setConfiguration(a, cfg.data(), cfg.size())) << log.text().toStdString();
        ASSERT_TRUE(driver->setAdapterState(a, MIREL_WG_STATE_UP));
        // The address is added after the adapter is up, so the kernel routes the peer's /24
        // through it.
        local.must({"ip", "addr", "add", "10.203.0.2/24", "dev", name});

        // One ping with a 3 s reply wait, and the whole command limited to 10000 ms.
        EXPECT_TRUE(local.run({"ping", "-c", "1", "-W", "3", "10.203.0.1"}, 10000).ok());
        EXPECT_TRUE(local.must({"ip", "-d", "link", "show", name}).out.contains("alias Mirel Client"));
        // The key went over the UAPI socket only: not in any command line.
        const QString wgShow = local.must({"wg", "show", name, "private-key"}).out.trimmed();
        EXPECT_EQ(wgShow, ours.privateKey);
        // Searches every process's command line for the private key, in base64 or hex.
        QDirIterator procs("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        const QByteArray hexKey = key(ours.privateKey).toHex();
        while (procs.hasNext()) {
            QFile cmd(procs.next() + "/cmdline");
            if (cmd.open(QIODevice::ReadOnly)) {
                const QByteArray c = cmd.readAll();
                EXPECT_FALSE(c.contains(ours.privateKey.toLatin1()) || c.contains(hexKey)) << c.constData();
            }
        }
        // Waits until the library has logged a line prefixed with the interface name, then checks
        // that no logged line holds the hex key.
        EXPECT_TRUE(waitUntil([&] { return log.text().contains(name + ": "); }));
        EXPECT_FALSE(log.text().contains(hexKey));

        driver->closeAdapter(a);
        // Closing the adapter removes its interface.
        EXPECT_EQ(if_nametoindex(name.toUtf8().constData()), 0u);
    }
    // No UAPI socket is left for the name once the adapter is closed.
    EXPECT_FALSE(QFile::exists("/var/run/wireguard/" + name + ".sock"));
}

ROOT_TEST_F(WgntTunnel, LongTunnelNamesGetAStableInterfaceNameAndDuplicatesAreRefused)
{
    NetNsScope in(local);
    // 32 bytes is more than IF_NAMESIZE allows for a name, so the kernel name is made up: it
    // starts with "wg" and is exactly 15 characters.
    const QByteArray longName = (uniqueName("long") + "-abcdefghijklmnopqrstuvwxyz").left(32).toUtf8();
    MirelWgAdapter *a = driver->createAdapter(longName.constData(), "Mirel Client", nullptr);
    ASSERT_NE(a, nullptr) << log.text().toStdString();
    MirelWgLuid luid = 0;
    driver->getAdapterLuid(a, &luid);
    char ifname[IF_NAMESIZE] = {};
    ASSERT_NE(if_indextoname(unsigned(luid), ifname), nullptr);
    EXPECT_TRUE(QByteArray(ifname).startsWith("wg"));
    EXPECT_EQ(strlen(ifname), 15u);

    // A second adapter of the same name is refused, the first stays.
    EXPECT_EQ(driver->createAdapter(longName.constData(), "Mirel Client", nullptr), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(if_nametoindex(ifname), 0u);
    driver->closeAdapter(a);
    EXPECT_EQ(if_nametoindex(ifname), 0u);
}

ROOT_TEST_F(WgntTunnel, LinesGoOutUnderTheirCategoryAndFollowTheLoggingRules)
{
    NetNsScope in(local);
    const QByteArray name = uniqueName("mc").toUtf8();
    // Clears the filter rules when the scope ends, even when an ASSERT ends the case early.
    struct RestoreRules {
        ~RestoreRules() { QLoggingCategory::setFilterRules({}); }
    } restore;
    // Turns off info lines only. The duplicate create's error must still show.
    QLoggingCategory::setFilterRules("mirel.wgnt.info=false");
    MirelWgAdapter *a = driver->createAdapter(name.constData(), "Mirel Client", nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(driver->createAdapter(name.constData(), "Mirel Client", nullptr), nullptr);
    EXPECT_FALSE(log.contains("Created adapter")) << log.text().toStdString();
    EXPECT_TRUE(log.contains("already exists")) << log.text().toStdString();  // an error still shows
    driver->closeAdapter(a);

    // With the rules cleared, the info line naming the created adapter appears.
    QLoggingCategory::setFilterRules({});
    a = driver->createAdapter(name.constData(), "Mirel Client", nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(log.contains("Created adapter " + name)) << log.text().toStdString();
    driver->closeAdapter(a);
}

ROOT_TEST_F(WgntTunnel, RefusesMalformedConfigurationBlobs)
{
    NetNsScope in(local);
    const QByteArray name = uniqueName("mb").toUtf8();
    MirelWgAdapter *a = driver->createAdapter(name.constData(), "Mirel Client", nullptr);
    ASSERT_NE(a, nullptr);
    DriverConfig cfg(settings(), endpoints, 0);
    struct Case {
        const char *what;
        quint32 bytes;
    } cases[] = {
        {"shorter than the interface", quint32(sizeof(MirelWgInterfaceConfig) - 1)},
        {"peer cut off", quint32(sizeof(MirelWgInterfaceConfig) + 8)},
        {"allowed IPs cut off", cfg.size() - 4},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(driver->setConfiguration(a, cfg.data(), c.bytes)) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // Nothing of a refused blob reached the device.
    EXPECT_EQ(local.must({"wg", "show", QString::fromUtf8(name), "peers"}).out.trimmed(), "");
    // The full blob is accepted, and the device then lists exactly the one peer's public key.
    EXPECT_TRUE(driver->setConfiguration(a, cfg.data(), cfg.size()));
    EXPECT_EQ(local.must({"wg", "show", QString::fromUtf8(name), "peers"}).out.trimmed(), theirs.publicKey);
    driver->closeAdapter(a);
}

ROOT_TEST_F(WgntTunnel, AnAdapterEndsWithTheProcessThatMadeIt)
{
    const QByteArray name = uniqueName("mo").toUtf8();
    NetNsScope in(local);
    // The child makes an adapter and leaves without closing it. `_exit` skips destructors and exit
    // handlers, so only process exit can clean it up.
    const pid_t child = fork();
    if (child == 0) {
        MirelWgAdapter *a = driver->createAdapter(name.constData(), "Mirel Client", nullptr);
        _exit(a ? 0 : 1);  // dies without closing it
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child's exit status of 0 confirms it did create the adapter.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The interface goes away within 6 s of the child's exit, and its UAPI socket is removed as
    // well.
    EXPECT_TRUE(waitUntil([&] { return if_nametoindex(name.constData()) == 0; }, std::chrono::seconds(6)));
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists("/var/run/wireguard/" + QString::fromUtf8(name) + ".sock"); }));
}
