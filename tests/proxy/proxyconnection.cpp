/*
 * Relays one client connection to the target through two delaying pipes and, in HTTP mode, pairs
 * requests with responses to log them and apply faults. Socket reads go through pumpClient and
 * pumpUpstream into parsers that forward bytes to a DelayPipe, whose drain notice restarts the
 * reading that a large backlog had paused. Requests join the back of exchanges and responses
 * settle the front, so pipelined requests keep their order. Input the parsers cannot follow
 * switches to raw relaying through passThrough and tunnel, while halted ends relaying for good.
 * The connection finishes when the client socket is down.
 */
#include "proxyconnection.h"

#include <QDateTime>
#include <QFile>
#include <QTcpSocket>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

// Above this many bytes on their way to one side, the other side is not read: the kernel's
// buffers and TCP's own flow control then slow the sender, as a real link would.
constexpr qint64 backlogLimit = 1024 * 1024;
// The backlog is checked before each read, so it can pass backlogLimit by about one chunk.
constexpr qint64 readChunk = 64 * 1024;
// A head that grows past this without its blank line is no longer parsed; the bytes collected so
// far are passed on raw.
constexpr int maxHeadBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // Statuses not listed get a generic phrase: 206 gives "OK", 410 gives "Error".
        return status < 400 ? "OK" : "Error";
    }
}

// The request line's method: upper-case letters only, as every HTTP/1.1 method is.
bool looksLikeRequest(const QByteArray &start)
{
    // An unfinished method counts as well, since more bytes may follow: "GE" passes, "GET /"
    // passes at its space, and a TLS handshake fails at its first byte. Twenty letters without a
    // space fail; clientBytes hands in at most 20 bytes.
    int i = 0;
    while (i < start.size() && start.at(i) >= 'A' && start.at(i) <= 'Z')
        ++i;
    return i == start.size() ? i < 20 : (i > 0 && start.at(i) == ' ');
}

} // namespace

DelayPipe::DelayPipe(QTcpSocket *sink, qint64 delayNs, qint64 gateNs, const QElapsedTimer *clock,
                     QObject *parent, qint64 rate, qint64 *linkFreeNs)
    : QObject(parent)
    , sink(sink)
    , delayNs(delayNs)
    , gateNs(gateNs)
    , rate(rate)
    , linkFreeNs(linkFreeNs)
    , clock(clock)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [this] { deliver(true); });
    // Also reports progress after deliver has emptied the queue, when only the socket's own buffer
    // is still going out. Without it, a side paused on backlog might not be read again.
    connect(sink, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        // Handed to the system: what the peer's window let through.
        if (delivered)
            *delivered += bytes;
        if (onDrained)
            onDrained();
    });
}

// Bytes sent after finish are dropped, since the close is already queued behind everything
// accepted before it.
void DelayPipe::send(const QByteArray &bytes)
{
    if (!bytes.isEmpty() && !closing)
        push({0, bytes, false});
}

// The close travels as a queue item with the same delay as data, so it cannot overtake bytes sent
// earlier. Later calls do nothing.
void DelayPipe::finish()
{
    if (closing)
        return;
    closing = true;
    push({0, {}, true});
}

// Needed once the sink connects: deliver returns without restarting the timer while the sink is
// still connecting, so due items would otherwise stay queued.
void DelayPipe::kick()
{
    deliver(true);
}

// Counts both the bytes still being delayed and those written to the socket but not yet taken by
// the system.
qint64 DelayPipe::backlog() const
{
    return queued + sink->bytesToWrite();
}

void DelayPipe::push(Item item)
{
    // Nothing leaves before the gate. With a 40 ms round trip, bytes sent at connection start
    // leave at 40 ms and are due at 60 ms; bytes sent at 100 ms are due at 120 ms.
    qint64 sentNs = qMax(clock->nsecsElapsed(), gateNs);
    if (rate > 0 && linkFreeNs) {
        // Serialized on the shared link: it carries one item after another at its rate.
        sentNs = qMax(sentNs, *linkFreeNs) + item.bytes.size() * 1000000000LL / rate;
        *linkFreeNs = sentNs;
    }
    item.dueNs = sentNs + delayNs;
    queued += item.bytes.size();
    // Due times do not decrease within a pipe, so the front item is the next one due. A new item
    // needs a delivery attempt only when it is itself the front.
    items.push_back(std::move(item));
    // No drain notice from here: the sender is in the middle of its own work.
    if (items.size() == 1)
        deliver(false);
}

