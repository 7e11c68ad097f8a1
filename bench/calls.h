// The benchmark's raw calls into the service object: each Invoke's
// arguments built once, so that a timed loop measures only the call.
#pragma once
#include "platform/dispdriver.h"
#include "platform/opos.h"
#include <windows.h>
#include <oleauto.h>

namespace bench {

// The service object's DISPIDs (table positions plus one).
enum : DISPID {
    kGetPropertyNumber = 1,
    kReadWeight = 16,
};

// One Invoke of GetPropertyNumber(index) with arguments built once.
struct PropertyCall {
    VARIANT arg;
    DISPPARAMS dp;
    VARIANT result;
    explicit PropertyCall(long index) {
        arg = plat::vLong(index);
        dp = {&arg, nullptr, 1, 0};
        VariantInit(&result);
    }
    HRESULT Run(IDispatch* d, DISPID id) {
        return d->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    }
};

// One Invoke of ReadWeight(&weight, timeout).
struct ReadWeightCall {
    long weight = 0;
    VARIANT args[2];  // reversed: Timeout, pWeightData
    DISPPARAMS dp;
    VARIANT result;
    explicit ReadWeightCall(long timeout) {
        args[0] = plat::vLong(timeout);
        args[1] = plat::vLongRef(&weight);
        dp = {args, nullptr, 2, 0};
        VariantInit(&result);
    }
    long Run(IDispatch* d) {
        const HRESULT hr =
            d->Invoke(kReadWeight, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
        if (FAILED(hr)) return static_cast<long>(hr);
        return V_VT(&result) == VT_I4 ? V_I4(&result) : -999;
    }
};

}  // namespace bench
