/*
 * Appends a compact JSON object per request to a file, with secret query values masked first. The
 * line is built outside the lock, and the mutex covers its writing, so lines from several threads
 * do not mix.
 */
#include "requestlog.h"

#include "formdata.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

#include <cstdlib>

namespace {

QString text(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

bool isSecret(std::string_view rawKey)
{
    // The key is decoded before it is compared, so "%74oken" counts as "token"; a key with a bad
    // escape is compared as sent.
    const std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
    return key == "token" || key == "pass";
}

} // namespace

std::string redactedQuery(const std::string &target)
{
    std::string_view query = queryOf(target);
    std::string out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!out.empty())
            out += '&';
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && isSecret(item.substr(0, eq))) {
            // The key stays as it was sent: "a=1&token=abc" becomes "a=1&token=-".
            out += item.substr(0, eq);
            out += "=-";
        } else {
            out += item;
        }
    }
    return out;
}

bool RequestLog::open(const std::string &path)
{
    out.open(path, std::ios::binary | std::ios::app);
    return bool(out);
}

void RequestLog::write(const httplib::Request &request, const httplib::Response &response)
{
    qint64 bytes = 0;
    // A HEAD reply sends no body even if its Content-Length names a size, so it counts as 0.
    // Otherwise the header comes first, because a streamed reply leaves response.body empty.
    if (request.method != "HEAD") {
        const std::string length = response.get_header_value("Content-Length");
        bytes = length.empty() ? qint64(response.body.size())
                               : qint64(std::strtoll(length.c_str(), nullptr, 10));
    }
    QJsonObject line{
            {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
            {"method", text(request.method)},
            {"path", text(request.path)},
            {"status", response.status},
            {"bytes", bytes},
            {"userAgent", text(request.get_header_value("User-Agent"))},
    };
    const std::string query = redactedQuery(request.target);
    if (!query.empty())
        line.insert(QStringLiteral("query"), text(query));

    const QByteArray json = QJsonDocument(line).toJson(QJsonDocument::Compact);
    std::lock_guard<std::mutex> lock(mutex);
    out.write(json.constData(), json.size());
    out.put('\n');
    // Flushed per line, so a reader of the file sees each request at once.
    out.flush();
}