void DelayPipe::deliver(bool notify)
{
    const qint64 now = clock->nsecsElapsed();
    bool moved = false;
    while (!items.empty() && items.front().dueNs <= now) {
        if (sink->state() != QAbstractSocket::ConnectedState) {
            if (sink->state() == QAbstractSocket::UnconnectedState) {
                items.clear(); // nobody to deliver to any more
                queued = 0;
            }
            return; // still connecting: kick() comes when it is up
        }
        Item item = std::move(items.front());
        items.pop_front();
        queued -= item.bytes.size();
        moved = true;
        if (item.close)
            sink->disconnectFromHost(); // after what is buffered has gone out
        else
            sink->write(item.bytes);
    }
    // Rounded up to whole milliseconds, so the timer does not fire early and spin: 300,000 ns left
    // becomes 1 ms, not 0.
    if (!items.empty())
        timer.start(int((items.front().dueNs - now + 999999) / 1000000));
    if (moved && notify && onDrained)
        onDrained();
}

ProxyConnection::ProxyConnection(QTcpSocket *client, ProxySettings *settings,
                                 const QElapsedTimer *clock, QObject *parent)
    : QObject(parent)
    , settings(settings)
    , clock(clock)
    , client(client)
    , upstream(new QTcpSocket(this))
{
    // Ties the client socket's lifetime to this object, as upstream's already is.
    client->setParent(this);
    // A new connection pays one round trip (the handshake) before its first bytes pass;
    // then each direction's bytes arrive half a round trip after they were sent.
    const qint64 roundTripNs = settings->roundTripMs * 1000000;
    const qint64 gateNs = clock->nsecsElapsed() + roundTripNs;
    // Each pipe delays by half the round trip, and the link times live in settings, so connections
    // share one link in each direction.
    toUpstream = new DelayPipe(upstream, roundTripNs / 2, gateNs, clock, this,
                               settings->rateBytesPerSecond, &settings->upLinkFreeNs);
    toClient = new DelayPipe(client, roundTripNs / 2, gateNs, clock, this,
                             settings->rateBytesPerSecond, &settings->downLinkFreeNs);
    toClient->delivered = &settings->deliveredToClients;
    // A drained pipe makes room for its source, so the side that feeds it is read again. The same
    // notice rechecks whether the connection is over.
    toUpstream->onDrained = [this] {
        pumpClient();
        maybeFinished();
    };
    toClient->onDrained = [this] {
        pumpUpstream();
        maybeFinished();
    };
    // Two switches, one per direction: passThrough stops the parsing of client bytes, tunnel that
    // of server bytes. Without HTTP mode both are on from the start.
    passThrough = tunnel = !settings->http;

    for (QTcpSocket *socket : {client, upstream}) {
        // The cap makes pausing work: once this buffer is full, Qt stops reading, the kernel's
        // buffer fills and TCP slows the sender.
        socket->setReadBufferSize(256 * 1024);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    connect(client, &QTcpSocket::readyRead, this, [this] { pumpClient(); });
    connect(client, &QTcpSocket::disconnected, this, [this] { clientGone(); });
    // A failed connection reports an error without a disconnected signal. Errors that leave the
    // socket connected are ignored here.
    connect(client, &QAbstractSocket::errorOccurred, this, [this] {
        if (this->client->state() == QAbstractSocket::UnconnectedState)
            clientGone();
    });
    connect(upstream, &QTcpSocket::connected, this, [this] {
        // Set again because the call in the loop came before upstream had a system socket for the
        // option to act on.
        upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        toUpstream->kick();
    });
    connect(upstream, &QTcpSocket::readyRead, this, [this] { pumpUpstream(); });
    connect(upstream, &QTcpSocket::disconnected, this, [this] { upstreamGone(); });
    connect(upstream, &QAbstractSocket::errorOccurred, this, [this] {
        if (upstream->state() == QAbstractSocket::UnconnectedState)
            upstreamGone();
    });
    // Must come before pumpClient: a pipe whose sink is unconnected discards due items, while one
    // whose sink is connecting keeps them.
    upstream->connectToHost(settings->targetAddress, settings->targetPort);
    pumpClient();
}

ProxyConnection::~ProxyConnection()
{
    // Exchanges already logged by a cut or stall are still in the list; logExchange skips those,
    // so only unfinished ones get this note.
    for (Exchange &exchange : exchanges)
        logExchange(exchange, "incomplete");
    if (passThrough && !settings->http)
        logLine("TCP - - " + QByteArray::number(rawBytesToClient));
}

void ProxyConnection::pumpClient()
{
    while (client->bytesAvailable() > 0) {
        if (halted || clientClosed) {
            client->readAll(); // a held or dead connection takes no more requests
            return;
        }
        // Leaves the rest unread; toUpstream's drain notice calls this method again when there is
        // room.
        if (toUpstream->backlog() >= backlogLimit)
            return;
        clientBytes(client->read(readChunk));
    }
}

void ProxyConnection::pumpUpstream()
{
    while (upstream->bytesAvailable() > 0) {
        // Breaks instead of returning, so that the end of the upstream is still handled below
        // after its bytes are discarded.
        if (halted) {
            upstream->readAll();
            break;
        }
        if (toClient->backlog() >= backlogLimit)
            return;
        upstreamBytes(upstream->read(readChunk));
    }
    // The end is handled only after the last buffered byte has been read. If the backlog check
    // returned early, a later drain notice comes back here.
    if (upstreamClosed && upstream->bytesAvailable() == 0)
        upstreamEnded();
}

void ProxyConnection::clientBytes(QByteArray data)
{
    while (!data.isEmpty() && !halted) {
        if (passThrough) {
            toUpstream->send(data);
            return;
        }
        if (inRequestBody) {
            const qint64 taken = requestFramer.feed(data.constData(), data.size());
            if (taken < 0) {
                // The rejected bytes are still in data, so the next turn of the loop sends them on
                // whole.
                passThrough = tunnel = true;
                continue;
            }
            const QByteArray part = data.left(int(taken));
            data.remove(0, int(taken));
            requestBody(part, requestFramer.done());
            continue;
        }

        // A head may arrive in pieces, so bytes collect here until the blank line is seen; what
        // follows it goes back into data for the next turn.
        requestBuffer += data;
        data.clear();
        // Blank lines between requests are allowed and mean nothing.
        while (requestBuffer.startsWith("\r\n"))
            requestBuffer.remove(0, 2);
        const int lineEnd = requestBuffer.indexOf('\n');
        const QByteArray start = lineEnd < 0 ? requestBuffer : requestBuffer.left(lineEnd);
        if (!looksLikeRequest(start.left(20)) && !start.isEmpty()) {
            // TLS or another protocol: pass it on untouched from here on.
            passThrough = tunnel = true;
            data = requestBuffer;
            requestBuffer.clear();
            continue;
        }
        const int end = requestBuffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (requestBuffer.size() > maxHeadBytes) {
                passThrough = tunnel = true;
                data = requestBuffer;
                requestBuffer.clear();
            }
            continue;
        }
        const QByteArray head = requestBuffer.left(end + 4);
        data = requestBuffer.mid(end + 4);
        requestBuffer.clear();
        requestHead(head);
    }
}

