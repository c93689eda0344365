#pragma once
// The relaunch: a detached waiter starts the new binary only after the old process has
// exited, so the two never hold the store or the gateway ports at once.

#include <QString>

namespace tegu::update {

// Starts program (without arguments) once process pid has ended; when program is gone by
// then, fallback instead (the install's backup, whose start puts the install back). False,
// with the reason in error, when the waiter could not be started. waiterPid: the process
// that becomes the started program.
bool startAfterExit(qint64 pid, const QString& program, QString* error, const QString& fallback = {},
                    qint64* waiterPid = nullptr);

} // namespace tegu::update
