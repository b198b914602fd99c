// A stand-in for WebView2Loader.dll and the web view runtime behind it, for
// the launcher's window tests under Wine, where no runtime runs. Test only:
// never shipped, never installed.
//
// It answers the calls the window backend makes through the SDK's
// interfaces, delivers completion handlers and events later, through the
// calling UI thread's message queue, as the runtime does, and plays the page:
// it requests the document and what the document names, talks to the shell
// through the channel, kills its page process once and closes the window.
// Everything it sees goes as JSON lines to the file named by
// TALVOR_WEBVIEW2_STUB_REPORT, where the test reads it.
//
// TALVOR_WEBVIEW2_STUB_SCENARIO:
//   full (default)   the page's whole visit, then WM_CLOSE to the window
//   stay             the page loads, and the window stays open
//   close-during-update
//                    the window closes once an update's download has begun
//   browser-exits    the browser process dies once the page shows; the
//                    next environment's page closes the window
//   browser-exits-at-start
//                    the browser process dies before the page shows
#include <windows.h>

#include "../utf8_text.h"

#include <WebView2.h>
#include <bcrypt.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Text

std::wstring wide(std::string_view text) {
  // MultiByteToWideChar fails on a zero length, so empty text returns before it.
  if (text.empty()) return {};
  // The first call has no buffer and measures. With an explicit length no terminator is counted,
  // so `size` is exactly what the second call writes.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// utf8 takes a wstring_view, and building one from a null pointer is undefined, so null becomes an
// empty string here.
std::string utf8_or_empty(LPCWSTR text) {
  return text == nullptr ? std::string() : utf8(text);
}

// A string the caller frees with CoTaskMemFree, as the runtime hands them out.
HRESULT give_string(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  // One unit more than the text, for the terminator: "GET" takes 4 units. The view need not end in
  // a null character itself, so the terminator is written separately below.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

// Changes ASCII letters alone, so the bytes of UTF-8 sequences pass unchanged. Header names are
// compared through it.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Returns the text with its quotes and escapes, ready to paste into JSON built by hand: a"b
// becomes "a\"b".
std::string json_quote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return {buffer.GetString(), buffer.GetSize()};
}

std::string base64(const unsigned char* data, size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each round packs three bytes into 24 bits and writes four six-bit digits. Bytes past the end
  // count as zero and their digits become '='. The single byte 0x4D gives the digits 19 and 16, so
  // "TQ=="; a 32-byte digest gives 44 characters ending in one '='.
  for (size_t i = 0; i < size; i += 3) {
    const unsigned value =
        (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out += alphabet[(value >> 18) & 63];
    out += alphabet[(value >> 12) & 63];
    out += i + 1 < size ? alphabet[(value >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[value & 63] : '=';
  }
  return out;
}

// The standard Base64 form of the bytes' SHA-256 digest, as a policy's hash
// source carries it.
std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[32] = {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return {};
  // BCryptHash takes a non-const pointer although it just reads the input, hence the const_cast.
  BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
             static_cast<ULONG>(bytes.size()), digest, sizeof digest);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return base64(digest, sizeof digest);
}

// ---------------------------------------------------------------------------
// The report: one JSON object per line, written as it happens.

FILE* report_file() {
  // The initialiser runs once, when the first line is written, so the path is fixed for the life
  // of the process. A null result makes Line drop its text.
  static FILE* file = [] {
    wchar_t path[MAX_PATH * 4];
    const DWORD length =
        GetEnvironmentVariableW(L"TALVOR_WEBVIEW2_STUB_REPORT", path, MAX_PATH * 4);
    // 0 means the variable is unset or empty. When the buffer is too small the call returns the
    // size it needs, so a path that does not fit turns the report off instead of being cut short.
    if (length == 0 || length >= MAX_PATH * 4) return static_cast<FILE*>(nullptr);
    // Appending lets a second process with the same path add to the report, and binary mode keeps
    // '\n' a single byte.
    return _wfopen(path, L"ab");
  }();
  return file;
}

// Builds one report line through chained calls and writes it from the destructor. A temporary is
// written at the end of its statement; a named Line is written when its scope ends, after lines
// that were started and finished in between.
class Line {
 public:
  explicit Line(std::string_view what) : writer_(buffer_) {
    writer_.StartObject();
    (*this)("what", what);
  }
  // A copy would write the same line a second time when destroyed.
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() {
    writer_.EndObject();
    if (FILE* file = report_file()) {
      std::fwrite(buffer_.GetString(), 1, buffer_.GetSize(), file);
      std::fputc('\n', file);
      // Flushed per line, so a test can read the report while the process still runs, and finished
      // lines survive if it ends abruptly.
      std::fflush(file);
    }
  }
  Line& operator()(const char* key, std::string_view value) {
    writer_.Key(key);
    writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    return *this;
  }
  // Without this overload a string literal would convert to bool, which overload resolution
  // prefers to building a string_view, and the report would say true.
  Line& operator()(const char* key, const char* value) {
    return (*this)(key, std::string_view(value));
  }
  Line& operator()(const char* key, const std::string& value) {
    return (*this)(key, std::string_view(value));
  }
  Line& operator()(const char* key, bool value) {
    writer_.Key(key);
    writer_.Bool(value);
    return *this;
  }
  Line& operator()(const char* key, long long value) {
    writer_.Key(key);
    writer_.Int64(value);
    return *this;
  }
  // Without an exact match, an int would be ambiguous between the bool and long long overloads.
  Line& operator()(const char* key, int value) {
    return (*this)(key, static_cast<long long>(value));
  }
  Line& operator()(const char* key, const std::vector<std::string>& values) {
    writer_.Key(key);
    writer_.StartArray();
    for (const auto& value : values) {
      writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer_.EndArray();
    return *this;
  }
  // A value that is JSON text already; malformed text goes in as a string.
  Line& json(const char* key, std::string_view text) {
    rapidjson::Document parsed;
    parsed.Parse(text.data(), text.size());
    writer_.Key(key);
    if (parsed.HasParseError()) {
      writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    } else {
      // Accept replays the parsed value into the writer, so it is nested in the line as JSON and
      // not as a quoted string.
      parsed.Accept(writer_);
    }
    return *this;
  }

 private:
  // Declared before writer_, which is constructed from it.
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// ---------------------------------------------------------------------------
// The UI thread: everything the runtime delivers goes through its queue.

constexpr UINT kRunJob = WM_APP + 1;
constexpr UINT_PTR kDriverTimer = 1;

// Set by make_queue to the thread that creates the queue window; on_ui_thread compares callers
// with it.
DWORD g_ui_thread = 0;
HWND g_queue = nullptr;
int g_environments = 0;  // created so far
// The driver's work for one timer beat. Page::start replaces it, so the page started last is the
// one being driven.
std::function<void()> g_tick;

// Reached through the UI thread's message loop. kRunJob carries one heap-allocated job in lparam,
// and WM_TIMER is the driver's beat.
LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunJob) {
    // Takes back the ownership that `later` gave up when it posted, so the job and the references
    // it captured are freed once it has run.
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
    return 0;
  }
  if (message == WM_TIMER && wparam == kDriverTimer) {
    if (g_tick) g_tick();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool make_queue() {
  // A second environment in the process reuses the window and keeps the thread recorded first.
  if (g_queue != nullptr) return true;
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = queue_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TalvorWebView2StubQueue";
  RegisterClassW(&window_class);
  // HWND_MESSAGE makes a message-only window, which is never shown; it gives posted jobs and the
  // timer a procedure to arrive at.
  g_queue = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                            nullptr, window_class.hInstance, nullptr);
  g_ui_thread = GetCurrentThreadId();
  return g_queue != nullptr;
}

// Queues a job for a later turn of the message loop. Posted messages are handled in the order they
// were posted, so jobs run in that order, after the code that queued them has returned to the
// loop.
void later(std::function<void()> job) {
  // A message can carry a pointer but not a std::function, so the job moves to the heap. If
  // posting fails nobody will receive it, and it is deleted here without having run.
  auto* heap = new std::function<void()>(std::move(job));
  if (!PostMessageW(g_queue, kRunJob, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

// Every call of the runtime's objects must come on the UI thread; the
// runtime refuses others, and so does the stand-in, noting the call.
bool on_ui_thread(const char* method) {
  // Callers turn false into RPC_E_WRONG_THREAD before touching their state, so a call from another
  // thread leaves a line in the report and has no other effect.
  if (GetCurrentThreadId() == g_ui_thread) return true;
  Line("wrong-thread")("method", method);
  return false;
}

// Methods the backend may not use: noted, and answered as not implemented.
HRESULT not_implemented(const char* method) {
  Line("not-implemented")("method", method);
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// COM objects

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p) : p_(p) {  // NOLINT: takes a reference of its own
    if (p_) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref& operator=(const Ref& other) {
    // Copy and swap: the new object gains its reference before the old one loses its own in the
    // destructor of `copy`, so assigning a Ref to itself does not free the object.
    Ref copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands out a new reference, as an [out] parameter does.
  template <class U>
  HRESULT give(U** out) const {
    if (out == nullptr) return E_POINTER;
    *out = p_;
    // This reference belongs to the caller, who must release it. An empty Ref hands out null and
    // still answers S_OK.
    if (p_) p_->AddRef();
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

// Leaves the returned Ref as the sole owner: Com starts the count at 1, the Ref raises it to 2,
// and the Release brings it back to 1. Without that Release the object would never be freed.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  Ref<T> ref(object);
  object->Release();  // the one from construction
  return ref;
}

// One interface I (with the IIDs of itself and its bases).
template <class I, const IID&... Iids>
class Com : public I {
 public:
  // Answers IUnknown and the IIDs given as template arguments with one pointer, which works
  // because the interfaces of an object form a single inheritance chain. An IID that is not listed
  // gets E_NOINTERFACE, so a class must name the base versions it supports too.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || ((IsEqualIID(iid, Iids)) || ...)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Copied out first, because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual because Release deletes the derived object through this base.
  virtual ~Com() = default;

 private:
  ULONG refs_ = 1;
};

// The handlers added for one event.
template <class H>
class Handlers {
 public:
  // Keeps a reference to the handler and gives the caller a token to remove it by. Tokens count up
  // from 1 and are not reused after a removal, so an old token cannot remove a newer handler.
  HRESULT add(const char* method, H* handler, EventRegistrationToken* token) {
    if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = next_++;
    list_.emplace_back(token->value, Ref<H>(handler));
    return S_OK;
  }
  HRESULT remove(const char* method, EventRegistrationToken token) {
    if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
    // An unknown token removes nothing and is still answered with S_OK.
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  // Calls each handler added by now; they may add or remove handlers.
  template <class... Args>
  void fire(Args... args) {
    // The copy keeps the loop valid when a handler changes list_, and its references keep the
    // handlers alive meanwhile. A handler removed during the round is still called in it; one
    // added waits for the next event.
    const auto copy = list_;
    for (const auto& [token, handler] : copy) handler->Invoke(args...);
  }
  bool empty() const { return list_.empty(); }
  void clear() { list_.clear(); }

 private:
  std::vector<std::pair<std::int64_t, Ref<H>>> list_;
  std::int64_t next_ = 1;
};

// A property read: `value` through the [out] parameter.
template <class T, class V>
HRESULT give_value(T* out, V value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// A property the backend sets, on the UI thread only.
template <class T, class V>
HRESULT put_value(const char* method, T& field, V value) {
  // When the field is a Ref, the assignment takes a reference of its own and drops the one held
  // before; a null value clears it.
  if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
  field = value;
  return S_OK;
}

// An event the backend handles: add_Name and remove_Name on `list`.
#define TALVOR_STUB_EVENT(Name, Handler, list)                                                     \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    return list.add("add_" #Name, handler, token);                                                 \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    return list.remove("remove_" #Name, token);                                                    \
  }

// An event the backend does not use: both calls noted (the note's names
// start with `owner`) and answered as not implemented.
#define TALVOR_STUB_UNUSED_EVENT(owner, Name, Handler)                               \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken*) override { \
    return not_implemented(owner "add_" #Name);                                      \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override {         \
    return not_implemented(owner "remove_" #Name);                                   \
  }

// Lets a handler answer a resource request after it has returned: GetDeferral hands this out, and
// Complete queues the function that finishes the fetch.
class Deferral : public Com<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!on_ui_thread("Deferral::Complete")) return RPC_E_WRONG_THREAD;
    // done_ is empty after the first Complete, so a second call gets E_UNEXPECTED and the request
    // is not finished twice.
    if (!done_) return E_UNEXPECTED;
    later(std::exchange(done_, nullptr));
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

class ResponseHeaders
    : public Com<ICoreWebView2HttpResponseHeaders, IID_ICoreWebView2HttpResponseHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!on_ui_thread("HttpResponseHeaders::AppendHeader")) return RPC_E_WRONG_THREAD;
    // Appends without looking for the name, so a header set twice is kept twice and `count` can
    // show it.
    headers.emplace_back(utf8_or_empty(name), utf8_or_empty(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = find(utf8_or_empty(name)) != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    // Names compare without regard to case. When one occurs more than once, its first value is
    // returned.
    const std::string* found = find(utf8_or_empty(name));
    if (found == nullptr) return E_INVALIDARG;
    return give_string(wide(*found), value);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override {
    return not_implemented("HttpResponseHeaders::GetHeaders");
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override {
    return not_implemented("HttpResponseHeaders::GetIterator");
  }

  // "Name: value" lines, as CreateWebResourceResponse takes them.
  void parse(std::string_view text) {
    // Takes one line per round, with or without '\r' before the '\n'; the last line may lack its
    // line end. From "A: b\r\nbad\nC:d" it stores A with b and C with d, and puts "bad" into
    // malformed.
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        malformed.emplace_back(line);
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  // Null when there is no match. The pointer leads into `headers`, so it goes stale when a header
  // is appended.
  const std::string* find(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (lower(key) == lower(name)) return &value;
    }
    return nullptr;
  }
  int count(const std::string& name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
      return lower(h.first) == lower(name);
    }));
  }

  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> malformed;
};

class Response
    : public Com<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  // The Ref takes its own reference to the stream, so the caller may release its one afterwards. A
  // null stream stands for a response without a body.
  Response(IStream* content, int status, std::wstring reason)
      : content(content),
        status(status),
        reason(std::move(reason)),
        headers(make<ResponseHeaders>()) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return content.give(out); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* stream) override {
    content = stream;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    return headers.give(out);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return give_value(out, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
    status = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    return give_string(reason, out);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR value) override {
    reason = value == nullptr ? L"" : value;
    return S_OK;
  }

  Ref<IStream> content;
  int status;
  std::wstring reason;
  Ref<ResponseHeaders> headers;
};

class Request : public Com<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override {
    return not_implemented("WebResourceRequest::put_Uri");
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give_string(L"GET", out); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override {
    return not_implemented("WebResourceRequest::put_Method");
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    return give_value(out, nullptr);  // a GET has no body
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override {
    return not_implemented("WebResourceRequest::put_Content");
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
    return not_implemented("WebResourceRequest::get_Headers");
  }

 private:
  std::wstring uri_;
};

// Joins a request with the answer a handler gives it. WebView::fetch fires the event with this
// object and reads `response` from it afterwards, or after the deferral completes if one was
// taken.
class ResourceRequestedArgs : public Com<ICoreWebView2WebResourceRequestedEventArgs,
                                         IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                        std::function<void()> done)
      : request_(make<Request>(std::move(uri))), context_(context), done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return request_.give(out);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return response.give(out);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    return put_value("WebResourceRequestedEventArgs::put_Response", response, value);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    if (!on_ui_thread("WebResourceRequestedEventArgs::GetDeferral")) return RPC_E_WRONG_THREAD;
    // Tells fetch not to finish the request itself once the handlers have returned; the deferral's
    // Complete does that.
    deferred = true;
    return make<Deferral>(done_).give(out);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return give_value(out, context_);
  }

  Ref<ICoreWebView2WebResourceResponse> response;
  bool deferred = false;

 private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  std::function<void()> done_;
};

class NavigationStartingArgs : public Com<ICoreWebView2NavigationStartingEventArgs,
                                          IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user, UINT64 id)
      : uri_(std::move(uri)), user_(user), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return give_value(out, user_);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return give_value(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return not_implemented("NavigationStartingEventArgs::get_RequestHeaders");
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return give_value(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    return put_value("NavigationStartingEventArgs::put_Cancel", cancel, value);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give_value(out, id_); }

  // Handlers set this during the event. navigate and frame_navigate read it as soon as `fire`
  // returns, so a later change has no effect.
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  bool user_;
  UINT64 id_;
};

class NavigationCompletedArgs : public Com<ICoreWebView2NavigationCompletedEventArgs,
                                           IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return give_value(out, success_); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return give_value(out, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give_value(out, id_); }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class ContentLoadingArgs
    : public Com<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return give_value(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give_value(out, id_); }

 private:
  UINT64 id_;
};

class NewWindowArgs : public Com<ICoreWebView2NewWindowRequestedEventArgs,
                                 IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    return new_window.give(out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    return put_value("NewWindowRequestedEventArgs::put_Handled", handled, value);
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return give_value(out, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return give_value(out, TRUE);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return not_implemented("NewWindowRequestedEventArgs::GetDeferral");
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return not_implemented("NewWindowRequestedEventArgs::get_WindowFeatures");
  }

  // open_window reports this and whether new_window was set; nothing is opened whatever the
  // answer.
  BOOL handled = FALSE;
  Ref<ICoreWebView2> new_window;

 private:
  std::wstring uri_;
};

class WebMessageArgs : public Com<ICoreWebView2WebMessageReceivedEventArgs,
                                  IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring message)
      : source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_string(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    // The page posts a string, so its JSON form is that string quoted: {"call":1} becomes
    // "{\"call\":1}". TryGetWebMessageAsString returns the text without the quoting.
    return give_string(wide(json_quote(utf8(message_))), out);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    return give_string(message_, out);
  }

 private:
  std::wstring source_;
  std::wstring message_;
};

class ProcessFailedArgs
    : public Com<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return give_value(out, kind_);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Keeps the switches in a map by name, so that one macro defines their accessors and the report
// can list them in a loop. It implements the sixth version of the interface and lists the IIDs of
// the earlier ones, which backends may ask for through QueryInterface.
class Settings
    : public Com<ICoreWebView2Settings6, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                 IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5,
                 IID_ICoreWebView2Settings6> {
 public:
  // The runtime's defaults: everything on.
  std::map<std::string, bool> values = {
      {"IsScriptEnabled", true},
      {"IsWebMessageEnabled", true},
      {"AreDefaultScriptDialogsEnabled", true},
      {"IsStatusBarEnabled", true},
      {"AreDevToolsEnabled", true},
      {"AreDefaultContextMenusEnabled", true},
      {"AreHostObjectsAllowed", true},
      {"IsZoomControlEnabled", true},
      {"IsBuiltInErrorPageEnabled", true},
      {"AreBrowserAcceleratorKeysEnabled", true},
      {"IsPasswordAutosaveEnabled", false},
      {"IsGeneralAutofillEnabled", true},
      {"IsPinchZoomEnabled", true},
      {"IsSwipeNavigationEnabled", true},
  };

// The macro's name argument is also the map key and must match an entry of `values`; operator[]
// would otherwise add one that starts as false. Comparing with FALSE turns any non-zero BOOL into
// true.
#define TALVOR_STUB_SETTING(name)                                            \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* out) override {                 \
    return give_value(out, values[#name]);                                   \
  }                                                                          \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                \
    return put_value("Settings::put_" #name, values[#name], value != FALSE); \
  }
  TALVOR_STUB_SETTING(IsScriptEnabled)
  TALVOR_STUB_SETTING(IsWebMessageEnabled)
  TALVOR_STUB_SETTING(AreDefaultScriptDialogsEnabled)
  TALVOR_STUB_SETTING(IsStatusBarEnabled)
  TALVOR_STUB_SETTING(AreDevToolsEnabled)
  TALVOR_STUB_SETTING(AreDefaultContextMenusEnabled)
  TALVOR_STUB_SETTING(AreHostObjectsAllowed)
  TALVOR_STUB_SETTING(IsZoomControlEnabled)
  TALVOR_STUB_SETTING(IsBuiltInErrorPageEnabled)
  TALVOR_STUB_SETTING(AreBrowserAcceleratorKeysEnabled)
  TALVOR_STUB_SETTING(IsPasswordAutosaveEnabled)
  TALVOR_STUB_SETTING(IsGeneralAutofillEnabled)
  TALVOR_STUB_SETTING(IsPinchZoomEnabled)
  TALVOR_STUB_SETTING(IsSwipeNavigationEnabled)
#undef TALVOR_STUB_SETTING

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override {
    return not_implemented("Settings::get_UserAgent");
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override {
    return not_implemented("Settings::put_UserAgent");
  }
};

// ---------------------------------------------------------------------------
// The web view and its page

constexpr std::wstring_view kPageOrigin = L"http://talvor.localhost";

// A URI's match against a filter pattern, where '*' stands for any run of
// characters.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  // The pattern must use up the whole text, so a match of its beginning alone is not enough.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    // Tries each length for '*', starting with nothing. For "a*c" and "abbc", the rest of the
    // pattern, "c", is tried on "bbc" and "bc" and fits the last "c" after two characters are
    // skipped.
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (wildcard_match(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  // Other characters compare without regard to case, in the path as well as in the host.
  return !text.empty() && towlower(pattern.front()) == towlower(text.front()) &&
         wildcard_match(pattern.substr(1), text.substr(1));
}

const char* context_name(COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  switch (context) {
    case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT:
      return "document";
    case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET:
      return "stylesheet";
    case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE:
      return "image";
    case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT:
      return "script";
    case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH:
      return "fetch";
    default:
      return "other";
  }
}

// What the page got for one request.
struct Fetched {
  bool answered = false;  // false: the request would have gone to the network
  int status = 0;
  std::string reason;
  // Has its own reference, so the headers stay readable after the response is released. Null when
  // the request was not answered.
  Ref<ResponseHeaders> headers;
  std::string body;
};

// Reads from the stream's current position, so a stream already read to its end and not rewound
// yields nothing. A failed read ends the loop too, and the bytes gathered so far are returned.
std::string read_stream(IStream* stream) {
  std::string bytes;
  if (stream == nullptr) return bytes;
  char chunk[16384];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got > 0) bytes.append(chunk, got);
  return bytes;
}

// The value of `attribute` in the first tag of `html` that starts with `tag`
// and holds `marker`; empty when none.
std::string attribute_of(const std::string& html, const std::string& tag, const std::string& marker,
                         const std::string& attribute) {
  // Looks at one occurrence of the tag per round and moves on when the marker, the attribute or a
  // quoted value is missing. This is a text search and not an HTML parser, so it expects no '>'
  // inside an attribute value.
  for (size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1)) {
    const size_t end = html.find('>', at);
    if (end == std::string::npos) break;
    const std::string element = html.substr(at, end - at);
    if (!marker.empty() && element.find(marker) == std::string::npos) continue;
    // The leading space keeps "src" from matching inside a longer name such as "data-src".
    const size_t name = element.find(" " + attribute + "=");
    if (name == std::string::npos) continue;
    // Moves past the space, the name and the '='. For src with the space at 7, start is 7 + 3 + 2
    // = 12, the opening quote; a closing quote at 18 then leaves 18 - 12 - 1 = 5 characters.
    size_t start = name + attribute.size() + 2;
    const char quote = element[start];
    if (quote != '"' && quote != '\'') continue;
    const size_t stop = element.find(quote, start + 1);
    if (stop == std::string::npos) continue;
    return element.substr(start + 1, stop - start - 1);
  }
  return {};
}

// References resolve from the origin's root: "./a.js", "a.js" and "/a.js" lead to the same
// address, and an empty one leads to the root itself. A full http or https address is kept as it
// is.
std::wstring resolve(const std::string& reference) {
  if (reference.starts_with("http://") || reference.starts_with("https://")) return wide(reference);
  std::string path = reference;
  if (path.starts_with("./")) path.erase(0, 1);
  if (!path.starts_with("/")) path.insert(0, "/");
  return std::wstring(kPageOrigin) + wide(path);
}

std::string scenario() {
  wchar_t value[64];
  const DWORD length = GetEnvironmentVariableW(L"TALVOR_WEBVIEW2_STUB_SCENARIO", value, 64);
  // An unset, empty or overlong value means the full visit. So does a name that Page::start does
  // not know, as it falls through the checks there.
  if (length == 0 || length >= 64) return "full";
  return utf8(value);
}

class WebView;

// The page's visit, one step at a time: each step acts once and is done
// when its condition holds; the driver's timer looks again until then.
class Page {
 public:
  // Just stores the reference, because the WebView that owns this page is still under construction
  // at this point.
  explicit Page(WebView& view) : view_(view) {}
  void start();

  // What the web view tells the page.
  void document_loaded() { ++documents_; }
  // Keyed by call id, so replies may come in any order.
  void reply(std::int64_t call, std::string envelope) { replies_[call] = std::move(envelope); }
  void script_run(const std::string& script);

 private:
  // `done` both acts and tells whether the step is over. It is called again on later ticks until
  // it returns true, so a step that must act once either returns true at once or remembers that it
  // has acted.
  struct Step {
    std::string name;
    std::function<bool()> done;
  };
  void step(std::string name, std::function<bool()> done) {
    steps_.push_back({std::move(name), std::move(done)});
  }
  void tick();
  // Sends one call through the channel's format; returns its id.
  std::int64_t post(const std::string& message, std::wstring source = L"");
  std::int64_t invoke(const std::string& command, const std::string& args_json,
                      const std::string& token);
  bool answered(std::int64_t call) const { return replies_.count(call) != 0; }
  void note_reply(const char* what, std::int64_t call);
  void full_visit();
  void close_during_update();

  WebView& view_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  // Completed loads, subresources included. Steps wait on this count, so a reload is seen as it
  // going from 1 to 2.
  int documents_ = 0;
  std::int64_t next_call_ = 1;
  std::map<std::int64_t, std::string> replies_;
  // Event name and payload as JSON text, in the order script_run received them.
  std::vector<std::pair<std::string, std::string>> events_;
};

// Plays the browser engine between the shell and the page. The shell's calls come in through the
// interface methods, the page's through helpers such as fetch, navigate and message. Their effects
// travel through the job queue, so they arrive after the call that caused them has returned.
class WebView : public Com<ICoreWebView2, IID_ICoreWebView2> {
 public:
  explicit WebView(HWND parent) : parent(parent), settings(make<Settings>()), page(*this) {}

  HWND parent;
  Ref<Settings> settings;
  Page page;
  // Set by Controller::Close. Jobs queued through `soon` and the page's steps look at it and then
  // do nothing more.
  bool closed = false;
  // Address of the loaded document; empty before the first load, which get_Source reports as
  // about:blank.
  std::wstring source;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  std::vector<std::wstring> injected;  // AddScriptToExecuteOnDocumentCreated, in order
  // The last id given out. The starting, content-loading and completed events of one navigation
  // carry the same id.
  UINT64 navigation_ = 0;

  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;

  // One request of the page: answered by the handlers when a filter
  // matches, otherwise it would go to the network.
  void fetch(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
             std::function<void(const Fetched&)> done) {
    // A filter applies when both its context and its pattern fit, with ALL covering each context.
    // Several fitting filters still raise a single event.
    const bool filtered = std::any_of(filters.begin(), filters.end(), [&](const auto& filter) {
      return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context) &&
             wildcard_match(filter.first, uri);
    });
    // The arguments hold `complete`, and `complete` needs the arguments to read the response. The
    // shared holder starts empty, is filled once the arguments exist and is emptied at the end of
    // `complete`; that breaks the reference cycle, which would otherwise keep both alive.
    auto holder = std::make_shared<Ref<ResourceRequestedArgs>>();
    auto complete = [this, uri, context, done, holder, filtered] {
      Fetched fetched;
      const Ref<ICoreWebView2WebResourceResponse> response =
          filtered && *holder ? (*holder)->response : Ref<ICoreWebView2WebResourceResponse>();
      if (response) {
        fetched.answered = true;
        response->get_StatusCode(&fetched.status);
        LPWSTR reason = nullptr;
        if (SUCCEEDED(response->get_ReasonPhrase(&reason))) {
          fetched.reason = utf8_or_empty(reason);
          // give_string allocated the text with CoTaskMemAlloc, so the reader frees it.
          CoTaskMemFree(reason);
        }
        ICoreWebView2HttpResponseHeaders* headers = nullptr;
        if (SUCCEEDED(response->get_Headers(&headers)) && headers != nullptr) {
          // The cast relies on the headers being this file's ResponseHeaders, which
          // Response::get_Headers hands out. The Ref takes its own reference, and the Release
          // below gives back the one from get_Headers.
          fetched.headers = static_cast<ResponseHeaders*>(headers);
          headers->Release();
        }
        IStream* stream = nullptr;
        if (SUCCEEDED(response->get_Content(&stream)) && stream != nullptr) {
          fetched.body = read_stream(stream);
          stream->Release();
        }
      }
      // A named Line, written when this function returns, so lines that `done` writes, such as the
      // document's, stand before it in the report.
      Line line("fetch");
      line("uri", utf8(uri))("context", context_name(context))("answered", fetched.answered);
      if (fetched.answered) {
        line("status", fetched.status)("reason", fetched.reason)(
            "length", static_cast<long long>(fetched.body.size()))("sha256",
                                                                   sha256_base64(fetched.body));
        if (fetched.headers) {
          std::vector<std::string> names;
          for (const auto& header : fetched.headers->headers) names.push_back(header.first);
          line("headers", names);
          if (const auto* type = fetched.headers->find("Content-Type")) line("content_type", *type);
          if (const auto* csp = fetched.headers->find("Content-Security-Policy")) line("csp", *csp);
          // A browser enforces several such headers together, so their number is reported besides
          // the text of the first.
          line("csp_count", fetched.headers->count("Content-Security-Policy"));
          if (!fetched.headers->malformed.empty())
            line("malformed_headers", fetched.headers->malformed);
        }
      }
      done(fetched);
      *holder = Ref<ResourceRequestedArgs>();  // which holds this function
    };
    if (!filtered) {
      later(complete);
      return;
    }
    *holder = make<ResourceRequestedArgs>(uri, context, complete);
    web_resource_requested.fire(this, holder->get());
    // A handler that took a deferral has either completed it already or will do so later, and
    // Deferral::Complete queues `complete`. Queueing it here as well would finish the request
    // twice.
    if (!(*holder)->deferred) later(complete);
  }

  // A navigation of the top frame, as the page or the host starts one.
  void navigate(std::wstring uri, bool user) {
    soon([this, uri, user] {
      if (closed) return;
      const UINT64 id = ++navigation_;
      const auto args = make<NavigationStartingArgs>(uri, user, id);
      navigation_starting.fire(this, args.get());
      Line("navigation-starting")("uri", utf8(uri))("user", user)("cancelled",
                                                                  args->cancel != FALSE);
      // A cancelled navigation fetches nothing. It ends in a completed event with the same id and
      // the cancelled status, and `source` keeps the previous document.
      if (args->cancel) {
        completed(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
        return;
      }
      load_document(uri, id);
    });
  }

  void frame_navigate(std::wstring uri) {
    soon([this, uri] {
      // No load follows; the report shows whether the handlers cancelled. "handlers" tells a
      // missing handler from one that let the navigation pass.
      const auto args = make<NavigationStartingArgs>(uri, true, ++navigation_);
      frame_navigation_starting.fire(this, args.get());
      Line("frame-navigation-starting")("uri", utf8(uri))("cancelled", args->cancel != FALSE)(
          "handlers", !frame_navigation_starting.empty());
    });
  }

  void open_window(std::wstring uri) {
    soon([this, uri] {
      const auto args = make<NewWindowArgs>(uri);
      new_window_requested.fire(this, args.get());
      Line("new-window")("uri", utf8(uri))("handled", args->handled != FALSE)(
          "new_window_given", static_cast<bool>(args->new_window));
    });
  }

  void message(std::wstring source_uri, std::wstring text) {
    // The source address is whatever the caller names, so a page step can speak as a document of
    // another origin.
    soon([this, source_uri, text] {
      const auto args = make<WebMessageArgs>(source_uri, text);
      web_message_received.fire(this, args.get());
    });
  }

  void kill_page_process() {
    process_ended("page-process-killed", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  }

  void completed(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
    const auto args = make<NavigationCompletedArgs>(success, status, id);
    navigation_completed.fire(this, args.get());
  }

  // The document and what it names, as the engine would request them.
  void load_document(std::wstring uri, UINT64 id) {
    fetch(
        uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [this, uri, id](const Fetched& document) {
          if (closed) return;
          // An unanswered document, or a status other than 200, ends in a failed navigation.
          // `source` stays as it was and the load count does not rise, so a step waiting for the
          // page goes on waiting.
          if (!document.answered || document.status != 200) {
            completed(false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, id);
            return;
          }
          // Set before the events, so a handler that calls get_Source already sees the new
          // document.
          source = uri;
          const auto loading = make<ContentLoadingArgs>(id);
          content_loading.fire(this, loading.get());
          // The document's own scripts run after the injected ones; the token
          // is the last string argument of the channel's script.
          std::string token;
          // Takes the text between the last quote directly before a ')' and the quote ahead of it,
          // in scripts that contain "(window,". f(window,"abc") yields abc. If several scripts
          // fit, the last one wins; if none does, the token is empty and token_found is false.
          for (const auto& script : injected) {
            const std::string text = utf8(script);
            const size_t close = text.rfind("\")");
            const size_t open = close == std::string::npos ? close : text.rfind('"', close - 1);
            if (open != std::string::npos && text.find("(window,") != std::string::npos) {
              token = text.substr(open + 1, close - open - 1);
            }
          }
          // Replaced on each load, so steps after a reload use the token of the new document.
          token_ = token;
          const std::string script = attribute_of(document.body, "<script", "", "src");
          const std::string style = attribute_of(document.body, "<link", "stylesheet", "href");
          Line("document")("uri", utf8(uri))("script", script)("stylesheet", style)(
              "injected_scripts", static_cast<int>(injected.size()))("token_found", !token.empty());
          // One for each fetch below. The copies of one_done share the count, so the fourth to
          // finish, in whatever order, brings it to 0 and completes the load. Another fetch with
          // one_done needs a higher number.
          auto pending = std::make_shared<int>(4);
          auto one_done = [this, pending, id](const Fetched&) {
            if (--*pending > 0 || closed) return;
            // Named, so it is written when this function returns, after the navigation-completed
            // line.
            Line line("settings");
            for (const auto& [name, value] : settings->values) line(name.c_str(), value);
            page.document_loaded();
            completed(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, id);
            Line("navigation-completed")("uri", utf8(source));
          };
          fetch(resolve(script), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, one_done);
          fetch(resolve(style), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET, one_done);
          // A path that names no file, and a request that leaves the origin.
          fetch(std::wstring(kPageOrigin) + L"/no/such/file",
                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, one_done);
          fetch(L"https://example.com/pixel.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
                one_done);
        });
  }

  const std::string& token() const { return token_; }

  // Delivers `job` later on the UI thread, unless this web view is closed
  // by then: the runtime calls a closed one's handlers no more.
  void soon(std::function<void()> job) {
    // The jobs capture a bare `this`; this reference keeps the object alive until the job has run,
    // even if the backend has released the view.
    Ref<WebView> keep(this);
    later([keep, job] {
      // Checked when the job runs, so closing the controller also silences jobs that were already
      // waiting.
      if (!keep->closed) job();
    });
  }

  void kill_browser_process() {
    process_ended("browser-process-killed",
                  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }

  // One of the runtime's processes ends: noted as `what`, then the handlers
  // hear of it.
  void process_ended(const char* what, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    soon([this, what, kind] {
      // Written before the handlers run, so the death stands in the report ahead of the shell's
      // response to it.
      Line(std::string_view(what))("handlers", !process_failed.empty());
      const auto args = make<ProcessFailedArgs>(kind);
      process_failed.fire(this, args.get());
    });
  }

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (!on_ui_thread("get_Settings")) return RPC_E_WRONG_THREAD;
    return settings.give(out);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    if (!on_ui_thread("get_Source")) return RPC_E_WRONG_THREAD;
    return give_string(source.empty() ? L"about:blank" : source, out);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!on_ui_thread("Navigate")) return RPC_E_WRONG_THREAD;
    if (uri == nullptr) return E_INVALIDARG;
    Line("navigate")("uri", utf8(uri));
    // The browser's death takes the place of the navigation, so no navigation event is raised and
    // the page's first step keeps waiting. The environment count is not looked at, so a Navigate
    // on a replacement browser ends the same way.
    if (scenario() == "browser-exits-at-start") {
      kill_browser_process();
      return S_OK;
    }
    navigate(uri, false);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override {
    return not_implemented("NavigateToString");
  }
  TALVOR_STUB_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                    navigation_starting)
  TALVOR_STUB_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
  TALVOR_STUB_UNUSED_EVENT("", SourceChanged, ICoreWebView2SourceChangedEventHandler)
  TALVOR_STUB_UNUSED_EVENT("", HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  TALVOR_STUB_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                    navigation_completed)
  TALVOR_STUB_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                    frame_navigation_starting)
  TALVOR_STUB_UNUSED_EVENT("", FrameNavigationCompleted,
                           ICoreWebView2NavigationCompletedEventHandler)
  TALVOR_STUB_UNUSED_EVENT("", ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  TALVOR_STUB_UNUSED_EVENT("", PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  TALVOR_STUB_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!on_ui_thread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
    if (script == nullptr) return E_INVALIDARG;
    // Kept for load_document, which searches the scripts for the token; they are not run.
    injected.emplace_back(script);
    Line("script-added")("length", static_cast<long long>(wcslen(script)));
    // The id is the script's position counting from 1. It stays unique because removing scripts is
    // not implemented.
    const std::wstring id = std::to_wstring(injected.size());
    if (handler != nullptr) {
      Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
      soon([keep, id] { keep->Invoke(S_OK, id.c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return not_implemented("RemoveScriptToExecuteOnDocumentCreated");
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!on_ui_thread("ExecuteScript")) return RPC_E_WRONG_THREAD;
    if (script == nullptr) return E_INVALIDARG;
    const std::string text = utf8(script);
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> keep(handler);
    // The script is not executed: the page reads events out of its text first, then the handler,
    // if there is one, hears of success with the JSON text null as the result.
    soon([this, text, keep] {
      page.script_run(text);
      if (keep) keep->Invoke(S_OK, L"null");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return not_implemented("CapturePreview");
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (!on_ui_thread("Reload")) return RPC_E_WRONG_THREAD;
    Line("reload")("uri", utf8(source));
    // Takes the same path as a fresh navigation, so the handlers are asked again and the document
    // and its subresources are fetched anew.
    navigate(source, false);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    return post_to_page("PostWebMessageAsJson", json);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    // The page receives a string; the channel's replies are JSON objects.
    return post_to_page("PostWebMessageAsString", text);
  }
  TALVOR_STUB_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                    web_message_received)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return not_implemented("CallDevToolsProtocolMethod");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    return give_value(out, GetCurrentProcessId());
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override {
    return not_implemented("get_CanGoBack");
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override {
    return not_implemented("get_CanGoForward");
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return not_implemented("GoBack"); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return not_implemented("GoForward"); }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return not_implemented("GetDevToolsProtocolEventReceiver");
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return not_implemented("Stop"); }
  TALVOR_STUB_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler,
                    new_window_requested)
  TALVOR_STUB_UNUSED_EVENT("", DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override {
    return not_implemented("get_DocumentTitle");
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return not_implemented("AddHostObjectToScript");
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
    return not_implemented("RemoveHostObjectFromScript");
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    return not_implemented("OpenDevToolsWindow");
  }
  TALVOR_STUB_UNUSED_EVENT("", ContainsFullScreenElementChanged,
                           ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override {
    return not_implemented("get_ContainsFullScreenElement");
  }
  TALVOR_STUB_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                    web_resource_requested)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (!on_ui_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
    if (uri == nullptr) return E_INVALIDARG;
    filters.emplace_back(uri, context);
    Line("filter")("uri", utf8(uri))("context", static_cast<int>(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return not_implemented("RemoveWebResourceRequestedFilter");
  }
  TALVOR_STUB_UNUSED_EVENT("", WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

 private:
  // A message the shell posts to the page, which gets it later.
  HRESULT post_to_page(const char* method, LPCWSTR text) {
    if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
    if (text == nullptr) return E_INVALIDARG;
    // Copied now, since the job runs after this call has returned and the caller's string may be
    // gone by then.
    const std::string message = utf8(text);
    soon([this, message] { received(message); });
    return S_OK;
  }

  // A message the shell posted to the page: a reply of the channel.
  void received(const std::string& text) {
    rapidjson::Document message;
    message.Parse(text.data(), text.size());
    // Checked from the outside in: HasMember needs an object, and GetInt64 below needs an integer
    // that fits. Text of another shape is reported whole.
    if (message.HasParseError() || !message.IsObject() || !message.HasMember("call") ||
        !message["call"].IsInt64() || !message.HasMember("reply")) {
      Line("unexpected-message").json("message", text);
      return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    message["reply"].Accept(writer);
    page.reply(message["call"].GetInt64(), {buffer.GetString(), buffer.GetSize()});
  }

  std::string token_;
};

// Lays out the scenario as a list of steps; the steps themselves run on the timer beats that
// follow.
void Page::start() {
  g_tick = [this] { tick(); };
  // Setting the timer again for a later page restarts it under the same id and adds no second one.
  // Windows delivers WM_TIMER when no posted message is waiting, so queued jobs get their turn
  // before a step is tried.
  SetTimer(g_queue, kDriverTimer, 20, nullptr);
  // First in each scenario, so later steps can count on a loaded document whose scripts have been
  // searched for the token.
  step("the page loads", [this] { return documents_ >= 1; });
  if (scenario() == "close-during-update") {
    close_during_update();
    return;
  }
  if (scenario() == "browser-exits") {
    // The browser process dies once the page shows; the shell starts a new
    // one, whose page closes the window.
    if (g_environments == 1) {
      // The last step for the first browser. Once it is done tick stops the timer, until the next
      // page's start sets it again.
      step("browser process killed", [this] {
        view_.kill_browser_process();
        return true;
      });
    } else {
      step("close", [this] {
        Line("done");
        // Posted, so this step returns before the window handles the close. GA_ROOT climbs from
        // the parent window, which may be a child, to the top-level one.
        PostMessageW(GetAncestor(view_.parent, GA_ROOT), WM_CLOSE, 0, 0);
        return true;
      });
    }
    return;
  }
  // No close step follows here, so the window stays open after its facts are noted.
  if (scenario() == "stay") {
    step("window facts", [this] {
      wchar_t title[256] = {};
      // The window the controller lives in, whichever of its windows
      // the backend handed over.
      HWND window = GetAncestor(view_.parent, GA_ROOT);
      GetWindowTextW(window, title, 256);
      RECT client = {};
      GetClientRect(window, &client);
      const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
      Line("window")("title", utf8(title))("width", static_cast<int>(client.right - client.left))(
          "height", static_cast<int>(client.bottom - client.top))(
          "dpi", static_cast<int>(GetDpiForWindow(window)))(
          "thick_frame", (style & WS_THICKFRAME) != 0)("minimize_box",
                                                       (style & WS_MINIMIZEBOX) != 0)(
          "maximize_box", (style & WS_MAXIMIZEBOX) != 0)("system_menu", (style & WS_SYSMENU) != 0);
      return true;
    });
    return;
  }
  full_visit();
}

// The window closes while an update downloads (the test's archive server
// holds back the rest of the archive).
void Page::close_during_update() {
  // Shared because the steps run after this function has returned: the first stores the id of the
  // update call, and the last looks it up.
  auto update = std::make_shared<std::int64_t>(0);
  step("update started", [this, update] {
    // Zeroed, so an unset variable gives an empty key.
    wchar_t key[256] = {};
    GetEnvironmentVariableW(L"TALVOR_WEBVIEW2_STUB_KEY", key, 256);
    const std::string token = json_quote(view_.token());
    // Messages are delivered in the order they are posted, so the subscription and the key reach
    // the shell ahead of the update.
    post("{\"token\":" + token + ",\"op\":\"event.listen\",\"event\":\"update-progress\"}");
    post("{\"token\":" + token +
         ",\"op\":\"invoke\",\"command\":\"set_invite_key\",\"args\":{\"key\":" +
         json_quote(utf8(key)) + "}}");
    *update =
        post("{\"token\":" + token + ",\"op\":\"invoke\",\"command\":\"update\",\"args\":{}}");
    return true;
  });
  step("the download is under way", [this] { return !events_.empty(); });
  step("close", [this, update] {
    // front() relies on the step before, which waited for an event. update_answered records
    // whether the update call had a reply by the time of closing.
    Line("closing")("update_answered", answered(*update))("progress", events_.front().second);
    PostMessageW(GetAncestor(view_.parent, GA_ROOT), WM_CLOSE, 0, 0);
    return true;
  });
}

// The order carries meaning: the off-origin attempts to store a key come before the first
// get_status, whose reply would show a key that got through, and the real key is set after that.
void Page::full_visit() {
  // Navigations off the page's origin, and a new window: all refused.
  step("off-origin navigations", [this] {
    // The addresses cover another host, a longer host that begins with the page's own, https in
    // place of http, and a local file. Comparing just the beginning of the address or just the
    // host would let one of them pass.
    for (const wchar_t* uri :
         {L"https://example.com/", L"http://talvor.localhost.example.com/index.html",
          L"https://talvor.localhost/index.html", L"file:///C:/windows/win.ini"}) {
      view_.navigate(uri, true);
    }
    view_.frame_navigate(L"https://example.com/frame.html");
    view_.open_window(L"https://example.com/popup.html");
    view_.open_window(std::wstring(kPageOrigin) + L"/index.html");
    return true;
  });

  // The channel: calls without the token or from another document are
  // refused; the commands against the gate server.
  auto shared = std::make_shared<std::map<std::string, std::int64_t>>();
  // A call without the token is answered with a refusal; calls from
  // documents of other origins never reach the commands: the key they
  // would store is not there when the page asks next (set_invite_key runs
  // at once, and the messages are handled in order).
  auto refused = std::make_shared<std::map<std::string, std::int64_t>>();
  step("refused calls", [this, refused] {
    (*refused)["wrong token"] = invoke("get_status", "{}", "not-the-token");
    // The token is right here and the sending document is not: another host, a longer host, and
    // the right host on another port. That leaves the origin as the reason to refuse.
    for (const wchar_t* source :
         {L"https://example.com/index.html", L"http://talvor.localhost.example.com/index.html",
          L"http://talvor.localhost:8080/index.html"}) {
      (*refused)["off-origin " + utf8(source)] =
          post("{\"token\":" + json_quote(view_.token()) +
                   ",\"op\":\"invoke\",\"command\":\"set_invite_key\",\"args\":{\"key\":"
                   "\"off-origin-key\"}}",
               source);
    }
    return true;
  });
  // Waits for the wrong-token call alone. The off-origin ones may stay without a reply, and the
  // last step notes for each whether one came.
  step("refusal answered", [this, refused] { return answered((*refused)["wrong token"]); });
  auto calls = std::make_shared<std::map<std::string, std::int64_t>>();
  // `fields` of the message after the token, which the page knows once its
  // document has loaded.
  auto call_step = [this, calls](std::string name, std::string fields) {
    step(name, [this, calls, name, fields] {
      // The step is tried on each tick until the reply is in, so the id is remembered and the
      // message is posted once.
      if (!calls->count(name)) {
        (*calls)[name] = post("{\"token\":" + json_quote(view_.token()) + "," + fields + "}");
      }
      if (!answered((*calls)[name])) return false;
      Line("reply")("call", name).json("reply", replies_[(*calls)[name]]);
      return true;
    });
  };
  call_step("listen", std::string("\"op\":\"event.listen\",\"event\":\"update-progress\""));
  call_step("get_status", std::string("\"op\":\"invoke\",\"command\":\"get_status\",\"args\":{}"));
  wchar_t key_text[256] = {};
  GetEnvironmentVariableW(L"TALVOR_WEBVIEW2_STUB_KEY", key_text, 256);
  // Sent with a space before the key and a newline after it, so the replies show how the command
  // takes a padded key.
  call_step("set_invite_key",
            std::string("\"op\":\"invoke\",\"command\":\"set_invite_key\",\"args\":{\"key\":" +
                        json_quote(" " + utf8(key_text) + "\n") + "}"));
  // Call names must differ, because they are the keys of `calls`. A repeated name would find the
  // earlier call answered and finish without posting anything.
  call_step("get_status with a key",
            std::string("\"op\":\"invoke\",\"command\":\"get_status\",\"args\":{}"));
  // Ends when the update call is answered; the next step reports the events that have arrived by
  // then.
  call_step("update", std::string("\"op\":\"invoke\",\"command\":\"update\",\"args\":{}"));
  step("events", [this] {
    Line line("events");
    std::vector<std::string> batches;
    for (const auto& [name, payload] : events_) batches.push_back(payload);
    line("update-progress", batches);
    return true;
  });

  // The page process dies once; the shell loads the page again.
  step("page process killed", [this] {
    view_.kill_page_process();
    return true;
  });
  step("the page loads again", [this] { return documents_ >= 2; });
  call_step("get_status after the reload",
            std::string("\"op\":\"invoke\",\"command\":\"get_status\",\"args\":{}"));
  step("close", [this, refused] {
    // Other calls have been posted and answered since, so an off-origin call that has no reply by
    // now was passed over and is not merely late.
    for (const auto& [name, call] : *refused) {
      Line line("refusal");
      line("case", name)("answered", answered(call));
      if (answered(call)) line.json("reply", replies_[call]);
    }
    Line("done");
    PostMessageW(GetAncestor(view_.parent, GA_ROOT), WM_CLOSE, 0, 0);
    return true;
  });
}

void Page::tick() {
  if (view_.closed) return;
  // Goes through finished steps within one beat and stops at the first that must wait, which is
  // asked again on the next beat. When the list is used up the timer stops.
  while (next_ < steps_.size()) {
    if (!steps_[next_].done()) return;
    Line("step")("name", steps_[next_].name);
    ++next_;
  }
  KillTimer(g_queue, kDriverTimer);
}

// Puts the message into the channel's envelope as a JSON string inside JSON: call 1 with
// {"op":"x"} goes out as {"call":1,"message":"{\"op\":\"x\"}"}. The returned id is the one the
// reply carries, and an empty source means the page's own document.
std::int64_t Page::post(const std::string& message, std::wstring source) {
  const std::int64_t call = next_call_++;
  const std::string outer =
      "{\"call\":" + std::to_string(call) + ",\"message\":" + json_quote(message) + "}";
  view_.message(source.empty() ? std::wstring(kPageOrigin) + L"/index.html" : source, wide(outer));
  return call;
}

// args_json goes in as it stands and must be valid JSON, while the token and the command are
// quoted here. The token is a parameter so that a step can send a wrong one.
std::int64_t Page::invoke(const std::string& command, const std::string& args_json,
                          const std::string& token) {
  return post("{\"token\":" + json_quote(token) + ",\"op\":\"invoke\",\"command\":" +
              json_quote(command) + ",\"args\":" + args_json + "}");
}

// A script the shell ran in the page: the channel's event batches.
void Page::script_run(const std::string& script) {
  // A batch is an array of [name, payload] pairs, so it begins with two brackets. A script without
  // them is noted by its first 200 bytes.
  const size_t list = script.find("[[");
  if (list == std::string::npos) {
    Line("script-run")("script", script.substr(0, 200));
    return;
  }
  rapidjson::Document batch;
  // Parsing starts inside the script, and the flag ends it when the array is complete; otherwise
  // the text after it would count as an error. From f([["a",1]]) it reads [["a",1]].
  batch.Parse<rapidjson::kParseStopWhenDoneFlag>(script.c_str() + list);
  if (batch.HasParseError() || !batch.IsArray()) {
    Line("script-run")("script", script.substr(0, 200));
    return;
  }
  for (const auto& event : batch.GetArray()) {
    // An entry of another shape is passed over, and the rest of the batch is still taken.
    if (!event.IsArray() || event.Size() != 2 || !event[0].IsString()) continue;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    event[1].Accept(writer);
    events_.emplace_back(event[0].GetString(), std::string(buffer.GetString(), buffer.GetSize()));
  }
}

// Ties one web view to the window it was made for and hands it out through get_CoreWebView2.
// Bounds and visibility are stored, but nothing is drawn.
class Controller : public Com<ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  explicit Controller(HWND parent) : view(make<WebView>(parent)), parent_(parent) {}

  Ref<WebView> view;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return give_value(out, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    return put_value("Controller::put_IsVisible", visible_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return give_value(out, bounds_); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    if (!on_ui_thread("Controller::put_Bounds")) return RPC_E_WRONG_THREAD;
    bounds_ = value;
    Line("bounds")("left", static_cast<int>(value.left))("top", static_cast<int>(value.top))(
        "width", static_cast<int>(value.right - value.left))(
        "height", static_cast<int>(value.bottom - value.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override {
    return not_implemented("Controller::get_ZoomFactor");
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override {
    return not_implemented("Controller::put_ZoomFactor");
  }
  TALVOR_STUB_UNUSED_EVENT("Controller::", ZoomFactorChanged,
                           ICoreWebView2ZoomFactorChangedEventHandler)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override {
    return not_implemented("Controller::SetBoundsAndZoomFactor");
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (!on_ui_thread("Controller::MoveFocus")) return RPC_E_WRONG_THREAD;
    return S_OK;
  }
  TALVOR_STUB_UNUSED_EVENT("Controller::", MoveFocusRequested,
                           ICoreWebView2MoveFocusRequestedEventHandler)
  TALVOR_STUB_UNUSED_EVENT("Controller::", GotFocus, ICoreWebView2FocusChangedEventHandler)
  TALVOR_STUB_UNUSED_EVENT("Controller::", LostFocus, ICoreWebView2FocusChangedEventHandler)
  TALVOR_STUB_UNUSED_EVENT("Controller::", AcceleratorKeyPressed,
                           ICoreWebView2AcceleratorKeyPressedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    return give_value(out, parent_);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override {
    return not_implemented("Controller::put_ParentWindow");
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!on_ui_thread("Controller::NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
    return S_OK;
  }
  // Marks the view as closed and leaves its lifetime to the references still held, so a holder can
  // go on calling it while its queued events are dropped.
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!on_ui_thread("Controller::Close")) return RPC_E_WRONG_THREAD;
    Line("controller-closed");
    view->closed = true;  // its page's steps end here
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!on_ui_thread("Controller::get_CoreWebView2")) return RPC_E_WRONG_THREAD;
    return view.give(out);
  }

 private:
  HWND parent_;
  BOOL visible_ = TRUE;
  RECT bounds_ = {};
};

// The object from which the backend gets its controller and the responses it answers the page's
// requests with.
class Environment : public Com<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!on_ui_thread("Environment::CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
    if (handler == nullptr) return E_POINTER;
    // An invalid window handle is refused at once, and the completion handler is then not called.
    if (!IsWindow(parent)) return E_INVALIDARG;
    Line("controller-created");
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
    const auto controller = make<Controller>(parent);
    // The backend's handler runs before the page's steps are laid out, so what it sets up on the
    // view is in place when the driver starts. The captured references keep the handler and the
    // controller alive until then.
    later([keep, controller] {
      keep->Invoke(S_OK, controller.get());
      controller->view->page.start();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (!on_ui_thread("Environment::CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
    // A null reason or header block counts as empty. The caller receives a reference of its own,
    // and the local one ends with this function.
    const auto response = make<Response>(content, status, reason == nullptr ? L"" : reason);
    response->headers->parse(utf8_or_empty(headers));
    return response.give(out);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return give_string(L"0.0.0.0 stand-in", out);
  }
  TALVOR_STUB_UNUSED_EVENT("Environment::", NewBrowserVersionAvailable,
                           ICoreWebView2NewBrowserVersionAvailableEventHandler)
};

#undef TALVOR_STUB_UNUSED_EVENT
#undef TALVOR_STUB_EVENT

}  // namespace

// The loader's two exports the launcher looks up.
extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder,
                                                                               LPWSTR* version) {
  // Whatever folder is asked for, the answer is a version, so a runtime appears to be installed.
  Line("browser-version")("folder", utf8_or_empty(folder));
  if (version == nullptr) return E_POINTER;
  return give_string(L"0.0.0.0 stand-in", version);
}

// Where a web view session begins. The first successful call ties the job queue to the calling
// thread, which from then on counts as the UI thread; it must run a message loop, or the
// completion handlers are never called.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // "(null)" keeps a folder that was not given apart from an empty one.
  Line("environment")("browser_folder",
                      browser_folder == nullptr ? "(null)" : utf8(browser_folder))(
      "user_data_folder", user_data_folder == nullptr ? "(null)" : utf8(user_data_folder))(
      "options", options != nullptr);
  if (handler == nullptr) return E_POINTER;
  if (!make_queue()) return HRESULT_FROM_WIN32(GetLastError());
  // Counted before the handler is queued, so Page::start sees this environment included.
  ++g_environments;
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
  const auto environment = make<Environment>();
  later([keep, environment] { keep->Invoke(S_OK, environment.get()); });
  return S_OK;
}
