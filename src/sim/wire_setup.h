// What WXTEST_SIM adds to the wire beyond the cable kinds the chip makes itself: a capture
// file of every adapter's frames (pcap=FILE) and a cable into a host TAP interface
// (cable=tap:NAME). The host opens them before anything is drawn, so that a file that
// cannot be created or an interface that cannot be had is a message and not a broken
// screen.
#pragma once
#include <string>
#include "sim/bench_config.h"

class SimPc;
namespace output_target {
class Target;
}

// Opens what bench asks for and connects it to the adapters of pc: one capture file for
// all of them (their frames interleaved by time), and a TAP interface for each card with
// cable=tap:NAME (cards that name the same interface hang on it together).
// Whatever was attached before is detached first. On failure nothing stays open: no
// interface is left behind and no capture file is made; error says what is wrong.
// Without pcap= and cable=tap: it does nothing and returns true.
//
// With CaptureStart::Later the capture's target is only looked at (and refused as an output
// may be); the file is made by start_wire_capture(), once the program knows it will run, so
// that a run that never starts (a usage text, a refusal) leaves an existing file as it was.
enum class CaptureStart { Now, Later };
bool attach_wire_extras(SimPc& pc, const BenchConfig& bench, std::string& error,
                        CaptureStart start = CaptureStart::Now);

// Makes the capture file a CaptureStart::Later attach looked at and starts recording the
// adapters' frames into it; true when there is none. False and a message naming the file.
bool start_wire_capture(std::string& error);

// The capture's target while start_wire_capture() has not made it (nullptr otherwise), for
// a program to tell whether another of its outputs names the same file.
const output_target::Target* wire_capture_target();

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
