#pragma once

#include "problem.h"

#include <QHash>
#include <QSet>
#include <QString>

// Where an update's new bytes wait until their digest proves them: a folder of the launcher's
// own, never a name beside the file they replace (a game file may be called anything, and a
// player's link beside it must never be written through). There is one such folder at the top
// of the game folder and one at the top of every folder link that leads to another file
// system, so the final rename never crosses file systems and stays one step.
//
// Each file being fetched has a short stem of its own: "<stem>.qtzip" while its compressed copy
// arrives, "<stem>.qtpart" while it is unpacked or fetched plain. Temporaries are only ever
// created new and exclusive (see openNew), so a link planted under such a name is refused,
// never followed.
class StagingArea
{
public:
    // localPath values are "./..." within gameFolder, an absolute path.
    explicit StagingArea(const QString &gameFolder);

    // The staging folder for the file at localPath (its parent folder must exist), made when
    // missing. Whatever stands at the staging folder's name and is not a real folder (a link,
    // a file) is removed first, never followed.
    Problem folderFor(const QString &localPath, QString *folder);

    // A stem that is free in folder.
    static QString newStem(const QString &folder);
    static QString packedName(const QString &folder, const QString &stem);
    static QString stagedName(const QString &folder, const QString &stem);

    // Removes both temporaries of stem in folder.
    static void remove(const QString &folder, const QString &stem);

    // Removes every entry of the staging folders of localPaths (and of the top one) but the
    // temporaries whose stem is in keep, then each of those folders left empty.
    void sweep(const QSet<QString> &keep, const QStringList &localPaths);

private:
    QString baseFor(const QString &localPath) const;
    QString folderIn(const QString &base) const;

    QString top; // the game folder

    QHash<QString, QString> folderOfParent; // parent folder -> its staging folder
};

// Opens path as a new file of its own: fails if anything (a file, a link, dangling or not)
// already has that name, so nothing is ever written through a name another made.
bool openNewFile(class QFile *file);