void ProxyConnection::requestHead(const QByteArray &raw)
{
    HttpHead head;
    if (!head.parse(raw)) {
        // The head goes out raw here, before the caller's loop sends the remaining bytes, which
        // keeps them in order.
        passThrough = tunnel = true;
        toUpstream->send(raw);
        return;
    }
    exchanges.emplace_back();
    Exchange &exchange = exchanges.back();
    exchange.method = head.word(0);
    exchange.target = head.word(1);
    exchange.plan = planFor(settings->rules, exchange.method, exchange.target);

    // Chunked is tested first, so it takes precedence over a Content-Length. With neither, a
    // request has no body.
    if (head.chunked())
        requestFramer.start(BodyFramer::Chunked);
    else if (head.contentLength() > 0)
        requestFramer.start(BodyFramer::Length, head.contentLength());
    else
        requestFramer.start(BodyFramer::None);
    requestBodySent = 0;

    if (exchange.plan.answer) {
        exchange.expectsContinue
                = head.value("Expect").trimmed().compare("100-continue", Qt::CaseInsensitive) == 0;
        // The body of a locally answered request is swallowed before the answer goes out, so its
        // bytes are not taken for the next request.
        inRequestBody = !requestFramer.done();
        if (exchange.expectsContinue || !inRequestBody) {
            exchange.requestDone = true;
            answerReady();
        }
        return;
    }

    bool changed = false;
    if (exchange.plan.stripRange) {
        changed = head.remove("Range");
        changed = head.remove("If-Range") || changed;
        if (changed)
            exchange.notes.append("range-stripped");
    }
    // An unchanged head is forwarded as received, since toBytes normalizes line ends and the
    // spacing after colons.
    toUpstream->send(changed ? head.toBytes() : raw);
    inRequestBody = !requestFramer.done();
    // A limit of 0 cuts right after the head. A request without a body is cut here too, because
    // requestBody does not run for it.
    if (exchange.plan.cutRequest == 0 || (exchange.plan.cutRequest > 0 && !inRequestBody)) {
        cut(exchange, "cut-request");
        return;
    }
    if (!inRequestBody)
        requestComplete();
}

