#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

// Bounds on the head of one request (request line, header lines, the empty line).
struct RequestHeadLimits
{
    // From the first byte of the request to its empty line. The library's own timeout
    // counts per read, so a client trickling a line every few seconds would never meet it.
    std::chrono::milliseconds timeout{5000};
    std::size_t maxBytes = 64 * 1024;
    std::size_t maxHeaders = 100;
};

// Workers for the connection pool: ten clients stalling until their limits cut them off
// must leave enough for login and downloads.
constexpr std::size_t serverWorkerCount = 32;

// A plain HTTP server whose connections hold a worker only while their heads stay inside
// RequestHeadLimits. A head that breaks them is refused with 408 (too slow) or 431 (too
// big or too many headers) once its request line has arrived, else the connection is just
// closed; either way the connection ends.
class GuardedServer : public httplib::Server
{
public:
    explicit GuardedServer(const RequestHeadLimits &limits = {});

    // On a worker thread, inside the error handler: the status for the head this thread's
    // connection refused, 0 when it refused none.
    static int refusedHeadStatus();

private:
    bool process_and_close_socket(socket_t sock) override;

    RequestHeadLimits limits;
};
