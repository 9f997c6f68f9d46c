#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Bounds on the head of one request (request line, header lines, the empty line).
struct RequestHeadLimits
{
    // From the first byte of the request to its empty line. The library's own timeout
    // counts per read, so a client trickling a line every few seconds would never meet it.
    std::chrono::milliseconds timeout{5000};
    std::size_t maxBytes = 64 * 1024;
    std::size_t maxHeaders = 100;
};

// Bounds on the body of one request. After a grace time a body must keep up an average
// rate, so a client trickling bytes holds a worker for seconds while a large bug report over
// a slow link still arrives; and it may be no larger than its route takes.
struct RequestBodyLimits
{
    std::chrono::milliseconds grace{5000};
    std::size_t minBytesPerSecond = 8 * 1024;
    // The largest body a request for path (without its query) may send.
    std::function<std::size_t(const std::string &path)> maxBytes
            = [](const std::string &) { return std::size_t(64 * 1024); };
};

// Workers for the connection pool: ten clients stalling until their limits cut them off
// must leave enough for login and downloads.
constexpr std::size_t serverWorkerCount = 32;

// A plain HTTP server whose connections hold a worker only while their requests stay inside
// RequestHeadLimits and RequestBodyLimits. A head that breaks them is refused with 408 (too
// slow) or 431 (too big or too many headers) once its request line has arrived, else the
// connection is just closed; a body with 408 (too slow) or 413 (too big). Either way the
// connection ends.
class GuardedServer : public httplib::Server
{
public:
    explicit GuardedServer(const RequestHeadLimits &head = {}, const RequestBodyLimits &body = {});

    // On a worker thread, inside the error handler: the status for the request this thread's
    // connection refused, 0 when it refused none.
    static int refusedStatus();

private:
    bool process_and_close_socket(socket_t sock) override;

    RequestHeadLimits headLimits;
    RequestBodyLimits bodyLimits;
};
