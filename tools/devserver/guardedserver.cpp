#include "guardedserver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string addressText(const sockaddr_storage &address, int *port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    return text;
}

int millisecondsOf(time_t seconds, time_t microseconds)
{
    return int(seconds * 1000 + microseconds / 1000);
}

// A socket stream like the library's, which also watches each request as the server reads
// it (the library reads heads a byte at a time, bodies in bulk).
class GuardStream : public httplib::Stream
{
public:
    GuardStream(socket_t sock, const RequestHeadLimits &limits, const RequestBodyLimits &body,
                int readTimeoutMs, int writeTimeoutMs)
        : sock(sock)
        , limits(limits)
        , body(body)
        , readTimeoutMs(readTimeoutMs)
        , writeTimeoutMs(writeTimeoutMs)
    { }

    void beginRequest()
    {
        inHead = true;
        headBytes = 0;
        lines = 0;
        lineLength = 0;
        requestLine.clear();
        deadline = Clock::now() + limits.timeout;
    }

    int refusal() const { return refusedStatus; }
    bool hasBufferedBytes() const { return begin < end; }
    void dropBufferedBytes() { begin = end = 0; }

    bool is_readable() const override
    {
        return hasBufferedBytes() || waitFor(POLLIN, readTimeoutMs) > 0;
    }

    bool is_writable() const override { return waitFor(POLLOUT, writeTimeoutMs) > 0; }

    ssize_t read(char *ptr, size_t size) override
    {
        if (refusedStatus != 0)
            return -1;
        if (!hasBufferedBytes() && !fill())
            return -1;
        size_t count = std::min(size, end - begin);
        if (inHead)
            count = scanHead(count);
        else if ((bodyBytes += count) > bodyMax)
            refusedStatus = 413;
        if (refusedStatus != 0)
            return -1;
        std::memcpy(ptr, buffer + begin, count);
        begin += count;
        return ssize_t(count);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        return ::send(sock, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ip = addressText(address, &port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ip = addressText(address, &port);
    }

    socket_t socket() const override { return sock; }

private:
    int waitFor(short events, int timeoutMs) const
    {
        pollfd entry{sock, events, 0};
        int result;
        do {
            result = ::poll(&entry, 1, timeoutMs);
        } while (result < 0 && errno == EINTR);
        return result;
    }

    bool fill()
    {
        int timeoutMs = readTimeoutMs;
        bool untilDeadline = false;
        // The body's deadline moves on with every byte that arrives.
        if (!inHead)
            deadline = bodyStart + body.grace
                    + std::chrono::milliseconds(bodyBytes * 1000 / body.minBytesPerSecond);
        const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            refusedStatus = 408;
            return false;
        }
        if (left.count() <= timeoutMs) {
            timeoutMs = int(left.count());
            untilDeadline = true;
        }
        const int polled = waitFor(POLLIN, timeoutMs);
        if (polled <= 0) {
            // The wait may end a little before the deadline as the clock reads it: the
            // milliseconds were rounded down and the kernel may wake a sleeper early.
            if (polled == 0 && untilDeadline)
                refusedStatus = 408;
            return false;
        }
        ssize_t received;
        do {
            received = ::recv(sock, buffer, sizeof buffer, 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0)
            return false;
        begin = 0;
        end = size_t(received);
        return true;
    }

    // Counts the head's bytes and lines among the next count buffered bytes; returns how
    // many of them to hand out.
    size_t scanHead(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (++headBytes > limits.maxBytes) {
                refusedStatus = 431;
                return 0;
            }
            const char c = buffer[begin + i];
            if (lines == 0)
                requestLine += c;
            if (c == '\r')
                continue;
            if (c != '\n') {
                ++lineLength;
                continue;
            }
            if (lineLength == 0 && lines > 0) {
                inHead = false; // the rest is body, or the next request
                startBody();
                return i + 1;
            }
            if (++lines > limits.maxHeaders + 1) { // the request line is no header
                refusedStatus = 431;
                return 0;
            }
            lineLength = 0;
        }
        return count;
    }

    void startBody()
    {
        // "METHOD TARGET VERSION": the route is the target without its query.
        const size_t from = requestLine.find(' ');
        const size_t to = from == std::string::npos ? from : requestLine.find(' ', from + 1);
        std::string path = to == std::string::npos ? std::string()
                                                   : requestLine.substr(from + 1, to - from - 1);
        path = path.substr(0, path.find('?'));
        bodyMax = body.maxBytes(path);
        bodyBytes = 0;
        bodyStart = Clock::now();
    }

    socket_t sock;
    const RequestHeadLimits &limits;
    const RequestBodyLimits &body;
    int readTimeoutMs;
    int writeTimeoutMs;

    char buffer[4096];
    size_t begin = 0;
    size_t end = 0;

    bool inHead = false;
    Clock::time_point deadline;
    size_t headBytes = 0;
    size_t lines = 0;
    size_t lineLength = 0;
    std::string requestLine;
    Clock::time_point bodyStart;
    size_t bodyBytes = 0;
    size_t bodyMax = 0;
    int refusedStatus = 0;
};

thread_local const GuardStream *currentStream = nullptr;

} // namespace

GuardedServer::GuardedServer(const RequestHeadLimits &head, const RequestBodyLimits &body)
    : headLimits(head)
    , bodyLimits(body)
{
    new_task_queue = [] { return new httplib::ThreadPool(serverWorkerCount); };
}

int GuardedServer::refusedStatus()
{
    return currentStream ? currentStream->refusal() : 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    GuardStream stream(sock, headLimits, bodyLimits,
                       millisecondsOf(read_timeout_sec_, read_timeout_usec_),
                       millisecondsOf(write_timeout_sec_, write_timeout_usec_));
    currentStream = &stream;

    // The library's keep-alive loop, over the guarded stream; the idle wait is sliced so a
    // stop does not wait out the keep-alive time of every open connection.
    bool result = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        // What a request left unread (the rest of a body the library gave up on) is no
        // request of its own; the library drops it too.
        stream.dropBufferedBytes();
        bool ready = false;
        const auto idleEnd = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idleEnd) {
            pollfd entry{sock, POLLIN, 0};
            const int polled = ::poll(&entry, 1, 50);
            if (polled < 0 && errno != EINTR)
                break;
            ready = polled > 0;
        }
        if (!ready)
            break;

        stream.beginRequest();
        bool connectionClosed = false;
        result = process_request(stream, count == 1, connectionClosed, nullptr);
        if (!result || connectionClosed || stream.refusal() != 0)
            break;
    }

    currentStream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return result;
}
