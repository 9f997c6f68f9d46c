#pragma once

#include "fileops.h"

#include <QFileInfo>
#include <QSet>
#include <QString>

namespace TestSupport {

// The system's file calls, except that a held file cannot be replaced, only moved away (a
// running program on Windows), and a pinned one can be neither (a file another process holds
// open without sharing). The mark goes with the file when it is moved away.
class FakeFileOps : public FileOps
{
public:
    void holdFile(const QString &path) { held.insert(key(path)); }
    void pinFile(const QString &path) { pinned.insert(key(path)); }
    void releaseFile(const QString &path)
    {
        held.remove(key(path));
        pinned.remove(key(path));
    }
    // Every replace after the next `count` fails.
    void failReplacesAfter(int count) { replacesLeft = count; }

    Problem replace(const QString &from, const QString &to) override
    {
        ++replaceCalls;
        if (held.contains(key(to)) || pinned.contains(key(to)))
            return {Problem::Kind::LocalFile, QStringLiteral("The file is in use")};
        if (replacesLeft == 0)
            return {Problem::Kind::LocalFile, QStringLiteral("Refused by the test")};
        if (replacesLeft > 0)
            --replacesLeft;
        return FileOps::replace(from, to);
    }

    Problem move(const QString &from, const QString &to) override
    {
        ++moveCalls;
        if (pinned.contains(key(from)))
            return {Problem::Kind::LocalFile, QStringLiteral("The file is in use")};
        if (const Problem problem = FileOps::move(from, to))
            return problem;
        held.remove(key(from));
        return {};
    }

    int replaceCalls = 0;
    int moveCalls = 0;

private:
    static QString key(const QString &path) { return QFileInfo(path).absoluteFilePath(); }

    QSet<QString> held;
    QSet<QString> pinned;
    int replacesLeft = -1;
};

} // namespace TestSupport
