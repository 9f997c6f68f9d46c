#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The gzip copy a release serves beside its manifest ("manifest.json.gz"): the same bytes,
// smaller on the wire. The signature stays over the plain bytes.
namespace GzipCopy {

inline constexpr char suffix[] = ".gz";

// True when bytes begin as a gzip member does; JSON never does.
bool isGzip(const QByteArray &bytes);

// One gzip member of the whole of plain.
QByteArray compress(const QByteArray &plain, int level = 9);

// Inflates the gzip bytes into *plain, never holding more than cap bytes of output: a copy
// that would inflate past it is refused as soon as it does. false: *error says why, and
// *tooLarge (if set) whether the cap was the reason.
bool inflate(const QByteArray &gzip, qint64 cap, QByteArray *plain, QString *error,
             bool *tooLarge = nullptr);

} // namespace GzipCopy
