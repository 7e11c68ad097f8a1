// Helpers shared by the tests: a typed client of the service object's
// dispatch interface, registry keys that clean up after themselves and
// waits that pump messages.
#pragma once
#include "platform/dispdriver.h"
#include "platform/pump.h"
#include <functional>
#include <string>

// The service object's twenty methods by name, called through IDispatch as
// a Control Object calls them.
class ScaleClient {
public:
    ScaleClient() = default;
    // Creates "VARNOPOS.SCALE.SO" through COM.
    HRESULT Create();
    void Attach(IDispatch* p, bool own) { m_d.AttachDispatch(p, own); }
    void Reset() { m_d.ReleaseDispatch(); }
    IDispatch* get() const { return m_d.get(); }

    long GetNumber(long index);
    void SetNumber(long index, long value);
    std::wstring GetString(long index);
    void SetString(long index, const wchar_t* text);
    CY GetSalesPrice();
    CY GetUnitPrice();
    void SetUnitPrice(CY price);
    long Open(const std::string& deviceName, IDispatch* co, const wchar_t* deviceClass = L"Scale");
    long Close();
    long Claim(long timeout);
    long Release();
    long CheckHealth(long level);
    long DirectIO(long command, long* data, BSTR* text);
    long COFreezeEvents(bool freeze);
    long ClearInput();
    long ReadWeight(long* weight, long timeout);
    long DisplayText(const wchar_t* text);
    long ZeroScale();
    long GetOpenResult();
    void PosEventMessage(long msg, long wParam, long lParam);

    // Raw access for the dispatch tests.
    HRESULT Invoke(DISPID id, std::initializer_list<VARIANT> args, VARIANT* result);

private:
    long CallLong(DISPID id, std::initializer_list<VARIANT> args);
    plat::DispDriver m_d;
};

// A scale key under HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\Scale\<name>,
// removed again when the object goes.
class ScaleKey {
public:
    // A fresh, unique device name.
    explicit ScaleKey(const std::string& prefix = "TestScale");
    ~ScaleKey();
    ScaleKey(const ScaleKey&) = delete;
    ScaleKey& operator=(const ScaleKey&) = delete;

    const std::string& name() const { return m_name; }
    std::string path() const;
    void Set(const char* value, const std::string& text);
    void SetDword(const char* value, DWORD v);
    void Remove(const char* value);
    // slotNumber, portNumber and deviceNumber as hexadecimal text.
    void SetAddress(unsigned slot, unsigned port, unsigned device);

private:
    std::string m_name;
};