void ProxyConnection::requestBody(const QByteArray &part, bool done)
{
    if (done)
        inRequestBody = false;
    if (exchanges.empty() || exchanges.back().requestDone) {
        // The server answered before the body was all there; the rest is still its own.
        toUpstream->send(part);
        return;
    }
    Exchange &exchange = exchanges.back();
    if (exchange.plan.answer) { // swallowed: the answer does not need it
        if (done && !exchange.requestDone) {
            exchange.requestDone = true;
            answerReady();
        }
        return;
    }
    // A negative limit means no cut. With a limit of 100 and 80 bytes sent, a part of 50 is
    // trimmed to 20. A body that ends below the limit is cut at its end.
    const qint64 limit = exchange.plan.cutRequest;
    const int allowed
            = limit < 0 ? part.size() : int(qMin<qint64>(part.size(), limit - requestBodySent));
    toUpstream->send(part.left(allowed));
    requestBodySent += allowed;
    if (limit >= 0 && (requestBodySent >= limit || done)) {
        cut(exchange, "cut-request");
        return;
    }
    if (done)
        requestComplete();
}

void ProxyConnection::requestComplete()
{
    if (!exchanges.empty())
        exchanges.back().requestDone = true;
}

void ProxyConnection::answerReady()
{
    // Only the front may be answered, so an answer waits for the responses to earlier requests.
    // Several ready answers in a row go out in one call.
    while (!exchanges.empty() && !halted) {
        Exchange &exchange = exchanges.front();
        if (!exchange.plan.answer || !exchange.requestDone)
            return;
        const FaultRule &rule = *exchange.plan.answer;
        // A client waiting for "100 Continue" may never send the body it announced, so
        // the connection cannot be used again after the answer.
        const bool closeAfter = exchange.plan.close || exchange.expectsContinue;
        exchange.status = int(rule.amount);
        QByteArray response = "HTTP/1.1 " + QByteArray::number(rule.amount) + ' '
                + reasonPhrase(exchange.status)
                + "\r\nContent-Length: " + QByteArray::number(rule.body.size()) + "\r\n";
        if (!rule.contentType.isEmpty())
            response += "Content-Type: " + rule.contentType + "\r\n";
        if (closeAfter)
            response += "Connection: close\r\n";
        response += "\r\n";
        // A HEAD answer keeps the Content-Length of the rule's body but carries no body, and logs
        // 0 bytes.
        if (exchange.method != "HEAD") {
            response += rule.body;
            exchange.bytes = rule.body.size();
        }
        exchange.notes.prepend("answered");
        logExchange(exchange);
        toClient->send(response);
        exchanges.pop_front();
        if (closeAfter) {
            closeBoth();
            return;
        }
    }
}

