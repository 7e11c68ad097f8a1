// The call log: a ring of fixed-size records in the global block.
#include "core/sharedstate.h"

namespace devctl {

void AppendLog(LogRecord& rec) {
    if (!rec.time) rec.time = NowTicks();
    WithGlobal([&](GlobalState& g) {
        rec.seq = ++g.lastLog;
        if (rec.seq == 0) rec.seq = ++g.lastLog;  // 0 never names a record
        g.log[(rec.seq - 1) % kLogCapacity] = rec;
    });
}

}  // namespace devctl
