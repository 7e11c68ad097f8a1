// Move-only owners for kernel handles, registry keys, BSTRs, VARIANTs, exception
// records and COM pointers. Each closes exactly once.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace plat {

// Handle owner parameterised by its traits: how to test validity and close.
template <typename Traits>
class unique_handle_t {
public:
    using type = typename Traits::type;
    unique_handle_t() noexcept = default;
    explicit unique_handle_t(type h) noexcept : m_h(h) {}
    unique_handle_t(const unique_handle_t&) = delete;
    unique_handle_t& operator=(const unique_handle_t&) = delete;
    unique_handle_t(unique_handle_t&& o) noexcept : m_h(o.release()) {}
    unique_handle_t& operator=(unique_handle_t&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~unique_handle_t() { reset(); }

    type get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != Traits::invalid(); }
    type release() noexcept { return std::exchange(m_h, Traits::invalid()); }
    void reset(type h = Traits::invalid()) noexcept {
        type old = std::exchange(m_h, h);
        if (old != Traits::invalid()) Traits::close(old);
    }
    type* put() noexcept { reset(); return &m_h; }

private:
    type m_h = Traits::invalid();
};

struct null_handle_traits {
    using type = HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
struct file_handle_traits {
    using type = HANDLE;
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
struct hkey_traits {
    using type = HKEY;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::RegCloseKey(h); }
};
struct bstr_traits {
    using type = BSTR;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::SysFreeString(h); }
};

struct view_traits {
    using type = void*;
    static type invalid() noexcept { return nullptr; }
    static void close(type p) noexcept { ::UnmapViewOfFile(p); }
};

using unique_handle = unique_handle_t<null_handle_traits>;      // events, mutexes, threads
using unique_file = unique_handle_t<file_handle_traits>;        // CreateFile results
using unique_hkey = unique_handle_t<hkey_traits>;
using unique_bstr = unique_handle_t<bstr_traits>;
using unique_view = unique_handle_t<view_traits>;               // MapViewOfFile results

// Memory from malloc or calloc, freed with free.
struct free_deleter {
    void operator()(void* p) const noexcept { ::free(p); }
};
template <typename T>
using unique_malloc = std::unique_ptr<T, free_deleter>;

// A critical section, initialised with the object and deleted with it.
class critical_section {
public:
    critical_section() noexcept { ::InitializeCriticalSection(&m_cs); }
    ~critical_section() { ::DeleteCriticalSection(&m_cs); }
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;
    void lock() noexcept { ::EnterCriticalSection(&m_cs); }
    void unlock() noexcept { ::LeaveCriticalSection(&m_cs); }
private:
    CRITICAL_SECTION m_cs;
};

// A VARIANT that is cleared when it goes.
class unique_variant {
public:
    unique_variant() noexcept { ::VariantInit(&m_v); }
    unique_variant(const unique_variant&) = delete;
    unique_variant& operator=(const unique_variant&) = delete;
    unique_variant(unique_variant&& o) noexcept : m_v(o.m_v) { ::VariantInit(&o.m_v); }
    unique_variant& operator=(unique_variant&& o) noexcept {
        if (this != &o) { ::VariantClear(&m_v); m_v = o.m_v; ::VariantInit(&o.m_v); }
        return *this;
    }
    ~unique_variant() { ::VariantClear(&m_v); }
    VARIANT* get() noexcept { return &m_v; }
    const VARIANT* get() const noexcept { return &m_v; }
    VARIANT* operator->() noexcept { return &m_v; }
    void clear() noexcept { ::VariantClear(&m_v); }
private:
    VARIANT m_v;
};

// The exception record an Invoke may fill: its three strings are the
// caller's to free, and they go with the owner.
class unique_excepinfo {
public:
    unique_excepinfo() noexcept = default;
    unique_excepinfo(const unique_excepinfo&) = delete;
    unique_excepinfo& operator=(const unique_excepinfo&) = delete;
    ~unique_excepinfo() { clear(); }
    EXCEPINFO* get() noexcept { return &m_ei; }
    const EXCEPINFO* operator->() const noexcept { return &m_ei; }
    void clear() noexcept {
        ::SysFreeString(m_ei.bstrSource);
        ::SysFreeString(m_ei.bstrDescription);
        ::SysFreeString(m_ei.bstrHelpFile);
        m_ei = EXCEPINFO{};
    }
private:
    EXCEPINFO m_ei = {};
};

// A COM interface pointer that releases its reference.
template <typename T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    // Takes an additional reference on p.
    static com_ptr copy(T* p) noexcept { com_ptr r; r.m_p = p; if (p) p->AddRef(); return r; }
    // Adopts the reference the caller holds.
    static com_ptr attach(T* p) noexcept { com_ptr r; r.m_p = p; return r; }
    com_ptr(const com_ptr& o) noexcept : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    com_ptr(com_ptr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    com_ptr& operator=(com_ptr o) noexcept { std::swap(m_p, o.m_p); return *this; }
    ~com_ptr() { reset(); }
    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    T* detach() noexcept { return std::exchange(m_p, nullptr); }
    void reset() noexcept { if (T* p = std::exchange(m_p, nullptr)) p->Release(); }
    T** put() noexcept { reset(); return &m_p; }
    template <typename U> com_ptr<U> as() const noexcept {
        com_ptr<U> r;
        if (m_p) m_p->QueryInterface(__uuidof(U), reinterpret_cast<void**>(r.put()));
        return r;
    }
private:
    T* m_p = nullptr;
};

// Lock guard for a kernel mutex; an abandoned mutex counts as acquired.
class mutex_guard {
public:
    mutex_guard() noexcept = default;
    explicit mutex_guard(HANDLE m) noexcept : m_h(m) {}
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    mutex_guard(mutex_guard&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
    mutex_guard& operator=(mutex_guard&& o) noexcept {
        if (this != &o) { reset(); m_h = std::exchange(o.m_h, nullptr); }
        return *this;
    }
    ~mutex_guard() { reset(); }
    void reset() noexcept { if (HANDLE h = std::exchange(m_h, nullptr)) ::ReleaseMutex(h); }
    explicit operator bool() const noexcept { return m_h != nullptr; }
private:
    HANDLE m_h = nullptr;
};

// Waits up to ms for the mutex; returns an empty guard on timeout or failure.
inline mutex_guard acquire_mutex(HANDLE m, DWORD ms = INFINITE) noexcept {
    DWORD r = ::WaitForSingleObject(m, ms);
    return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? mutex_guard(m) : mutex_guard();
}

// Automation strings from and to 8-bit text (the system code page).
std::string narrow(const wchar_t* s, int len = -1);
BSTR alloc_bstr(const char* s);

}  // namespace plat
