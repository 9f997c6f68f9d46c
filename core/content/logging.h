#pragma once

#include <QLoggingCategory>

// One category per area of the update. Information and warnings go to the log; debug output
// is off unless QT_LOGGING_RULES turns it on (for example "launcher.update.debug=true").
Q_DECLARE_LOGGING_CATEGORY(lcManifest) // "launcher.manifest": fetch, signature, parse, walk
Q_DECLARE_LOGGING_CATEGORY(lcUpdate) // "launcher.update": the queue and each file's stage
Q_DECLARE_LOGGING_CATEGORY(lcTransfer) // "launcher.transfer": copies on the wire, resuming
Q_DECLARE_LOGGING_CATEGORY(lcProof) // "launcher.proof": unpacking and digests
Q_DECLARE_LOGGING_CATEGORY(lcUi) // "launcher.ui": the windows, their fonts and scaling
Q_DECLARE_LOGGING_CATEGORY(lcPublish) // "launcher.publish": the publisher's steps and their times
