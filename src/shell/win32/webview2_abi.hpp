/*
 * Describes the runtime's binary interface, so that C++ virtual calls land on the right functions
 * of its objects. Control starts at the client DLL's entry, which delivers an
 * ICoreWebView2Environment to a completion handler; the environment delivers a controller in the
 * same way, and the controller gives out the ICoreWebView2. Events come back through handlers
 * passed to the view's add_ methods. Each vtable begins with the three IUnknown entries, so
 * inserting, dropping or reordering a method shifts the ones after it and calls the wrong function
 * without a compile error.
 */
#pragma once
// The part of the WebView2 runtime's COM interface that the shell uses,
// declared from the runtime's published ABI: each interface's identifier and
// its methods in vtable order. Methods the shell never calls keep their slot
// with a loose signature (`Slot`), so the order stays exact without declaring
// types we do not need. The stand-in runtime of the tests implements the same
// declarations.
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace nimbolane::webview2 {

// Written by the add_ methods to identify a registration. The matching remove_ methods are mere
// slots here, so a handler added through these declarations stays registered with the view.
struct EventRegistrationToken {
  std::int64_t value;
};

// A slot the shell never calls; only its place in the vtable matters.
#define NIMBOLANE_WV2_SLOT(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// {GUID} as the constants below spell them.
constexpr GUID make_guid(unsigned long a, unsigned short b, unsigned short c, unsigned char d0, unsigned char d1,
                         unsigned char d2, unsigned char d3, unsigned char d4, unsigned char d5, unsigned char d6,
                         unsigned char d7) {
  // The first three groups of a written GUID are numbers and the last two are taken byte by byte:
  // a296-23436f46a1fc is passed as 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc.
  return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// b96d755e-0319-4e92-a296-23436f46a1fc
inline constexpr GUID IID_Environment = make_guid(0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc);
// 4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d
inline constexpr GUID IID_EnvironmentCompletedHandler =
    make_guid(0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d);
// 6c4819f3-c9b7-4260-8127-c9f5bde7f68c
inline constexpr GUID IID_ControllerCompletedHandler =
    make_guid(0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c);
// 4d00c0d1-9434-4eb6-8078-8697a560334f
inline constexpr GUID IID_Controller = make_guid(0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f);
// 76eceacb-0462-4d94-ac83-423a6793775e
inline constexpr GUID IID_WebView = make_guid(0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e);
// 0f99a40c-e962-4207-9e92-e3d542eff849
inline constexpr GUID IID_WebMessageReceivedEventArgs =
    make_guid(0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49);
// 57213f19-00e6-49fa-8e07-898ea01ecbd2
inline constexpr GUID IID_WebMessageReceivedEventHandler =
    make_guid(0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2);
// ab00b74c-15f1-4646-80e8-e76341d25d71
inline constexpr GUID IID_WebResourceRequestedEventHandler =
    make_guid(0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71);
// 453e667f-12c7-49d4-be6d-ddbe7956f57a
inline constexpr GUID IID_WebResourceRequestedEventArgs =
    make_guid(0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a);
// 97055cd4-512c-4264-8b5f-e3f446cea6a5
inline constexpr GUID IID_WebResourceRequest =
    make_guid(0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5);
// aafcc94f-fa27-48fd-97df-830ef75aaec9
inline constexpr GUID IID_WebResourceResponse =
    make_guid(0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9);
// 364471e7-f2be-4910-bdba-d72077d51c4b
inline constexpr GUID IID_ContentLoadingEventHandler =
    make_guid(0x364471e7, 0xf2be, 0x4910, 0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b);
// 2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5
inline constexpr GUID IID_EnvironmentOptions =
    make_guid(0x2fde08a8, 0x1e9a, 0x4766, 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5);
// ac52d13f-0d38-475a-9dca-876580d6793e
inline constexpr GUID IID_EnvironmentOptions4 =
    make_guid(0xac52d13f, 0x0d38, 0x475a, 0x9d, 0xca, 0x87, 0x65, 0x80, 0xd6, 0x79, 0x3e);
// d60ac92c-37a6-4b26-a39e-95cfe59047bb
inline constexpr GUID IID_CustomSchemeRegistration =
    make_guid(0xd60ac92c, 0x37a6, 0x4b26, 0xa3, 0x9e, 0x95, 0xcf, 0xe5, 0x90, 0x47, 0xbb);
// e562e4f0-d7fa-43ac-8d71-c05150499f00
inline constexpr GUID IID_Settings = make_guid(0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00);
// 9adbe429-f36d-432b-9ddc-f8881fbd76e3 (NavigationStarting and FrameNavigationStarting)
inline constexpr GUID IID_NavigationStartingEventHandler =
    make_guid(0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3);
// 5b495469-e119-438a-9b18-7604f25f2e49
inline constexpr GUID IID_NavigationStartingEventArgs =
    make_guid(0x5b495469, 0xe119, 0x438a, 0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49);
// d4c185fe-c81c-4989-97af-2d3fa7ab5651
inline constexpr GUID IID_NewWindowRequestedEventHandler =
    make_guid(0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51);
// 34acb11c-fc37-4418-9132-f9c21d1eafb9
inline constexpr GUID IID_NewWindowRequestedEventArgs =
    make_guid(0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9);
// 15e1c6a3-c72a-4df3-91d7-d097fbec6bfd
inline constexpr GUID IID_PermissionRequestedEventHandler =
    make_guid(0x15e1c6a3, 0xc72a, 0x4df3, 0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd);
// 973ae2ef-ff18-4894-8fb2-3c758f046810
inline constexpr GUID IID_PermissionRequestedEventArgs =
    make_guid(0x973ae2ef, 0xff18, 0x4894, 0x8f, 0xb2, 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10);
// b99369f3-9b11-47b5-bc6f-8e7895fcea17
inline constexpr GUID IID_AddScriptCompletedHandler =
    make_guid(0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17);
// 49511172-cc67-4bca-9923-137112f4c4cc
inline constexpr GUID IID_ExecuteScriptCompletedHandler =
    make_guid(0x49511172, 0xcc67, 0x4bca, 0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc);

// The registration of the evergreen runtime by its updater, machine-wide:
// under Clients, "pv" is the installed version (the documented way to detect
// the runtime); under ClientState, "EBWebView" is that version's folder, which
// holds the client DLL at EBWebView\x64\EmbeddedBrowserWebView.dll. And the
// client DLL's entry point that the SDK's loader calls.
inline constexpr const wchar_t* kRuntimeClientGuid = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// This key and the next end in a backslash, so the runtime's GUID can be appended directly.
inline constexpr const wchar_t* kClientsKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";
inline constexpr const wchar_t* kClientStateKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
// Relative and without a leading backslash: whoever joins it to the version folder supplies the
// separator.
inline constexpr const wchar_t* kClientDllInVersionFolder = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// A narrow string, unlike the registry names, because GetProcAddress takes export names as char.
inline constexpr const char* kClientEntry = "CreateWebViewEnvironmentWithOptionsInternal";

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ; COREWEBVIEW2_PERMISSION_STATE_ALLOW and _DENY
inline constexpr int kPermissionClipboardRead = 6;
// These two are values for put_State of the permission arguments. A request whose state is not set
// stays with the runtime's default handling.
inline constexpr int kPermissionAllow = 1;
inline constexpr int kPermissionDeny = 2;

// 79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1
inline constexpr GUID IID_ProcessFailedEventHandler =
    make_guid(0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1);
// 8155a9a4-1474-4a86-8cae-151b0fa6b8ca
inline constexpr GUID IID_ProcessFailedEventArgs =
    make_guid(0x8155a9a4, 0x1474, 0x4a86, 0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca);

// COREWEBVIEW2_PROCESS_FAILED_KIND, the values the shell acts on.
inline constexpr int kBrowserProcessExited = 0;
// After this kind the view object still exists and can be told to Reload. After the browser
// process has exited, the controller and its view are no longer usable and have to be created
// again.
inline constexpr int kRenderProcessExited = 1;
// Here the process still exists but does not respond, so this kind does not mean that a process
// has ended.
inline constexpr int kRenderProcessUnresponsive = 2;

// Declared ahead because interfaces below take pointers to these before their definitions; a
// pointer needs no complete type.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// Implemented on the host's side and called by the runtime, the reverse of most interfaces here.
// All its methods are pure virtual, so an implementation has to answer each one. Texts it returns
// must come from CoTaskMemAlloc, because the runtime frees them.
struct ICoreWebView2CustomSchemeRegistration : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) = 0;
  // Returns an array of strings: both the array and each string in it are allocated with
  // CoTaskMemAlloc, and count tells how many there are.
  virtual HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) = 0;
  // The strings belong to the caller, so an implementation that keeps them has to copy them.
  virtual HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) = 0;
};

