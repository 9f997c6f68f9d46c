#pragma once

// What the signature benches share: the test key they sign with, and the best time of a step.

#include "manifestsignature.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

namespace BenchSigning {

// The secret key at path, without a password; the program exits with 2 when it cannot be used.
inline std::unique_ptr<SigningKey> loadKey(const char *program, const QString &path)
{
    QFile keyFile(path);
    Problem error(Problem::Kind::UnusableKey, QStringLiteral("the file cannot be read"));
    auto key = keyFile.open(QIODevice::ReadOnly) ? SigningKey::load(keyFile.readAll(), {}, &error)
                                                 : nullptr;
    if (!key) {
        std::fprintf(stderr, "%s: cannot use %s: %s\n", program, qPrintable(path),
                     qPrintable(error.text));
        std::exit(2);
    }
    return key;
}

// The shortest of runs runs of step, in milliseconds; the program exits with 1 when one fails.
inline double bestMs(const char *program, int runs, const std::function<bool()> &step)
{
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!step()) {
            std::fprintf(stderr, "%s: a run failed\n", program);
            std::exit(1);
        }
        best = qMin(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace BenchSigning
