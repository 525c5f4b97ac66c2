// The line-server exchange: one short message each way over plain TCP.

#include "httpsClient.h"
#include "userInfoServer.h"

#include <QDebug>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QCoroSignal>

#include <memory>

namespace mirel {

namespace {

// One connection to a line server, as a small state machine that the
// coroutines below wait on through its changed() signal.
class LineServerCall : public QObject {
    Q_OBJECT
public:
    // Opening lasts until the socket connects, then Open. request() sets Waiting and
    // sendAndClose() sets Closing. Done and Failed are final: fail() ignores them, and finish()
    // detaches the socket's signals.
    enum class Step { Opening, Open, Waiting, Closing, Done, Failed };

    LineServerCall()
    {
        m_timer.setSingleShot(true);
        connect(&m_socket, &QTcpSocket::connected, this, &LineServerCall::onConnected);
        connect(&m_socket, &QTcpSocket::readyRead, this, &LineServerCall::onReadyRead);
        // Errors and disconnection both go to onEnded, which decides from the current step whether
        // the end counts as a failure.
        connect(&m_socket, &QTcpSocket::errorOccurred, this, &LineServerCall::onEnded);
        connect(&m_socket, &QTcpSocket::disconnected, this, &LineServerCall::onEnded);
        connect(&m_timer, &QTimer::timeout, this, &LineServerCall::onTimeout);
    }

    Step step() const { return m_step; }
    const QString &error() const { return m_error; }
    const QStringList &fields() const { return m_fields; }
    // Opening, Waiting and Closing still await a socket event or the timer. Open, Done and Failed
    // end waitWhileBusy's loop.
    bool busy() const { return m_step == Step::Opening || m_step == Step::Waiting || m_step == Step::Closing; }

    void open(const QString &host, int port)
    {
        // A port that would not fit quint16 fails before any connection is made. For example,
        // 70000 gives "invalid line-server port 70000", and waitOpened then sees Failed and does
        // not wait.
        if (port < 1 || port > 65535) {
            fail(QStringLiteral("invalid line-server port %1").arg(port));
            return;
        }
        m_socket.connectToHost(host, quint16(port));
    }

    // Sends the request and waits for the first chunk of the reply.
    void request(const QByteArray &message, std::chrono::milliseconds limit)
    {
        // Waiting is set before the write, so onReadyRead accepts the reply and onEnded treats a
        // close as an unanswered request.
        m_step = Step::Waiting;
        m_timer.start(limit);
        m_socket.write(message);
    }

    // Sends the message and closes once it has left, reading nothing.
    void sendAndClose(const QByteArray &message, std::chrono::milliseconds limit)
    {
        m_step = Step::Closing;
        m_timer.start(limit);
        m_socket.write(message);
        m_socket.disconnectFromHost();
        // If the socket is already unconnected here, the call is marked Done at once rather than
        // waiting for onEnded.
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            finish(Step::Done);
    }

    // Used when the request message cannot be built: the open socket is aborted and the step
    // becomes Failed.
    void abort(const QString &why) { fail(why); }

signals:
    // Emitted on each step change. waitOpened and waitWhileBusy resume on it and read step()
    // again.
    void changed();

private:
    void onConnected()
    {
        // A connected signal after a failure is ignored, so Failed is never overwritten.
        if (m_step != Step::Opening)
            return;
        m_step = Step::Open;
        emit changed();
    }

    void onReadyRead()
    {
        if (m_step != Step::Waiting)
            return;
        // The first chunk is the whole reply; nothing later is read.
        m_timer.stop();
        // Detaching first keeps the close inside onLineServerData from calling onEnded while the
        // step is still Waiting.
        m_socket.disconnect(this);
        m_fields = HttpsClient::onLineServerData(m_socket);
        m_step = Step::Done;
        emit changed();
    }

    void onEnded()
    {
        switch (m_step) {
        case Step::Waiting:
            // Data and the end of the connection can arrive together.
            if (m_socket.bytesAvailable() > 0) {
                onReadyRead();
                return;
            }
            // A remote close, or a socket already unconnected, gives the fixed text. Any other
            // error keeps Qt's error string.
            fail(m_socket.error() == QAbstractSocket::RemoteHostClosedError
                         || m_socket.state() == QAbstractSocket::UnconnectedState
                     ? QStringLiteral("the line server closed the connection without answering")
                     : m_socket.errorString());
            return;
        // Before the request, any end of the connection is a failure with Qt's message. An empty
        // message becomes the generic text in fail().
        case Step::Opening:
        case Step::Open:
            fail(m_socket.errorString());
            return;
        case Step::Closing:
            // Once the message has left, however the connection ends is fine.
            if (m_socket.bytesToWrite() == 0)
                finish(Step::Done);
            else
                fail(m_socket.errorString());
            return;
        // The call is already settled, so a late signal changes nothing.
        case Step::Done:
        case Step::Failed:
            return;
        }
    }

    void onTimeout()
    {
        // The text quotes the limit read from the seam. With the default it reads "...within 10000
        // ms".
        if (m_step == Step::Waiting)
            fail(QStringLiteral("the line server did not answer within %1 ms")
                     .arg(qint64(HttpsClient::lineServerReplyLimit().count())));
        else if (m_step == Step::Closing)
            fail(QStringLiteral("the line server did not take the message within %1 ms")
                     .arg(qint64(HttpsClient::lineServerReplyLimit().count())));
    }

