/*
 * Defines the launcher's log categories, each of which passes messages from info level up unless
 * logging rules override it.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcManifest, "launcher.manifest", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpdate, "launcher.update", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTransfer, "launcher.transfer", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProof, "launcher.proof", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUi, "launcher.ui", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPublish, "launcher.publish", QtInfoMsg)
