#include "staticfiles.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include <sys/stat.h>

namespace {

constexpr size_t readChunk = 256 * 1024;

std::string contentTypeFor(const std::string &path)
{
    const auto endsWith = [&path](const std::string &suffix) {
        return path.size() >= suffix.size()
                && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".json"))
        return "application/json";
    if (endsWith(".txt") || endsWith(".log"))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string httpDate(time_t time)
{
    std::tm utc{};
    gmtime_r(&time, &utc);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text.data();
}

// realpath() resolves every symbolic link, so a link inside root that points elsewhere is
// caught here rather than served.
bool reallyInside(const std::string &root, const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> realRoot(realpath(root.c_str(), nullptr),
                                                         &std::free);
    std::unique_ptr<char, decltype(&std::free)> realPath(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!realRoot || !realPath)
        return false;
    std::string prefix = realRoot.get();
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return std::string(realPath.get()).rfind(prefix, 0) == 0;
}

// Leaves at most one range, clamped to the file, in request.ranges; false when the range
// cannot be satisfied. The library's own range code (0.11.4) answers a range that runs
// past the end with a Content-Length it never sends, and labels multipart parts with a
// total of 0, so it only ever gets ranges that already fit. Several ranges get the whole
// file, which a server may always answer instead.
bool normalizeRanges(const httplib::Request &request, size_t size)
{
    // The request is the library's own object; the handler API just hands it over as const.
    auto &ranges = const_cast<httplib::Request &>(request).ranges;
    if (ranges.size() != 1) {
        ranges.clear();
        return true;
    }
    const auto total = ssize_t(size);
    auto [first, last] = ranges.front(); // -1 stands for an omitted number
    if (first < 0) { // "-N": the last N bytes
        if (last <= 0 || total == 0)
            return false;
        first = std::max<ssize_t>(0, total - last);
        last = total - 1;
    } else {
        if (first >= total)
            return false;
        if (last < 0 || last >= total)
            last = total - 1;
    }
    ranges.front() = {first, last};
    return true;
}

// "gzip" among the codings of Accept-Encoding, with no q=0.
bool acceptsGzip(const httplib::Request &request)
{
    const std::string accepted = request.get_header_value("Accept-Encoding");
    for (size_t start = 0; start < accepted.size();) {
        const size_t comma = std::min(accepted.find(',', start), accepted.size());
        std::string coding = accepted.substr(start, comma - start);
        start = comma + 1;
        coding.erase(std::remove(coding.begin(), coding.end(), ' '), coding.end());
        const size_t semicolon = coding.find(';');
        if (coding.substr(0, semicolon) != "gzip")
            continue;
        const size_t q = coding.find("q=", semicolon);
        return semicolon == std::string::npos || q == std::string::npos
                || std::strtod(coding.c_str() + q + 2, nullptr) > 0;
    }
    return false;
}

} // namespace

std::optional<std::string> resolveInside(const std::string &root, const std::string &subPath)
{
    std::string relative;
    size_t start = 0;
    while (start <= subPath.size()) {
        const size_t slash = std::min(subPath.find('/', start), subPath.size());
        const std::string segment = subPath.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == ".." || segment.find('\\') != std::string::npos
            || segment.find('\0') != std::string::npos)
            return std::nullopt;
        relative += '/';
        relative += segment;
    }
    if (relative.empty())
        return std::nullopt;
    return root + relative;
}

void serveFile(const std::string &root, const std::string &path, const httplib::Request &request,
               httplib::Response &response)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !reallyInside(root, path)) {
        response.status = 404;
        return;
    }
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*file) {
        response.status = 404;
        return;
    }

    // A manifest goes out as the gzip copy the publisher wrote beside it, to a client that
    // takes gzip and asks for the whole; the client inflates it to the signed bytes.
    const std::string gzipPath = path + ".gz";
    struct stat gzipInfo
    {
    };
    const bool asGzip = contentTypeFor(path) == "application/json" && request.ranges.empty()
            && acceptsGzip(request) && ::stat(gzipPath.c_str(), &gzipInfo) == 0
            && S_ISREG(gzipInfo.st_mode) && reallyInside(root, gzipPath);
    if (contentTypeFor(path) == "application/json")
        response.set_header("Vary", "Accept-Encoding");
    if (asGzip) {
        auto gzip = std::make_shared<std::ifstream>(gzipPath, std::ios::binary);
        if (*gzip) {
            file = gzip;
            info.st_size = gzipInfo.st_size;
            response.set_header("Content-Encoding", "gzip");
        }
    }

    const std::string lastModified = httpDate(info.st_mtime);
    response.set_header("Last-Modified", lastModified);
    response.set_header("Accept-Ranges", "bytes");
    const std::string type = contentTypeFor(path);
    const size_t size = size_t(info.st_size);
    // A range of a copy the client no longer holds would splice two files: send it whole.
    if (request.has_header("If-Range") && request.get_header_value("If-Range") != lastModified)
        const_cast<httplib::Request &>(request).ranges.clear();
    if (!normalizeRanges(request, size)) {
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (size == 0) {
        response.set_content(std::string(), type);
        return;
    }
    // Streamed in chunks, so a large file never sits in memory whole.
    response.set_content_provider(size, type,
                                  [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                      std::vector<char> buffer(std::min(length, readChunk));
                                      file->clear();
                                      file->seekg(std::streamoff(offset));
                                      file->read(buffer.data(), std::streamsize(buffer.size()));
                                      const std::streamsize got = file->gcount();
                                      return got > 0 && sink.write(buffer.data(), size_t(got));
                                  });
}
