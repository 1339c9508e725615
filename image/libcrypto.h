// OpenSSL's libcrypto as the signature check calls it: opened at run time, so that a device
// without keys never maps it (nor pays its memory), and its calls resolved into one table.
// OpenSSL's headers give the calls' types at build time; nothing links against the library.
//
// The name is the bare soname: the dynamic loader then takes the library from the system's own
// folders (its cache and the default paths), never from a path an image or a key folder names.
// LD_LIBRARY_PATH would still count, as it does for every library the upgrader needs: the
// upgrader runs as root from the device's services, in an environment they set.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the table holds the calls of libcrypto.so.3");

constexpr const char *LIBCRYPTO_NAME = "libcrypto.so.3";

// Every call the product makes into the library, by its name in the library.
#define LIBCRYPTO_CALLS(X)                                                                         \
    X(OPENSSL_init_crypto)                                                                         \
    X(BIO_new_mem_buf)                                                                             \
    X(BIO_free)                                                                                    \
    X(PEM_read_bio_PUBKEY)                                                                         \
    X(EVP_PKEY_get_id)                                                                             \
    X(EVP_PKEY_get_raw_public_key)                                                                 \
    X(EVP_PKEY_free)                                                                               \
    X(EVP_sha256)                                                                                  \
    X(EVP_Digest)                                                                                  \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_DigestInit_ex)                                                                           \
    X(EVP_DigestUpdate)                                                                            \
    X(EVP_DigestFinal_ex)                                                                          \
    X(EVP_DigestVerifyInit)                                                                        \
    X(EVP_DigestVerify)

// The opened library and its calls, each typed as OpenSSL declares it. Plain data: all zero
// holds no library.
struct libcrypto {
    void *handle;
#define LIBCRYPTO_FIELD(name) decltype(&::name) name;
    LIBCRYPTO_CALLS(LIBCRYPTO_FIELD)
#undef LIBCRYPTO_FIELD
};

// Opens the library (RTLD_NOW | RTLD_LOCAL: every symbol it needs bound now, none of its own
// offered to later libraries) and resolves every call. 0, or -1 with *out all zero and what went
// wrong in fault: the loader's words, or the call the library lacks.
inline int open_libcrypto(libcrypto *out, char *fault, size_t fault_size) {
    *out = libcrypto{};
    void *handle = dlopen(LIBCRYPTO_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        snprintf(fault, fault_size, "%s", why != nullptr ? why : "not found");
        return -1;
    }
    struct slot {
        const char *name;
        void *field;
    };
    static_assert(sizeof(void *) == sizeof(void (*)()));
#define LIBCRYPTO_SLOT(name) {#name, &out->name},
    const slot slots[] = {LIBCRYPTO_CALLS(LIBCRYPTO_SLOT)};
#undef LIBCRYPTO_SLOT
    for (const slot &s : slots) {
        void *address = dlsym(handle, s.name);
        if (address == nullptr) {
            dlclose(handle);
            *out = libcrypto{};
            snprintf(fault, fault_size, "it has no %s", s.name);
            return -1;
        }
        memcpy(s.field, &address, sizeof address);
    }
    out->handle = handle;
    return 0;
}

// Lets the library go; what was made with it must be freed first.
inline void close_libcrypto(libcrypto *lib) {
    if (lib->handle != nullptr)
        dlclose(lib->handle);
    *lib = libcrypto{};
}

// The owner of an opened library, for code that holds it in a scope.
struct libcrypto_guard {
    libcrypto lib{};
    libcrypto_guard() = default;
    libcrypto_guard(const libcrypto_guard &) = delete;
    libcrypto_guard &operator=(const libcrypto_guard &) = delete;
    ~libcrypto_guard() { close_libcrypto(&lib); }
};