    void fail(const QString &why)
    {
        // fail() acts at most once: a second error, or one after Done, is ignored.
        if (m_step == Step::Done || m_step == Step::Failed)
            return;
        m_error = why.isEmpty() ? QStringLiteral("line-server connection failed") : why;
        // finish() detaches the socket's signals before the abort, so the abort's own error or
        // disconnected signal never returns to onEnded.
        finish(Step::Failed);
        m_socket.abort();
    }

    void finish(Step step)
    {
        // The timer is stopped and the socket detached before changed() is emitted, so a waiting
        // coroutine that drops the call meets no further callbacks.
        m_timer.stop();
        m_socket.disconnect(this);
        m_step = step;
        emit changed();
    }

    QTcpSocket m_socket;
    QTimer m_timer;
    Step m_step = Step::Opening;
    QString m_error;
    QStringList m_fields;
};

// The call may end inside one of its socket's signals; delete it from the loop.
struct LaterDeleter {
    void operator()(QObject *o) const { o->deleteLater(); }
};
using CallPtr = std::unique_ptr<LineServerCall, LaterDeleter>;

QCoro::Task<void> waitWhileBusy(LineServerCall *call)
{
    QPointer<LineServerCall> guard(call);
    // Checks again after each changed() and stops if the call object has been destroyed.
    while (guard && call->busy())
        co_await qCoro(call, &LineServerCall::changed);
}

QCoro::Task<void> waitOpened(LineServerCall *call)
{
    QPointer<LineServerCall> guard(call);
    // One change is enough: from Opening the next step is either Open or Failed.
    if (guard && call->step() == LineServerCall::Step::Opening)
        co_await qCoro(call, &LineServerCall::changed);
}

// Throws the call's failure unless it has reached step.
void expectStep(const LineServerCall &call, LineServerCall::Step step)
{
    // Any other step, Failed or not, throws with the call's stored error text.
    if (call.step() != step)
        throw LineServerError(call.error().toStdString());
}

// A connection to the line server, open. Throws LineServerError when it
// cannot be opened.
QCoro::Task<CallPtr> openCall(QString host, int port)
{
    // CallPtr owns the call, so on any throw below, including from expectStep, it is released
    // through deleteLater.
    CallPtr call(new LineServerCall);
    call->open(host, port);
    co_await waitOpened(call.get());
    expectStep(*call, LineServerCall::Step::Open);
    co_return call;
}

QString textField(const QJsonObject &user, const QString &key)
{
    const QJsonValue v = user.value(key);
    // A missing key and a non-text value both throw; an empty text passes.
    if (!v.isString())
        throw LineServerError(QStringLiteral("the stored user record has no text \"%1\"").arg(key).toStdString());
    return v.toString();
}

} // namespace

QStringList HttpsClient::onLineServerData(QTcpSocket &socket)
{
    // Whatever is available at this moment is the reply. The close discards anything that arrives
    // later.
    const QByteArray chunk = socket.readAll();
    socket.close();
    return tcpwireguardparse(chunk);
}

std::chrono::milliseconds HttpsClient::lineServerReplyLimit()
{
    return lineServerReplyLimitSeam().get();
}

Seam<std::chrono::milliseconds> &HttpsClient::lineServerReplyLimitSeam()
{
    // A line server normally answers at once; this only ends a server that
    // holds the connection open and never speaks.
    static Seam<std::chrono::milliseconds> limit(std::chrono::milliseconds(10000));
    return limit;
}

QCoro::Task<QStringList> HttpsClient::getwireguardtcp(QString host, int port)
{
    // Opening failures propagate as LineServerError before the stored record is read.
    CallPtr call = co_await openCall(host, port);

    QByteArray message;
    try {
        // Four length-prefixed fields: "0", nickname, sole_num, "1". For example, nickname "ab"
        // adds the bytes 2, 'a', 'b'.
        message = tcpwireguardgetbyte(QStringLiteral("0"));
        const QJsonObject user = UserInfoServer::getUserInfo();
        const QString nickname = textField(user, QStringLiteral("nickname"));
        const QString soleNum = textField(user, QStringLiteral("sole_num"));
        message += tcpwireguardgetbyte(nickname);
        message += tcpwireguardgetbyte(soleNum);
        message += tcpwireguardgetbyte(QStringLiteral("1"));
    } catch (const std::exception &e) {
        // Aborting first sets the call to Failed and closes the socket. A field over 255 units
        // then leaves as a LineServerError too.
        call->abort(QString::fromUtf8(e.what()));
        throw LineServerError(e.what());
    }

    call->request(message, lineServerReplyLimit());
    // Returns once the call is Done with its parsed fields, or Failed, which expectStep turns into
    // a throw.
    co_await waitWhileBusy(call.get());
    expectStep(*call, LineServerCall::Step::Done);
    co_return call->fields();
}

QCoro::Task<void> HttpsClient::delremotewireguard(QString host, int port, QString peerId)
{
    // Every failure, from opening to the final step check, ends in the catch below, so the caller
    // never sees an exception.
    try {
        CallPtr call = co_await openCall(host, port);
        QByteArray message;
        try {
            message = tcpwireguardgetbyte(QStringLiteral("1")) + tcpwireguardgetbyte(peerId);
        } catch (const std::exception &e) {
            call->abort(QString::fromUtf8(e.what()));
            throw;
        }
        // Nothing is read back: Done means every byte left before the connection ended.
        call->sendAndClose(message, lineServerReplyLimit());
        co_await waitWhileBusy(call.get());
        expectStep(*call, LineServerCall::Step::Done);
    } catch (const std::exception &e) {
        // The failure is printed on Qt's default category and the coroutine ends normally.
        qInfo().noquote() << QString::fromUtf8(e.what());
    }
}

} // namespace mirel

#include "httpsClientTcp.moc"
