// The WebView2 backend's web view settings and what it lets the page do:
// the requests answered here, the navigations allowed, the context menu.

#include "shell/application.win32_webview2.h"
#include "shell/page_files.h"
#include "shell/webview2_channel.h"

#include <windows.h>

#include <WebView2.h>
#include <shlwapi.h>

#include <string>
#include <string_view>

namespace talvor::shell {

namespace {

// What the key field's context menu keeps: editing.
bool is_editing_item(const std::string& name) {
  static constexpr std::string_view kept[] = {
      "undo", "redo", "cut", "copy", "paste", "pasteAndMatchStyle", "emoji", "selectAll"};
  for (std::string_view item : kept) {
    if (name == item) return true;
  }
  return false;
}

// Leaves the editing items of a menu, without separators at either end or
// next to each other; false when the menu cannot be read or nothing is left.
bool keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  UINT32 count = 0;
  if (FAILED(args->get_MenuItems(items.put())) || !items || FAILED(items->get_Count(&count))) {
    return false;
  }
  bool last_kept_is_separator = true;  // nothing kept yet
  UINT32 kept = 0;
  for (UINT32 index = 0; index < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    LPWSTR name = nullptr;
    if (FAILED(items->GetValueAtIndex(index, item.put())) || !item ||
        FAILED(item->get_Kind(&kind)) || FAILED(item->get_Name(&name))) {
      return false;
    }
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    const std::string item_name = take_text(name);
    const bool keep = separator ? !last_kept_is_separator : is_editing_item(item_name);
    if (keep) {
      last_kept_is_separator = separator;
      kept += separator ? 0 : 1;
      ++index;
    } else {
      if (FAILED(items->RemoveValueAtIndex(index))) return false;
      --count;
    }
  }
  if (count > 0 && last_kept_is_separator) items->RemoveValueAtIndex(count - 1);
  return kept > 0;
}

}  // namespace

void WebView2Shell::apply_settings(ICoreWebView2Settings* settings) {
  const BOOL developer = options_.developer_tools ? TRUE : FALSE;
  // A setting the engine does not know leaves its default.
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreDevToolsEnabled(developer);
  settings->put_AreDefaultContextMenusEnabled(TRUE);
  // Reload, zoom, find, print and the developer tools by keyboard; a
  // development build keeps them, to load a changed page.
  if (auto keys = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings3>(
          IID_ICoreWebView2Settings3)) {
    keys->put_AreBrowserAcceleratorKeysEnabled(developer);
  }
  // The page is laid out for exactly its inner size; nothing may zoom it or
  // move through its history.
  if (auto pinch = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings5>(
          IID_ICoreWebView2Settings5)) {
    pinch->put_IsPinchZoomEnabled(FALSE);
  }
  if (auto swipe = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings6>(
          IID_ICoreWebView2Settings6)) {
    swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
}

ComPtr<ICoreWebView2WebResourceResponse> WebView2Shell::response(int status, const wchar_t* reason,
                                                                 const std::string& body,
                                                                 const std::wstring& headers) {
  ComPtr<ICoreWebView2WebResourceResponse> answer;
  if (!environment_) return answer;
  // The stream holds a copy of the bytes.
  ComPtr<IStream> stream = ComPtr<IStream>::adopt(::SHCreateMemStream(
      reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  environment_->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(),
                                          answer.put());
  return answer;
}

void WebView2Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri_text))) {
    return;
  }
  const std::string uri = take_text(uri_text);
  const RequestRoute route = core_.route_request(uri);
  // The development server's, or the page's own data.
  if (route == RequestRoute::network || route == RequestRoute::in_page) return;

  ComPtr<ICoreWebView2WebResourceResponse> answer;
  if (route == RequestRoute::embedded) {
    LPWSTR method_text = nullptr;
    const std::string method =
        SUCCEEDED(request->get_Method(&method_text)) ? take_text(method_text) : std::string("GET");
    if (method != "GET" && method != "HEAD") {
      answer = response(405, L"Method Not Allowed", {}, L"Allow: GET, HEAD");
    } else if (auto page = serve_page_file(*context_.page_files, path_of(uri),
                                           context_.content_security_policy)) {
      answer = response(200, L"OK", page->body,
                        wide(response_headers(page->content_type, page->content_security_policy)));
    }
  }
  if (!answer) answer = response(404, L"Not Found", {}, L"");
  if (answer) args->put_Response(answer.get());
}

void WebView2Shell::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args,
                                           bool top_frame) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri)) || !core_.allows_navigation(take_text(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  // Without the engine's word on the new document, its start is as close.
  if (top_frame && !reports_content_loading_) new_document();
}

void WebView2Shell::on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  // No browser menu (Back, Reload, Save as, Print, Inspect) anywhere; in a
  // text field the editing items stay, so that a key can be pasted.
  ComPtr<ICoreWebView2ContextMenuTarget> target;
  BOOL editable = FALSE;
  if (FAILED(args->get_ContextMenuTarget(target.put())) || !target ||
      FAILED(target->get_IsEditable(&editable))) {
    editable = FALSE;
  }
  if (!editable || !keep_editing_items(args)) args->put_Handled(TRUE);
}

}  // namespace talvor::shell
