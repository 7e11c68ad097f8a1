// The generic IDispatch of the service object, reached as a Control Object
// reaches it: created through COM by its ProgID, called by DISPID with
// hand-built DISPPARAMS. Covers Invoke's error answers, argument coercion,
// by-reference forms, result types, name lookup and reference counting.
// A small object of its own covers the name-lookup hook and the entries
// that take any arguments.
#include "support/testutil.h"
#include "platform/dispatch.h"
#include "platform/owners.h"
#include "service/scale.h"
#include <gtest/gtest.h>
#include <ocidl.h>
#include <functional>
#include <string>
#include <vector>

namespace {

using plat::unique_bstr;
using plat::unique_variant;

constexpr DISPID kGetPropertyNumber = 1;
constexpr DISPID kSetPropertyNumber = 2;
constexpr DISPID kGetPropertyString = 3;
constexpr DISPID kSetPropertyString = 4;
constexpr DISPID kGetSalesPrice = 5;
constexpr DISPID kGetUnitPrice = 6;
constexpr DISPID kClose = 9;
constexpr DISPID kDirectIO = 13;
constexpr DISPID kReadWeight = 16;
constexpr DISPID kDisplayText = 17;
constexpr DISPID kGetOpenResult = 19;

const WORD kMethod = DISPATCH_METHOD;

std::string hr_text(HRESULT hr) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

#define EXPECT_HR(expected, actual) EXPECT_EQ(hr_text(expected), hr_text(actual))

class DispatchTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(m_scale.Create());
        m_disp = m_scale.get();
        ASSERT_NE(nullptr, m_disp);
    }

    // Invokes with the arguments given in natural order (first parameter
    // first); they are reversed into rgvarg as automation requires.
    HRESULT Call(DISPID id, std::vector<VARIANT> natural, VARIANT* result = nullptr, UINT* argErr = nullptr,
                 WORD flags = kMethod) {
        std::vector<VARIANT> reversed(natural.rbegin(), natural.rend());
        DISPPARAMS dp = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                         0};
        plat::unique_excepinfo ei;
        return m_disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, ei.get(), argErr);
    }

    long ResultCode() { return m_scale.GetNumber(PIDX_ResultCode); }

    ScaleClient m_scale;
    IDispatch* m_disp = nullptr;  // owned by m_scale
};

// --- Invoke's error answers -------------------------------------------------

TEST_F(DispatchTest, NullDispParamsIsAnErrorNotACrash) {
    struct Case {
        const char* name;
        DISPID id;
    } cases[] = {{"no-argument method (Close)", kClose},
                 {"one-argument method (GetPropertyNumber)", kGetPropertyNumber},
                 {"by-reference method (DirectIO)", kDirectIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unique_variant r;
        UINT argErr = 77;
        HRESULT hr = m_disp->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, kMethod, nullptr, r.get(), nullptr, &argErr);
        EXPECT_TRUE(FAILED(hr)) << hr_text(hr);
    }
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());  // nothing ran
}

TEST_F(DispatchTest, WrongArgumentCountIsBadParamCount) {
    struct Case {
        const char* name;
        DISPID id;
        int count;
    } cases[] = {
        {"GetPropertyNumber with none", kGetPropertyNumber, 0},
        {"GetPropertyNumber with two", kGetPropertyNumber, 2},
        {"SetPropertyNumber with one", kSetPropertyNumber, 1},
        {"SetPropertyNumber with three", kSetPropertyNumber, 3},
        {"Close with one", kClose, 1},
        {"DirectIO with two", kDirectIO, 2},
        {"GetOpenResult with five", kGetOpenResult, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VARIANT> args(static_cast<std::size_t>(c.count), plat::vLong(6));
        unique_variant r;
        EXPECT_HR(DISP_E_BADPARAMCOUNT, Call(c.id, args, r.get()));
    }
}

TEST_F(DispatchTest, ArgumentsPresentButArrayNullIsAnError) {
    DISPPARAMS dp = {nullptr, nullptr, 1, 0};
    unique_variant r;
    HRESULT hr = m_disp->Invoke(kGetPropertyNumber, IID_NULL, LOCALE_USER_DEFAULT, kMethod, &dp, r.get(), nullptr,
                                nullptr);
    EXPECT_TRUE(FAILED(hr)) << hr_text(hr);
}

TEST_F(DispatchTest, NamedArgumentsAreRefused) {
    VARIANT args[2] = {plat::vLong(114), plat::vLong(PIDX_ResultCode)};  // reversed: Number, PropIndex
    DISPID named[1] = {0};
    DISPPARAMS dp = {args, named, 2, 1};
    HRESULT hr = m_disp->Invoke(kSetPropertyNumber, IID_NULL, LOCALE_USER_DEFAULT, kMethod, &dp, nullptr, nullptr,
                                nullptr);
    EXPECT_HR(DISP_E_NONAMEDARGS, hr);
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());  // the setter did not run
}

TEST_F(DispatchTest, UnknownDispidIsMemberNotFound) {
    for (DISPID id : {0, 33, -5, 1000, DISPID_VALUE, DISPID_UNKNOWN}) {
        SCOPED_TRACE("DISPID " + std::to_string(id));
        unique_variant r;
        EXPECT_HR(DISP_E_MEMBERNOTFOUND, Call(id, {}, r.get()));
        EXPECT_HR(DISP_E_MEMBERNOTFOUND, Call(id, {plat::vLong(1)}, r.get()));
    }
}

