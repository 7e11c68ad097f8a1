#include "core/notices.h"

namespace devctl {

bool RegisterWatcher(uint32_t* lastNotice) {
    const ProcessId self = SelfProcess();
    bool registered = false;
    bool ok = WithGlobal([&](GlobalState& g) {
        *lastNotice = g.lastNotice;
        int free = -1;
        for (int i = 0; i < kMaxWatchers; ++i) {
            if (SameProcess(g.watchers[i], self)) { registered = true; return; }
            if (free < 0 && (g.watchers[i].pid == 0 || !ProcessAlive(g.watchers[i]))) free = i;
        }
        if (free >= 0) {
            g.watchers[free] = self;
            registered = true;
        }
    });
    return ok && registered;
}

void UnregisterWatcher() {
    const ProcessId self = SelfProcess();
    WithGlobal([&](GlobalState& g) {
        for (auto& w : g.watchers)
            if (SameProcess(w, self)) w = ProcessId{};
    });
}

std::vector<NoticeRecord> ReadNotices(uint32_t* last) {
    std::vector<NoticeRecord> out;
    WithGlobal([&](GlobalState& g) {
        uint32_t from = *last;
        if (g.lastNotice - from > static_cast<uint32_t>(kNoticeCapacity)) from = g.lastNotice - kNoticeCapacity;
        for (uint32_t s = from + 1; s != g.lastNotice + 1; ++s) {
            const NoticeRecord& n = g.notices[(s - 1) % kNoticeCapacity];
            if (n.seq == s) out.push_back(n);
        }
        *last = g.lastNotice;
    });
    return out;
}

bool PostNotice(NoticeKind kind, Address a, int32_t subtype, uint32_t* posted, uint32_t onlyProcess) {
    ProcessId watchers[kMaxWatchers] = {};
    bool ok = WithGlobal([&](GlobalState& g) {
        uint32_t seq = ++g.lastNotice;
        if (seq == 0) seq = ++g.lastNotice;
        if (posted) *posted = seq;
        NoticeRecord& n = g.notices[(seq - 1) % kNoticeCapacity];
        n.seq = seq;
        n.kind = kind;
        n.address = a;
        n.subtype = subtype;
        n.process = onlyProcess;
        for (int i = 0; i < kMaxWatchers; ++i)
            if (onlyProcess == 0 || g.watchers[i].pid == onlyProcess) watchers[i] = g.watchers[i];
    });
    if (!ok) return false;
    // Woken outside the lock; a watcher whose process is gone is dropped.
    for (const ProcessId& w : watchers) {
        if (w.pid == 0) continue;
        plat::unique_handle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, WatcherEventName(w.pid).c_str()));
        if (ev) {
            ::SetEvent(ev.get());
        } else if (!ProcessAlive(w)) {
            WithGlobal([&](GlobalState& g) {
                for (auto& x : g.watchers)
                    if (SameProcess(x, w)) x = ProcessId{};
            });
        }
    }
    return true;
}

}  // namespace devctl
