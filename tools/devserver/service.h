#pragma once

#include "accounts.h"
#include "requestlog.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// Largest bug report body accepted; the launcher sends the comments plus one game log.
constexpr size_t maxReportBytes = 16 * 1024 * 1024;
// A form of a name, a password and a time; the library refuses longer forms itself.
constexpr size_t maxLoginBytes = 8 * 1024;
constexpr size_t maxOtherBodyBytes = 64 * 1024; // the content routes want none

// The largest body a request for path may send.
size_t maxBodyBytes(const std::string &path);

struct ServiceOptions
{
    Accounts accounts = Accounts::sample();
    std::string contentDir; // empty: /content/ serves nothing
    std::string testContentDir; // empty: /test-content/ serves nothing
    std::string reportsDir = "reports";
    std::string requestLogPath; // empty: no request log
    std::chrono::seconds tokenLifetime{3600}; // a login's token is refused after this
};

// The account service (login, bug reports) and the two content folders, as handlers of one
// HTTP server. Handlers run on the server's worker threads.
class Service
{
public:
    explicit Service(ServiceOptions options);

    // Opens the request log; false (with a message) when it cannot.
    bool prepare(std::string *error);
    void install(httplib::Server &server);

private:
    void login(const httplib::Request &request, httplib::Response &response);
    void bugReport(const httplib::Request &request, httplib::Response &response);
    void content(const std::string &root, const httplib::Request &request,
                 httplib::Response &response);

    std::string issueToken(const std::string &user);
    std::optional<std::string> userForToken(const std::string &token);
    std::optional<std::string> storeReport(const std::string &user,
                                           const httplib::Request &request);

    ServiceOptions options;
    struct Login
    {
        std::string user;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex tokensMutex;
    std::map<std::string, Login> tokens;
    // Tokens in the order they expire (all live equally long), so that each login drops the
    // expired ones and the map stays as large as an hour's logins.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiries;
    std::atomic<unsigned> reportCounter{0};
    RequestLog requestLog;
};
