// One device behind a device address, as the control's calls reach it. The
// control itself decodes the names, argument forms and attribute lists, keeps
// the handles, logs the calls and delivers the notifications; a device only
// answers for its own scale. Two kinds sit behind this interface: the
// simulated scale (simulated/) and a scale on a serial port (serial/).
#pragma once
#include "core/errors.h"
#include "core/sharedstate.h"
#include <memory>
#include <string>

namespace devctl {

struct Outcome {
    long result;
    long error;             // 0 when the call succeeded
    bool injected = false;  // the result is an injected one
    std::string why = {};   // a failure's reason, for the call log
    std::string wire = {};  // what the device sent, for the call log
    uint32_t notice = 0;    // a notification the call posted, delivered before the call returns
};

class Device {
public:
    virtual ~Device() = default;
    virtual Outcome Initialize() = 0;
    // weightMode is the open list's "weightMode" entry (1 kilogram, otherwise
    // pound), or -1 when the list has none.
    virtual Outcome Open(const ProcessId& p, long handle, uint32_t instance, long weightMode) = 0;
    virtual Outcome Close(const ProcessId& p, long handle) = 0;
    // Places the record in *rec; result is the number of bytes to copy.
    virtual Outcome Read(long handle, ScaleData* rec) = 0;
    virtual Outcome Ioctl(const ProcessId& p, long handle, long request) = 0;

    // A scale that computes the price itself (a serial scale speaking the
    // Dialog records). Only such a device is given a priced read (PosRead
    // with a ScalePricedRead) and the price capabilities request
    // (POS_IOCTL_PRICE_CAPS); for every other device both stay an ordinary
    // read and an unknown request, as they always were.
    virtual bool ComputesPrice() const { return false; }
    // Reads the request half of *r, which the control copied from the caller
    // and checked the size of, and fills its answer half; result as Read's:
    // sizeof(ScalePricedRead) when the answer half is to be copied back, 0
    // for a failed read.
    virtual Outcome ReadPriced(long handle, ScalePricedRead* r) {
        (void)handle;
        (void)r;
        return {0, DEVCTL_ERR_BAD_BUFFER};
    }
    // Fills *caps (its size checked by the control); result 0 or -1.
    virtual Outcome PriceCaps(const ProcessId& p, long handle, ScalePriceCaps* caps) {
        (void)caps;
        return Ioctl(p, handle, POS_IOCTL_PRICE_CAPS);
    }
};

// Acquire exclusivity, the same for every kind of device: the holder (a
// process and one of its handles) is kept in the address's shared block, so
// that it holds between handles, instances and processes; a holder whose
// process has ended no longer counts. The caller holds the block's lock.
bool Holds(const DeviceState& d, const ProcessId& p, long handle);
bool HeldByOther(DeviceState& d, const ProcessId& p, long handle);
void DropDeadHolder(DeviceState& d);
Outcome TakeHolder(DeviceState& d, const ProcessId& p, long handle);   // 301: 314 or 313 when it cannot
Outcome GiveBackHolder(DeviceState& d, const ProcessId& p, long handle);  // 304: 906 when not the holder
// A handle that closes gives up the device and its open record.
void ForgetHandle(DeviceState& d, const ProcessId& p, long handle);
// Records an open handle; 907 when the address has no free open record.
Outcome RecordOpen(DeviceState& d, const ProcessId& p, long handle, uint32_t instance);

}  // namespace devctl
