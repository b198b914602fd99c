// The window module's calls into libcurl and libcrypto, each through a
// pointer looked up the first time it is called: the library opens then, on
// the first request the page makes, not with the module. The window's first
// frame needs neither, and mapping and relocating them (and the dozen
// libraries libcurl brings) came before anything was shown.
//
// The module is linked with --as-needed, so with every function it uses
// defined here neither library is among its dependencies; a test checks that
// list (a function missing here would quietly bring its library back, never
// break a call). The keyring library is one of the web engine's own
// dependencies, loaded with the engine either way.

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <type_traits>

namespace talvor::app {
namespace {

struct Library {
  const char* soname;
  std::once_flag opened;
  void* handle = nullptr;
};

Library curl_library{"libcurl.so.4", {}, nullptr};
Library crypto_library{"libcrypto.so.3", {}, nullptr};

// The packages the launcher depends on install these libraries; without one
// the program cannot go on, as when the system's loader misses a library.
[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "talvor-launcher: %s\n", what);
  std::fflush(stderr);
  _exit(127);
}

void* open_library(Library& library) {
  std::call_once(library.opened, [&] {
    library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) missing(dlerror());
  });
  return library.handle;
}

void* symbol(Library& library, const char* name) {
  void* found = dlsym(open_library(library), name);
  if (found == nullptr) missing(dlerror());
  return found;
}

}  // namespace
}  // namespace talvor::app