TEST_F(DispatchTest, InterfaceIdOtherThanNullIsRefused) {
    VARIANT arg = plat::vLong(PIDX_State);
    DISPPARAMS dp = {&arg, nullptr, 1, 0};
    unique_variant r;
    for (const IID* iid : {&IID_IDispatch, &IID_IUnknown, &IID_IVarnOposScale}) {
        HRESULT hr = m_disp->Invoke(kGetPropertyNumber, *iid, LOCALE_USER_DEFAULT, kMethod, &dp, r.get(), nullptr,
                                    nullptr);
        EXPECT_HR(DISP_E_UNKNOWNINTERFACE, hr);
    }
}

TEST_F(DispatchTest, UncoercibleArgumentIsTypeMismatchAtItsReversedPosition) {
    struct Case {
        const char* name;
        DISPID id;
        int argc;
        int badIndex;  // natural order
    } cases[] = {
        {"GetPropertyNumber(\"abc\")", kGetPropertyNumber, 1, 0},
        {"SetPropertyNumber(\"abc\", 5)", kSetPropertyNumber, 2, 0},
        {"SetPropertyNumber(6, \"abc\")", kSetPropertyNumber, 2, 1},
        {"DirectIO(\"abc\", &l, &s)", kDirectIO, 3, 0},
        {"ReadWeight(&l, \"abc\")", kReadWeight, 2, 1},
    };
    unique_bstr abc(::SysAllocString(L"abc"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long data = 5;
        BSTR text = nullptr;
        std::vector<VARIANT> args;
        for (int i = 0; i < c.argc; ++i) {
            if (i == c.badIndex) args.push_back(plat::vBstr(abc.get()));
            else if (c.id == kDirectIO && i == 1) args.push_back(plat::vLongRef(&data));
            else if (c.id == kDirectIO && i == 2) args.push_back(plat::vBstrRef(&text));
            else if (c.id == kReadWeight && i == 0) args.push_back(plat::vLongRef(&data));
            else args.push_back(plat::vLong(6));
        }
        UINT argErr = 999;
        unique_variant r;
        EXPECT_HR(DISP_E_TYPEMISMATCH, Call(c.id, args, r.get(), &argErr));
        EXPECT_EQ(static_cast<UINT>(c.argc - 1 - c.badIndex), argErr);
        EXPECT_EQ(5, data);
        EXPECT_EQ(nullptr, text);
    }
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());
}

TEST_F(DispatchTest, NullByReferencePointerIsTypeMismatchNotACrash) {
    BSTR text = nullptr;
    long data = 0;
    VARIANT nullLongRef = plat::vLongRef(nullptr);
    VARIANT nullVarRef = plat::vVarRef(nullptr);
    VARIANT nullBstrRef = plat::vBstrRef(nullptr);
    struct Case {
        const char* name;
        DISPID id;
        std::vector<VARIANT> args;
        UINT argErr;
    } cases[] = {
        {"DirectIO pData VT_BYREF|VT_I4 null", kDirectIO, {plat::vLong(1), nullLongRef, plat::vBstrRef(&text)}, 1},
        {"DirectIO pData VT_BYREF|VT_VARIANT null", kDirectIO, {plat::vLong(1), nullVarRef, plat::vBstrRef(&text)}, 1},
        {"DirectIO pString VT_BYREF|VT_BSTR null", kDirectIO, {plat::vLong(1), plat::vLongRef(&data), nullBstrRef}, 0},
        {"DirectIO pString VT_BYREF|VT_VARIANT null", kDirectIO, {plat::vLong(1), plat::vLongRef(&data), nullVarRef}, 0},
        {"ReadWeight pWeightData VT_BYREF|VT_I4 null", kReadWeight, {nullLongRef, plat::vLong(0)}, 1},
        {"ReadWeight pWeightData VT_BYREF|VT_VARIANT null", kReadWeight, {nullVarRef, plat::vLong(0)}, 1},
        {"GetPropertyNumber by value VT_BYREF|VT_I4 null", kGetPropertyNumber, {nullLongRef}, 0},
        {"GetPropertyNumber by value VT_BYREF|VT_VARIANT null", kGetPropertyNumber, {nullVarRef}, 0},
        {"SetPropertyString text VT_BYREF|VT_BSTR null", kSetPropertyString, {plat::vLong(1), nullBstrRef}, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        UINT argErr = 999;
        unique_variant r;
        EXPECT_HR(DISP_E_TYPEMISMATCH, Call(c.id, c.args, r.get(), &argErr));
        EXPECT_EQ(c.argErr, argErr);
    }
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());
}

TEST_F(DispatchTest, PropertyPutIsNotAMethodCall) {
    unique_variant r;
    EXPECT_HR(DISP_E_MEMBERNOTFOUND, Call(kGetOpenResult, {}, r.get(), nullptr, DISPATCH_PROPERTYPUT));
}

// --- Name lookup ---------------------------------------------------------------

