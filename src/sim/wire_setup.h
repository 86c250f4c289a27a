// What WXTEST_SIM adds to the wire beyond the cable kinds the chip makes itself: a capture
// file of every adapter's frames (pcap=FILE) and a cable into a host TAP interface
// (cable=tap:NAME). The host opens them before anything is drawn, so that a file that
// cannot be created or an interface that cannot be had is a message and not a broken
// screen.
#pragma once
#include <string>
#include "sim/bench_config.h"

class SimPc;

// Opens what bench asks for and connects it to the adapters of pc: one capture file for
// all of them (their frames interleaved by time), and a TAP interface for each card with
// cable=tap:NAME (cards that name the same interface hang on it together).
// Whatever was attached before is detached first. On failure nothing stays open: no
// interface is left behind and no capture file is made; error says what is wrong.
// Without pcap= and cable=tap: it does nothing and returns true.
bool attach_wire_extras(SimPc& pc, const BenchConfig& bench, std::string& error);

// Closes the capture (its last frames reach the file) and the TAP interfaces (those the
// program created disappear). The adapters keep their cables, which carry nothing now.
// Runs by itself at a normal exit (exit(), or a return from main) when not called; not
// after _exit(), where the capture's last buffered frames would be lost. Calling it again
// does nothing.
void detach_wire_extras();

// Why the capture stopped before its end (a write failed), once it is detached, for the
// host to tell the user after the screen is reset; empty when it did not, and again
// after the next attach.
const std::string& wire_extras_failure();
