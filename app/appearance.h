#pragma once

#include <QLatin1String>

// How the launcher looks on every screen and system: Qt's own high-DPI scaling and the faces
// compiled into the executable. Set up by the launcher's main and by the tests that show its
// forms, so both lay the forms out alike.
namespace Appearance {

// The families the forms ask for by name: the login form's and the dialogs'.
constexpr QLatin1String serifFamily("Liberation Serif");
constexpr QLatin1String sansFamily("Liberation Sans");

// Before the application object is made: scale by the screen's own factor (150% stays 1.5).
void prepareScaling();

// After it: the bundled faces, once per process. False, with a warning naming the face, when
// one did not load.
bool loadFonts();

} // namespace Appearance