// Also read by the runtime from an object the host supplies, while the environment is being
// created. Later changes to the object do not affect an environment that already exists.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  // The version the host was built to work with; the runtime compares it with its own when the
  // environment is created.
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) = 0;
};

// Derives from IUnknown and not from the first options interface, so its own methods start again
// right after the three inherited entries. The runtime reaches it with QueryInterface on the
// options object. Object answers for a single interface, so an options object offering both needs
// a QueryInterface of its own.
struct ICoreWebView2EnvironmentOptions4 : IUnknown {
  // Three levels of pointer: the callee stores the address of an array of interface pointers. The
  // array comes from CoTaskMemAlloc and each element carries a reference for the caller.
  virtual HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                                 ICoreWebView2CustomSchemeRegistration*** list) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                                 ICoreWebView2CustomSchemeRegistration** list) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Test result first, since environment is null on failure. The pointer is borrowed for the call,
  // so keeping it takes an AddRef, for example through ComPtr with add_ref set.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // As with the environment, the controller is null on failure and must be given a reference to
  // outlive the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // A success code here means just that creation has begun; the outcome arrives later in the
  // handler, on the thread that made the call, which must be pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // All headers travel in one string, one header to a line. The response comes back with a
  // reference for the caller, even after it has been passed to put_Response.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  // Like the other LPWSTR results in this header, the text is the caller's to free with
  // CoTaskMemFree; CoText does this.
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  NIMBOLANE_WV2_SLOT(add_NewBrowserVersionAvailable);
  NIMBOLANE_WV2_SLOT(remove_NewBrowserVersionAvailable);
};

