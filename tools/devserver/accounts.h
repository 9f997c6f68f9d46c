#pragma once

#include <map>
#include <optional>
#include <string>

// User names and passwords, from a file of "user:password" lines (the password is
// everything after the first colon; blank lines and lines starting with '#' are skipped).
class Accounts
{
public:
    // The sample account player:quill.
    static Accounts sample();

    // nullopt, with a message in *error, when the file cannot be read or a line is not
    // "user:password". The message names the line, never its content.
    static std::optional<Accounts> load(const std::string &path, std::string *error);

    bool check(const std::string &user, const std::string &password) const;
    size_t size() const { return passwords.size(); }

private:
    std::map<std::string, std::string> passwords;
};
