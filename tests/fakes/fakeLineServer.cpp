/*
 * Serves the line-server exchange, in which each field is one length byte followed by that many
 * Latin-1 bytes. Each accepted connection gets a byte buffer; onData appends to it and, once one
 * whole message is there, decodes it, records it and hands it by its kind field to handleRequest
 * or handleRemoval, then emits messageHandled. A request, under Behaviour::Answer, creates a peer
 * with fresh keys and a pooled address, which is also added with wg set once attachWireGuard has
 * been called; a removal drops the peer from the map and the interface. Buffers of closed
 * connections move to m_closedBuffers, so rawConnections still reports them.
 */
#include "fakeLineServer.h"

#include "netns.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace mirel::test {

namespace {

// Decodes as many whole fields as bytes holds.
QStringList decodeFields(const QByteArray &bytes)
{
    // Stops at the first field whose length byte promises more bytes than remain: 02 'a' 'b' 05
    // 'x' gives ["ab"].
    QStringList out;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const int n = quint8(bytes[pos]);
        if (pos + 1 + n > bytes.size())
            break;
        out << QString::fromLatin1(bytes.mid(pos + 1, n));
        pos += 1 + n;
    }
    return out;
}

// The number of bytes that a message of `count` whole fields takes, or -1.
qsizetype messageLength(const QByteArray &bytes, int count)
{
    // For count 2, the bytes 01 '1' 04 '1' '0' '0' '1' give 7; if any of the count fields is
    // incomplete, the result is -1.
    qsizetype pos = 0;
    for (int i = 0; i < count; ++i) {
        if (pos >= bytes.size())
            return -1;
        const int n = quint8(bytes[pos]);
        if (pos + 1 + n > bytes.size())
            return -1;
        pos += 1 + n;
    }
    return pos;
}

} // namespace

QString wgPublicKeyOf(const QString &privateKey)
{
    // wg pubkey reads the private key on standard input. A failure, such as text that is not a key
    // or a timeout after 5 s, gives an empty string.
    const ProcResult r = runCommand({"wg", "pubkey"}, 5000, privateKey.toLatin1() + '\n');
    return r.ok() ? QString::fromLatin1(r.out.trimmed()) : QString();
}

// A field can be at most 255 bytes long, the most that one length byte can count.
QByteArray encodeLineFields(const QStringList &fields)
{
    QByteArray out;
    for (const QString &f : fields) {
        const QByteArray b = f.toLatin1();
        out.append(char(b.size()));
        out.append(b);
    }
    return out;
}

FakeLineServer::FakeLineServer(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeLineServer::onNewConnection);
    // This key only serves answers until attachWireGuard or setServerPublicKey replaces it.
    m_serverPublicKey = WgKeyPair::generate().publicKey;
}

FakeLineServer::~FakeLineServer()
{
    // Leave no peer behind on an attached interface.
    if (m_ns) {
        // Needs the namespace given to attachWireGuard to still exist at this point.
        for (const Peer &p : std::as_const(m_peers))
            m_ns->run({"wg", "set", m_ifname, "peer", p.publicKey, "remove"});
    }
}

bool FakeLineServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

quint16 FakeLineServer::port() const
{
    return m_server->serverPort();
}

void FakeLineServer::setChunks(QList<QByteArray> chunks, int pauseMs)
{
    m_chunks = std::move(chunks);
    m_pauseMs = pauseMs;
}

void FakeLineServer::attachWireGuard(const NetNs &ns, const QString &ifname)
{
    m_ns = &ns;
    m_ifname = ifname;
    m_serverPublicKey = QString::fromLatin1(ns.must({"wg", "show", ifname, "public-key"}).out.trimmed());
    // This port becomes the endpoint port in every answer.
    m_endpointPort = ns.must({"wg", "show", ifname, "listen-port"}).out.trimmed().toInt();
}

QList<QByteArray> FakeLineServer::rawConnections() const
{
    // Closed connections come first, in the order they closed, followed by open ones in the QMap's
    // order of socket pointers.
    QList<QByteArray> all = m_closedBuffers;
    for (const QByteArray &b : m_buffers)
        all << b;
    return all;
}

void FakeLineServer::onNewConnection()
{
    // A single newConnection signal can stand for several pending sockets. Parenting each socket
    // to this object deletes it with the server even if it never closes.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_connections;
        socket->setParent(this);
        if (m_behaviour == Behaviour::CloseAtOnce) {
            // An empty entry still counts the connection in rawConnections.
            m_closedBuffers << QByteArray();
            socket->close();
            socket->deleteLater();
            continue;
        }
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Bytes that arrive together with the close are read before the buffer moves to
            // m_closedBuffers.
            onData(socket);
            m_closedBuffers << m_buffers.take(socket);
            socket->deleteLater();
        });
    }
}

