#pragma once

#include "patcher.h"
#include "resumepolicy.h"

#include <QString>

class FileOps;
class TransferJournal;
struct UpdateJob;

// The next whole copy of a file: where it comes from (compressed for the first two), where it
// lands, the most bytes it may have, and whether it continues a partial copy the journal kept.
struct CopyPlan
{
    bool packed = false;
    QString url;
    QString destination;
    qint64 limit = 0;
    ResumePolicy::Start start;

    // Plans copy job->attempt of job's file from base and gives job the stem of its
    // temporaries: the journaled one when it continues, else a fresh one (its old temporaries
    // gone). A journal entry it cannot continue goes, with its partial copy.
    static CopyPlan make(UpdateJob *job, const QString &base, TransferJournal *journal);
};

// A file the player has in another version, whose entry has a block index, is patched first:
// only the parts it lacks are fetched. Once per update, before any whole copy, and never
// beside a partial copy the journal kept (that one is already on its way).
bool mayPatch(const UpdateJob &job, bool journaled, const QString &gameFolder);
// What the patch of job's file (in gameFolder) reads and where it lands; job gets a fresh stem
// for it.
Patcher::Source patchSource(UpdateJob *job, const QString &base, const QString &gameFolder,
                            FileOps *ops);
