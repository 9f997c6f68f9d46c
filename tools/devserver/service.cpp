/*
 * Answers login, bug report and content requests. prepare comes before install, as it opens the
 * log that the installed handlers write to; those handlers capture this, so the Service must
 * outlive the server's run. login exchanges a valid password for a random token, and bugReport
 * turns that token back into a user before it stores the body. The tokens and their queue of
 * expiries are shared by the worker threads and change together under tokensMutex. Content
 * requests are resolved to a file below a root folder and then served from it.
 */
#include "service.h"

#include "formdata.h"
#include "guardedserver.h"
#include "launcherlog.h"
#include "staticfiles.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

const char *plainText = "text/plain; charset=utf-8";

void replyJson(httplib::Response &response, const QJsonObject &object)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    response.set_content(json.constData(), size_t(json.size()), "application/json");
}

void refuse(httplib::Response &response, int status, const std::string &message)
{
    response.status = status;
    response.set_content(message + "\n", plainText);
}

// Compares the media type alone: parameters are cut off, white space is removed and case is
// folded, so "Application/X-WWW-Form-Urlencoded; charset=UTF-8" matches. Without a ';' find()
// gives npos and substr() keeps the whole value.
bool isFormContentType(std::string value)
{
    value = value.substr(0, value.find(';'));
    value.erase(std::remove_if(value.begin(), value.end(),
                               [](unsigned char c) { return std::isspace(c); }),
                value.end());
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return value == "application/x-www-form-urlencoded";
}

// Accepts ASCII digits only, whatever the locale; an empty text, a sign or a space fails.
bool isDecimal(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c >= '0' && c <= '9';
    });
}

const char *statusText(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return status >= 500 ? "Server Error" : "Error";
    }
}

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// A header value as one line of a stored report: control characters and the backslash
// become C-style escapes, so a reader that also breaks lines at a bare CR sees no forged
// line, and the original bytes can still be told apart.
std::string reportHeaderValue(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, fall below 0x20 and
        // be escaped; as unsigned it passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                // An escape takes five of the eight bytes with its terminator: byte 0x1b becomes
                // \x1b.
                std::array<char, 8> escaped{};
                std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
                out += escaped.data();
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace

// The path is compared exactly and must come without its query; "/bugreport/" gets the limit for
// other paths.
size_t maxBodyBytes(const std::string &path)
{
    if (path == "/bugreport")
        return maxReportBytes;
    if (path == "/login")
        return maxLoginBytes;
    return maxOtherBodyBytes;
}

Service::Service(ServiceOptions options)
    : options(std::move(options))
{ }

// Without a log path there is nothing to open, and this succeeds.
bool Service::prepare(std::string *error)
{
    if (!options.requestLogPath.empty() && !requestLog.open(options.requestLogPath)) {
        *error = "cannot open the request log " + options.requestLogPath;
        return false;
    }
    return true;
}

void Service::install(httplib::Server &server)
{
    // Bigger bodies are refused by the library before they are read into memory.
    server.set_payload_max_length(maxReportBytes);

    server.Post("/login",
                [this](const auto &request, auto &response) { login(request, response); });
    server.Post("/bugreport",
                [this](const auto &request, auto &response) { bugReport(request, response); });
    // [\s\S], not '.', so that a decoded path holding a line break still reaches the
    // handler and gets its 404 there.
    server.Get(R"(/content(/[\s\S]*)?)", [this](const auto &request, auto &response) {
        content(options.contentDir, request, response);
    });
    server.Get(R"(/test-content(/[\s\S]*)?)", [this](const auto &request, auto &response) {
        content(options.testContentDir, request, response);
    });

    // The library calls this for replies with an error status, so a handler may set just the
    // status, as content() does for 404, and gets its text here.
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        // The library answers 400 to a head it could not finish reading.
        if (const int refused = GuardedServer::refusedStatus())
            response.status = refused;
        // A message already set, such as one from refuse(), is kept.
        if (response.body.empty() && !response.has_header("Content-Range"))
            response.set_content(std::to_string(response.status) + " " + statusText(response.status)
                                         + "\n",
                                 plainText);
    });
    // The client gets a fixed text; the exception's own message is not passed on.
    server.set_exception_handler(
            [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
                refuse(response, 500, "internal error");
            });
    if (!options.requestLogPath.empty()) {
        // Written as the reply's head is ready, before anything of it is sent: a request the
        // client makes after this reply can never be logged before it.
        server.set_post_routing_handler(
                [this](const httplib::Request &request, httplib::Response &response) {
                    requestLog.write(request, response);
                });
    }
}

