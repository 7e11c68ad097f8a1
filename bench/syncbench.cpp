// A synchronous ReadWeight of a settled weight against its floor: one PosRead
// Invoke on a control of the benchmark's own plus one trivial Invoke.
#include "families.h"
#include "calls.h"
#include "session.h"
#include "wire/names.h"
#include "device/openattributes.h"
#include "device/posaccess.h"
#include "platform/opos.h"
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

// A control instance of the benchmark's own, opened on the session's scale:
// the floor's PosRead goes through it exactly as the service object's does.
class FloorControl {
public:
    ~FloorControl() {
        if (m_handle > 0) m_pa.PosClose(m_handle);
        if (m_initialized) m_pa.PosTerm(nullptr);
        m_pa.Disconnect();
    }
    std::string Open(const Session& s) {
        if (m_pa.Connect(kDeviceControlProgId) != 0) return "the simulated control could not be created";
        static const char* const names[7] = {"slotNumber", "portNumber",  "deviceNumber", "queueHandle",
                                             "windowHandle", "oposType", "weightMode"};
        const uint32_t values[7] = {s.slot(), s.port(), s.device(), 0, 0, 9000, 0};
        for (int i = 0; i < 7; ++i) m_list[i] = {PosAddressValue(names[i]), values[i]};
        if (m_pa.PosInitialize(m_list, 6) < 0) return "PosInitialize failed";
        m_initialized = true;
        m_handle = m_pa.PosOpen("ScaleBench", "PosScale", m_list, 7);
        if (m_handle <= 0) return "PosOpen failed";
        PosSetAddressVariant(&m_address, &m_record);
        m_args[0] = plat::vLong(sizeof(ScaleData));  // reversed: length, buffer, handle
        m_args[1] = plat::vVarRef(&m_address);
        m_args[2] = plat::vLong(m_handle);
        m_dp = {m_args, nullptr, 3, 0};
        VariantInit(&m_result);
        return std::string();
    }
    // One Invoke of PosRead; the byte count.
    long Read() {
        const HRESULT hr = m_pa.get()->Invoke(m_pa.m_dispidPos[CPosAccess::POS_READ], IID_NULL, LOCALE_SYSTEM_DEFAULT,
                                              DISPATCH_METHOD, &m_dp, &m_result, nullptr, nullptr);
        if (FAILED(hr)) return -1;
        return V_VT(&m_result) == VT_I4 ? V_I4(&m_result) : -1;
    }
    const ScaleData& record() const { return m_record; }

private:
    CPosAccess m_pa;
    PosAttribute m_list[7] = {};
    bool m_initialized = false;
    long m_handle = 0;
    ScaleData m_record = {};
    VARIANT m_address;
    VARIANT m_args[3];
    DISPPARAMS m_dp;
    VARIANT m_result;
};

}  // namespace

void bench_sync(const Options& o, Session& s) {
    printf("\n[sync] ReadWeight with a settled weight, against one PosRead Invoke plus one trivial Invoke\n");
    s.so().SetNumber(PIDXScal_AsyncMode, 0);
    FloorControl floor;
    const std::string why = floor.Open(s);
    if (!why.empty()) return fail_row("sync ReadWeight", why);

    IDispatch* so = s.so().get();
    ReadWeightCall read(1000);
    PropertyCall trivial(PIDX_State);
    const long expected = kSettledWeight * 10;  // pound mode reports tenths

    long rc = read.Run(so);
    if (rc != OPOS_SUCCESS || read.weight != expected)
        return fail_row("sync ReadWeight", "ReadWeight returned " + std::to_string(rc) + ", weight " +
                                               std::to_string(read.weight));
    if (floor.Read() != 8 || floor.record().Value != kSettledWeight)
        return fail_row("sync ReadWeight", "the floor's PosRead did not return the settled record");

    const int calls = o.quick ? 50 : 500;
    const int reps = o.quick ? 3 : 9;
    std::vector<double> vRead, vFloor, ratio;
    int bad = 0;
    for (int r = 0; r < reps; ++r) {
        auto time_read = [&] {
            const long long t0 = NowTicks();
            for (int i = 0; i < calls; ++i)
                if (read.Run(so) != OPOS_SUCCESS) ++bad;
            return TicksToMs(NowTicks() - t0) * 1000.0 / calls;
        };
        auto time_floor = [&] {
            const long long t0 = NowTicks();
            for (int i = 0; i < calls; ++i) {
                if (floor.Read() != 8) ++bad;
                trivial.Run(so, kGetPropertyNumber);
            }
            return TicksToMs(NowTicks() - t0) * 1000.0 / calls;
        };
        double a, b;
        if (r % 2 == 0) {
            a = time_read();
            b = time_floor();
        } else {
            b = time_floor();
            a = time_read();
        }
        vRead.push_back(a);
        vFloor.push_back(b);
        ratio.push_back(a / b);
    }
    if (bad) return fail_row("sync ReadWeight", std::to_string(bad) + " calls failed");
    const Stats sRead = stats_of(vRead), sFloor = stats_of(vFloor), sRatio = stats_of(ratio);
    printf("  %d calls per repetition, %d repetitions\n", calls, reps);
    print_stats("ReadWeight (synchronous)", "us", sRead);
    print_stats("floor: PosRead Invoke + trivial Invoke", "us", sFloor);
    print_stats("ratio ReadWeight / floor", "  ", sRatio);
    add_row("sync ReadWeight / floor", fmt("%.3f", sRatio.median) + " (" + fmt("%.1f", sRead.median) + " vs " +
                                           fmt("%.1f us)", sFloor.median),
            "<= 1.5", verdict(sRatio.median <= 1.5));

    // A slow scale that never settles: every PosRead takes as long as a
    // serial exchange can (one reply timeout, a retry), so that the read's
    // deadline falls before, inside or after its second device call. The
    // call must end within Timeout + 450 ms whatever the device does (a
    // single PosRead of our serial control ends within about 1.1 s).
    printf("  ReadWeight(1000) of a load that never settles, every PosRead slow:\n");
    s.sim().SetRecord(SCALE_FLAG_MOTION, 0, simclient::kDefaultRecordType);
    double longest = 0;
    std::string figures;
    const std::vector<unsigned> delays = o.quick ? std::vector<unsigned>{900u} : std::vector<unsigned>{300u, 500u, 900u, 1100u};
    for (unsigned delay : delays) {
        s.sim().SetDelay("PosRead", delay, simclient::Repeat::UntilCleared);
        long weight = 0;
        const long long t0 = NowTicks();
        const long rc = s.so().ReadWeight(&weight, 1000);
        const double took = TicksToMs(NowTicks() - t0);
        s.sim().ClearDelays();
        // What a read given up at its deadline left under way ends before
        // the next one.
        plat::PumpFor(delay + 100);
        printf("  %-44s %8.0f ms (rc %ld)\n", ("each PosRead " + std::to_string(delay) + " ms").c_str(), took, rc);
        if (rc != OPOS_E_TIMEOUT) return fail_row("sync ReadWeight on a slow scale", "ReadWeight returned " + std::to_string(rc));
        if (took > longest) longest = took;
        figures += (figures.empty() ? "" : ", ") + fmt("%.0f", took);
    }
    s.sim().SetWeight(kSettledWeight);
    add_row("sync ReadWeight(1000), slow scale, longest", fmt("%.0f ms", longest) + " (" + figures + ")", "<= 1450 ms",
            verdict(longest <= 1450.0));
}

}  // namespace bench
