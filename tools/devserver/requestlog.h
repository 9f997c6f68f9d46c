#pragma once

#include <fstream>
#include <mutex>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// One JSON line per answered request: time, method, path, query (secrets hidden), status,
// bytes of the body sent, user agent. Safe to call from the server's worker threads.
class RequestLog
{
public:
    bool open(const std::string &path); // appends; false when the file cannot be opened
    void write(const httplib::Request &request, const httplib::Response &response);

private:
    std::mutex mutex;
    std::ofstream out;
};

// The query of a request target with the values of "token" and "pass" replaced by "-".
std::string redactedQuery(const std::string &target);
