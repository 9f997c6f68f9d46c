/*
 * Keeps user names and passwords in a map, filled with one fixed account or from a text file, and
 * tells whether a pair matches. Loading is all or nothing: the first malformed line discards the
 * accounts read before it.
 */
#include "accounts.h"

#include <fstream>

Accounts Accounts::sample()
{
    Accounts accounts;
    accounts.passwords["player"] = "quill";
    return accounts;
}

std::optional<Accounts> Accounts::load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the accounts file " + path;
        return std::nullopt;
    }
    Accounts accounts;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Binary mode keeps the '\r' of a CRLF line end, which would otherwise become the last
        // character of the password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) {
            *error = path + " line " + std::to_string(number) + ": expected user:password";
            return std::nullopt;
        }
        accounts.passwords[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return accounts;
}

bool Accounts::check(const std::string &user, const std::string &password) const
{
    const auto it = passwords.find(user);
    return it != passwords.end() && it->second == password;
}
