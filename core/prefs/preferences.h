#pragma once

#include "problem.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

// The game's preferences.json as the Quick Settings dialog sees it: nine keys shown as
// controls, every other key carried through untouched. Nothing here knows about widgets,
// so the dialog only copies these states onto its controls and back.

// A check box. `enabled` is false when the file holds the key in a form that cannot be
// read as the control's type (or lacks it); the dialog then leaves the box as the form
// made it and writes the key back exactly as it was read.
struct CheckControl
{
    bool enabled = true;
    bool checked = false;
};

// A drop-down list. It only receives entries when its key is usable; `index` selects one
// of them.
struct ListControl
{
    bool enabled = true;
    bool hasEntries = false;
    int index = -1;
};

// `altGraphics` is the "loadDisplay" key: checked means the alternate engine ("alt").
struct ControlStates
{
    CheckControl music;
    CheckControl sfx;
    CheckControl weakDisplay;
    CheckControl discord;
    CheckControl discordDetail;
    CheckControl screenshotToPicsFolder;
    CheckControl altGraphics;
    ListControl texQuality;
    ListControl resolutionMult;
};

struct ListEntry
{
    QString text;
    QVariant value;
};

// Entries of the two lists, in list order, with the value each writes to the file.
const QVector<ListEntry> &texQualityEntries();
const QVector<ListEntry> &resolutionMultEntries();

struct PreferencesLoad
{
    QVariantMap prefs;
    // The file as read, when it held a JSON document: a Save writes the values it leaves
    // alone exactly as they are written here.
    QByteArray text;
    // False when the file is missing, unreadable, empty or not JSON: the dialog then keeps
    // its form states and disables nothing.
    bool documentRead = false;
};

PreferencesLoad loadPreferences(const QString &path);

// The controls for a document that was read: usable keys give their state, the others
// come back disabled (their `checked` or `index` is then meaningless).
ControlStates controlStatesFromPreferences(const QVariantMap &prefs);

// Copies every enabled control into prefs. Disabled controls leave their key as read, and
// a list without entries adds nothing: the game reads neither a null nor a missing entry
// as a level.
QVariantMap applyControlStates(QVariantMap prefs, const ControlStates &states);

// One compact JSON object, keys in the map's (ascending) order. A value that original (the
// file as loaded) holds unchanged, and that no control wrote, keeps its text from there
// (numbers such as 123456789012345678, 1.0 or -0.0, string escapes), only its whitespace
// dropped and its nested keys sorted.
QByteArray serializePreferences(const QVariantMap &prefs, const QByteArray &original = {});

// Replaces the file as a whole: a failed or interrupted save leaves the previous file as it
// was, and the problem says why. original as for serializePreferences.
Problem savePreferences(const QString &path, const QVariantMap &prefs,
                        const QByteArray &original = {});
