#pragma once

#include "scrambledstring.h"

// The built-in service addresses. Each use site has a holder of its own, filled by the
// first call of its accessor and wiped at process exit. Which addresses a program holds is
// chosen by the endpoints library it links.
namespace Endpoints {

ScrambledHolder &loginUrlForLogin();
ScrambledHolder &contentBaseForManifest();
ScrambledHolder &contentBaseForFile();
ScrambledHolder &testContentBaseForManifest();
ScrambledHolder &testContentBaseForFile();
ScrambledHolder &bugReportUrlForReport();

// Its presence in the launcher's folder selects the test content server, request by request.
inline constexpr char testServerProbeFile[] = "QMRTest.txt";
bool testServerSelected();

} // namespace Endpoints