const wchar_t* const kNames[32] = {
    L"GetPropertyNumber", L"SetPropertyNumber",  L"GetPropertyString", L"SetPropertyString",
    L"GetSalesPrice",     L"GetUnitPrice",       L"SetUnitPrice",      L"OpenService",
    L"Close",             L"Claim",              L"Release",           L"CheckHealth",
    L"DirectIO",          L"COFreezeEvents",     L"ClearInput",        L"ReadWeight",
    L"DisplayText",       L"ZeroScale",          L"GetOpenResult",     L"PosEventMessage",
    L"ResetStatistics",   L"RetrieveStatistics", L"UpdateStatistics",  L"CompareFirmwareVersion",
    L"UpdateFirmware",    L"DoPriceCalculating", L"FreezeValue",       L"ReadLiveWeightWithTare",
    L"SetPriceCalculationMode", L"SetSpecialTare", L"SetTarePriority", L"SetUnitPriceWithWeightUnit",
};

std::wstring with_case(const wchar_t* s, int mode) {
    std::wstring out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (mode == 1) out[i] = static_cast<wchar_t>(towlower(out[i]));
        else if (mode == 2) out[i] = static_cast<wchar_t>(towupper(out[i]));
        else if (mode == 3) out[i] = static_cast<wchar_t>(i % 2 ? towupper(out[i]) : towlower(out[i]));
    }
    return out;
}

TEST_F(DispatchTest, NamesMapToDispidsOneToThirtyTwoInAnyCase) {
    const char* modes[] = {"as written", "lower case", "upper case", "alternating case"};
    for (int mode = 0; mode < 4; ++mode) {
        for (int i = 0; i < 32; ++i) {
            std::wstring name = with_case(kNames[i], mode);
            SCOPED_TRACE(std::string(modes[mode]) + ": " + plat::narrow(name.c_str()));
            LPOLESTR p = &name[0];
            DISPID id = -99;
            EXPECT_HR(S_OK, m_disp->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &id));
            EXPECT_EQ(i + 1, id);
        }
    }
}

TEST_F(DispatchTest, ControlObjectLookupOrderFindsEveryName) {
    // The order and alternatives in which the common Control Objects look
    // the names up; they stop at the first missing one.
    const wchar_t* order[] = {L"COFreezeEvents", L"GetPropertyNumber", L"SetPropertyNumber", L"GetPropertyString",
                              L"SetPropertyString", L"OpenService", L"CheckHealth", L"Claim", L"Close",
                              L"DirectIO", L"Release", L"ReadWeight", L"ClearInput", L"GetSalesPrice",
                              L"GetUnitPrice", L"SetUnitPrice", L"DisplayText", L"ZeroScale"};
    int found = 0;
    for (const wchar_t* n : order) {
        std::wstring name(n);
        LPOLESTR p = &name[0];
        DISPID id = DISPID_UNKNOWN;
        if (FAILED(m_disp->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &id))) break;
        ++found;
    }
    EXPECT_EQ(18, found);
}

TEST_F(DispatchTest, UnknownNameIsUnknownName) {
    for (const wchar_t* n : {L"ClaimDevice", L"CloseService", L"ReleaseDevice", L"GetPropertyNumbe", L"",
                             L"GetPropertyNumberX", L"SOData"}) {
        std::wstring name(n);
        SCOPED_TRACE(plat::narrow(n));
        LPOLESTR p = &name[0];
        DISPID id = 42;
        EXPECT_HR(DISP_E_UNKNOWNNAME, m_disp->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &id));
        EXPECT_EQ(DISPID_UNKNOWN, id);
    }
}

TEST_F(DispatchTest, ParameterNamesAreUnknown) {
    std::wstring method(L"Claim"), param(L"Timeout");
    LPOLESTR names[2] = {&method[0], &param[0]};
    DISPID ids[2] = {42, 42};
    EXPECT_HR(DISP_E_UNKNOWNNAME, m_disp->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids));
    EXPECT_EQ(10, ids[0]);
    EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
}

TEST_F(DispatchTest, NameLookupForAnotherInterfaceIsRefused) {
    std::wstring name(L"Claim");
    LPOLESTR p = &name[0];
    DISPID id = 42;
    EXPECT_HR(DISP_E_UNKNOWNINTERFACE, m_disp->GetIDsOfNames(IID_IDispatch, &p, 1, LOCALE_USER_DEFAULT, &id));
}

