/*
 * RunModalDialog activates the module's manifest context, drops an owner that is not a window, and
 * runs the platform's modal loop with DialogProc and the QvDialog as its parameter. On
 * WM_INITDIALOG, DialogProc stores the dialog under the window property, attaches the window and
 * runs InitDialog. Every later message finds the object through that property, and Route turns it
 * into a call on one of the object's handlers. WM_DESTROY removes the property, so any message
 * after it reaches no object.
 */
#include "platform/win/win_dialog.h"

#include "platform/platform.h"
#include "platform/qv_dialog.h"

namespace {

// Mouse positions are packed as two 16-bit halves and can be negative, left of or above the client
// area; going through int16_t makes 0xFFFB give -5, not 65531.
int32_t LowSigned(LPARAM value) {
  return static_cast<int16_t>(LOWORD(value));
}
int32_t HighSigned(LPARAM value) {
  return static_cast<int16_t>(HIWORD(value));
}

// The value returned here becomes the dialog procedure's own return value.
INT_PTR Route(QvWindow& object, HWND window, UINT message, WPARAM first, LPARAM second) {
  switch (message) {
    case WM_CREATE:
      object.OnCreate();
      return 0;
    case WM_ERASEBKGND:
      object.OnEraseBackground(reinterpret_cast<void*>(first));
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint hands the handler the device context and validates the update region, and
      // EndPaint must follow it.
      BeginPaint(window, &paint);
      int32_t value = object.OnPaint(&paint);
      EndPaint(window, &paint);
      return value;
    }
    case WM_LBUTTONDOWN:
      // The low word of wParam holds the key and button state flags, and lParam holds the signed x
      // and y.
      return object.OnLeftButtonDown(LOWORD(first), LowSigned(second), HighSigned(second));
    case WM_LBUTTONUP:
      return object.OnLeftButtonUp(LOWORD(first), LowSigned(second), HighSigned(second));
    case WM_LBUTTONDBLCLK:
      return object.OnLeftButtonDoubleClick(LOWORD(first), LowSigned(second), HighSigned(second));
    case WM_MOUSEMOVE:
      return object.OnMouseMove(LOWORD(first), LowSigned(second), HighSigned(second));
    case WM_SIZE:
      // Width and height in WM_SIZE are never negative, so they are taken unsigned, unlike mouse
      // positions.
      return object.OnSize(LOWORD(first), LOWORD(second), HIWORD(second));
    case WM_SIZING:
      return object.OnSizing(LOWORD(first), reinterpret_cast<void*>(second));
    case WM_MOVING:
      return object.OnMoving(LOWORD(first), reinterpret_cast<void*>(second));
    case WM_TIMER:
      return object.OnTimer(first);
    case WM_ENTERSIZEMOVE:
      // The flag is set before the handler runs and cleared before the exit handler, so both
      // handlers see the state the move is in.
      object.SetInSizeMove(true);
      object.OnEnterSizeMove();
      return 0;
    case WM_EXITSIZEMOVE:
      object.SetInSizeMove(false);
      object.OnExitSizeMove();
      return 0;
    case WM_DRAWITEM:
      object.OnDrawItem(first, reinterpret_cast<void*>(second));
      return 0;
    case WM_COMMAND:
      // In the high word is the notification code and in the low word the control id; the last
      // argument is the control's window, null for menus and accelerators.
      object.OnCommand(HIWORD(first), LOWORD(first), reinterpret_cast<HWND>(second));
      return 0;
    case WM_DESTROY:
      // After this, messages such as WM_NCDESTROY find no object, and DialogProc returns 0 for
      // them.
      RemovePropA(window, kWindowObjectProperty);
      return 0;
    default:
      object.OnOtherMessage(message, first, second);
      return 0;
  }
}

// The dialog is shown inside the activation context of the module's own manifest, so that its controls are
// those of the common controls the manifest names, whatever the host's own manifest says.
class ManifestContext {
 public:
  // The manifest is looked up as a resource of the module. The path is passed only when complete,
  // because a path cut to MAX_PATH returns a length of MAX_PATH.
  explicit ManifestContext(HINSTANCE instance) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(instance, path, MAX_PATH);
    ACTCTXA request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = instance;
    request.lpSource = length > 0 && length < MAX_PATH ? path : nullptr;
    request.lpResourceName = "MANIFEST_RESOURCE_ID";
    context_ = CreateActCtxA(&request);
    // Active is true only when the context was both created and activated; otherwise
    // RunModalDialog shows no dialog.
    if (context_ != INVALID_HANDLE_VALUE) active_ = ActivateActCtx(context_, &cookie_) != FALSE;
  }
  ~ManifestContext() {
    if (active_) DeactivateActCtx(0, cookie_);
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  ManifestContext(const ManifestContext&) = delete;
  ManifestContext& operator=(const ManifestContext&) = delete;
  bool Active() const { return active_; }

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
  bool active_ = false;
};

}  // namespace

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM first, LPARAM second) {
  // The handlers run inside the platform's modal loop, whose frames an exception cannot cross.
  try {
    if (message == WM_INITDIALOG) {
      // The lParam of WM_INITDIALOG is the last argument of DialogBoxParamA, which is the QvDialog
      // that RunModalDialog passed.
      auto* dialog = reinterpret_cast<QvDialog*>(second);
      if (!dialog) {
        EndDialog(window, -1);
        return 0;
      }
      // It is cast to the base before being stored, so that the value read back as QvWindow*
      // points at the same object.
      SetPropA(window, kWindowObjectProperty, static_cast<QvWindow*>(dialog));
      dialog->AttachWindow(window);
      QvResult result = dialog->InitDialog();
      // The status becomes the code that DialogBoxParamA returns.
      if (!result.Ok()) EndDialog(window, result.status);
      return 0;
    }
    auto* object = static_cast<QvWindow*>(GetPropA(window, kWindowObjectProperty));
    // Messages that arrive before WM_INITDIALOG have no object yet and are left unhandled.
    if (!object) return 0;
    return Route(*object, window, message, first, second);
  } catch (...) {
    // Ending with -1 gives the same code as a missing dialog and as RunModalDialog's own failures.
    EndDialog(window, -1);
    return 0;
  }
}

namespace platform {

int32_t RunModalDialog(ModuleHandle instance, int32_t templateId, WindowHandle owner, QvDialog* dialog) {
  if (!dialog) return -1;
  // The context stays active through the whole modal loop and is deactivated only after
  // DialogBoxParamA returns.
  ManifestContext context(static_cast<HINSTANCE>(instance));
  if (!context.Active()) return -1;
  // With an owner that is no window the platform answers 0, which is the code of OK: show the dialog
  // unowned instead.
  HWND parent = static_cast<HWND>(owner);
  if (parent && !IsWindow(parent)) parent = nullptr;
  INT_PTR code = DialogBoxParamA(static_cast<HINSTANCE>(instance), MAKEINTRESOURCEA(templateId), parent,
                                 DialogProc, reinterpret_cast<LPARAM>(dialog));
  return static_cast<int32_t>(code);
}

}  // namespace platform
