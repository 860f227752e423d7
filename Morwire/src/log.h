// One-line diagnostics of the stack on standard error.
#ifndef MORWIRE_SRC_LOG_H_
#define MORWIRE_SRC_LOG_H_

// GCC and Clang check the format against the arguments; other compilers
// (MSVC) have no such attribute.
#if defined(__GNUC__)
#define MORWIRE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define MORWIRE_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace morwire {

// Prints "[morwire] <text>" and a newline; never throws.
void LogLine(const char* format, ...) MORWIRE_PRINTF_FORMAT(1, 2);

}  // namespace morwire

#endif  // MORWIRE_SRC_LOG_H_