void Service::login(const httplib::Request &request, httplib::Response &response)
{
    if (!isFormContentType(request.get_header_value("Content-Type")))
        return refuse(response, 415,
                      "login expects a form-encoded body (Content-Type: "
                      "application/x-www-form-urlencoded) with the fields user, pass and t");

    const auto form = parseForm(request.body);
    // A body that fails to parse leaves all three values empty, so the one check below covers bad
    // escapes and missing fields alike. If a field is repeated, its first value counts.
    const auto user = form ? formValue(*form, "user") : std::nullopt;
    const auto pass = form ? formValue(*form, "pass") : std::nullopt;
    const auto time = form ? formValue(*form, "t") : std::nullopt;
    if (!user || !pass || !time || !isDecimal(*time))
        return refuse(response, 400,
                      "login expects the form fields user, pass and t (seconds since 1970), "
                      "percent-encoded");

    // An unknown name and a wrong password get the same answer, since check() does not tell them
    // apart. The status is not set to an error here: the client must read "result" to learn the
    // outcome.
    if (!options.accounts.check(*user, *pass)) {
        qInfo("login refused"); // no name: players sometimes type a password there
        replyJson(response, {{"result", QStringLiteral("Wrong user name or password.")}});
        return;
    }
    const std::string token = issueToken(*user);
    qInfo("login accepted for user \"%s\"", user->c_str());
    replyJson(response,
              {{"result", QStringLiteral("OK")}, {"token", QString::fromStdString(token)}});
}

void Service::bugReport(const httplib::Request &request, httplib::Response &response)
{
    // The token travels in the query because the body is the report itself, stored byte for byte.
    const auto query = parseForm(queryOf(request.target));
    const auto token = query ? formValue(*query, "token") : std::nullopt;
    const auto user = token ? userForToken(*token) : std::nullopt;
    // A malformed query, a missing token, an unknown one and an expired one all end here, before
    // anything is written to disk.
    if (!user)
        return refuse(response, 401, "bug reports need the token of a login (query item token)");
    // The library refuses longer declared lengths already; this also covers chunked bodies.
    if (request.body.size() > maxReportBytes)
        return refuse(response, 413, "bug report larger than 16 MiB");

    const auto stored = storeReport(*user, request);
    if (!stored)
        return refuse(response, 500, "the report could not be stored");
    qInfo("bug report from user \"%s\" stored as %s", user->c_str(), stored->c_str());
    response.set_content("report stored\n", plainText);
}

void Service::content(const std::string &root, const httplib::Request &request,
                      httplib::Response &response)
{
    // The search starts at 1 to skip the leading slash: in "/content/a/b.txt" it finds 8, which
    // leaves "/a/b.txt". Plain "/content" has no second slash and gives an empty subPath.
    const size_t prefixEnd = request.path.find('/', 1);
    const std::string subPath
            = prefixEnd == std::string::npos ? std::string() : request.path.substr(prefixEnd);
    // An empty root means the folder was not configured, so every request for it gets 404.
    const auto file = root.empty() ? std::nullopt : resolveInside(root, subPath);
    if (!file) {
        response.status = 404;
        return;
    }
    serveFile(root, *file, request, response);
}