void ProxyConnection::upstreamBytes(QByteArray data)
{
    while (!data.isEmpty() && !halted) {
        if (tunnel) {
            rawBytesToClient += data.size();
            toClient->send(data);
            return;
        }
        if (inResponseBody) {
            const qint64 taken = responseFramer.feed(data.constData(), data.size());
            // As on the client side, data still holds the rejected bytes, and the tunnel branch
            // sends them.
            if (taken < 0) { // framing the proxy cannot follow: pass the rest untouched
                tunnel = true;
                continue;
            }
            const QByteArray part = data.left(int(taken));
            data.remove(0, int(taken));
            responseBody(part);
            continue;
        }
        responseBuffer += data;
        data.clear();
        const int end = responseBuffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (responseBuffer.size() > maxHeadBytes) {
                tunnel = true;
                data = responseBuffer;
                responseBuffer.clear();
            }
            continue;
        }
        const QByteArray head = responseBuffer.left(end + 4);
        data = responseBuffer.mid(end + 4);
        responseBuffer.clear();
        responseHead(head);
    }
}

void ProxyConnection::responseHead(const QByteArray &raw)
{
    HttpHead head;
    // A head that does not parse gets status 0 and so takes the raw path below.
    const int status = head.parse(raw) ? head.word(1).toInt() : 0;
    if (status == 101 || status < 100 || exchanges.empty() || exchanges.front().plan.answer) {
        // Switching protocols, or something this proxy cannot pair with a request.
        tunnel = true;
        toClient->send(raw);
        return;
    }
    // The exchange stays at the front, so the final response still finds its request.
    if (status < 200) { // interim (100 Continue): the final response follows
        toClient->send(raw);
        return;
    }

    Exchange &exchange = exchanges.front();
    exchange.status = status;
    bool changed = false;
    if (exchange.plan.newValidator) {
        // Distinct for every response, as a file replaced between requests would look.
        static qint64 generation = 0;
        ++generation;
        const QByteArray tag = head.value("ETag");
        // Quotes and the weak mark are removed before the suffix is added: W/"abc" becomes
        // "abc-v1" for the first response, and a missing tag becomes "-v1".
        head.set("ETag",
                 "\"" + QByteArray(tag).replace('"', "").replace("W/", "") + "-v"
                         + QByteArray::number(generation) + "\"");
        const QDateTime base = QDateTime::fromString(
                QString::fromLatin1(head.value("Last-Modified")), Qt::RFC2822Date);
        // A missing or unreadable date falls back to a fixed one; adding the counter as seconds
        // still makes each stamp from that base different.
        const QDateTime stamp
                = (base.isValid() ? base : QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC))
                          .addSecs(generation);
        head.set("Last-Modified",
                 stamp.toUTC()
                         .toString(QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                         .toLatin1());
        exchange.notes.append("new-validator");
        changed = true;
    }

    const qint64 length = head.contentLength();
    // These responses have no body even when they announce a length; waiting for one would swallow
    // the next response.
    if (exchange.method == "HEAD" || status == 204 || status == 304)
        responseFramer.start(BodyFramer::None);
    else if (head.chunked())
        responseFramer.start(BodyFramer::Chunked);
    else if (length >= 0)
        responseFramer.start(BodyFramer::Length, length);
    else
        responseFramer.start(BodyFramer::UntilClose);

    toClient->send(changed ? head.toBytes() : raw);
    inResponseBody = !responseFramer.done();
    // Limits of 0 act here, without waiting for body bytes that may never come. A response without
    // a body and with a higher limit completes normally.
    if (exchange.plan.cutResponse == 0)
        cut(exchange, "cut-response");
    else if (exchange.plan.stall == 0)
        stall(exchange);
    else if (!inResponseBody)
        responseComplete();
}

void ProxyConnection::responseBody(const QByteArray &part)
{
    Exchange &exchange = exchanges.front();
    qint64 limit = -1;
    if (exchange.plan.cutResponse >= 0)
        limit = exchange.plan.cutResponse;
    // With both limits set, the smaller one applies, and a tie goes to the cut below.
    if (exchange.plan.stall >= 0)
        limit = limit < 0 ? exchange.plan.stall : qMin(limit, exchange.plan.stall);
    // With a limit of 100 and 60 bytes passed, a part of 70 is trimmed to 40. For chunked bodies
    // the count includes the chunk framing.
    const int allowed
            = limit < 0 ? part.size() : int(qMin<qint64>(part.size(), limit - exchange.bytes));
    toClient->send(part.left(allowed));
    exchange.bytes += allowed;
    // Tested before the framer's end, so a body exactly as long as the limit is still cut or
    // stalled.
    if (limit >= 0 && exchange.bytes >= limit) {
        if (exchange.plan.cutResponse == limit)
            cut(exchange, "cut-response");
        else
            stall(exchange);
        return;
    }
    if (responseFramer.done()) {
        inResponseBody = false;
        responseComplete();
    }
}