// Holds the view's place in its parent window, while the page itself is driven through
// ICoreWebView2. The slots between the declared methods count: MoveFocus is entry 12, counting
// from 0 with IUnknown at 0 to 2, and get_CoreWebView2 is entry 25.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is passed by value, unlike in the getter, and is relative to the client area of
  // the parent window. The view does not follow the parent's size by itself, so it has to be set
  // again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  NIMBOLANE_WV2_SLOT(get_ZoomFactor);
  NIMBOLANE_WV2_SLOT(put_ZoomFactor);
  NIMBOLANE_WV2_SLOT(add_ZoomFactorChanged);
  NIMBOLANE_WV2_SLOT(remove_ZoomFactorChanged);
  NIMBOLANE_WV2_SLOT(SetBoundsAndZoomFactor);
  // The reason is an enumeration in the runtime's interface, passed as a plain int of the same
  // size.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  NIMBOLANE_WV2_SLOT(add_MoveFocusRequested);
  NIMBOLANE_WV2_SLOT(remove_MoveFocusRequested);
  NIMBOLANE_WV2_SLOT(add_GotFocus);
  NIMBOLANE_WV2_SLOT(remove_GotFocus);
  NIMBOLANE_WV2_SLOT(add_LostFocus);
  NIMBOLANE_WV2_SLOT(remove_LostFocus);
  NIMBOLANE_WV2_SLOT(add_AcceleratorKeyPressed);
  NIMBOLANE_WV2_SLOT(remove_AcceleratorKeyPressed);
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // Needed when the parent moves, so that things the runtime places in screen coordinates, such as
  // drop-down lists, follow the window.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down; releasing the references alone is not the orderly way to end it. The
  // controller and its view are not to be used afterwards.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Hands out a counted reference, so it fits ComPtr::put.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that posted the message.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // Works for any message the page posts, giving its JSON form: a posted string hi arrives as "hi"
  // with the quotes, and an object arrives as its JSON text.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Gives a posted string without JSON quoting, and fails when the page posted something other
  // than a string, so the result code has to be tested before the text is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// The unused setters stay between the getters, since get_Method would otherwise take the place of
// put_Uri.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  NIMBOLANE_WV2_SLOT(put_Uri);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  NIMBOLANE_WV2_SLOT(put_Method);
  NIMBOLANE_WV2_SLOT(get_Content);
  NIMBOLANE_WV2_SLOT(put_Content);
  NIMBOLANE_WV2_SLOT(get_Headers);
};