std::string Service::issueToken(const std::string &user)
{
    // Eight 32-bit values from the system's generator make 256 random bits, written as 64 hex
    // digits.
    std::array<quint32, 8> random{};
    QRandomGenerator::system()->fillRange(random.data(), int(random.size()));
    const QByteArray bytes(reinterpret_cast<const char *>(random.data()),
                           int(random.size() * sizeof(quint32)));
    const std::string token = bytes.toHex().toStdString();

    std::lock_guard<std::mutex> lock(tokensMutex);
    const auto now = std::chrono::steady_clock::now(); // under the lock: expiries stay in order
    // Every token has the same lifetime, so the queue is sorted by expiry and the loop can stop at
    // the first live entry. With a lifetime of 3600 s and tokens issued at 0 s and 100 s, a login
    // at 3650 s drops only the first.
    while (!expiries.empty() && expiries.front().first <= now) {
        tokens.erase(expiries.front().second);
        expiries.pop_front();
    }
    const auto expires = now + options.tokenLifetime;
    tokens[token] = Login{user, expires};
    expiries.emplace_back(expires, token);
    return token;
}

std::optional<std::string> Service::userForToken(const std::string &token)
{
    std::lock_guard<std::mutex> lock(tokensMutex);
    const auto it = tokens.find(token);
    // Expired tokens stay in the map until a later login clears them, so the time has to be
    // checked here too.
    if (it == tokens.end() || it->second.expires <= std::chrono::steady_clock::now())
        return std::nullopt;
    // Returned as a copy: the entry may be erased as soon as the lock is released.
    return it->second.user;
}

namespace {

// The launcher's log rides behind the game's, after a line of its own; a report of a launcher
// older than its log has none.
size_t launcherLogBytes(const std::string &body)
{
    const std::string separator = LauncherLog::reportSeparator;
    // The last separator counts, so the same text earlier in the game's part does not start the
    // launcher's log. With a body of 100 bytes and a 10-byte separator at 60, the log has 30
    // bytes.
    const size_t at = body.rfind(separator);
    return at == std::string::npos ? 0 : body.size() - at - separator.size();
}

} // namespace

// One file per report: a few header lines, an empty line, then the body exactly as sent.
// Written under a temporary name and renamed, so a reader never sees half a report.
std::optional<std::string> Service::storeReport(const std::string &user,
                                                const httplib::Request &request)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // An error here is not examined: if the folder is missing, the stream below fails to open and
    // the report is refused there.
    fs::create_directories(options.reportsDir, ec);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::array<char, 16> counter{};
    // The counter keeps apart the names of reports that arrive within the same millisecond. Four
    // digits are a minimum, and the buffer holds any 32-bit value.
    std::snprintf(counter.data(), counter.size(), "%04u", ++reportCounter);
    const std::string name = "report-" + utf8(now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
            + "-" + counter.data() + ".txt";
    const fs::path path = fs::path(options.reportsDir) / name;
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // needs no copy.
    const fs::path partial = fs::path(options.reportsDir) / ("." + name + ".part");

    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        // Escaped header values cannot hold a line break, so the first empty line always marks the
        // start of the body.
        out << "user: " << reportHeaderValue(user) << "\n"
            << "time: " << utf8(now.toString(Qt::ISODateWithMs)) << "\n"
            << "user-agent: " << reportHeaderValue(request.get_header_value("User-Agent")) << "\n"
            << "content-type: " << reportHeaderValue(request.get_header_value("Content-Type"))
            << "\n"
            << "bytes: " << request.body.size() << "\n"
            << "launcher-log-bytes: " << launcherLogBytes(request.body) << "\n"
            << "\n";
        out.write(request.body.data(), std::streamsize(request.body.size()));
        // Closed before the check, because buffered data may fail to reach the disk only at this
        // point. The check also catches a failed open or an earlier failed write.
        out.close();
        if (!out) {
            fs::remove(partial, ec);
            return std::nullopt;
        }
    }
    fs::rename(partial, path, ec);
    if (ec) {
        // This overwrites ec, which no longer matters: the failure is already decided, and only
        // the leftover file has to go.
        fs::remove(partial, ec);
        return std::nullopt;
    }
    return path.string();
}
