// A configured scale for end-to-end tests: a device entry in the registry
// pointing at a simulated scale of its own address, reset to its defaults.
#pragma once
#include "simulated/simclient.h"
#include "support/testco.h"
#include "support/testutil.h"
#include "service/scale.h"
#include <memory>

class SimScaleFixture {
public:
    // Every fixture gets an address of its own so that tests never see each
    // other's simulated state.
    SimScaleFixture();
    ~SimScaleFixture();

    simclient::Scale& sim() { return m_sim; }
    ScaleKey& key() { return m_key; }
    ScaleClient& so() { return m_so; }
    TestControlObject& co() { return *m_co; }
    simclient::DeviceAddress address() const { return m_sim.address(); }

    // Creates the service object and opens it with the test Control Object.
    long Open();
    // Open, Claim(1000) and enable; false (with a test failure) if any fails.
    bool OpenClaimEnable();
    // Waits (pumping) until the Control Object has seen n calls of name.
    bool WaitForCalls(const std::string& name, std::size_t n, DWORD ms = 5000);

private:
    static simclient::DeviceAddress NextAddress();
    simclient::Scale m_sim;
    ScaleKey m_key;
    ScaleClient m_so;
    TestControlObject* m_co;
};
