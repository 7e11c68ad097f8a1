// The type library embedded in the DLL and registered with it.
#include "support/testutil.h"
#include "service/scale.h"
#include <gtest/gtest.h>

namespace {

TEST(TypeLibrary, DescribesTheMethodsAtTheirDispids) {
    ScaleClient so;
    ASSERT_HRESULT_SUCCEEDED(so.Create());
    UINT count = 0;
    ASSERT_HRESULT_SUCCEEDED(so.get()->GetTypeInfoCount(&count));
    ASSERT_EQ(1u, count);
    plat::com_ptr<ITypeInfo> info;
    ASSERT_HRESULT_SUCCEEDED(so.get()->GetTypeInfo(0, 0, info.put()));
    EXPECT_EQ(DISP_E_BADINDEX, so.get()->GetTypeInfo(1, 0, plat::com_ptr<ITypeInfo>().put()));

    TYPEATTR* attr = nullptr;
    ASSERT_HRESULT_SUCCEEDED(info->GetTypeAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(IID_IVarnOposScale, attr->guid));
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    info->ReleaseTypeAttr(attr);

    const wchar_t* names[] = {L"GetPropertyNumber", L"SetPropertyNumber", L"GetPropertyString",
                              L"SetPropertyString", L"GetSalesPrice", L"GetUnitPrice", L"SetUnitPrice",
                              L"OpenService", L"Close", L"Claim", L"Release", L"CheckHealth", L"DirectIO",
                              L"COFreezeEvents", L"ClearInput", L"ReadWeight", L"DisplayText", L"ZeroScale",
                              L"GetOpenResult", L"PosEventMessage", L"ResetStatistics",
                              L"RetrieveStatistics", L"UpdateStatistics", L"CompareFirmwareVersion",
                              L"UpdateFirmware", L"DoPriceCalculating", L"FreezeValue",
                              L"ReadLiveWeightWithTare", L"SetPriceCalculationMode", L"SetSpecialTare",
                              L"SetTarePriority", L"SetUnitPriceWithWeightUnit"};
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(plat::narrow(names[i]));
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        MEMBERID fromTypeInfo = 0;
        ASSERT_HRESULT_SUCCEEDED(info->GetIDsOfNames(&name, 1, &fromTypeInfo));
        DISPID fromObject = 0;
        ASSERT_HRESULT_SUCCEEDED(so.get()->GetIDsOfNames(IID_NULL, &name, 1, 0, &fromObject));
        EXPECT_EQ(i + 1, fromTypeInfo);
        EXPECT_EQ(fromObject, fromTypeInfo);
    }
}

TEST(TypeLibrary, IsRegisteredWithTheServer) {
    plat::com_ptr<ITypeLib> lib;
    ASSERT_HRESULT_SUCCEEDED(::LoadRegTypeLib(LIBID_VarnOposScaleLib, 1, 0, LOCALE_NEUTRAL, lib.put()));
    plat::com_ptr<ITypeInfo> info;
    EXPECT_HRESULT_SUCCEEDED(lib->GetTypeInfoOfGuid(CLSID_VarnOposScale, info.put()));
}

}  // namespace
