// A device on the PC's bus: anything the PC places in its I/O space that also keeps its
// own time and drives an interrupt request line. The PC brings every device up to date
// and samples its line at every interrupt point, all through this one interface.
#pragma once
#include <cstdint>
#include "sim/io_bus.h"

// What a device tells the machine it sits in, and nothing more: its request line or
// the time of its next event may have changed, so the next interrupt point must look.
class DeviceListener {
public:
    virtual void device_changed() = 0;

protected:
    ~DeviceListener() = default;
};

// How a device fed from outside (polled) lets the host rest in a key wait: either it must
// be polled at the pacing points all the same (paced), or nothing reaches it but through
// a host descriptor (fd; -1: nothing can reach it), whose readiness is to end the rest.
struct RestWatch {
    bool paced = true;
    int fd = -1;
};

class SimDevice : public IoDevice {
public:
    virtual void advance_to(uint64_t now_ns) = 0;   // runs every event due by now
    virtual uint64_t next_event_ns() const = 0;     // UINT64_MAX when nothing is pending
    virtual bool irq_line() const = 0;
    virtual void quiesce() = 0;
    // Something from outside the PC (a host interface) to take in at every point.
    virtual void poll(uint64_t /*now_ns*/) {}
    virtual bool polled() const { return false; }
    // Asked of a polled device where the host is about to rest: it takes in what has come
    // from outside by now, however soon after its last poll, and says how the rest may
    // wait for more. A device that does not say is paced.
    virtual RestWatch prepare_rest(uint64_t /*now_ns*/) { return {}; }
    // Who hears device_changed (nullptr: nobody). The PC listens to its own boards; a
    // test's device is never told of the PC, which then looks at it at every point.
    virtual void set_listener(DeviceListener* /*listener*/) {}
};