void ProxyConnection::responseComplete()
{
    Exchange &exchange = exchanges.front();
    // Copied because pop_front destroys the exchange that the reference points to.
    const bool close = exchange.plan.close;
    if (close)
        exchange.notes.append("closed");
    logExchange(exchange);
    exchanges.pop_front();
    if (close)
        closeBoth();
    else
        answerReady();
}

void ProxyConnection::cut(Exchange &exchange, const QByteArray &note)
{
    // The exchange stays in the list, marked as logged, so the destructor does not log it again.
    logExchange(exchange, note);
    closeBoth();
}

void ProxyConnection::stall(Exchange &exchange)
{
    logExchange(exchange, "stalled");
    halted = true;
    stalled = true;
    // The server is done with; the client is held, silent, until it gives up.
    toUpstream->finish();
}

void ProxyConnection::closeBoth()
{
    // Stops the parsing loops at once, while bytes already in the pipes still go out ahead of the
    // closes.
    halted = true;
    toClient->finish();
    toUpstream->finish();
}

void ProxyConnection::clientGone()
{
    if (clientClosed)
        return;
    clientClosed = true;
    // Nobody is left to receive an answer; HTTP clients never half-close.
    halted = true;
    upstream->abort();
    maybeFinished();
}

void ProxyConnection::upstreamGone()
{
    if (upstreamClosed)
        return;
    // The upstream may have closed with bytes still unread, so they are pumped before the end is
    // handled.
    upstreamClosed = true;
    pumpUpstream();
}

void ProxyConnection::upstreamEnded()
{
    if (upstreamEndHandled)
        return;
    upstreamEndHandled = true;
    // For a body without a length, the close is its regular end. Other unfinished exchanges stay
    // in the list for the destructor to log.
    if (!halted && inResponseBody && responseFramer.kind() == BodyFramer::UntilClose) {
        inResponseBody = false;
        responseComplete();
    }
    // A stalled client must see silence, not a close, so its pipe stays open.
    if (!stalled)
        toClient->finish();
    maybeFinished();
}

void ProxyConnection::maybeFinished()
{
    if (finishedSignalled)
        return;
    // Only the client's state counts: after the upstream closes, the connection lives on until the
    // client has its remaining bytes and is down.
    const bool clientDown = client->state() == QAbstractSocket::UnconnectedState;
    if (clientDown) {
        // Set before abort, whose disconnected signal can lead back here; onFinished must run just
        // once.
        finishedSignalled = true;
        upstream->abort();
        if (onFinished)
            onFinished();
    }
}

void ProxyConnection::logExchange(Exchange &exchange, const QByteArray &extraNote)
{
    // The first call wins. A cut download might read "GET /a 206 100 range-stripped,cut-response";
    // a request without a response shows "-" as its status.
    if (exchange.logged)
        return;
    exchange.logged = true;
    if (!extraNote.isEmpty())
        exchange.notes.append(extraNote);
    QByteArray line = exchange.method + ' ' + exchange.target + ' '
            + (exchange.status ? QByteArray::number(exchange.status) : QByteArray("-")) + ' '
            + QByteArray::number(exchange.bytes);
    if (!exchange.notes.isEmpty())
        line += ' ' + exchange.notes.join(',');
    logLine(line);
}

void ProxyConnection::logLine(const QByteArray &line)
{
    if (!settings->log)
        return;
    settings->log->write(line + '\n');
    // Flushed after each line, so a test can read the log while the proxy is running.
    settings->log->flush();
}

qint64 ProxyConnection::unsentToClient() const
{
    int unsent = 0;
    const qintptr socket = client->socketDescriptor();
    // A closed socket has no descriptor and counts as nothing unsent, as does a failed query.
    if (socket < 0 || ::ioctl(int(socket), SIOCOUTQ, &unsent) != 0)
        return 0;
    return unsent;
}
