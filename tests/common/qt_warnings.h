#pragma once
// Window tests fail on every Qt warning that is not on the allow list of qt_warnings.cpp, so
// that a new binding loop, a failed assignment or a misused Qt class shows at once.
//
//   void initTestCase() { tegu::test::failOnQtWarnings(); ... }
//
// Call it in initTestCase: QtTest installs its own message handler when the run starts, and
// this one goes on top of it (every message still reaches the test log). A warning fails the
// test function running when the main thread handles it; one from another thread is handed
// to the main thread first. QTest::ignoreMessage does not reach this handler: a warning a test
// expects goes on the allow list.

#include <QString>

namespace tegu::test {

void failOnQtWarnings();
bool isAllowedQtWarning(const QString& message);

} // namespace tegu::test
