// VORLEK_STALL_LOG=<file>: for the benchmarks, every gap over 20 ms between
// the ticks of a 10 ms timer on the GUI thread, as "<end> <gap>" a line in ms
// (the end on CLOCK_MONOTONIC), written as it happens. A gap over 40 ms is
// followed by what the GUI thread was in: its system call and its stack,
// sampled once in the gap, as " <syscall> <module>+<offset>..." on that line.
#pragma once

class QTimer;

void installStallProbe(QTimer& timer);
