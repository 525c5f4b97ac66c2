#pragma once
// A line server for tests. It speaks the line-server exchange on a TCP port:
// a request ("0", nickname, sole_num, "1") is answered with fresh WireGuard
// keys and an interface address, a removal ("1", peer id) forgets the peer.
// Attached to a WireGuard interface in a test network namespace, it also adds
// and removes the matching peer there. Other behaviours serve bad-input tests.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace mirel::test {

class NetNs;

// The base64 public key of a base64 private key (`wg pubkey`); empty when it is not one.
QString wgPublicKeyOf(const QString &privateKey);

class FakeLineServer : public QObject {
    Q_OBJECT
public:
    enum class Behaviour {
        Answer,            // answer requests, act on removals
        Chunks,            // answer a request with the chunks set by setChunks()
        CloseAtOnce,       // close each connection as soon as it is accepted
        CloseAfterRequest, // read the request, close without answering
        Silent,            // read the request, keep the connection open, never answer
    };

    struct Peer {
        QString id;
        QString nickname;
        QString soleNum;
        QString privateKey;   // the client's, as handed out
        QString publicKey;    // the client's
        QString presharedKey;
        QString address;      // with prefix length, e.g. 10.77.0.2/32
    };

    explicit FakeLineServer(QObject *parent = nullptr);
    ~FakeLineServer() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;

    void setBehaviour(Behaviour behaviour) { m_behaviour = behaviour; }
    // Chunks sent one after another, pauseMs apart; the connection closes after the last.
    void setChunks(QList<QByteArray> chunks, int pauseMs = 150);

    // Values of an answer when no WireGuard interface is attached.
    void setServerPublicKey(const QString &key) { m_serverPublicKey = key; }
    void setEndpointPort(int port) { m_endpointPort = port; }
    // Interface addresses handed out: prefix + n + "/32", n counting from first.
    void setAddressPool(const QString &prefix, int first) { m_poolPrefix = prefix; m_nextHost = first; }

    // Adds and removes peers on WireGuard interface ifname in namespace ns
    // (which must outlive this server); answers then carry that interface's
    // public key and listen port.
    void attachWireGuard(const NetNs &ns, const QString &ifname);

    // What arrived, each message decoded into its fields.
    const QList<QStringList> &messages() const { return m_messages; }
    // Bytes of every connection as received, one entry per connection.
    QList<QByteArray> rawConnections() const;
    // Peers handed out and not yet removed, by id.
    const QMap<QString, Peer> &peers() const { return m_peers; }
    const QStringList &removedPeers() const { return m_removed; }
    int connectionCount() const { return m_connections; }
    // A failure of the WireGuard side (wg set), if any.
    const QString &lastError() const { return m_lastError; }

signals:
    void messageHandled();

private:
    struct Conn;
    void onNewConnection();
    void onData(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QStringList &fields);
    void handleRemoval(const QStringList &fields);
    void sendChunks(QTcpSocket *socket, QList<QByteArray> chunks);

    QTcpServer *m_server = nullptr;
    Behaviour m_behaviour = Behaviour::Answer;
    QList<QByteArray> m_chunks;
    int m_pauseMs = 150;
    QString m_serverPublicKey;
    int m_endpointPort = 51820;
    QString m_poolPrefix = QStringLiteral("10.77.0.");
    int m_nextHost = 2;
    int m_nextId = 1;
    const NetNs *m_ns = nullptr;
    QString m_ifname;
    QList<QStringList> m_messages;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QList<QByteArray> m_closedBuffers;
    QMap<QString, Peer> m_peers;
    QStringList m_removed;
    int m_connections = 0;
    QString m_lastError;
};

// Encodes fields as the exchange does (length byte, one byte per character).
QByteArray encodeLineFields(const QStringList &fields);

} // namespace mirel::test
