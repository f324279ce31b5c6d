// Exceptions and the error-format registry.
//
// Every failure travels as an Exception (RuntimeError, InvalidArgument).
// Texts are formatted by err_msg / err_fmt into a per-thread buffer; both are
// macros that also place a pointer to their literal format in the linker
// section "set_err_fmt", so the registry knows every format the program can
// raise without a central list.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(const std::string& msg) : message(msg) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return message.c_str(); }

 protected:
  std::string message;
};

class RuntimeError : public Exception {
 public:
  using Exception::Exception;
};

class InvalidArgument : public Exception {
 public:
  using Exception::Exception;
};

// Size of the per-thread message buffer.
constexpr size_t kErrMsgBufSize = 4096;

// The formatters proper; call them through the macros below.
const char* err_msg_impl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* err_fmt_impl(const char* fmt);

// Lists every registered format ("%d\t%s" per text) to out; see errfmt.cpp.
void print_error_formats(FILE* out);

// Registers a literal format for this site and yields it.
#define PELMORIX_ERRFMT_SITE(fmt)                                                     \
  ({                                                                                 \
    static const char* const pelmorix_errfmt_site_                                   \
        __attribute__((used, retain, section("set_err_fmt"))) = "" fmt;              \
    (void)pelmorix_errfmt_site_;                                                     \
  })

// Each program and each shared library holds its own "set_err_fmt" section;
// every module hands its bounds to the registry when it is loaded (a bound
// already handed over, as in a statically linked program, counts once).
extern "C" {
extern const char* const __start_set_err_fmt[] __attribute__((weak, visibility("hidden")));
extern const char* const __stop_set_err_fmt[] __attribute__((weak, visibility("hidden")));
}
void err_fmt_add_module(const char* const* begin, const char* const* end);
namespace {
[[maybe_unused]] const bool pelmorix_errfmt_module_added_ =
    (err_fmt_add_module(__start_set_err_fmt, __stop_set_err_fmt), true);
}  // namespace

#define err_msg(fmt, ...) (PELMORIX_ERRFMT_SITE(fmt), err_msg_impl("" fmt, ##__VA_ARGS__))
#define err_fmt(fmt) (PELMORIX_ERRFMT_SITE(fmt), err_fmt_impl("" fmt))
