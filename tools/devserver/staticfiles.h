#pragma once

#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The file a decoded URL path names inside root, or nullopt when the path could leave root:
// a ".." segment, a backslash (a separator to Windows clients and some tools) or a NUL byte.
// Empty and "." segments are skipped, so "/./a.exe" names "a.exe". Only the text is checked;
// serveFile() also refuses files that symbolic links place outside root.
std::optional<std::string> resolveInside(const std::string &root, const std::string &subPath);

// Answers a GET or HEAD for the regular file at path inside root: its bytes, Content-Length,
// Content-Type by extension, Last-Modified, and ranges as the server library applies them.
// A ".json" file with a gzip copy beside it ("manifest.json.gz") goes out as that copy, with
// Content-Encoding: gzip, to a client that accepts gzip and asks for no range.
// Anything else (missing, a folder, outside root, unreadable) is 404.
void serveFile(const std::string &root, const std::string &path, const httplib::Request &request,
               httplib::Response &response);
