// One-line diagnostics of the stack on standard error.
#ifndef MORWIRE_SRC_LOG_H_
#define MORWIRE_SRC_LOG_H_

namespace morwire {

// Prints "[morwire] <text>" and a newline; never throws.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace morwire

#endif  // MORWIRE_SRC_LOG_H_