void FakeLineServer::onData(QTcpSocket *socket)
{
    // A readyRead after the disconnected handler has taken the buffer is ignored.
    if (!m_buffers.contains(socket))
        return;
    QByteArray &buf = m_buffers[socket];
    const qsizetype seen = buf.size();
    buf += socket->readAll();
    if (buf.size() == seen)
        return;
    // One message per connection: the kind field says how many fields follow.
    const QStringList first = decodeFields(buf.left(2));
    if (first.isEmpty())
        return;
    // A request is "0", nickname, sole_num, "1"; any other kind is read as a two-field removal.
    const int count = first.first() == QLatin1String("0") ? 4 : 2;
    const qsizetype len = messageLength(buf, count);
    // If the message was already whole before this read (seen >= len), it has been handled, so
    // later bytes on the connection are ignored.
    if (len < 0 || seen >= len)
        return;
    const QStringList fields = decodeFields(buf.left(len));
    m_messages << fields;
    if (fields.first() == QLatin1String("0"))
        handleRequest(socket, fields);
    else
        handleRemoval(fields);
    emit messageHandled();
}

void FakeLineServer::handleRequest(QTcpSocket *socket, const QStringList &fields)
{
    // The message is already recorded in m_messages; only Answer goes on to create a peer.
    switch (m_behaviour) {
    case Behaviour::Answer:
        break;
    case Behaviour::Chunks:
        sendChunks(socket, m_chunks);
        return;
    case Behaviour::CloseAfterRequest:
        socket->disconnectFromHost();
        return;
    case Behaviour::Silent:
    case Behaviour::CloseAtOnce:
        return;
    }

    Peer p;
    // With m_nextId starting at 1, ids run 1001, 1002, and so on.
    p.id = QString::number(1000 + m_nextId++);
    p.nickname = fields.value(1);
    p.soleNum = fields.value(2);
    const WgKeyPair keys = WgKeyPair::generate();
    p.privateKey = keys.privateKey;
    p.publicKey = keys.publicKey;
    p.presharedKey = WgKeyPair::generatePreshared();
    p.address = m_poolPrefix + QString::number(m_nextHost++) + QStringLiteral("/32");
    if (m_ns) {
        try {
            // wg set reads the preshared key from a file, so it is fed on standard input through
            // /dev/stdin.
            m_ns->must({"wg", "set", m_ifname, "peer", p.publicKey, "preshared-key", "/dev/stdin",
                        "allowed-ips", p.address},
                       15000, p.presharedKey.toLatin1() + '\n');
        } catch (const std::exception &e) {
            // The peer is not recorded and the client gets no answer; lastError holds the reason.
            m_lastError = QString::fromUtf8(e.what());
            socket->disconnectFromHost();
            return;
        }
    }
    m_peers.insert(p.id, p);
    // There are nine fields: kind, peer id, the client's private key, the preshared key, the
    // client's public key, the server's public key, the allowed IPs, the client address and the
    // endpoint port.
    const QStringList reply{"0",          p.id,         p.privateKey,
                            p.presharedKey, p.publicKey, m_serverPublicKey,
                            "0.0.0.0/0",  p.address,    QString::number(m_endpointPort)};
    socket->write(encodeLineFields(reply));
    socket->disconnectFromHost();
}

void FakeLineServer::handleRemoval(const QStringList &fields)
{
    const QString id = fields.value(1);
    // Every removal id is recorded, even an unknown one.
    m_removed << id;
    const auto it = m_peers.find(id);
    if (it == m_peers.end())
        return;
    if (m_ns) {
        try {
            m_ns->must({"wg", "set", m_ifname, "peer", it->publicKey, "remove"});
        } catch (const std::exception &e) {
            m_lastError = QString::fromUtf8(e.what());
            // If the removal fails, the peer stays in m_peers, so peers() still lists it.
            return;
        }
    }
    m_peers.erase(it);
}

void FakeLineServer::sendChunks(QTcpSocket *socket, QList<QByteArray> chunks)
{
    // The QPointer catches a socket that was deleted during a pause. Because chunks are captured
    // by value, each step carries the rest of the list: three chunks at 150 ms go out at 0, 150
    // and 300 ms, and the connection closes at 450 ms.
    QPointer<QTcpSocket> s(socket);
    if (!s)
        return;
    if (chunks.isEmpty()) {
        s->disconnectFromHost();
        return;
    }
    s->write(chunks.takeFirst());
    // flush hands the chunk to the socket now instead of waiting for the event loop.
    s->flush();
    QTimer::singleShot(m_pauseMs, this, [this, s, chunks] {
        if (s)
            sendChunks(s, chunks);
    });
}

} // namespace mirel::test
