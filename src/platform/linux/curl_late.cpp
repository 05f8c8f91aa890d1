// libcurl bound on its first call, as a Windows program's delay-loaded DLL is. With the
// libraries it brings (TLS twice over, LDAP, SASL, SSH, RTMP) it was about a dozen of the
// program's shared libraries, each mapped, relocated and initialised before the program's
// first line ran, some 15 ms of every start before the main window's page could be asked for,
// while nothing reaches the network before the window is up. So the program is not linked with
// it: this file defines the libcurl functions the program calls, with libcurl's own names and
// declarations (<curl/curl.h>), and each opens libcurl on first use and hands the call on to it.
// The callers stay plain libcurl code.
//
// Without libcurl (a broken installation) every call fails the way libcurl's own calls fail
// (no handle, CURLE_FAILED_INIT), and the error texts name the load failure, so a transfer
// fails with a message instead of the program not starting at all.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

// <curl/curl.h> turns these into macros that check the argument count; the definitions below
// are the functions themselves.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The name Debian's libcurl4 installs, the library libcurl4-openssl-dev links against.
constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_easy_unescape) easy_unescape = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    bool loaded = false;
    std::string failure;  // why it could not be loaded
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(::dlsym(lib, name));
    return slot != nullptr;
}

const Curl& curl() {
    static Curl c;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            c.failure = std::string("网络组件 libcurl 没能载入（") + (why ? why : kLibrary) + "）";
            return;
        }
        const char* missing = nullptr;
        auto need = [&](const char* name, auto& slot) {
            if (!missing && !bind(lib, name, slot)) missing = name;
        };
        need("curl_global_init", c.global_init);
        need("curl_easy_init", c.easy_init);
        need("curl_easy_setopt", c.easy_setopt);
        need("curl_easy_perform", c.easy_perform);
        need("curl_easy_cleanup", c.easy_cleanup);
        need("curl_easy_getinfo", c.easy_getinfo);
        need("curl_easy_reset", c.easy_reset);
        need("curl_easy_strerror", c.easy_strerror);
        need("curl_easy_escape", c.easy_escape);
        need("curl_easy_unescape", c.easy_unescape);
        need("curl_free", c.free);
        need("curl_slist_append", c.slist_append);
        need("curl_slist_free_all", c.slist_free_all);
        need("curl_multi_init", c.multi_init);
        need("curl_multi_add_handle", c.multi_add_handle);
        need("curl_multi_remove_handle", c.multi_remove_handle);
        need("curl_multi_perform", c.multi_perform);
        need("curl_multi_poll", c.multi_poll);
        need("curl_multi_wakeup", c.multi_wakeup);
        need("curl_multi_info_read", c.multi_info_read);
        need("curl_multi_cleanup", c.multi_cleanup);
        need("curl_multi_strerror", c.multi_strerror);
        need("curl_url", c.url);
        need("curl_url_cleanup", c.url_cleanup);
        need("curl_url_set", c.url_set);
        need("curl_url_get", c.url_get);
        if (missing) {
            c.failure = std::string("网络组件 libcurl 缺少 ") + missing + "（版本太旧？）";
            // Nothing half bound is called: every call answers as without the library.
            return;
        }
        c.loaded = true;
    });
    return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl& c = curl();
    return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const Curl& c = curl();
    return c.loaded ? c.easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl reads it: a long, an object
// (string, list, user data), a callback, a curl_off_t, or a blob. It is read as that type and
// passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const Curl& c = curl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = c.easy_setopt(handle, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = c.easy_setopt(handle, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Callback = void (*)(void);
        rc = c.easy_setopt(handle, option, va_arg(ap, Callback));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = c.easy_setopt(handle, option, va_arg(ap, curl_off_t));
    } else {
        rc = c.easy_setopt(handle, option, va_arg(ap, struct curl_blob*));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    const Curl& c = curl();
    return c.loaded ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    const Curl& c = curl();
    if (c.loaded) c.easy_cleanup(handle);
}

// Every kind of information is asked for with a pointer to where it goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const Curl& c = curl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return c.easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
    const Curl& c = curl();
    if (c.loaded) c.easy_reset(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    const Curl& c = curl();
    return c.loaded ? c.easy_strerror(code) : c.failure.c_str();
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
    const Curl& c = curl();
    return c.loaded ? c.easy_escape(handle, text, length) : nullptr;
}

char* curl_easy_unescape(CURL* handle, const char* text, int length, int* out_length) {
    const Curl& c = curl();
    return c.loaded ? c.easy_unescape(handle, text, length, out_length) : nullptr;
}

void curl_free(void* p) {
    const Curl& c = curl();
    if (c.loaded) c.free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    const Curl& c = curl();
    return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    const Curl& c = curl();
    if (c.loaded) c.slist_free_all(list);
}

CURLM* curl_multi_init(void) {
    const Curl& c = curl();
    return c.loaded ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    const Curl& c = curl();
    return c.loaded ? c.multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    const Curl& c = curl();
    return c.loaded ? c.multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Curl& c = curl();
    return c.loaded ? c.multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                          int* ready) {
    const Curl& c = curl();
    return c.loaded ? c.multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const Curl& c = curl();
    return c.loaded ? c.multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    const Curl& c = curl();
    if (c.loaded) return c.multi_info_read(multi, queued);
    if (queued) *queued = 0;
    return nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Curl& c = curl();
    return c.loaded ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
    const Curl& c = curl();
    return c.loaded ? c.multi_strerror(code) : c.failure.c_str();
}

CURLU* curl_url(void) {
    const Curl& c = curl();
    return c.loaded ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    const Curl& c = curl();
    if (c.loaded) c.url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Curl& c = curl();
    return c.loaded ? c.url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Curl& c = curl();
    if (part) *part = nullptr;
    return c.loaded ? c.url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