TEST_F(DispatchTest, EveryMethodButOpenServiceAnswersOnAClosedService) {
    long data = 0;
    BSTR text = nullptr;
    unique_bstr empty(::SysAllocString(L""));
    CY price = {};
    price.int64 = 12345;
    struct Case {
        DISPID id;
        std::vector<VARIANT> args;
        VARTYPE vt;
    } cases[] = {
        {1, {plat::vLong(1)}, VT_I4},
        {2, {plat::vLong(99), plat::vLong(1)}, VT_EMPTY},
        {3, {plat::vLong(1)}, VT_BSTR},
        {4, {plat::vLong(1), plat::vBstr(empty.get())}, VT_EMPTY},
        {5, {}, VT_CY},
        {6, {}, VT_CY},
        {7, {plat::vCy(price)}, VT_EMPTY},
        {9, {}, VT_I4},
        {10, {plat::vLong(0)}, VT_I4},
        {11, {}, VT_I4},
        {12, {plat::vLong(1)}, VT_I4},
        {13, {plat::vLong(1), plat::vLongRef(&data), plat::vBstrRef(&text)}, VT_I4},
        {14, {plat::vBool(true)}, VT_I4},
        {15, {}, VT_I4},
        {16, {plat::vLongRef(&data), plat::vLong(0)}, VT_I4},
        {17, {plat::vBstr(empty.get())}, VT_I4},
        {18, {}, VT_I4},
        {19, {}, VT_I4},
        {20, {plat::vLong(0), plat::vLong(0), plat::vLong(0)}, VT_EMPTY},
        {21, {plat::vBstr(empty.get())}, VT_I4},
        {22, {plat::vBstrRef(&text)}, VT_I4},
        {23, {plat::vBstr(empty.get())}, VT_I4},
        {24, {plat::vBstr(empty.get()), plat::vLongRef(&data)}, VT_I4},
        {25, {plat::vBstr(empty.get())}, VT_I4},
        {26, {plat::vLongRef(&data), plat::vLongRef(&data), plat::vCyRef(&price), plat::vCyRef(&price),
              plat::vLongRef(&data), plat::vLongRef(&data), plat::vLongRef(&data), plat::vCyRef(&price),
              plat::vLong(0)}, VT_I4},
        {27, {plat::vLong(1), plat::vBool(true)}, VT_I4},
        {28, {plat::vLongRef(&data), plat::vLongRef(&data), plat::vLong(0)}, VT_I4},
        {29, {plat::vLong(3)}, VT_I4},
        {30, {plat::vLong(2), plat::vLong(100)}, VT_I4},
        {31, {plat::vLong(1)}, VT_I4},
        {32, {plat::vCy(price), plat::vLong(1), plat::vLong(100), plat::vLong(1)}, VT_I4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(plat::narrow(kNames[c.id - 1]));
        unique_variant r;
        EXPECT_HR(S_OK, Call(c.id, c.args, r.get()));
        EXPECT_EQ(c.vt, V_VT(r.get()));
    }
    EXPECT_EQ(OPOS_S_CLOSED, m_scale.GetNumber(PIDX_State));
}

// DoPriceCalculating's eight results come by reference; one of a type that
// does not convert is refused at its position before the method runs, so
// that nothing is written through the others.
TEST_F(DispatchTest, PriceCalculatingRefusesAWrongResultTypeWithoutWriting) {
    long l[5] = {11, 12, 13, 14, 15};
    CY cy[3] = {};
    cy[0].int64 = 21;
    cy[1].int64 = 22;
    cy[2].int64 = 23;
    BSTR text = nullptr;
    VARIANT wrong = plat::vBstrRef(&text);
    struct Case {
        const char* name;
        int position;  // 0-based natural position of the wrong argument
    } cases[] = {{"pWeightValue", 0}, {"pUnitPrice", 2}, {"pWeightUnitX", 4}, {"pPrice", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VARIANT> args = {plat::vLongRef(&l[0]), plat::vLongRef(&l[1]), plat::vCyRef(&cy[0]),
                                     plat::vCyRef(&cy[1]),  plat::vLongRef(&l[2]), plat::vLongRef(&l[3]),
                                     plat::vLongRef(&l[4]), plat::vCyRef(&cy[2]),  plat::vLong(1000)};
        args[c.position] = wrong;
        UINT argErr = 99;
        unique_variant r;
        EXPECT_HR(DISP_E_TYPEMISMATCH, Call(26, args, r.get(), &argErr));
        EXPECT_EQ(8u - static_cast<UINT>(c.position), argErr);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(11 + i, l[i]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(21 + i, cy[i].int64);
        EXPECT_EQ(nullptr, text);
    }
}

// --- By-reference forms, coercion, results -------------------------------------

TEST_F(DispatchTest, DirectIOAcceptsByReferenceLongAndString) {
    long data = 1234;
    unique_bstr text(::SysAllocString(L"untouched"));
    BSTR before = text.get();
    BSTR b = text.get();
    unique_variant r;
    EXPECT_HR(S_OK, Call(kDirectIO, {plat::vLong(1), plat::vLongRef(&data), plat::vBstrRef(&b)}, r.get()));
    ASSERT_EQ(VT_I4, V_VT(r.get()));
    EXPECT_EQ(0, V_I4(r.get()));
    EXPECT_EQ(1234, data);
    EXPECT_EQ(before, b);
    EXPECT_EQ(std::wstring(L"untouched"), std::wstring(b));
    EXPECT_EQ(0, ResultCode());
}

TEST_F(DispatchTest, DirectIOAcceptsByReferenceVariants) {
    // VBScript's ByRef variables arrive as VT_BYREF|VT_VARIANT.
    VARIANT data;
    ::VariantInit(&data);
    V_VT(&data) = VT_I4;
    V_I4(&data) = 4321;
    unique_variant text;
    V_VT(text.get()) = VT_BSTR;
    V_BSTR(text.get()) = ::SysAllocString(L"keep me");
    BSTR before = V_BSTR(text.get());
    unique_variant r;
    EXPECT_HR(S_OK, Call(kDirectIO, {plat::vLong(1), plat::vVarRef(&data), plat::vVarRef(text.get())}, r.get()));
    ASSERT_EQ(VT_I4, V_VT(r.get()));
    EXPECT_EQ(0, V_I4(r.get()));
    ASSERT_EQ(VT_I4, V_VT(&data));
    EXPECT_EQ(4321, V_I4(&data));
    ASSERT_EQ(VT_BSTR, V_VT(text.get()));
    EXPECT_EQ(before, V_BSTR(text.get()));
    EXPECT_EQ(std::wstring(L"keep me"), std::wstring(V_BSTR(text.get())));
}

TEST_F(DispatchTest, DirectIOByReferenceVariantsOfOtherTypesAreCoercedAndKept) {
    // A script's small number (VT_I2) and an empty string variable.
    VARIANT data;
    ::VariantInit(&data);
    V_VT(&data) = VT_I2;
    V_I2(&data) = 12;
    unique_variant text;  // VT_EMPTY
    unique_variant r;
    EXPECT_HR(S_OK, Call(kDirectIO, {plat::vLong(1), plat::vVarRef(&data), plat::vVarRef(text.get())}, r.get()));
    EXPECT_EQ(0, V_I4(r.get()));
    // Unchanged values are not written back in another type.
    EXPECT_EQ(VT_I2, V_VT(&data));
    EXPECT_EQ(12, V_I2(&data));
    EXPECT_EQ(VT_EMPTY, V_VT(text.get()));
}

// The object here is not open, so another command answers 101 (closed).
TEST_F(DispatchTest, DirectIOOtherCommandFailsAndResultCodeReadsIt) {
    long data = 7;
    BSTR b = nullptr;
    unique_variant r;
    EXPECT_HR(S_OK, Call(kDirectIO, {plat::vLong(2), plat::vLongRef(&data), plat::vBstrRef(&b)}, r.get()));
    ASSERT_EQ(VT_I4, V_VT(r.get()));
    EXPECT_EQ(OPOS_E_CLOSED, V_I4(r.get()));
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());
    EXPECT_EQ(7, data);
    EXPECT_EQ(nullptr, b);

    // And back to success: ResultCode follows the last result.
    EXPECT_EQ(0, m_scale.DirectIO(1, &data, &b));
    EXPECT_EQ(0, ResultCode());
}

TEST_F(DispatchTest, NumbersAreCoercedFromOtherTypes) {
    unique_bstr eight(::SysAllocString(L"8"));
    VARIANT i2;
    ::VariantInit(&i2);
    V_VT(&i2) = VT_I2;
    V_I2(&i2) = 8;
    VARIANT r8;
    ::VariantInit(&r8);
    V_VT(&r8) = VT_R8;
    V_R8(&r8) = 8.0;
    long eightLong = 8;
    VARIANT viaRef = plat::vLongRef(&eightLong);
    VARIANT inner = plat::vLong(8);
    VARIANT viaVarRef = plat::vVarRef(&inner);
    struct Case {
        const char* name;
        VARIANT arg;
    } cases[] = {{"VT_I2", i2}, {"VT_R8", r8}, {"VT_BSTR \"8\"", plat::vBstr(eight.get())},
                 {"VT_BYREF|VT_I4", viaRef}, {"VT_BYREF|VT_VARIANT", viaVarRef}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unique_variant r;
        EXPECT_HR(S_OK, Call(kGetPropertyNumber, {c.arg}, r.get()));
        ASSERT_EQ(VT_I4, V_VT(r.get()));
        EXPECT_EQ(1007600, V_I4(r.get()));
    }
}

TEST_F(DispatchTest, StringArgumentIsCoercedFromANumber) {
    unique_variant r;
    EXPECT_HR(S_OK, Call(kSetPropertyString, {plat::vLong(PIDX_DeviceName), plat::vLong(42)}, r.get()));
    EXPECT_EQ(VT_EMPTY, V_VT(r.get()));
    EXPECT_EQ(L"Orvo Scale", m_scale.GetString(PIDX_DeviceName));

    // DisplayText takes a string: a number is coerced and the method runs
    // (on a closed service it answers with an OPOS code, not an HRESULT).
    unique_variant d;
    EXPECT_HR(S_OK, Call(kDisplayText, {plat::vLong(42)}, d.get()));
    ASSERT_EQ(VT_I4, V_VT(d.get()));
    EXPECT_EQ(V_I4(d.get()), ResultCode());
}

TEST_F(DispatchTest, ResultVariantsHaveTheDeclaredTypes) {
    unique_variant n;
    EXPECT_HR(S_OK, Call(kGetPropertyNumber, {plat::vLong(PIDX_State)}, n.get()));
    EXPECT_EQ(VT_I4, V_VT(n.get()));
    EXPECT_EQ(OPOS_S_CLOSED, V_I4(n.get()));

    unique_variant s;
    EXPECT_HR(S_OK, Call(kGetPropertyString, {plat::vLong(PIDX_DeviceName)}, s.get()));
    ASSERT_EQ(VT_BSTR, V_VT(s.get()));
    EXPECT_EQ(std::wstring(L"Orvo Scale"), std::wstring(V_BSTR(s.get()), ::SysStringLen(V_BSTR(s.get()))));

    for (DISPID id : {kGetSalesPrice, kGetUnitPrice}) {
        SCOPED_TRACE("DISPID " + std::to_string(id));
        unique_variant c;
        EXPECT_HR(S_OK, Call(id, {}, c.get()));
        ASSERT_EQ(VT_CY, V_VT(c.get()));
        EXPECT_EQ(0, V_CY(c.get()).int64);
    }

    unique_variant none;
    EXPECT_HR(S_OK, Call(kSetPropertyNumber, {plat::vLong(PIDX_ResultCode), plat::vLong(0)}, none.get()));
    EXPECT_EQ(VT_EMPTY, V_VT(none.get()));

    unique_variant o;
    EXPECT_HR(S_OK, Call(kGetOpenResult, {}, o.get()));
    EXPECT_EQ(VT_I4, V_VT(o.get()));
}

TEST_F(DispatchTest, PreviousResultContentIsReplacedNotLeaked) {
    // Callers pass an initialised result VARIANT; a string result is fresh
    // each time and owned by the caller.
    unique_variant s1, s2;
    EXPECT_HR(S_OK, Call(kGetPropertyString, {plat::vLong(PIDX_DeviceName)}, s1.get()));
    EXPECT_HR(S_OK, Call(kGetPropertyString, {plat::vLong(PIDX_DeviceName)}, s2.get()));
    ASSERT_EQ(VT_BSTR, V_VT(s1.get()));
    ASSERT_EQ(VT_BSTR, V_VT(s2.get()));
    EXPECT_NE(V_BSTR(s1.get()), V_BSTR(s2.get()));
}

TEST_F(DispatchTest, NullResultPointerWorks) {
    EXPECT_HR(S_OK, Call(kSetPropertyNumber, {plat::vLong(PIDX_ResultCode), plat::vLong(114)}, nullptr));
    EXPECT_HR(S_OK, Call(kGetPropertyNumber, {plat::vLong(PIDX_State)}, nullptr));
    EXPECT_HR(S_OK, Call(kGetPropertyString, {plat::vLong(PIDX_DeviceName)}, nullptr));  // string freed
    EXPECT_HR(S_OK, Call(kGetSalesPrice, {}, nullptr));
    long data = 1;
    BSTR b = nullptr;
    EXPECT_HR(S_OK, Call(kDirectIO, {plat::vLong(2), plat::vLongRef(&data), plat::vBstrRef(&b)}, nullptr));
    EXPECT_EQ(OPOS_E_CLOSED, ResultCode());  // not open
}

TEST_F(DispatchTest, NullArgErrPointerWorks) {
    unique_bstr abc(::SysAllocString(L"abc"));
    EXPECT_HR(DISP_E_TYPEMISMATCH, Call(kGetPropertyNumber, {plat::vBstr(abc.get())}, nullptr, nullptr));
}

// --- Reference counting and interfaces ---------------------------------------------

TEST_F(DispatchTest, AddRefAndReleaseCount) {
    // The client holds the one reference that creation handed out.
    EXPECT_EQ(2u, m_disp->AddRef());
    EXPECT_EQ(3u, m_disp->AddRef());
    EXPECT_EQ(2u, m_disp->Release());
    EXPECT_EQ(1u, m_disp->Release());
}

TEST_F(DispatchTest, QueryInterfaceAnswersItsThreeInterfaces) {
    struct Case {
        const char* name;
        const IID* iid;
    } cases[] = {{"IUnknown", &IID_IUnknown}, {"IDispatch", &IID_IDispatch},
                 {"{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A02}", &IID_IVarnOposScale}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = nullptr;
        EXPECT_HR(S_OK, m_disp->QueryInterface(*c.iid, &p));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(static_cast<void*>(m_disp), p);
        EXPECT_EQ(1u, static_cast<IUnknown*>(p)->Release());  // the QI added exactly one
    }
}

TEST_F(DispatchTest, DispatchInterfaceIdHasItsFixedValue) {
    IID expected;
    ASSERT_HRESULT_SUCCEEDED(::IIDFromString(L"{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A02}", &expected));
    void* p = nullptr;
    ASSERT_HRESULT_SUCCEEDED(m_disp->QueryInterface(expected, &p));
    static_cast<IUnknown*>(p)->Release();
}

TEST_F(DispatchTest, QueryInterfaceRefusesOtherInterfaces) {
    // {A6EF9860-C720-11D0-9337-00A0C90DCAA9}
    const IID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};
    IID clsidAsIid;
    ::IIDFromString(L"{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}", &clsidAsIid);
    struct Case {
        const char* name;
        const IID* iid;
    } cases[] = {{"IClassFactory", &IID_IClassFactory}, {"IPersist", &IID_IPersist},
                 {"IMarshal", &IID_IMarshal}, {"IConnectionPointContainer", &IID_IConnectionPointContainer},
                 {"IProvideClassInfo", &IID_IProvideClassInfo}, {"IDispatchEx", &kIID_IDispatchEx},
                 {"the CLSID", &clsidAsIid}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = reinterpret_cast<void*>(1);
        EXPECT_HR(E_NOINTERFACE, m_disp->QueryInterface(*c.iid, &p));
        EXPECT_EQ(nullptr, p);
    }
    // No reference was added on the way.
    EXPECT_EQ(2u, m_disp->AddRef());
    EXPECT_EQ(1u, m_disp->Release());
}

TEST_F(DispatchTest, QueryInterfaceWithNullOutPointerIsAnError) {
    EXPECT_HR(E_POINTER, m_disp->QueryInterface(IID_IDispatch, nullptr));
}

TEST(DispatchLifetime, LastReleaseDestroysTheObject) {
    ScaleClient a;
    ASSERT_HRESULT_SUCCEEDED(a.Create());
    IDispatch* d = a.get();
    d->AddRef();
    a.Reset();                    // the client's reference
    EXPECT_EQ(0u, d->Release());  // ours, the last
}

// --- the name-lookup hook and entries taking any arguments -----------------

// Two methods: Twice(n) with a checked argument, Anything taking whatever
// comes. The hook records each lookup and refuses the name set in m_hidden.
class HookedObject : public plat::DispatchImpl {
public:
    struct Lookup {
        std::wstring name;
        UINT count;
        DISPID id;  // ids[0] as the lookup left it
        HRESULT hr;
    };

    HookedObject() : plat::DispatchImpl(kTable, 3, kIid) {}

    const wchar_t* m_hidden = nullptr;
    std::vector<Lookup> m_lookups;
    std::vector<UINT> m_anythingCounts;

protected:
    HRESULT NamesLookedUp(LPOLESTR* names, UINT count, DISPID* ids, HRESULT hr) override {
        const bool first = names && count > 0 && names[0];
        m_lookups.push_back({first ? names[0] : L"", count, ids && count > 0 ? ids[0] : DISPID_UNKNOWN, hr});
        if (first && m_hidden && _wcsicmp(names[0], m_hidden) == 0) return RefuseNames(count, ids);
        return hr;
    }

private:
    static const plat::MethodEntry kTable[3];
    // {3F1B6C1E-0D55-4E57-9A57-6B7E2C1D9A10}
    static constexpr IID kIid = {0x3f1b6c1e, 0x0d55, 0x4e57, {0x9a, 0x57, 0x6b, 0x7e, 0x2c, 0x1d, 0x9a, 0x10}};
};

const plat::MethodEntry HookedObject::kTable[3] = {
    {L"Twice", plat::Ret::Long, 1, {plat::Arg::Long},
     [](plat::DispatchImpl*, const plat::CallArgs& a, plat::CallResult& r) { r.l = 2 * a.Long(0); }},
    {L"Anything", plat::Ret::Long, plat::kAnyArgs, {},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult& r) {
         plat::self_as<HookedObject>(p)->m_anythingCounts.push_back(a.Count());
         r.l = 7;
     }},
    // A currency result by reference: adds a cent to what comes.
    {L"AddCent", plat::Ret::Long, 1, {plat::Arg::CurrencyRef},
     [](plat::DispatchImpl*, const plat::CallArgs& a, plat::CallResult& r) {
         a.CyRef(0)->int64 += 100;
         r.l = 0;
     }},
};

class HookTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(0u, m_obj->GetIDispatch()->Release()); }

    HRESULT LookUp(const wchar_t* name, DISPID* id, const IID& iid = IID_NULL) {
        LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
        return m_obj->GetIDispatch()->GetIDsOfNames(iid, names, 1, LOCALE_USER_DEFAULT, id);
    }

    HookedObject* m_obj = new HookedObject;  // the one reference, released in TearDown
};

TEST_F(HookTest, HookSeesEveryLookupWithItsResult) {
    struct Case {
        const wchar_t* name;
        DISPID id;  // what the caller gets
        HRESULT hr;
    } cases[] = {
        {L"Twice", 1, S_OK},
        {L"ANYTHING", 2, S_OK},
        {L"Thrice", DISPID_UNKNOWN, DISP_E_UNKNOWNNAME},
    };
    for (const Case& c : cases) {
        DISPID id = 99;
        EXPECT_HR(c.hr, LookUp(c.name, &id));
        EXPECT_EQ(c.id, id);
    }
    DISPID untouched = 99;
    EXPECT_HR(DISP_E_UNKNOWNINTERFACE, LookUp(L"Twice", &untouched, IID_IDispatch));
    LPOLESTR two[2] = {const_cast<LPOLESTR>(L"Twice"), const_cast<LPOLESTR>(L"n")};
    DISPID ids[2] = {};
    EXPECT_HR(DISP_E_UNKNOWNNAME, m_obj->GetIDispatch()->GetIDsOfNames(IID_NULL, two, 2, LOCALE_USER_DEFAULT, ids));

    // One call of the hook per lookup, failures included, with what the
    // table lookup found.
    ASSERT_EQ(5u, m_obj->m_lookups.size());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].name, m_obj->m_lookups[i].name);
        EXPECT_EQ(1u, m_obj->m_lookups[i].count);
        EXPECT_EQ(cases[i].id, m_obj->m_lookups[i].id);
        EXPECT_HR(cases[i].hr, m_obj->m_lookups[i].hr);
    }
    EXPECT_EQ(99, m_obj->m_lookups[3].id);
    EXPECT_HR(DISP_E_UNKNOWNINTERFACE, m_obj->m_lookups[3].hr);
    EXPECT_EQ(2u, m_obj->m_lookups[4].count);
    EXPECT_EQ(1, m_obj->m_lookups[4].id);
    EXPECT_HR(DISP_E_UNKNOWNNAME, m_obj->m_lookups[4].hr);
}

