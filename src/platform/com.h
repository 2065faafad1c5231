#pragma once
// COM ownership for the Windows files that use the Windows Imaging Component: an interface
// pointer released once, and COM joined for the lifetime of one task on the calling thread.
// Windows only: included by *_windows.cpp files.
#include <windows.h>
#include <objbase.h>

namespace qvx::platform::com {

template <class T>
class Ptr {
public:
    Ptr() = default;
    ~Ptr() { reset(); }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Releases what it holds first, so the pointer can be filled again.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// A thread that already joined an apartment of the other kind can still use WIC, which is
// free-threaded: that case counts as usable, and nothing is undone for it.
class Scope {
public:
    Scope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Scope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT hr_;
};

}  // namespace qvx::platform::com
