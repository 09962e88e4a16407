/*
 * Maps interface types to their GUIDs at compile time and builds reference counting on that map.
 * make_handler wraps a callable in a Handler, whose Object base starts at one reference, and
 * returns it in a ComPtr that adopts this reference. A callee that keeps the handler takes its own
 * reference with AddRef, and the last Release deletes the object together with its callable.
 * Results written by COM calls are received through the put methods of ComPtr and CoText, which
 * free them at the end of the scope.
 */
#pragma once
// Small COM helpers for the WebView2 wiring: an owning interface pointer,
// IUnknown for an object of one interface, a handler object made from a
// callable, and the identifier of each interface.
#include <atomic>
#include <functional>
#include <utility>

#include "shell/win32/webview2_abi.hpp"

namespace nimbolane::webview2 {

// Left without a body, so asking for the Iid of an interface that is not listed below fails to
// compile.
template <typename I>
struct Iid;
// The expansion ends without a semicolon, which each use supplies.
#define NIMBOLANE_WV2_IID(I, G) \
  template <>                    \
  struct Iid<I> {                \
    static constexpr GUID value = G; \
  }
NIMBOLANE_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, IID_EnvironmentCompletedHandler);
NIMBOLANE_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, IID_ControllerCompletedHandler);
NIMBOLANE_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceivedEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2WebResourceRequestedEventHandler, IID_WebResourceRequestedEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2ContentLoadingEventHandler, IID_ContentLoadingEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, IID_AddScriptCompletedHandler);
NIMBOLANE_WV2_IID(ICoreWebView2ExecuteScriptCompletedHandler, IID_ExecuteScriptCompletedHandler);
NIMBOLANE_WV2_IID(ICoreWebView2Environment, IID_Environment);
NIMBOLANE_WV2_IID(ICoreWebView2Controller, IID_Controller);
NIMBOLANE_WV2_IID(ICoreWebView2, IID_WebView);
NIMBOLANE_WV2_IID(ICoreWebView2WebMessageReceivedEventArgs, IID_WebMessageReceivedEventArgs);
NIMBOLANE_WV2_IID(ICoreWebView2WebResourceRequestedEventArgs, IID_WebResourceRequestedEventArgs);
NIMBOLANE_WV2_IID(ICoreWebView2WebResourceRequest, IID_WebResourceRequest);
NIMBOLANE_WV2_IID(ICoreWebView2WebResourceResponse, IID_WebResourceResponse);
NIMBOLANE_WV2_IID(ICoreWebView2EnvironmentOptions, IID_EnvironmentOptions);
NIMBOLANE_WV2_IID(ICoreWebView2EnvironmentOptions4, IID_EnvironmentOptions4);
NIMBOLANE_WV2_IID(ICoreWebView2CustomSchemeRegistration, IID_CustomSchemeRegistration);
NIMBOLANE_WV2_IID(ICoreWebView2Settings, IID_Settings);
NIMBOLANE_WV2_IID(ICoreWebView2NavigationStartingEventHandler, IID_NavigationStartingEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2NavigationStartingEventArgs, IID_NavigationStartingEventArgs);
NIMBOLANE_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler, IID_NewWindowRequestedEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2NewWindowRequestedEventArgs, IID_NewWindowRequestedEventArgs);
NIMBOLANE_WV2_IID(ICoreWebView2PermissionRequestedEventHandler, IID_PermissionRequestedEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2PermissionRequestedEventArgs, IID_PermissionRequestedEventArgs);
NIMBOLANE_WV2_IID(ICoreWebView2ProcessFailedEventHandler, IID_ProcessFailedEventHandler);
NIMBOLANE_WV2_IID(ICoreWebView2ProcessFailedEventArgs, IID_ProcessFailedEventArgs);
#undef NIMBOLANE_WV2_IID

inline bool same_guid(REFIID a, const GUID& b) { return ::IsEqualGUID(a, b) != FALSE; }

// Owns one reference.
template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  // By default the pointer is adopted, which suits one that already carries a reference for the
  // caller, such as a new Object. For a borrowed pointer, such as an event argument, pass add_ref
  // as true, or reset would give up a reference that was never taken.
  explicit ComPtr(I* p, bool add_ref = false) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) {
    // Without this test a self-assignment would release the pointer and then copy the null that
    // reset left.
    if (this != &o) {
      reset();
      p_ = o.p_;
      if (p_) p_->AddRef();
    }
    return *this;
  }
  ~ComPtr() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For out-parameters: the callee overwrites the slot without releasing what it held, so the old
  // reference goes first. The reference the callee writes is then owned here.
  I** put() {
    reset();
    return &p_;
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

// IUnknown for an object of one interface `I`: it answers for `I` and for
// IUnknown, holds one reference when made and ends with its last Release.
template <typename I>
class Object : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (same_guid(riid, IID_IUnknown) || same_guid(riid, Iid<I>::value)) {
      *out = static_cast<I*>(this);
      // The caller receives a counted reference and must release it.
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone after the delete. From 2 references,
    // the first Release returns 1 and the second deletes the object and returns 0.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Virtual, so that the delete in Release also destroys the members of a derived class, such as
  // the callable of a Handler.
  virtual ~Object() = default;

 private:
  // Atomic because references may be taken and dropped on different threads.
  std::atomic<ULONG> refs_{1};
};

// A COM object with one interface `I` whose Invoke calls `fn`.
template <typename I, typename... Args>
class Handler final : public Object<I> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// A new handler holding one reference, which the caller hands on or releases.
template <typename I, typename... Args, typename Fn>
ComPtr<I> make_handler(Fn fn) {
  // Args are named by the caller after the interface, since they cannot be deduced from a lambda;
  // Fn is deduced.
  return ComPtr<I>(new Handler<I, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// A text the runtime allocated with CoTaskMemAlloc, freed with it.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { ::CoTaskMemFree(p_); }
  // Meant for one call per object: unlike ComPtr::put, it does not free a text already held.
  LPWSTR* put() { return &p_; }
  // Null reads as an empty text, and the pointer is valid as long as this object lives.
  const wchar_t* get() const { return p_ ? p_ : L""; }

 private:
  LPWSTR p_ = nullptr;
};

}  // namespace nimbolane::webview2
