// The notification queue in the global block: requests from any process to
// tell the control instances of a device that it went offline or online or
// was released. Each process hosting instances registers a watcher and is
// woken through its own named event.
#pragma once
#include "core/sharedstate.h"
#include <vector>

namespace devctl {

// Registers this process's watcher and returns the sequence number of the
// newest notice, so that only later ones are delivered.
bool RegisterWatcher(uint32_t* lastNotice);
void UnregisterWatcher();
// Notices after *last (at most the queue's capacity); *last moves on.
std::vector<NoticeRecord> ReadNotices(uint32_t* last);

}  // namespace devctl
