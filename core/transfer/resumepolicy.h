#pragma once

#include "transferjournal.h"

#include <QByteArray>
#include <QString>

#include <functional>

// When a cut download is continued, and what a server's answer to a continued request means.
// The session and the transfer ask here; neither decides on its own.
namespace ResumePolicy {

// Smaller files are fetched again whole after a cut: a journal entry would cost more than the
// bytes it saves.
inline constexpr qint64 smallestResumable = 1024 * 1024;

// An answer worth a journal entry: a file large enough, and a validator a later request may
// carry back in If-Range.
bool worthJournaling(qint64 fileSize, const QByteArray &validator);

struct Start
{
    bool resume = false; // continue the entry's partial copy
    qint64 offset = 0; // its bytes to keep
    QByteArray validator; // to send back in If-Range
    bool discardEntry = false; // the entry and its partial copy go
};

// Before a copy is asked for: entry is the journal's for the file (or null), url and hash
// those of the copy about to be asked for. heldBytes is asked only for an entry of this very
// copy: the whole bytes its partial copy holds, -1 when that is not a regular file.
Start planStart(const TransferJournal::Entry *entry, const QString &url, const QString &hash,
                const std::function<qint64()> &heldBytes);

enum class Answer {
    Append, // the bytes asked for: written after those held
    Whole, // the whole file from its first byte: the bytes held go
    StartOver, // a range of something else, or refused: ask again from the first byte
    NotTheFile, // an error page or the like: its body is no copy of the file
};

// A reply's head, for a request that kept `held` bytes (0: none) and sent sentValidator.
Answer judgeAnswer(qint64 held, const QByteArray &sentValidator, int status,
                   const QByteArray &contentRange, const QByteArray &validator);
// A reply's head, for a request of bytes first to last: Append for a 206 naming exactly
// those bytes, NotTheFile for anything else (a server ignoring Range sends the whole file).
Answer judgeRange(qint64 first, qint64 last, int status, const QByteArray &contentRange);

// A 206 to a request for bytes first to at most last of a whole (one piece under a download
// limit): the bytes it names and the whole's length; last -1 when it names anything else
// than those bytes, or bytes up to the whole's end, of a whole of known length.
struct Piece
{
    qint64 last = -1;
    qint64 total = -1;
};
Piece judgePiece(qint64 first, qint64 last, int status, const QByteArray &contentRange);

} // namespace ResumePolicy
