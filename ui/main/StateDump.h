// VORLEK_STATE_FILE=<file>: a few facts of the window are written there every
// 100 ms, so that end-to-end tests can see what the program does. Read from
// the window's state value alone (and the message boxes open).
//
// Threads: GUI thread only.
#pragma once

class QTimer;
class TWindowSeam;

// Does nothing without the variable; the timer is the caller's.
void InstallStateDump(TWindowSeam* window, QTimer& timer);
