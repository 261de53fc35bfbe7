// COsServices: the clock and the memory probe the scheduler reads, behind an
// interface so tests can drive throttling and clock jumps without waiting or
// touching the machine. Called on the scheduler thread.
#pragma once

// Resident bytes of this process from /proc/self/statm; 0 when unreadable.
unsigned long GetHeapAllocatedBytes();

class COsServices {
public:
    virtual ~COsServices() = default;
    // Seconds since the epoch, as time() gives them.
    virtual long Now();
    // The memory probe; GetHeapAllocatedBytes by default.
    virtual unsigned long ResidentBytes();
};

// The real services, shared by every core that has no others.
COsServices& DefaultOsServices();