// One definition per function: looks the library's function up once, then
// calls it with the same arguments. The library's header must have declared
// it with exactly these parameters (else this would define another function).
#define TALVOR_LATE(library, result, name, parameters, arguments)       \
  static_assert(std::is_same_v<decltype(&name), result(*) parameters>); \
  result name parameters {                                              \
    static const auto real = reinterpret_cast<decltype(&name)>(         \
        talvor::app::symbol(talvor::app::library##_library, #name));    \
    return real arguments;                                              \
  }

TALVOR_LATE(curl, CURLcode, curl_global_init, (long flags), (flags))
TALVOR_LATE(curl, CURL*, curl_easy_init, (), ())
TALVOR_LATE(curl, void, curl_easy_cleanup, (CURL * easy), (easy))
TALVOR_LATE(curl, CURLcode, curl_easy_pause, (CURL * easy, int bitmask), (easy, bitmask))
TALVOR_LATE(curl, const char*, curl_easy_strerror, (CURLcode code), (code))
TALVOR_LATE(curl, void, curl_free, (void* p), (p))
TALVOR_LATE(curl, CURLM*, curl_multi_init, (), ())
TALVOR_LATE(curl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
TALVOR_LATE(curl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
TALVOR_LATE(curl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
TALVOR_LATE(curl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))
TALVOR_LATE(curl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
TALVOR_LATE(curl, CURLMcode, curl_multi_poll,
            (CURLM * multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
             int* ready),
            (multi, extra, extra_count, timeout_ms, ready))
TALVOR_LATE(curl, CURLMcode, curl_multi_timeout, (CURLM * multi, long* ms), (multi, ms))
TALVOR_LATE(curl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
TALVOR_LATE(curl, curl_slist*, curl_slist_append, (curl_slist * list, const char* data),
            (list, data))
TALVOR_LATE(curl, void, curl_slist_free_all, (curl_slist * list), (list))
TALVOR_LATE(curl, CURLU*, curl_url, (), ())
TALVOR_LATE(curl, void, curl_url_cleanup, (CURLU * url), (url))
TALVOR_LATE(curl, CURLUcode, curl_url_get,
            (CURLU * url, CURLUPart what, char** part, unsigned int flags),
            (url, what, part, flags))
TALVOR_LATE(curl, CURLUcode, curl_url_set,
            (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
            (url, what, part, flags))

// The three functions with a variable argument: libcurl reads it by the
// option's type, and so does the forwarding.
namespace {
template <typename Handle, typename Option, typename Result>
Result forward_option(Result (*real)(Handle*, Option, ...), Handle* handle, Option option,
                      va_list args) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT || kind >= CURLOPTTYPE_BLOB) {
    return real(handle, option, va_arg(args, void*));
  }
  if (kind < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(args, void (*)()));
  return real(handle, option, va_arg(args, curl_off_t));
}
}  // namespace

#define TALVOR_LATE_SETOPT(result, name, Handle, Option)                                          \
  static_assert(std::is_same_v<decltype(&name), result (*)(Handle*, Option, ...)>);               \
  result name(Handle* handle, Option option, ...) {                                               \
    static const auto real =                                                                      \
        reinterpret_cast<decltype(&name)>(talvor::app::symbol(talvor::app::curl_library, #name)); \
    va_list args;                                                                                 \
    va_start(args, option);                                                                       \
    const result outcome = forward_option(real, handle, option, args);                            \
    va_end(args);                                                                                 \
    return outcome;                                                                               \
  }

TALVOR_LATE_SETOPT(CURLcode, curl_easy_setopt, CURL, CURLoption)
TALVOR_LATE_SETOPT(CURLMcode, curl_multi_setopt, CURLM, CURLMoption)

// Every CURLINFO_ value takes a pointer.
static_assert(std::is_same_v<decltype(&curl_easy_getinfo), CURLcode (*)(CURL*, CURLINFO, ...)>);
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  static const auto real = reinterpret_cast<decltype(&curl_easy_getinfo)>(
      talvor::app::symbol(talvor::app::curl_library, "curl_easy_getinfo"));
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(easy, info, out);
}

TALVOR_LATE(crypto, void, ERR_clear_error, (), ())
TALVOR_LATE(crypto, unsigned long, ERR_get_error, (), ())
TALVOR_LATE(crypto, void, ERR_error_string_n, (unsigned long error, char* buffer, size_t size),
            (error, buffer, size))
TALVOR_LATE(crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())
TALVOR_LATE(crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * context), (context))
TALVOR_LATE(crypto, int, EVP_CIPHER_CTX_ctrl,
            (EVP_CIPHER_CTX * context, int type, int argument, void* pointer),
            (context, type, argument, pointer))
TALVOR_LATE(crypto, const EVP_CIPHER*, EVP_aes_256_gcm, (), ())
TALVOR_LATE(crypto, int, EVP_EncryptInit_ex,
            (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, ENGINE* engine,
             const unsigned char* key, const unsigned char* iv),
            (context, cipher, engine, key, iv))
TALVOR_LATE(crypto, int, EVP_EncryptUpdate,
            (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size, const unsigned char* in,
             int in_size),
            (context, out, out_size, in, in_size))
TALVOR_LATE(crypto, int, EVP_EncryptFinal_ex,
            (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size), (context, out, out_size))
TALVOR_LATE(crypto, int, EVP_DecryptInit_ex,
            (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, ENGINE* engine,
             const unsigned char* key, const unsigned char* iv),
            (context, cipher, engine, key, iv))
TALVOR_LATE(crypto, int, EVP_DecryptUpdate,
            (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size, const unsigned char* in,
             int in_size),
            (context, out, out_size, in, in_size))
TALVOR_LATE(crypto, int, EVP_DecryptFinal_ex,
            (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size), (context, out, out_size))
TALVOR_LATE(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (), ())
TALVOR_LATE(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
TALVOR_LATE(crypto, const EVP_MD*, EVP_sha256, (), ())
TALVOR_LATE(crypto, int, EVP_DigestInit_ex,
            (EVP_MD_CTX * context, const EVP_MD* digest, ENGINE* engine), (context, digest, engine))
TALVOR_LATE(crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * context, const void* data, size_t size),
            (context, data, size))
TALVOR_LATE(crypto, int, EVP_DigestFinal_ex,
            (EVP_MD_CTX * context, unsigned char* digest, unsigned int* size),
            (context, digest, size))
TALVOR_LATE(crypto, void, OPENSSL_cleanse, (void* data, size_t size), (data, size))
TALVOR_LATE(crypto, int, RAND_bytes, (unsigned char* buffer, int size), (buffer, size))
TALVOR_LATE(crypto, const char*, X509_get_default_cert_file, (), ())
TALVOR_LATE(crypto, const char*, X509_get_default_cert_file_env, (), ())
TALVOR_LATE(crypto, const char*, X509_get_default_cert_dir, (), ())
TALVOR_LATE(crypto, const char*, X509_get_default_cert_dir_env, (), ())