// Made by CreateWebResourceResponse, which takes body, status and headers at once, so the setters
// can remain slots.
struct ICoreWebView2WebResourceResponse : IUnknown {
  NIMBOLANE_WV2_SLOT(get_Content);
  NIMBOLANE_WV2_SLOT(put_Content);
  NIMBOLANE_WV2_SLOT(get_Headers);
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) = 0;
  NIMBOLANE_WV2_SLOT(put_StatusCode);
  NIMBOLANE_WV2_SLOT(get_ReasonPhrase);
  NIMBOLANE_WV2_SLOT(put_ReasonPhrase);
};

// Joins a request to its answer: read the address from get_Request, then supply a response with
// put_Response. If no response is set, the runtime goes on with the request as usual.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  // As the deferral is a slot, an answer cannot be postponed through this declaration:
  // put_Response has to be called before Invoke returns.
  NIMBOLANE_WV2_SLOT(GetDeferral);
  NIMBOLANE_WV2_SLOT(get_ResourceContext);
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  // The arguments have their own interface in the runtime. IUnknown is enough when nothing is read
  // from them, as the pointer is passed the same way.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id names the registered script for its later removal; that removal method is a slot in
  // ICoreWebView2.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value comes as JSON text: 1 + 1 gives 2, a string comes in quotes, and a script
  // without a value gives null. The text is borrowed for the call, so copy it to keep it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};

// Obtained from get_Settings of a view and valid for that view. Five setters are declared and the
// getters are all slots, so these settings can be written but not read back. A change takes effect
// from the next navigation, so set them before calling Navigate.
struct ICoreWebView2Settings : IUnknown {
  NIMBOLANE_WV2_SLOT(get_IsScriptEnabled);
  NIMBOLANE_WV2_SLOT(put_IsScriptEnabled);
  NIMBOLANE_WV2_SLOT(get_IsWebMessageEnabled);
  // Messages from the page depend on this setting, which is on by default and cannot be changed
  // through this declaration.
  NIMBOLANE_WV2_SLOT(put_IsWebMessageEnabled);
  NIMBOLANE_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  NIMBOLANE_WV2_SLOT(put_AreDefaultScriptDialogsEnabled);
  NIMBOLANE_WV2_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  NIMBOLANE_WV2_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  NIMBOLANE_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
  NIMBOLANE_WV2_SLOT(get_AreHostObjectsAllowed);
  // Governs whether page scripts can reach objects added with AddHostObjectToScript, which is a
  // slot here as well.
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
  NIMBOLANE_WV2_SLOT(get_IsZoomControlEnabled);
  // Covers zooming by the user, with the keyboard or the mouse wheel, and not the controller's
  // zoom factor.
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
  NIMBOLANE_WV2_SLOT(get_IsBuiltInErrorPageEnabled);
  NIMBOLANE_WV2_SLOT(put_IsBuiltInErrorPageEnabled);
};

// The arguments of NavigationStarting and of FrameNavigationStarting.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Tells a navigation begun by a user's gesture from one that a script started by itself.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  NIMBOLANE_WV2_SLOT(get_IsRedirected);
  NIMBOLANE_WV2_SLOT(get_RequestHeaders);
  NIMBOLANE_WV2_SLOT(get_Cancel);
  // Has to be called before the handler returns, because the navigation goes ahead after that.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  NIMBOLANE_WV2_SLOT(get_NavigationId);
};

// Nothing in the arguments tells a main-frame navigation from one in a frame. Where the difference
// matters, register a separate handler with each of the two add_ methods.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  NIMBOLANE_WV2_SLOT(put_NewWindow);
  NIMBOLANE_WV2_SLOT(get_NewWindow);
  // TRUE tells the runtime that the host has dealt with the request. As put_NewWindow is a slot,
  // no window can be supplied here, so setting TRUE means that no new window opens.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  NIMBOLANE_WV2_SLOT(get_Handled);
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  NIMBOLANE_WV2_SLOT(GetDeferral);
  NIMBOLANE_WV2_SLOT(get_WindowFeatures);
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Compare with kPermissionClipboardRead; other kinds of permission arrive through the same
  // event.
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) = 0;
  NIMBOLANE_WV2_SLOT(get_IsUserInitiated);
  NIMBOLANE_WV2_SLOT(get_State);
  // Takes kPermissionAllow or kPermissionDeny, and must be set before the handler returns, as
  // GetDeferral is a slot.
  virtual HRESULT STDMETHODCALLTYPE put_State(int state) = 0;
  NIMBOLANE_WV2_SLOT(GetDeferral);
};

struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The value to compare with the process-failed constants above. Other values exist, so a handler
  // needs a branch for kinds it does not know.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// Drives the page: navigation, scripts, messages and events. It is the longest table here, and its
// last declared entries depend on every slot before them: add_WebMessageReceived is entry 34 and
// AddWebResourceRequestedFilter is entry 57, counting the three of IUnknown.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Returns once the navigation has been started. Handlers that must see the first page have to be
  // added before this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  NIMBOLANE_WV2_SLOT(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_NavigationStarting);
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                       EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_ContentLoading);
  NIMBOLANE_WV2_SLOT(add_SourceChanged);
  NIMBOLANE_WV2_SLOT(remove_SourceChanged);
  NIMBOLANE_WV2_SLOT(add_HistoryChanged);
  NIMBOLANE_WV2_SLOT(remove_HistoryChanged);
  NIMBOLANE_WV2_SLOT(add_NavigationCompleted);
  NIMBOLANE_WV2_SLOT(remove_NavigationCompleted);
  // Covers navigations inside frames, which add_NavigationStarting does not report; both take the
  // same handler type.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_FrameNavigationStarting);
  NIMBOLANE_WV2_SLOT(add_FrameNavigationCompleted);
  NIMBOLANE_WV2_SLOT(remove_FrameNavigationCompleted);
  NIMBOLANE_WV2_SLOT(add_ScriptDialogOpening);
  NIMBOLANE_WV2_SLOT(remove_ScriptDialogOpening);
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_PermissionRequested);
  // Reports failures of the browser process as well as of page processes, told apart by
  // get_ProcessFailedKind.
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_ProcessFailed);
  // Registers a script that runs in each new document before the page's own scripts. It does not
  // run in the document already loaded, so wait for the handler before navigating if the first
  // page needs it.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  NIMBOLANE_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  // Runs once in the current document, and its result is delivered later to the handler.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  NIMBOLANE_WV2_SLOT(CapturePreview);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The argument must be valid JSON, so a plain text has to be quoted and escaped first. The page
  // receives the parsed value as a message event.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  NIMBOLANE_WV2_SLOT(PostWebMessageAsString);
  // The handler's get_Source tells which document sent a message, since the view may have moved on
  // to another page.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_WebMessageReceived);
  NIMBOLANE_WV2_SLOT(CallDevToolsProtocolMethod);
  NIMBOLANE_WV2_SLOT(get_BrowserProcessId);
  NIMBOLANE_WV2_SLOT(get_CanGoBack);
  NIMBOLANE_WV2_SLOT(get_CanGoForward);
  NIMBOLANE_WV2_SLOT(GoBack);
  NIMBOLANE_WV2_SLOT(GoForward);
  NIMBOLANE_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  NIMBOLANE_WV2_SLOT(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_NewWindowRequested);
  NIMBOLANE_WV2_SLOT(add_DocumentTitleChanged);
  NIMBOLANE_WV2_SLOT(remove_DocumentTitleChanged);
  NIMBOLANE_WV2_SLOT(get_DocumentTitle);
  NIMBOLANE_WV2_SLOT(AddHostObjectToScript);
  NIMBOLANE_WV2_SLOT(RemoveHostObjectFromScript);
  NIMBOLANE_WV2_SLOT(OpenDevToolsWindow);
  NIMBOLANE_WV2_SLOT(add_ContainsFullScreenElementChanged);
  NIMBOLANE_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  NIMBOLANE_WV2_SLOT(get_ContainsFullScreenElement);
  // Adding the handler is not enough: the event is raised just for addresses matched by a filter
  // from AddWebResourceRequestedFilter, so both calls are needed.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  NIMBOLANE_WV2_SLOT(remove_WebResourceRequested);
  // The address may contain wildcards, with * for any run of characters. The context narrows the
  // match by kind of resource, and kResourceContextAll leaves it open.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  NIMBOLANE_WV2_SLOT(RemoveWebResourceRequestedFilter);
  NIMBOLANE_WV2_SLOT(add_WindowCloseRequested);
  NIMBOLANE_WV2_SLOT(remove_WindowCloseRequested);
};

#undef NIMBOLANE_WV2_SLOT

// The client DLL's entry: (check for a running instance, runtime kind,
// user-data folder, options, completion handler).
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace nimbolane::webview2
