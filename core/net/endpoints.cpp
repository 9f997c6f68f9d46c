/*
 * Gives each use of a built-in address its own static holder, and tests for the file that selects
 * the test server. An accessor fills its holder on the first call and returns it still scrambled;
 * the caller turns it readable with unscramble(), which changes it in place for later callers too.
 * Because manifest and file requests have separate holders for the same address, reading one
 * leaves the other scrambled.
 */
#include "endpoints.h"

#include "endpointtexts.h"

#include <QFile>

#include <cstdlib>
#include <mutex>

// The literal is consumed only by the constant expression, so the executable holds the
// scrambled bytes alone; capacity follows the configured text.
#define LAUNCHER_DEFINE_HOLDER(Function, Text, Key)                                                \
    ScrambledHolder &Function()                                                                    \
    {                                                                                              \
        static ScrambledString<sizeof(Text)> holder;                                               \
        static std::once_flag once;                                                                \
        std::call_once(once, [] {                                                                  \
            static constexpr auto scrambled = scrambleText(Text, Key);                             \
            holder.fill(scrambled, Key);                                                           \
            std::atexit([] { holder.wipe(); });                                                    \
        });                                                                                        \
        return holder;                                                                             \
    }

namespace Endpoints {

// The exit handler is registered by the first call, so an unused holder is neither filled nor
// wiped. The once flag stays spent after the wipe: a later call returns a zeroed holder. Text must
// be a string literal, as sizeof has to count its characters and the NUL.
LAUNCHER_DEFINE_HOLDER(loginUrlForLogin, LAUNCHER_LOGIN_URL_TEXT, LAUNCHER_SCRAMBLE_KEY_VALUE)
LAUNCHER_DEFINE_HOLDER(contentBaseForManifest, LAUNCHER_CONTENT_BASE_URL_TEXT,
                       LAUNCHER_SCRAMBLE_KEY_VALUE)
LAUNCHER_DEFINE_HOLDER(contentBaseForFile, LAUNCHER_CONTENT_BASE_URL_TEXT,
                       LAUNCHER_SCRAMBLE_KEY_VALUE)
LAUNCHER_DEFINE_HOLDER(testContentBaseForManifest, LAUNCHER_TEST_CONTENT_BASE_URL_TEXT,
                       LAUNCHER_SCRAMBLE_KEY_VALUE)
LAUNCHER_DEFINE_HOLDER(testContentBaseForFile, LAUNCHER_TEST_CONTENT_BASE_URL_TEXT,
                       LAUNCHER_SCRAMBLE_KEY_VALUE)
LAUNCHER_DEFINE_HOLDER(bugReportUrlForReport, LAUNCHER_BUG_REPORT_URL_TEXT,
                       LAUNCHER_REPORT_SCRAMBLE_KEY_VALUE)

bool testServerSelected()
{
    // The relative name is looked up in the current working directory on each call, so adding or
    // removing the file takes effect without a restart.
    return QFile::exists(QString::fromLatin1(testServerProbeFile));
}

} // namespace Endpoints
