#include "support/simscale.h"
#include <atomic>
#include <gtest/gtest.h>

simclient::DeviceAddress SimScaleFixture::NextAddress() {
    // Slots 0x40 and up, spread by process so that two test programs running
    // one after the other never reuse each other's address while state lingers.
    static std::atomic<unsigned> serial{0};
    const unsigned n = serial++;
    simclient::DeviceAddress a;
    a.slot = static_cast<uint8_t>(0x40 + (::GetCurrentProcessId() % 0x80));
    a.port = static_cast<uint8_t>(n / 200);
    a.device = static_cast<uint8_t>(3 + n % 200);
    return a;
}

SimScaleFixture::SimScaleFixture() : m_sim(NextAddress()), m_key("SimScale"), m_co(new TestControlObject()) {
    m_sim.Reset();
    m_key.Set(nullptr, "VARNOPOS.SCALE.SO");
    m_key.SetAddress(m_sim.address().slot, m_sim.address().port, m_sim.address().device);
}

SimScaleFixture::~SimScaleFixture() {
    if (m_so.get()) {
        m_so.Close();
        m_so.Reset();
    }
    m_co->ExternalRelease();
    m_sim.Reset();
}

long SimScaleFixture::Open() {
    if (!m_so.get()) {
        HRESULT hr = m_so.Create();
        EXPECT_HRESULT_SUCCEEDED(hr);
        if (FAILED(hr)) return hr;
    }
    return m_so.Open(m_key.name(), m_co->GetIDispatch());
}

bool SimScaleFixture::OpenClaimEnable() {
    long rc = Open();
    EXPECT_EQ(0, rc) << "OpenService";
    if (rc != 0) return false;
    rc = m_so.Claim(1000);
    EXPECT_EQ(0, rc) << "Claim";
    if (rc != 0) return false;
    m_so.SetNumber(PIDX_DeviceEnabled, 1);
    rc = m_so.GetNumber(PIDX_ResultCode);
    EXPECT_EQ(0, rc) << "DeviceEnabled";
    return rc == 0;
}

bool SimScaleFixture::WaitForCalls(const std::string& name, std::size_t n, DWORD ms) {
    return plat::PumpUntil([&] { return m_co->Count(name) >= n; }, ms);
}
