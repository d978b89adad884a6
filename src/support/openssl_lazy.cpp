// Only https:// and wss:// connections call OpenSSL, yet mapping and
// relocating libssl and libcrypto at start costs a short command more than
// its own work. Where VANTOREL_OPENSSL_LAZY is defined (x86-64 Linux; the
// build then links neither library), every OpenSSL function the program
// calls is defined here as a jump through a slot. The first call through an
// empty slot, or load(), opens libssl (which brings libcrypto) and fills all
// slots at once; later calls cost one indirect jump.
//
// A function missing from the list below shows up as an undefined reference
// when the program is linked: add it to the list.
#include "support/openssl_lazy.hpp"

#ifdef VANTOREL_OPENSSL_LAZY

#include <dlfcn.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#define VANTOREL_OPENSSL_FUNCTIONS(X) \
  X(BIO_ctrl)                                  \
  X(BIO_ctrl_pending)                          \
  X(BIO_free)                                  \
  X(BIO_new_bio_pair)                          \
  X(BIO_read)                                  \
  X(BIO_write)                                 \
  X(CRYPTO_free)                               \
  X(ERR_clear_error)                           \
  X(ERR_get_error)                             \
  X(ERR_reason_error_string)                   \
  X(SSL_CTX_ctrl)                              \
  X(SSL_CTX_free)                              \
  X(SSL_CTX_get_default_passwd_cb_userdata)    \
  X(SSL_CTX_get_ex_data)                       \
  X(SSL_CTX_get_verify_callback)               \
  X(SSL_CTX_load_verify_locations)             \
  X(SSL_CTX_new)                               \
  X(SSL_CTX_set_default_passwd_cb_userdata)    \
  X(SSL_CTX_set_default_verify_paths)          \
  X(SSL_CTX_set_ex_data)                       \
  X(SSL_CTX_set_options)                       \
  X(SSL_CTX_set_verify)                        \
  X(SSL_SESSION_free)                          \
  X(SSL_accept)                                \
  X(SSL_connect)                               \
  X(SSL_ctrl)                                  \
  X(SSL_free)                                  \
  X(SSL_get0_param)                            \
  X(SSL_get1_session)                          \
  X(SSL_get_error)                             \
  X(SSL_get_ex_data)                           \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)        \
  X(SSL_get_shutdown)                          \
  X(SSL_get_verify_callback)                   \
  X(SSL_get_verify_mode)                       \
  X(SSL_get_verify_result)                     \
  X(SSL_new)                                   \
  X(SSL_read)                                  \
  X(SSL_set1_host)                             \
  X(SSL_set_bio)                               \
  X(SSL_set_ex_data)                           \
  X(SSL_set_session)                           \
  X(SSL_set_verify)                            \
  X(SSL_shutdown)                              \
  X(SSL_write)                                 \
  X(TLS_client_method)                         \
  X(TLS_method)                                \
  X(TLS_server_method)                         \
  X(X509_STORE_CTX_get_current_cert)           \
  X(X509_STORE_CTX_get_error_depth)            \
  X(X509_STORE_CTX_get_ex_data)                \
  X(X509_VERIFY_PARAM_set1_ip_asc)             \
  X(X509_check_host)                           \
  X(X509_check_ip_asc)                         \
  X(X509_get_default_cert_dir)                 \
  X(X509_verify_cert_error_string)

// ---- the slots and the jumps through them ---------------------------------

#define VANTOREL_SLOT(name) __attribute__((visibility("hidden"))) void* vantorel_openssl_slot_##name = nullptr;
extern "C" {
VANTOREL_OPENSSL_FUNCTIONS(VANTOREL_SLOT)
}
#undef VANTOREL_SLOT

// Each function: jump through its slot when filled; otherwise hand the slot's
// address (in r11, which no call passes arguments in) to the binder.
#define VANTOREL_JUMP(name)                                   \
  ".globl " #name "\n"                                        \
  ".type " #name ", @function\n"                              \
  ".p2align 4\n" #name ":\n"                                  \
  "  movq vantorel_openssl_slot_" #name "(%rip), %r11\n"      \
  "  testq %r11, %r11\n"                                      \
  "  jz 1f\n"                                                 \
  "  jmpq *%r11\n"                                            \
  "1:\n"                                                      \
  "  leaq vantorel_openssl_slot_" #name "(%rip), %r11\n"      \
  "  jmp vantorel_openssl_bind_and_jump\n"                    \
  ".size " #name ", .-" #name "\n"

// Saves every register that can carry an argument (al counts the vector
// registers of a variadic call), fills the slots, restores them and jumps to
// the function with the caller's stack untouched. Seven pushes and 128
// bytes keep the stack 16-byte aligned for the call.
asm(".pushsection .text\n"
    VANTOREL_OPENSSL_FUNCTIONS(VANTOREL_JUMP)
    ".p2align 4\n"
    ".type vantorel_openssl_bind_and_jump, @function\n"
    "vantorel_openssl_bind_and_jump:\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    "  subq $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  movq %r11, %rdi\n"
    "  call vantorel_openssl_bind\n"
    "  movq %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $128, %rsp\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  jmpq *%r11\n"
    ".size vantorel_openssl_bind_and_jump, .-vantorel_openssl_bind_and_jump\n"
    ".popsection\n");
#undef VANTOREL_JUMP

namespace vantorel::openssl {
namespace {

#define VANTOREL_STR2(x) #x
#define VANTOREL_STR(x) VANTOREL_STR2(x)
constexpr const char* kLibrary = "libssl.so." VANTOREL_STR(OPENSSL_VERSION_MAJOR);

struct Slot {
  const char* name;
  void** slot;
};

#define VANTOREL_ENTRY(name) Slot{#name, &vantorel_openssl_slot_##name},
constexpr Slot kSlots[] = {VANTOREL_OPENSSL_FUNCTIONS(VANTOREL_ENTRY)};
#undef VANTOREL_ENTRY

}  // namespace

Status load() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    // The library stays loaded for the rest of the process.
    void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      error = std::string("cannot load OpenSSL: ") + (why != nullptr ? why : kLibrary);
      return;
    }
    void* found[std::size(kSlots)];
    for (std::size_t i = 0; i < std::size(kSlots); ++i) {
      found[i] = ::dlsym(lib, kSlots[i].name);
      if (found[i] == nullptr) {
        error = std::string("cannot load OpenSSL: missing ") + kSlots[i].name;
        return;
      }
    }
    // Filled only when every function was found; a jump that sees its slot
    // filled needs nothing else.
    for (std::size_t i = 0; i < std::size(kSlots); ++i) __atomic_store_n(kSlots[i].slot, found[i], __ATOMIC_RELEASE);
  });
  if (!error.empty()) return fail(error);
  return {};
}

}  // namespace vantorel::openssl

// Reached from a jump whose slot is still empty: a call into OpenSSL before
// load() succeeded. There is no error value to return through a foreign
// function's signature, so a library that cannot be loaded ends the process.
extern "C" __attribute__((visibility("hidden"), used)) void* vantorel_openssl_bind(void** slot) {
  if (auto loaded = vantorel::openssl::load(); !loaded) {
    const std::string line = "level=error msg=" + loaded.error().text + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
  }
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

#else

namespace vantorel::openssl {

Status load() { return {}; }

}  // namespace vantorel::openssl

#endif
