#pragma once

#include "testhelpers.h"
#include "updatesession.h"

#include <QSignalSpy>
#include <QString>

namespace TestSupport {

// How one update of a session ended.
struct UpdateOutcome
{
    QString end; // "launch", "launcher", "failed" or "none" (still running at the timeout)
    Problem::Kind failure = Problem::Kind::None;
    QString message; // the player's text
    QString gameServer;
};

// The whole update as the window starts it: session.start(verify), from its manifest source
// to its one ending signal. Header-only: the session's program links its own manifest keys.
inline UpdateOutcome runUpdate(UpdateSession &session, bool verify = false, int timeoutMs = 60000)
{
    UpdateOutcome outcome;
    outcome.end = QStringLiteral("none");
    QSignalSpy failed(&session, &UpdateSession::failed);
    QSignalSpy launch(&session, &UpdateSession::readyToLaunch);
    QSignalSpy replaced(&session, &UpdateSession::launcherReplaced);
    session.start(verify);
    waitUntil([&] { return failed.size() + launch.size() + replaced.size() > 0; }, timeoutMs);
    if (!failed.isEmpty()) {
        outcome.end = QStringLiteral("failed");
        const Problem problem = failed.first().at(0).value<Problem>();
        outcome.failure = problem.kind;
        outcome.message = problem.text;
    } else if (!launch.isEmpty()) {
        outcome.end = QStringLiteral("launch");
        outcome.gameServer = launch.first().at(0).toString();
    } else if (!replaced.isEmpty()) {
        outcome.end = QStringLiteral("launcher");
    }
    return outcome;
}

} // namespace TestSupport
