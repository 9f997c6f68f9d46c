/*
 * Sets process-wide Qt state in two parts, split by the moment each must happen: Qt reads the
 * scaling settings while the application object is built.
 */
#include "appearance.h"

#include "logging.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStringList>

namespace Appearance {

void prepareScaling()
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Qt 5 would otherwise round 1.25 down to 1 and 1.5 up to 2.
    QApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

bool loadFonts()
{
    // Runs on the first call; later calls return that result, so a failed load is not retried.
    static const bool loaded = [] {
        bool all = true;
        for (const char *face : {"LiberationSerif-Regular.ttf", "LiberationSerif-Bold.ttf",
                                 "LiberationSans-Regular.ttf"}) {
            const QString path = QLatin1String(":/fonts/") + QLatin1String(face);
            // The failure id is -1; the loop goes on to try the other faces.
            if (QFontDatabase::addApplicationFont(path) < 0) {
                qCWarning(lcUi) << "Could not load the font" << path;
                all = false;
            }
        }
        return all;
    }();
    return loaded;
}

} // namespace Appearance
