#pragma once

#include <QString>

// Names the launcher keeps for itself in the game folder. The walk never lets a manifest
// entry take them, and the publisher refuses a game folder that has them.
namespace ContentNames {

// The folder where new bytes wait for their proof, at the top of the game folder and of
// every folder link to another file system.
inline constexpr char stagingFolder[] = "launcher-staging";
// Held by the launcher that is updating the folder.
inline constexpr char lockFile[] = "launcher.lock";

// The longest path below the game folder a release may hold: Windows counts the whole path
// against 260 characters, and 60 stay for the folder the installer puts the game in
// (%LOCALAPPDATA%\Quillmoor\ under a long user name) and the launcher's temporaries.
inline constexpr int maxGamePathLength = 200;

inline constexpr char packedSuffix[] = ".qtzip"; // a compressed copy, as served and while fetched
inline constexpr char stagedSuffix[] = ".qtpart"; // new bytes while unpacked or fetched plain

} // namespace ContentNames
