// Reading and decoding the scale's 8-byte records.
#include "scale.h"
#include "weighing/weightrecord.h"
#include <cstdint>

namespace {
constexpr long kPollPeriodMs = 200;
}

long CScale::ReadScaleData(ScaleData* record, long timeout, long* extended) {
    const uintptr_t id = TraceAddress(record);
    TRACE_VERBOSE(*this, "%s: ReadScaleData(0x%" TRACE_ADDR ") entered with timeout =%d \n", id, static_cast<int>(timeout));
    TRACE_VERBOSE(*this, "%s:Before Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", 0,
                  static_cast<unsigned>(record->Flags), 8);
    long rc = OPOS_SUCCESS;
    long waited = 0;
    bool withdrawn = false;
    if (timeout == 0 && m_bAsyncMode == 1) {
        const long n = PollScale(record, &withdrawn);
        TRACE_VERBOSE(*this, "%s: Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", static_cast<int>(n),
                      static_cast<unsigned>(record->Flags), 8);
        rc = (n == 8 && record->Value != 0) ? OPOS_SUCCESS : OPOS_E_FAILURE;
    } else {
        for (;;) {
            const long n = PollScale(record, &withdrawn);
            if (withdrawn) {
                rc = OPOS_E_FAILURE;
                break;
            }
            TRACE_VERBOSE(*this, "%s: Posread rc = %d, scaleData.Flags = 0x%x \n", static_cast<int>(n),
                          static_cast<unsigned>(record->Flags));
            if (n != 8) {
                rc = OPOS_E_FAILURE;
                break;
            }
            if (record->Flags == 0 && record->Value != 0) {
                rc = OPOS_SUCCESS;
                break;
            }
            if (record->Flags & (SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_ZEROING)) {
                if (record->Flags & SCALE_FLAG_OVERWEIGHT) {
                    rc = OPOS_E_EXTENDED;
                    *extended = OPOS_ESCAL_OVERWEIGHT;
                } else {
                    rc = OPOS_E_FAILURE;
                    *extended = SCAL_EXT_ZEROING;
                }
                TRACE_VERBOSE(*this, "%s: ReadScaleData scaleData.Flags=%d,m_lResultCodeExtended %d\n",
                              static_cast<int>(record->Flags), static_cast<int>(*extended));
                break;
            }
            if (waited < timeout) {
                waited += kPollPeriodMs;
            } else if (timeout != OPOS_FOREVER) {
                rc = m_bVarnCompatible == 1 ? OPOS_SUCCESS : OPOS_E_TIMEOUT;
                break;
            }
            // The pause ends early when the service is stopping, so that
            // Close never waits for a read that nobody will receive.
            if (m_session.m_hStopEvent ? ::WaitForSingleObject(m_session.m_hStopEvent.get(), kPollPeriodMs) == WAIT_OBJECT_0
                             : (::Sleep(kPollPeriodMs), false)) {
                rc = OPOS_E_FAILURE;
                break;
            }
        }
    }
    TRACE_VERBOSE(*this, "%s: ReadScaleData(0x%" TRACE_ADDR ") returning, rc=%d, Flg=0x%x, Type=0x%x, Value=0x%x\n", id,
                  static_cast<int>(rc), static_cast<unsigned>(record->Flags), static_cast<unsigned>(record->Type),
                  static_cast<unsigned>(record->Value));
    return rc;
}

// The weighing thread polls only while the request it serves stands. The
// test and the read share the device lock, which Release and Close hold for
// their device requests after withdrawing the request, so no read of a
// withdrawn request follows them.
long CScale::PollScale(ScaleData* record, bool* withdrawn) {
    auto lock = m_device.Lock();
    if (::GetCurrentThreadId() == m_dwAsyncThreadId && m_lInputGeneration != m_lReadGeneration) {
        *withdrawn = true;
        return 0;
    }
    return m_device.Read(record);
}

long CScale::GetWeight(long* weight, long timeout) {
    long extended = m_lResultCodeExtended;
    const long rc = ReadWeightValue(weight, timeout, &extended);
    m_lResultCodeExtended = extended;
    return SetResult(rc);
}

long CScale::ReadWeightValue(long* weight, long timeout, long* extended) {
    TRACE_VERBOSE(*this, "%s: GetWeight with timeout = (%d,) entered\n", static_cast<int>(timeout));
    long rc;
    if (timeout < -1) {
        rc = OPOS_E_ILLEGAL;
        TRACE_VERBOSE(*this, "%s: GetWeight with illegal timeout rc = (%d,)\n", static_cast<int>(rc));
        return rc;
    }
    ScaleData record = {};
    rc = ReadScaleData(&record, timeout, extended);
    if (rc != OPOS_SUCCESS) return rc;
    return DecodeWeightRecord(record, m_lWeightUnit, timeout, weight, extended, *this);
}
