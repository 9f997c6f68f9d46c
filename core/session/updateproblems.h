#pragma once

#include "problem.h"

#include <QCoreApplication>
#include <QString>

struct WalkResult;

// What the player reads when an update stops for a reason of its own (the network's, the
// disk's and the signature's come from their units). One place for the session's texts.
class UpdateProblems
{
    Q_DECLARE_TR_FUNCTIONS(UpdateProblems)

public:
    // A game path as the player knows it, without the walk's "./".
    static QString shownPath(const QString &localPath);

    static Problem unreadableManifest(const QString &reason, const QString &detail);
    // A path the walk cannot use: a folder where a file goes, a file where a folder goes, or
    // a name too long for the system; no problem when there is none.
    static Problem walkProblem(const WalkResult &result);
    static Problem folderNotCreated(const QString &folder, const QString &reason);
    static Problem notWritten(const QString &download, const QString &reason);
    // A patch that could not write its staged file: a full disk says so, any other failure
    // names the game file; the patch's own words go to the log only.
    static Problem patchNotWritten(const QString &localPath, const Problem &local);
    // Every copy of a file was tried: stalled ones are no proof of a corrupt file.
    static Problem copiesStalled(const QString &name);
    static Problem copiesCorrupt(const QString &name);
};