TEST_F(HookTest, RefusedNameIsUnknownButItsDispidStillWorks) {
    m_obj->m_hidden = L"twice";
    LPOLESTR names[2] = {const_cast<LPOLESTR>(L"Twice"), const_cast<LPOLESTR>(L"n")};
    DISPID ids[2] = {5, 5};
    EXPECT_HR(DISP_E_UNKNOWNNAME,
              m_obj->GetIDispatch()->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids));
    EXPECT_EQ(DISPID_UNKNOWN, ids[0]);
    EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
    DISPID other = 0;
    EXPECT_HR(S_OK, LookUp(L"Anything", &other));
    EXPECT_EQ(2, other);

    // Only the lookup is refused: a caller holding the DISPID still calls.
    VARIANT arg = plat::vLong(21);
    DISPPARAMS dp = {&arg, nullptr, 1, 0};
    unique_variant r;
    EXPECT_HR(S_OK, m_obj->GetIDispatch()->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, kMethod, &dp, r.get(), nullptr,
                                                  nullptr));
    EXPECT_EQ(VT_I4, V_VT(r.get()));
    EXPECT_EQ(42, V_I4(r.get()));
}

// The forms a Control Object or a script passes a currency result in: the
// caller's CY is written, a VARIANT's CY in place, a VARIANT of another type
// converted and written back as VT_CY; what is neither is refused before the
// entry runs and left as it was.
TEST_F(HookTest, CurrencyByReferenceIsWrittenInEachForm) {
    CY direct = {};
    direct.int64 = 25000;
    VARIANT holdsCy;
    ::VariantInit(&holdsCy);
    V_VT(&holdsCy) = VT_CY;
    V_CY(&holdsCy).int64 = 30900;
    VARIANT holdsLong = plat::vLong(3);
    VARIANT holdsNothing;
    ::VariantInit(&holdsNothing);
    BSTR text = nullptr;
    struct Case {
        const char* name;
        VARIANT arg;
        HRESULT hr;
        std::function<void()> check;
    } cases[] = {
        {"VT_BYREF|VT_CY", plat::vCyRef(&direct), S_OK, [&] { EXPECT_EQ(25100, direct.int64); }},
        {"VT_BYREF|VT_VARIANT holding VT_CY", plat::vVarRef(&holdsCy), S_OK,
         [&] {
             EXPECT_EQ(VT_CY, V_VT(&holdsCy));
             EXPECT_EQ(31000, V_CY(&holdsCy).int64);
         }},
        {"VT_BYREF|VT_VARIANT holding VT_I4", plat::vVarRef(&holdsLong), S_OK,
         [&] {
             ASSERT_EQ(VT_CY, V_VT(&holdsLong));
             EXPECT_EQ(30100, V_CY(&holdsLong).int64);
         }},
        {"VT_BYREF|VT_VARIANT holding VT_EMPTY", plat::vVarRef(&holdsNothing), S_OK,
         [&] {
             ASSERT_EQ(VT_CY, V_VT(&holdsNothing));
             EXPECT_EQ(100, V_CY(&holdsNothing).int64);
         }},
        {"VT_BYREF|VT_BSTR", plat::vBstrRef(&text), DISP_E_TYPEMISMATCH, [&] { EXPECT_EQ(nullptr, text); }},
        {"VT_BYREF|VT_CY null", plat::vCyRef(nullptr), DISP_E_TYPEMISMATCH, [] {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISPPARAMS dp = {&c.arg, nullptr, 1, 0};
        UINT argErr = 99;
        unique_variant r;
        EXPECT_HR(c.hr, m_obj->GetIDispatch()->Invoke(3, IID_NULL, LOCALE_USER_DEFAULT, kMethod, &dp, r.get(), nullptr,
                                                      &argErr));
        if (FAILED(c.hr)) {
            EXPECT_EQ(0u, argErr);
        }
        c.check();
    }
}

TEST_F(HookTest, AnyArgsEntryTakesWhateverComes) {
    VARIANT args[3] = {plat::vLong(1), plat::vLong(2), plat::vLong(3)};
    DISPID named[1] = {DISPID_PROPERTYPUT};
    struct Case {
        const char* name;
        DISPPARAMS* params;
        WORD flags;
        UINT count;
    };
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    DISPPARAMS three = {args, nullptr, 3, 0};
    DISPPARAMS put = {args, named, 1, 1};
    const Case cases[] = {
        {"no arguments", &none, kMethod, 0},
        {"three arguments", &three, kMethod, 3},
        {"no DISPPARAMS", nullptr, kMethod, 0},
        {"a property put with a named argument", &put, DISPATCH_PROPERTYPUT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unique_variant r;
        m_obj->m_anythingCounts.clear();
        EXPECT_HR(S_OK, m_obj->GetIDispatch()->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, c.flags, c.params, r.get(),
                                                      nullptr, nullptr));
        ASSERT_EQ(1u, m_obj->m_anythingCounts.size());
        EXPECT_EQ(c.count, m_obj->m_anythingCounts[0]);
        EXPECT_EQ(VT_I4, V_VT(r.get()));
        EXPECT_EQ(7, V_I4(r.get()));
    }
    // The interface id is still checked, and the checked entry still checks.
    EXPECT_HR(DISP_E_UNKNOWNINTERFACE, m_obj->GetIDispatch()->Invoke(2, IID_IDispatch, LOCALE_USER_DEFAULT, kMethod,
                                                                     &none, nullptr, nullptr, nullptr));
    EXPECT_HR(DISP_E_BADPARAMCOUNT, m_obj->GetIDispatch()->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, kMethod, &three,
                                                                  nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, m_obj->m_anythingCounts.size());  // neither reached the entry
}

}  // namespace
